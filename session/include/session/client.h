// The client end of the file-copy session: the hello, one call per
// command, and whole push and pull runs over a plan of folders and files
// made beforehand, so that the progress knows the totals.  The server is
// reached over a channel; local files through file-system seams.
#ifndef PARLINK_SESSION_CLIENT_H
#define PARLINK_SESSION_CLIENT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "session/channel.h"
#include "session/fs.h"
#include "session/messages.h"
#include "session/sums.h"

namespace session {

// What the client tells its user while a run goes on.
class run_observer {
public:
    virtual ~run_observer() = default;
    virtual void file_begins(const std::string &name, uint64_t size) = 0;
    virtual void bytes_moved(uint64_t count) = 0;
    // One line about one file or folder: skipped, failed, retried.
    virtual void note(const std::string &line) = 0;
    // A resume keeps count bytes of the file that begins: they are there
    // already and do not move.
    virtual void bytes_kept(uint64_t) {}
    // What became of one entry of the plan: "copied", "resumed",
    // "unchanged", "kept", "skipped" or "failed"; size is the entry's.
    virtual void file_ended(const std::string &, const char *, uint64_t) {}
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

// The bounds a client keeps against its server.
struct client_settings {
    // The most entries one listing may have.
    uint64_t list_max = 1000000;
    // Cleared from every mode the server gives a file or folder pulled.
    uint32_t mode_mask = 022;
};

class client {
public:
    client(channel &link, const client_settings &settings = {});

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

    // Receive until the reply to tag.  The wait ends when no progress has
    // come for the channel's time limit: only that reply, or a keep-alive
    // for tag that reports more work done than the last, is progress.
    std::optional<reply_line> wait_reply(uint32_t tag);
    // Why the last exchange failed, in words.
    const std::string &failure() const { return failure_; }

private:
    // failed_resync: failed, and the data the server sends on is to be
    // stopped by starting the session again.
    enum class outcome { moved, unchanged, kept, failed, failed_resync, retry, broken };
    uint32_t next_tag() { return ++tag_; }
    std::optional<reply_line> command(const std::string &line, uint32_t tag);
    // WORDS under a new tag, sent again after a hello when no reply came.
    std::optional<reply_line> command_again(const std::string &words, std::string &problem);
    bool receive_entries(uint64_t count, listing &out, std::string &problem);
    // known: the folder's listing when it was made already.
    bool plan_pull_folder(const path_names &remote, const path_names &local, const listing *known,
                          std::vector<step> &plan, std::string &problem);
    outcome push_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                      bool &resumed, std::string &problem);
    // The offset to send from after RESUME, and the crc32 of what is kept.
    uint64_t resume_offset(file_system &fs, const step &item, const content_sum &sum,
                           const size_crc &part, uint32_t &prefix_crc);
    // The data of a PUT: exactly count bytes from offset; false when the
    // send broke off.  changed tells that what went out is not the file
    // that was summed.
    bool send_file_data(file_system &fs, const step &item, uint64_t offset, uint64_t count,
                        uint32_t prefix_crc, uint32_t whole_crc, run_observer &observer, bool &changed,
                        std::string &problem);
    outcome push_verdict(uint32_t tag, bool changed, const size_crc &whole, std::string &problem);
    outcome pull_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                      bool &resumed, std::string &problem);
    // What is here for a GET: the file's and the part file's size and crc.
    bool local_facts(file_system &fs, const step &item, bool no_clobber, get_command &ask,
                     outcome &settled, std::string &problem);
    outcome receive_file_data(file_system &fs, const step &item, const get_send_reply &send, uint32_t tag,
                              run_observer &observer, std::string &problem);
    outcome verify_local(file_system &fs, const step &item, const get_send_reply &send, std::string &problem);
    using attempt_fn = outcome (client::*)(file_system &fs, const step &item, bool no_clobber,
                                           run_observer &observer, bool &resumed, std::string &problem);
    // One file of a run: ATTEMPT again after a retry or a break (starting
    // the session again), up to the limits; AGAIN says how it is retried.
    void copy_file(attempt_fn attempt, file_system &fs, const step &item, bool no_clobber,
                   const char *again, run_observer &observer, run_tally &tally);
    void finish_file(outcome result, const step &item, bool resumed, const std::string &problem,
                     run_observer &observer, run_tally &tally);
    bool recover(run_observer &observer);

    channel &link_;
    client_settings settings_;
    uint32_t tag_ = 0;
    uint64_t moved_in_attempt_ = 0;  // data bytes through in the attempt under way
    std::string failure_;
};

// Retries of one file after a mismatch or a break without progress, on
// top of the first attempt.
inline constexpr int file_retries = 3;
// Breaks after which data had gone through (the next attempt resumes) are
// retried without counting, up to this many for one file.
inline constexpr int progress_attempts_max = 50;

}  // namespace session

#endif
