// Shaping plans before a run: excludes, remote patterns, the dry run and
// the removals of --delete (run_plan.h).
#include "session/run_plan.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cerrno>
#include <set>

namespace session {

namespace {

// Joins the half-open range [from, to) with slashes: {a, b, c} with 1 and 3 gives "b/c". An empty
// range gives an empty string.
std::string joined_names(const path_names &names, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to; ++i) {
        if (!text.empty()) text += '/';
        text += names[i];
    }
    return text;
}

bool matches(const std::string &pattern, const std::string &text) {
    // '**' may cross a '/', a single '*' may not.
    const int flags = pattern.find("**") != std::string::npos ? 0 : FNM_PATHNAME;
    return fnmatch(pattern.c_str(), text.c_str(), flags) == 0;
}

path_names appended(const path_names &folder, const std::string &name) {
    path_names names = folder;
    names.push_back(name);
    return names;
}

// Compares whole names, so {src, build2} is not below {src, build}. A path counts as its own
// prefix, and an empty prefix fits every path. The size test must come first, since std::equal
// reads as many names from path as prefix has.
bool starts_with(const path_names &path, const path_names &prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

// Gives the exact count first and adds a rounded figure from 1024 bytes up: 1536 becomes "1536
// bytes (1.5 KiB)", while 1023 stays "1023 bytes".
std::string size_words(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024) return text;
    double size = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // The second condition stops at the last unit, so huge sizes show as a large number of TiB
    // instead of indexing past the table.
    while (size >= 1024 && unit + 1 < std::size(units)) {
        size /= 1024;
        ++unit;
    }
    char shown[32];
    std::snprintf(shown, sizeof shown, " (%.1f %s)", size, units[unit]);
    return text + shown;
}

bool has_pattern(const std::string &text) { return text.find_first_of("*?[") != std::string::npos; }

// Judges only the path it is given, not its parents: with the pattern "build", build/a.o is not
// excluded by itself. exclude_steps covers such content by remembering the folders it dropped. An
// empty relative path means the top itself, which only patterns without an inner slash can hit,
// through top_name.
bool exclude_rules::excluded(const path_names &relative, const std::string &top_name, bool folder) const {
    // Taken by value because the trailing slash is cut off below, and the stored rule must keep it
    // for later calls.
    for (std::string pattern : patterns_) {
        // A trailing slash limits the rule to folders and is then removed, so "build/" goes on as
        // the plain name "build". The size test keeps a lone "/" from becoming an empty pattern.
        if (pattern.size() > 1 && pattern.back() == '/') {
            if (!folder) continue;
            pattern.pop_back();
        }
        if (pattern.find('/') == std::string::npos) {
            const std::string &last = relative.empty() ? top_name : relative.back();
            if (!last.empty() && matches(pattern, last)) return true;
            continue;
        }
        if (relative.empty()) continue;
        // A leading slash ties the pattern to the top: "/build" matches build but not src/build.
        // front() has a character to read here, because the pattern is known to contain a slash.
        if (pattern.front() == '/') {
            if (matches(pattern.substr(1), joined_names(relative, 0, relative.size()))) return true;
            continue;
        }
        // Unanchored: against every tail of the path that starts at a name.
        for (size_t from = 0; from < relative.size(); ++from) {
            if (matches(pattern, joined_names(relative, from, relative.size()))) return true;
        }
    }
    return false;
}

const path_names &target_of(const step &item, plan_side side) {
    return side == plan_side::remote ? item.remote : item.local;
}

// Filters the plan from first onwards and leaves earlier steps as they are. The path of step first
// is the top that patterns are measured from. A folder step has to come before its content,
// because content is dropped by finding its folder in gone. Returns the number of dropped steps
// without stamps.
size_t exclude_steps(std::vector<step> &plan, size_t first, plan_side side, const exclude_rules &rules) {
    if (rules.empty() || first >= plan.size()) return 0;
    const path_names top = target_of(plan[first], side);
    const std::string top_name = top.empty() ? std::string() : top.back();
    std::vector<path_names> gone;  // excluded folders: everything below goes too
    std::vector<step> kept(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(first));
    size_t dropped = 0;
    for (size_t i = first; i < plan.size(); ++i) {
        const step &item = plan[i];
        const path_names &path = target_of(item, side);
        const bool below_gone = std::any_of(gone.begin(), gone.end(),
                                            [&](const path_names &folder) { return starts_with(path, folder); });
        bool drop = below_gone;
        // Steps outside the top are not tested against the rules. The check also guarantees that
        // cutting top.size() names off the path stays in range.
        if (!drop && starts_with(path, top)) {
            const path_names relative(path.begin() + static_cast<std::ptrdiff_t>(top.size()), path.end());
            const bool folder = item.what == step::kind::folder || item.what == step::kind::stamp;
            drop = rules.excluded(relative, top_name, folder);
            if (drop && folder) gone.push_back(path);
        }
        if (drop) {
            // A stamp belongs to a folder, so counting it too would make one excluded folder show
            // up twice.
            if (item.what != step::kind::stamp) ++dropped;
            continue;
        }
        kept.push_back(item);
    }
    plan = std::move(kept);
    return dropped;
}

// Works name by name, keeping the set of paths reached so far. {logs, *.txt} first gives {logs},
// then one path for each matching entry in that folder. Plain names are added without asking
// whether they exist, so a result may name something missing. No match is success with an empty
// out; on an error out is left untouched.
status expand_pattern(const path_names &pattern, const list_fn &list, std::vector<path_names> &out) {
    std::vector<path_names> reached{path_names{}};
    for (const std::string &name : pattern) {
        std::vector<path_names> next;
        for (const path_names &folder : reached) {
            if (!has_pattern(name)) {
                next.push_back(appended(folder, name));
                continue;
            }
            std::vector<entry> entries;
            const status listed = list(folder, entries);
            // Plain names were taken unchecked and a wildcard may have matched a file, so a path
            // that cannot be listed for these reasons just ends its branch. Other errors end the
            // whole expansion.
            if (listed.error == ENOENT || listed.error == ENOTDIR) continue;
            if (!listed) return listed;
            for (const entry &item : entries) {
                // FNM_PERIOD keeps a wildcard from matching a leading dot: "*" passes over .cache,
                // ".*" finds it.
                if (fnmatch(name.c_str(), item.name.c_str(), FNM_PERIOD) == 0) next.push_back(appended(folder, item.name));
            }
        }
        reached = std::move(next);
    }
    out = std::move(reached);
    return {};
}

// Predicts the outcome for files and passes on the skips and failures already in the plan. Folder
// and stamp steps yield no line. Results are appended to out and added to tally, neither of which
// is reset here.
void dry_run(const std::vector<step> &plan, plan_side side, bool no_clobber, const stat_fn &stat_target,
             std::vector<planned_change> &out, dry_run_tally &tally) {
    for (const step &item : plan) {
        planned_change change;
        change.shown = item.shown;
        change.target = target_of(item, side);
        change.item = item.item;
        if (item.what == step::kind::skip || item.what == step::kind::fail) {
            const bool skip = item.what == step::kind::skip;
            change.what = skip ? planned_change::kind::skip : planned_change::kind::fail;
            // For skip and fail steps the item's name field carries the reason text.
            change.why = item.item.name;
            ++(skip ? tally.skip : tally.fail);
            out.push_back(change);
            continue;
        }
        if (item.what != step::kind::file) continue;
        const std::optional<entry> there = stat_target(change.target);
        if (!there) {
            change.what = planned_change::kind::copy;
            change.why = "new";
        } else if (there->type != entry_type::file) {
            change.what = planned_change::kind::fail;
            change.why = "a " + std::string(there->type == entry_type::folder ? "folder" : "non-file") +
                         " of that name is there";
        } else if (no_clobber) {
            change.what = planned_change::kind::keep;
        } else if (there->size == item.item.size && there->mtime == item.item.mtime) {
            change.what = planned_change::kind::unchanged;
        } else {
            change.what = planned_change::kind::copy;
            change.why = "changed";
        }
        switch (change.what) {
        case planned_change::kind::copy:
            ++tally.copy;
            tally.copy_bytes += item.item.size;
            break;
        case planned_change::kind::unchanged: ++tally.unchanged; break;
        case planned_change::kind::keep: ++tally.keep; break;
        case planned_change::kind::fail: ++tally.fail; break;
        case planned_change::kind::skip:
        case planned_change::kind::remove: break;
        }
        out.push_back(change);
    }
}

namespace {

// Everything below a folder that goes, content first.
status remove_below(const path_names &folder, const std::string &shown, const list_fn &list_target,
                    std::vector<planned_change> &out, int depth) {
    // Deeper than any sane tree: a target that lists itself without end.
    constexpr int depth_max = 256;
    if (depth > depth_max) return {ELOOP, shown + ": folders nested too deep to remove"};
    std::vector<entry> entries;
    const status listed = list_target(folder, entries);
    // A folder that has vanished meanwhile has nothing left to remove.
    if (listed.error == ENOENT) return {};
    if (!listed) return listed;
    for (const entry &item : entries) {
        const path_names path = appended(folder, item.name);
        const std::string name = shown + "/" + item.name;
        if (item.type == entry_type::folder) {
            if (status below = remove_below(path, name, list_target, out, depth + 1); !below) return below;
        }
        out.push_back({planned_change::kind::remove, name + (item.type == entry_type::folder ? "/" : ""), path, item, {}});
    }
    return {};
}

}  // namespace

// Lists what the target has and the source lacks, one source folder at a time. If the source has
// proj/a and the target has proj/a and proj/b, only proj/b is reported. Does nothing unless step
// first is a folder.
status plan_deletions(const std::vector<step> &plan, size_t first, plan_side side, const exclude_rules &rules,
                      const list_fn &list_target, std::vector<planned_change> &out) {
    if (first >= plan.size() || plan[first].what != step::kind::folder) return {};
    const path_names top = target_of(plan[first], side);
    const std::string top_name = top.empty() ? std::string() : top.back();
    // Every target path of the source, whatever the plan does with it.
    std::set<path_names> source;
    std::vector<const step *> folders;
    for (size_t i = first; i < plan.size(); ++i) {
        const path_names &path = target_of(plan[i], side);
        // The steps of one source must stand together: the first path outside the top ends the
        // scan.
        if (!starts_with(path, top)) break;
        source.insert(path);
        if (plan[i].what == step::kind::folder) folders.push_back(&plan[i]);
    }
    for (const step *folder : folders) {
        const path_names &path = target_of(*folder, side);
        std::vector<entry> entries;
        status listed = list_target(path, entries);
        // The folder does not exist on the target yet, so it holds nothing to delete.
        if (listed.error == ENOENT) continue;
        if (!listed) {
            listed.text = folder->shown + ": " + listed.text;
            return listed;
        }
        for (const entry &item : entries) {
            const path_names child = appended(path, item.name);
            // Names the source also has are left alone here; a source folder among them gets its
            // own turn in the outer loop.
            if (source.count(child) != 0) continue;
            const path_names relative(child.begin() + static_cast<std::ptrdiff_t>(top.size()), child.end());
            const bool is_folder = item.type == entry_type::folder;
            // An excluded name is protected from removal, as rsync does.
            if (rules.excluded(relative, top_name, is_folder)) continue;
            const std::string shown = folder->shown.empty() ? item.name : folder->shown + "/" + item.name;
            if (is_folder) {
                if (status below = remove_below(child, shown, list_target, out, 0); !below) return below;
            }
            out.push_back({planned_change::kind::remove, shown + (is_folder ? "/" : ""), child, item, {}});
        }
    }
    return {};
}

// Moves each file larger than free_bytes out of the plan and returns it as a failure. Every file
// is measured alone, not as a running total: with 10 bytes free, two files of 6 both stay. An
// exact fit stays too, and the order of the remaining steps is kept.
std::vector<planned_change> refuse_larger_than(std::vector<step> &plan, uint64_t free_bytes) {
    std::vector<planned_change> refused;
    std::vector<step> kept;
    for (step &item : plan) {
        if (item.what != step::kind::file || item.item.size <= free_bytes) {
            kept.push_back(std::move(item));
            continue;
        }
        const std::string why = size_words(item.item.size) + ", more than the " + size_words(free_bytes) +
                                " free";
        refused.push_back({planned_change::kind::fail, item.shown, item.remote, item.item, why});
    }
    plan = std::move(kept);
    return refused;
}

// Answers from the listing of the parent folder, fetched once, so asking about many files in one
// folder costs a single call to list_. Later changes in a folder already listed are not seen. The
// empty path has no parent to list and yields nothing.
std::optional<entry> listing_cache::stat(const path_names &path) {
    if (path.empty()) return std::nullopt;
    const path_names folder(path.begin(), path.end() - 1);
    auto known = std::find_if(folders_.begin(), folders_.end(), [&](const auto &one) { return one.first == folder; });
    if (known == folders_.end()) {
        std::vector<entry> entries;
        // A failed listing is stored as an empty one: every name in that folder then counts as
        // absent, and the listing is not tried again.
        if (!list_(folder, entries)) entries.clear();
        folders_.emplace_back(folder, std::move(entries));
        // Set anew because known was the old end() and emplace_back may have invalidated it.
        known = folders_.end() - 1;
    }
    for (const entry &item : known->second) {
        if (item.name == path.back()) return item;
    }
    return std::nullopt;
}

}  // namespace session
