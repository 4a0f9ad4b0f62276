// Whole push and pull runs: planning, excludes, --delete, free-space
// refusals, the dry run, the folders above the target, the copy and the
// removals.  The local side of a push is reached through POSIX seams, one
// for each folder that a name given or a followed link lies in; real
// paths (realpath) tell a link that leads back into its own tree.
#include "session/copy_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "session/memory_fs.h"
#include "session/posix_fs.h"

namespace session {

status list_folder(client &peer, const path_names &folder, std::vector<entry> &out) {
    client::listing listing;
    if (const status listed = peer.list(folder, listing); !listed) {
        entry self;
        const status there = peer.stat(folder, self);
        return {there ? EIO : there.error, listed.text};
    }
    if (listing.kind != 'd') return {ENOTDIR, "not a folder"};
    out = std::move(listing.entries);
    return {};
}

namespace {

list_fn remote_lister(client &peer) {
    return [&peer](const path_names &folder, std::vector<entry> &out) { return list_folder(peer, folder, out); };
}

status local_status(file_system &local, int error) {
    return error == 0 ? status{} : status{error, local.error_words(error)};
}

exclude_rules rules_of(const run_request &request) {
    exclude_rules rules;
    for (const std::string &pattern : request.excludes) rules.add(pattern);
    return rules;
}

// With --delete, the removals that part (a named folder first) calls for
// at the target.
status plan_removals(const run_request &request, const std::vector<step> &part, plan_side side,
                     const exclude_rules &rules, const list_fn &list_target, std::vector<planned_change> &removals) {
    if (!request.delete_extra || part.empty()) return {};
    status planned = plan_deletions(part, 0, side, rules, list_target, removals);
    if (!planned) planned.text = "--delete: " + planned.text;
    return planned;
}

// Carries out --delete's removals, content before folders, once every
// file arrived; the count removed.  Failures are noted and counted in the
// tally.
uint64_t carry_out_removals(const std::vector<planned_change> &removals,
                            const std::function<status(const planned_change &)> &remove, run_observer &observer,
                            run_tally &tally) {
    if (removals.empty()) return 0;
    if (tally.failed != 0 || tally.broken) {
        observer.note("--delete: nothing deleted, since not every file arrived");
        return 0;
    }
    uint64_t removed = 0;
    for (const planned_change &change : removals) {
        if (const status gone = remove(change); !gone) {
            observer.note(change.shown + ": cannot delete it: " + gone.text);
            ++tally.failed;
            continue;
        }
        ++removed;
        observer.file_ended(change.shown, "deleted", change.item.size);
    }
    return removed;
}

// A dry run's report: the plan judged against the target, then the
// changes before it (refusals) and the removals after it.
void judge(const std::vector<step> &plan, plan_side side, bool no_clobber, const stat_fn &stat_target,
           const std::vector<planned_change> &before, const std::vector<planned_change> &removals,
           uint64_t failed_before, dry_run_report &dry) {
    dry.changes = before;
    dry.tally.fail = before.size();
    dry_run(plan, side, no_clobber, stat_target, dry.changes, dry.tally);
    dry.changes.insert(dry.changes.end(), removals.begin(), removals.end());
    dry.tally.remove = removals.size();
    dry.failed_before = failed_before;
}

// A name given or a followed link that cannot be copied (a device, an
// unreadable folder) fails the run; it is taken out of the plan.
void refuse_unusable_top(std::vector<step> &plan, size_t first, uint64_t &failed, run_observer &observer) {
    if (first >= plan.size() || plan[first].what != step::kind::skip) return;
    observer.note(plan[first].shown + ": cannot be copied: " + plan[first].item.name);
    observer.file_ended(plan[first].shown, "failed", 0);
    ++failed;
    plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(first));
}

// --- The local side of a push. ---

std::string real_path_of(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string text = real;
    std::free(real);
    return text;
}

bool is_at_or_below(const std::string &path, const std::string &folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// The folder part and the last name of a local path as typed; "." and
// ".." and a trailing "/" are resolved to a real name first.
bool split_local(const std::string &text, std::string &folder, std::string &name) {
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (name == "." || name == ".." || name.empty()) {
        const std::string resolved = real_path_of(path);
        if (resolved.empty() || resolved == "/") return false;
        const size_t cut = resolved.rfind('/');
        name = resolved.substr(cut + 1);
        folder = cut == 0 ? "/" : resolved.substr(0, cut);
    }
    return true;
}

// The top of a part of the plan, made for one name given, gets another
// name at the target: a followed link keeps the link's name.
void rename_top(std::vector<step> &part, size_t remote_depth, const std::string &name, const std::string &shown_top) {
    for (step &item : part) {
        if (item.remote.size() > remote_depth) item.remote[remote_depth] = name;
        const size_t slash = item.shown.find('/');
        item.shown = shown_top + (slash == std::string::npos ? "" : item.shown.substr(slash));
    }
}

// "." or "DIR/." (trailing slashes aside): the folder's content is
// pushed, not the folder, as `pull .`, rsync and scp -r take it.
bool names_content(const std::string &text) {
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path == "." || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
}

// A part planned for a folder named by its content: its entries go
// straight into the target folder, shown below the path typed, and the
// target keeps its own time and mode (no stamp).  Its folder step stays,
// standing for the target, for --delete and the excludes; it is shown as
// the path typed without its "." ("" for "." itself).
void content_into_target(std::vector<step> &part, size_t remote_depth, const std::string &typed) {
    std::string base = typed;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    base.resize(base.size() - 1);  // the "." itself
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string prefix = base.empty() ? "" : base + "/";
    for (step &item : part) {
        if (item.remote.size() > remote_depth) {
            item.remote.erase(item.remote.begin() + static_cast<std::ptrdiff_t>(remote_depth));
        }
        const size_t slash = item.shown.find('/');
        item.shown = slash == std::string::npos ? base : prefix + item.shown.substr(slash + 1);
    }
    if (!part.empty() && part.back().what == step::kind::stamp && part.back().remote.size() == remote_depth) {
        part.pop_back();
    }
}

std::string local_names_text(const path_names &names) {
    std::string text;
    for (const std::string &name : names) text += "/" + name;
    return text;
}

}  // namespace

// A seam for each folder that a name given or a followed link lies in,
// with its real path and the real paths of the trees above it (a link
// that leads back into one of them would loop).
struct push_run::sources {
    std::vector<std::unique_ptr<file_system>> seams;
    std::vector<std::string> folders;
    std::vector<std::vector<std::string>> trees_above;

    status plan_source(const std::string &real_path, const path_names &remote_folder, const std::string &target_name,
                       const std::string &shown, std::vector<std::string> above, std::vector<step> &part);
    void follow_links(std::vector<step> &plan);
    // Why the link of item, which leads to target, is not followed, or ""
    // when it may be.
    std::string refusal_of(const step &item, const std::string &target);
};

// Plans real_path (a file or folder) going to remote_folder/<target_name>.
status push_run::sources::plan_source(const std::string &real_path, const path_names &remote_folder,
                                      const std::string &target_name, const std::string &shown,
                                      std::vector<std::string> above, std::vector<step> &part) {
    std::string folder;
    std::string name;
    if (!split_local(real_path, folder, name)) return {ENOENT, "it names no file or folder"};
    status opened;
    std::unique_ptr<file_system> fs = open_posix_fs(folder, opened);
    if (!fs) return opened;
    client::plan_push(*fs, seams.size(), {name}, remote_folder, part);
    rename_top(part, remote_folder.size(), target_name, shown);
    above.push_back(real_path_of(real_path));
    seams.push_back(std::move(fs));
    folders.push_back(real_path_of(folder));
    trees_above.push_back(std::move(above));
    return {};
}

// More links than any sane tree holds: a web of links that would
// multiply the copy without end.
constexpr size_t followed_max = 4096;

std::string push_run::sources::refusal_of(const step &item, const std::string &target) {
    if (target.empty()) return "a symbolic link that leads nowhere";
    const std::string location = folders[item.local_root] + local_names_text(item.local);
    const std::string here = real_path_of(location.substr(0, location.rfind('/')));
    bool loops = is_at_or_below(here, target);
    for (const std::string &tree : trees_above[item.local_root]) loops = loops || is_at_or_below(tree, target);
    if (loops) return "a symbolic link that leads back into the folders above it";
    return "";
}

// --links=follow: every link inside a pushed folder becomes the file or
// folder it leads to, under the link's name, unless it leads nowhere or
// back into a tree it lies in.
void push_run::sources::follow_links(std::vector<step> &plan) {
    size_t followed = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        step &item = plan[i];
        if (item.what != step::kind::skip || item.item.type != entry_type::link) continue;
        const std::string target = real_path_of(folders[item.local_root] + local_names_text(item.local));
        std::string refused = refusal_of(item, target);
        if (refused.empty() && ++followed > followed_max) {
            refused = "a symbolic link past the " + std::to_string(followed_max) + " that are followed";
        }
        if (!refused.empty()) {
            item.item.name = std::move(refused);
            continue;
        }
        const path_names remote_folder(item.remote.begin(), item.remote.end() - 1);
        std::vector<step> part;
        if (const status planned =
                plan_source(target, remote_folder, item.remote.back(), item.shown, trees_above[item.local_root], part);
            !planned) {
            item.item.name = "cannot follow the link: " + planned.text;
            continue;
        }
        plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(i));
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(i), part.begin(), part.end());
        --i;  // the first step of what came in is looked at again: it may be a link itself
    }
}

push_run::push_run(run_request request) : request_(std::move(request)), sources_(std::make_unique<sources>()) {}
push_run::~push_run() = default;

status push_run::plan(const std::vector<std::string> &locals, const path_names &remote_folder) {
    remote_folder_ = remote_folder;
    for (const std::string &local : locals) {
        struct stat info {};
        if (lstat(local.c_str(), &info) != 0) return {errno, "cannot push " + local + ": " + std::strerror(errno)};
        std::string folder;
        std::string name;
        if (!split_local(local, folder, name)) return {EINVAL, "cannot push '" + local + "': it names no file or folder"};
        // A link named here is followed, as cp -H and scp do; the copy
        // has the link's name.
        std::string source = folder + "/" + name;
        if (S_ISLNK(info.st_mode)) {
            source = real_path_of(local);
            if (source.empty()) return {ENOENT, "cannot push " + local + ": a symbolic link that leads nowhere"};
        }
        std::vector<step> part;
        if (const status planned = sources_->plan_source(source, remote_folder, name, name, {}, part); !planned) {
            return {planned.error, "cannot push " + local + ": " + planned.text};
        }
        if (request_.follow_links) sources_->follow_links(part);
        if (names_content(local) && S_ISDIR(info.st_mode)) content_into_target(part, remote_folder.size(), local);
        tops_.push_back(plan_.size());
        plan_.insert(plan_.end(), part.begin(), part.end());
    }
    return {};
}

// Excludes, --delete's removals and the refusal of an unusable top, name
// by name.  The removals are judged on the whole source, before excludes
// and refusals take steps out of the plan.
status push_run::shape(const list_fn &list_remote, run_observer &observer) {
    const exclude_rules rules = rules_of(request_);
    for (size_t n = tops_.size(); n-- > 0;) {
        const auto begin = plan_.begin() + static_cast<std::ptrdiff_t>(tops_[n]);
        const auto end = n + 1 < tops_.size() ? plan_.begin() + static_cast<std::ptrdiff_t>(tops_[n + 1]) : plan_.end();
        std::vector<step> part(begin, end);
        exclude_steps(part, 0, plan_side::remote, rules);
        if (status planned = plan_removals(request_, part, plan_side::remote, rules, list_remote, removals_); !planned) {
            return planned;
        }
        refuse_unusable_top(part, 0, failed_before_, observer);
        const auto at = plan_.erase(begin, end);
        plan_.insert(at, part.begin(), part.end());
    }
    return {};
}

namespace {

// The files larger than the free space at the serving end, taken out of
// the plan, so that they are refused before anything is sent.
std::vector<planned_change> refuse_too_big(client &peer, const path_names &remote_folder, std::vector<step> &plan) {
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    if (!peer.space(remote_folder, free_bytes, total_bytes)) return {};
    std::vector<planned_change> too_big = refuse_larger_than(plan, free_bytes);
    for (planned_change &refused : too_big) refused.why += " at the serving end";
    return too_big;
}

// The target folder and every folder above it.  A failure names the
// target as typed, then the level that failed when it lies above it:
// "--to f1/sub: f1: not a folder".
status make_remote_folders(client &peer, const path_names &remote_folder) {
    for (size_t depth = 1; depth <= remote_folder.size(); ++depth) {
        const path_names level(remote_folder.begin(), remote_folder.begin() + static_cast<std::ptrdiff_t>(depth));
        if (status made = peer.make_folder(level); !made) {
            // MKDIR takes a folder that is there: what is there is none.
            if (made.error == EEXIST) made = {ENOTDIR, "not a folder", made.code};
            const std::string where = depth < remote_folder.size() ? join_path(level) + ": " : "";
            return {made.error, "--to " + join_path(remote_folder) + ": " + where + made.text, made.code};
        }
    }
    return {};
}

}  // namespace

status push_run::run(client &peer, run_observer &observer, run_tally &tally) {
    const list_fn list_remote = remote_lister(peer);
    if (status shaped = shape(list_remote, observer); !shaped) return shaped;
    const std::vector<planned_change> too_big = refuse_too_big(peer, remote_folder_, plan_);
    if (request_.dry_run) {
        listing_cache there(list_remote);
        judge(plan_, plan_side::remote, request_.no_clobber, [&there](const path_names &path) { return there.stat(path); },
              too_big, removals_, failed_before_, dry_);
        return {};
    }
    for (const planned_change &refused : too_big) {
        observer.note(refused.shown + ": refused before sending: " + refused.why);
        observer.file_ended(refused.shown, "failed", refused.item.size);
    }
    if (status made = make_remote_folders(peer, remote_folder_); !made) return made;
    tally.failed = failed_before_ + too_big.size();
    // A folder pushed by its content stands for the target, made above.
    plan_.erase(std::remove_if(plan_.begin(), plan_.end(),
                               [this](const step &item) {
                                   return item.what == step::kind::folder && item.remote == remote_folder_;
                               }),
                plan_.end());
    peer.push(sources_->seams, plan_, request_.no_clobber, observer, tally);
    deleted_ = carry_out_removals(
        removals_,
        [&peer](const planned_change &change) {
            const bool folder = change.item.type == entry_type::folder;
            return folder ? peer.remove_folder(change.target) : peer.remove(change.target);
        },
        observer, tally);
    return {};
}

pull_run::pull_run(run_request request) : request_(std::move(request)) {}
pull_run::~pull_run() = default;

status pull_run::open_target(const std::string &local_folder, bool made_when_missing) {
    if (made_when_missing && !request_.dry_run) {
        for (size_t i = 0; i <= local_folder.size(); ++i) {
            if (i != local_folder.size() && local_folder[i] != '/') continue;
            const std::string made = local_folder.substr(0, i);
            if (!made.empty() && mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
                return {errno, "cannot make " + made + ": " + std::strerror(errno)};
            }
        }
    }
    target_shown_ = local_folder;
    status opened;
    if (request_.dry_run && access(local_folder.c_str(), F_OK) != 0) {
        owned_ = std::make_unique<memory_fs>();  // a folder to be made: empty
    } else {
        owned_ = open_posix_fs(local_folder, opened);
    }
    local_ = owned_.get();
    return owned_ ? status{} : opened;
}

// One remote path's plan, with its excludes and --delete's removals.
status pull_run::plan_one(client &peer, const path_names &remote, const exclude_rules &rules,
                          const list_fn &list_local) {
    std::vector<step> part;
    if (status planned = peer.plan_pull(remote, {}, part); !planned) {
        planned.text = "pull " + join_path(remote) + ": " + planned.text;
        return planned;
    }
    exclude_steps(part, 0, plan_side::local, rules);
    if (status planned = plan_removals(request_, part, plan_side::local, rules, list_local, removals_); !planned) {
        return planned;
    }
    plan_.insert(plan_.end(), part.begin(), part.end());
    return {};
}

// The plan of every remote path, its patterns matched at the serving end.
status pull_run::plan(client &peer, const std::vector<path_names> &remotes, const std::vector<std::string> &typed,
                      run_observer &observer) {
    const list_fn list_remote = remote_lister(peer);
    const list_fn list_local = [this](const path_names &folder, std::vector<entry> &out) {
        return local_status(*local_, local_->list(folder, out));
    };
    const exclude_rules rules = rules_of(request_);
    for (size_t n = 0; n < remotes.size(); ++n) {
        std::vector<path_names> paths{remotes[n]};
        if (std::any_of(remotes[n].begin(), remotes[n].end(), [](const std::string &name) { return has_pattern(name); })) {
            if (status expanded = expand_pattern(remotes[n], list_remote, paths); !expanded) {
                expanded.text = "pull " + typed[n] + ": " + expanded.text;
                return expanded;
            }
            if (paths.empty()) {
                observer.note(typed[n] + ": no match at the serving end");
                ++failed_before_;
                continue;
            }
        }
        for (const path_names &remote : paths) {
            if (status planned = plan_one(peer, remote, rules, list_local); !planned) return planned;
        }
    }
    return {};
}

namespace {

// Whether the top entry item of a pull must be made in the target folder:
// not a folder that is there (its content is written in it), nor a file
// there that is kept or, by size and time, unchanged.
bool made_in_target(file_system &local, const step &item, bool no_clobber) {
    if (item.what != step::kind::folder && item.what != step::kind::file) return false;
    entry there;
    if (local.stat(item.local, there) != 0) return true;
    if (item.what == step::kind::folder) return there.type != entry_type::folder;
    if (there.type != entry_type::file) return true;
    return !no_clobber && (there.size != item.item.size || !(there.mtime == item.item.mtime));
}

bool at_or_below(const path_names &path, const path_names &top) {
    return path.size() >= top.size() && std::equal(top.begin(), top.end(), path.begin());
}

}  // namespace

// Into a folder here that cannot be written, every entry that would have
// to be made in it fails, in one line for all, and what lies below such
// an entry with it; files there that stay as they are, and folders there
// (their content is written in them), go on.
void pull_run::refuse_unwritable_target(run_observer &observer) {
    const int error = local_->may_write_in({});
    if (error == 0) return;
    bool told = false;
    std::optional<path_names> refused;
    std::vector<step> kept;
    for (step &item : plan_) {
        if (refused && at_or_below(item.local, *refused)) {
            if (item.what == step::kind::file || item.what == step::kind::folder) ++failed_before_;
            if (item.what == step::kind::file) observer.file_ended(item.shown, "failed", item.item.size);
            continue;
        }
        refused.reset();
        if (item.local.size() == 1 && made_in_target(*local_, item, request_.no_clobber)) {
            if (!told) observer.note("cannot write into " + target_shown_ + ": " + local_->error_words(error));
            told = true;
            refused = item.local;
            ++failed_before_;
            observer.file_ended(item.shown, "failed", item.item.size);
            continue;
        }
        kept.push_back(std::move(item));
    }
    plan_ = std::move(kept);
}

status pull_run::run(client &peer, const std::vector<path_names> &remotes, const std::vector<std::string> &typed,
                     run_observer &observer, run_tally &tally) {
    assert(local_ != nullptr && remotes.size() == typed.size());
    if (status planned = plan(peer, remotes, typed, observer); !planned) return planned;
    if (request_.dry_run) {
        const stat_fn stat_local = [this](const path_names &path) -> std::optional<entry> {
            entry item;
            if (path.empty() || local_->stat(path, item) != 0) return std::nullopt;
            return item;
        };
        judge(plan_, plan_side::local, request_.no_clobber, stat_local, {}, removals_, failed_before_, dry_);
        return {};
    }
    refuse_unwritable_target(observer);
    tally.failed = failed_before_;
    peer.pull(*local_, plan_, request_.no_clobber, observer, tally);
    deleted_ = carry_out_removals(
        removals_,
        [this](const planned_change &change) {
            const bool folder = change.item.type == entry_type::folder;
            return local_status(*local_, folder ? local_->remove_folder(change.target) : local_->remove(change.target));
        },
        observer, tally);
    return {};
}

}  // namespace session
