// Shaping a push or pull plan before it runs: names left out by
// --exclude patterns, remote patterns expanded into paths, what a dry run
// would do, and the entries of the target that --delete removes.  Each
// works on a plan of client::plan_push or plan_pull and reaches the other
// side only through the small functions it is given, so that the same
// code serves a push (the target is the server) and a pull (the target is
// a local folder).
#ifndef PARLINK_SESSION_RUN_PLAN_H
#define PARLINK_SESSION_RUN_PLAN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/client.h"
#include "session/fs.h"
#include "session/status.h"

namespace session {

// "5242880 bytes (5.0 MiB)": a size exact and readable.
std::string size_words(uint64_t bytes);

// True when text holds a pattern character: '*', '?' or '['.
bool has_pattern(const std::string &text);

// --exclude patterns, as rsync reads them: a pattern without a '/' (a
// trailing one aside) is matched against the last name of every path; one
// with a '/' against the path below the named folder, from its end unless
// it starts with '/', which ties it to the top.  A trailing '/' matches
// folders only.  '*' and '?' do not match '/', '**' does.
class exclude_rules {
public:
    void add(const std::string &pattern) { patterns_.push_back(pattern); }
    bool empty() const { return patterns_.empty(); }
    // relative: the path below what is being copied (empty for the named
    // file or folder itself, whose name is then in top_name).
    bool excluded(const path_names &relative, const std::string &top_name, bool folder) const;

private:
    std::vector<std::string> patterns_;
};

// Which side's paths a plan's steps are judged by: the target's (remote
// for a push, local for a pull).
enum class plan_side { remote, local };

const path_names &target_of(const step &item, plan_side side);

// Drops from plan[first...] every step whose path below the named item
// (the step at plan[first]) an exclude rule matches, with everything
// below an excluded folder.  Returns how many files and entries went.
size_t exclude_steps(std::vector<step> &plan, size_t first, plan_side side, const exclude_rules &rules);

// The entries of a folder (ENOENT when it is not there).
using list_fn = std::function<status(const path_names &folder, std::vector<entry> &out)>;

// The paths that a pattern of names ('*', '?' and '[...]' in any of
// them) matches, in the order of the listings; a name starting with '.'
// is matched only by a pattern starting with '.'.  A listing's failure
// ends it; no match is an empty out.
status expand_pattern(const path_names &pattern, const list_fn &list, std::vector<path_names> &out);

// What a run would do to one entry, for the dry run and --delete.
struct planned_change {
    enum class kind { copy, unchanged, keep, skip, remove, fail } what = kind::copy;
    std::string shown;  // the name the user sees
    path_names target;  // for remove: the path on the target side
    entry item;         // for remove: the entry there
    std::string why;    // skip, fail: the reason; copy: "new" or "changed"
};

struct dry_run_tally {
    uint64_t copy = 0;
    uint64_t copy_bytes = 0;
    uint64_t unchanged = 0;
    uint64_t keep = 0;
    uint64_t skip = 0;
    uint64_t remove = 0;
    uint64_t fail = 0;
};

// The entry at a target path, or nothing when none is there.
using stat_fn = std::function<std::optional<entry>(const path_names &path)>;

// What the plan would do, step by step, judged as rsync's quick check
// does: a file of the same size and modification time at the target is
// unchanged (the real run checks by crc32 as well).
void dry_run(const std::vector<step> &plan, plan_side side, bool no_clobber, const stat_fn &stat_target,
             std::vector<planned_change> &out, dry_run_tally &tally);

// The entries of the target that --delete removes: in every folder the
// plan copies, each entry the source lacks (and that no exclude rule
// protects), a folder's content before the folder.  plan[first] is the
// named folder.
status plan_deletions(const std::vector<step> &plan, size_t first, plan_side side, const exclude_rules &rules,
                      const list_fn &list_target, std::vector<planned_change> &out);

// Takes out of the plan every file larger than free_bytes (the target's
// free space), each as a failed change whose reason names both sizes, so
// that it is refused before anything is sent.
std::vector<planned_change> refuse_larger_than(std::vector<step> &plan, uint64_t free_bytes);

// A cache of target listings by folder, for stat_fn from a list_fn.
class listing_cache {
public:
    explicit listing_cache(list_fn list) : list_(std::move(list)) {}
    std::optional<entry> stat(const path_names &path);

private:
    list_fn list_;
    std::vector<std::pair<path_names, std::vector<entry>>> folders_;
};

}  // namespace session

#endif
