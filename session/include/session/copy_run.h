// Whole push and pull runs, as `parlink push` and `parlink pull` ask for
// them: the plan of the names given (links followed or skipped), the
// --exclude patterns, the target's entries that --delete removes, the
// files refused for want of free space, the folders above the target,
// the dry run, the copy itself and the removals once every file arrived.
// The caller keeps the flags and the printing: what happens to each
// entry goes to its run_observer, a dry run's changes come back for it to
// show, and a run that cannot start says why in its status.
#ifndef PARLINK_SESSION_COPY_RUN_H
#define PARLINK_SESSION_COPY_RUN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/client.h"
#include "session/fs.h"
#include "session/run_plan.h"
#include "session/status.h"

namespace session {

// What a run is asked to do besides copying.
struct run_request {
    bool dry_run = false;       // say what would be done, change nothing
    bool no_clobber = false;    // keep every file already at the target
    bool delete_extra = false;  // remove what the source lacks at the target
    bool follow_links = false;  // push: a link inside a folder goes as what it leads to
    std::vector<std::string> excludes;
};

// What a dry run would do, in order, for the caller to show.
struct dry_run_report {
    std::vector<planned_change> changes;
    dry_run_tally tally;
    uint64_t failed_before = 0;  // names that failed while planning, beside tally.fail
};

// A whole folder's entries, page after page, within the listing bound:
// ENOTDIR for a file, else the reason of the listing or of the path.
status list_folder(client &peer, const path_names &folder, std::vector<entry> &out);

class push_run {
public:
    explicit push_run(run_request request);
    ~push_run();
    push_run(const push_run &) = delete;
    push_run &operator=(const push_run &) = delete;

    // Plans the local files and folders (paths as typed) going into the
    // server's remote_folder, before any link is opened; EINVAL when a
    // path names no file or folder.
    status plan(const std::vector<std::string> &locals, const path_names &remote_folder);
    // Shapes the plan against the server and carries it out (or only
    // judges it, for a dry run: dry_run() then tells).  Not ok when the
    // run could not start or go on as a whole; a file that failed is
    // counted in the tally and told to the observer.
    status run(client &peer, run_observer &observer, run_tally &tally);

    uint64_t deleted() const { return deleted_; }
    const dry_run_report &dry_run() const { return dry_; }

private:
    struct sources;
    status shape(const list_fn &list_remote, run_observer &observer);

    run_request request_;
    path_names remote_folder_;
    std::unique_ptr<sources> sources_;
    std::vector<step> plan_;
    std::vector<size_t> tops_;  // where each name given begins in the plan
    std::vector<planned_change> removals_;
    uint64_t failed_before_ = 0;
    uint64_t deleted_ = 0;
    dry_run_report dry_;
};

class pull_run {
public:
    explicit pull_run(run_request request);
    ~pull_run();
    pull_run(const pull_run &) = delete;
    pull_run &operator=(const pull_run &) = delete;

    // The local folder pulled into, made with the folders above it when
    // made_when_missing (not for a dry run, which sees a missing one
    // empty); before any link is opened.
    status open_target(const std::string &local_folder, bool made_when_missing);
    // Or a seam of the caller's (which outlives the run).
    void use_target(file_system &local) { local_ = &local; }
    // Plans every remote path (its patterns matched at the serving end;
    // typed: each as the user wrote it) and carries the plan out, as
    // push_run::run does.
    status run(client &peer, const std::vector<path_names> &remotes, const std::vector<std::string> &typed,
               run_observer &observer, run_tally &tally);

    uint64_t deleted() const { return deleted_; }
    const dry_run_report &dry_run() const { return dry_; }

private:
    status plan(client &peer, const std::vector<path_names> &remotes, const std::vector<std::string> &typed,
                run_observer &observer);
    status plan_one(client &peer, const path_names &remote, const exclude_rules &rules, const list_fn &list_local);
    void refuse_unwritable_target(run_observer &observer);

    run_request request_;
    std::string target_shown_ = ".";  // the folder pulled into, as typed
    std::unique_ptr<file_system> owned_;
    file_system *local_ = nullptr;
    std::vector<step> plan_;
    std::vector<planned_change> removals_;
    uint64_t failed_before_ = 0;
    uint64_t deleted_ = 0;
    dry_run_report dry_;
};

}  // namespace session

#endif
