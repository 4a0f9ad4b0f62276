// The client end of the file-copy session: the hello, one call per
// command, and whole push and pull runs over a plan of folders and files
// made beforehand, so that the progress knows the totals.  The link must
// be open; local files are reached through file-system seams.
#ifndef PARLINK_TOOLS_SESSION_CLIENT_H
#define PARLINK_TOOLS_SESSION_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "fs.h"

namespace session {

// What the client tells its user while a run goes on.
class run_observer {
public:
    virtual ~run_observer() = default;
    virtual void file_begins(const std::string &name, uint64_t size) = 0;
    virtual void bytes_moved(uint64_t count) = 0;
    // One line about one file or folder: skipped, failed, retried.
    virtual void note(const std::string &line) = 0;
};

// One step of a run, in order: make a folder, move a file, stamp a folder
// once its content is there, or report an entry that is not moved.
struct step {
    enum class kind { folder, file, stamp, skip } what = kind::file;
    size_t local_root = 0;   // index of the local seam
    path_names local;        // below that seam's root
    path_names remote;       // below the server's folder
    entry item;              // size, time and mode as the plan saw them
    std::string shown;       // the name the user sees
};

struct run_tally {
    uint64_t files_total = 0;
    uint64_t bytes_total = 0;
    uint64_t moved = 0;        // files moved and verified
    uint64_t moved_bytes = 0;  // their sizes
    uint64_t unchanged = 0;
    uint64_t kept = 0;         // left as they were (--no-clobber)
    uint64_t skipped = 0;      // links, devices, FIFOs, sockets
    uint64_t failed = 0;
    uint64_t resumed = 0;
    bool broken = false;       // the session broke off; the rest was not tried
};

class client {
public:
    explicit client(int16_t timeout_s);

    // The hello; false with the reason in problem.
    bool hello(std::string &problem);

    struct listing {
        char kind = 'f';  // 'f' a file, 'd' a folder
        entry self;
        std::vector<entry> entries;
    };
    bool list(const path_names &remote, listing &out, std::string &problem);
    bool make_folder(const path_names &remote, std::string &problem);
    bool quit(std::string &problem);

    // A push plan for local (a file or folder below the seam) going to
    // remote_folder/<its name>.
    static void plan_push(file_system &fs, size_t root, const path_names &local,
                          const path_names &remote_folder, std::vector<step> &plan);
    // A pull plan for remote (its listing already made by the caller's
    // list()) coming to local_folder/<its name>; lists the folders below.
    bool plan_pull(const path_names &remote, const path_names &local_folder,
                   std::vector<step> &plan, std::string &problem);

    void push(std::vector<std::unique_ptr<file_system>> &locals, const std::vector<step> &plan,
              bool no_clobber, run_observer &observer, run_tally &tally);
    void pull(file_system &local, const std::vector<step> &plan, bool no_clobber,
              run_observer &observer, run_tally &tally);

private:
    enum class outcome { moved, unchanged, kept, failed, retry, broken };
    uint32_t next_tag() { return ++tag_; }
    std::optional<reply> command(const std::string &line, uint32_t tag);
    // WORDS under a new tag, sent again after a hello when no reply came.
    std::optional<reply> command_again(const std::string &words, std::string &problem);
    // known: the folder's listing when it was made already.
    bool plan_pull_folder(const path_names &remote, const path_names &local, const listing *known,
                          std::vector<step> &plan, std::string &problem);
    outcome push_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                      bool &resumed, std::string &problem);
    outcome pull_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                      bool &resumed, std::string &problem);
    using attempt_fn = outcome (client::*)(file_system &fs, const step &item, bool no_clobber,
                                           run_observer &observer, bool &resumed, std::string &problem);
    // One file of a run: ATTEMPT again after a retry or a break (starting
    // the session again), up to the limits; AGAIN says how it is retried.
    void copy_file(attempt_fn attempt, file_system &fs, const step &item, bool no_clobber,
                   const char *again, run_observer &observer, run_tally &tally);
    void finish_file(outcome result, const step &item, bool resumed, const std::string &problem,
                     run_observer &observer, run_tally &tally);
    bool recover(run_observer &observer);

    channel link_;
    uint32_t tag_ = 0;
    uint64_t data_frames_ = 0;
    uint64_t moved_in_attempt_ = 0;  // data bytes through in the attempt under way
    uint64_t duplicate_frame_ = 0;  // test settings; 0 for none
    uint64_t spoil_frame_ = 0;
};

// Retries of one file after a mismatch or a break without progress, on
// top of the first attempt.
inline constexpr int file_retries = 3;
// Breaks after which data had gone through (the next attempt resumes) are
// retried without counting, up to this many for one file.
inline constexpr int progress_attempts_max = 50;

}  // namespace session

#endif
