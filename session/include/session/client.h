// The client end of the file-copy session: the hello, one call per
// command, and whole push and pull runs over a plan of folders and files
// made beforehand, so that the progress knows the totals.  The server is
// reached over a channel; local files through file-system seams.
#ifndef PARLINK_SESSION_CLIENT_H
#define PARLINK_SESSION_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <functional>
#include <map>
#include <optional>

#include "session/blocks.h"
#include "session/channel.h"
#include "session/commands.h"
#include "session/frames.h"
#include "session/fs.h"
#include "session/remote.h"
#include "session/status.h"
#include "session/sums.h"

namespace session {

class signature_in;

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
    // Bytes of the file's data that crossed the cable, headers included,
    // where they are not its own bytes one for one (blocks that went
    // compressed): count more of them.  Whoever moves the bytes that way
    // tells it.
    virtual void cable_bytes(uint64_t) {}
    // How the file's data went, once it is in place: "compressed" (some
    // blocks at least) or "raw".
    virtual void file_form(const std::string &, const char *) {}
    // What became of one entry of the plan: "copied", "copied as a delta",
    // "resumed", "unchanged", "kept", "skipped" or "failed"; size is the
    // entry's.
    virtual void file_ended(const std::string &, const char *, uint64_t) {}
};

// One step of a run, in order: make a folder, move a file, stamp a folder
// once its content is there, or report an entry that is not moved: one
// skipped (a link, a device), or one that failed as the plan was made (a
// folder that cannot be read), its reason in item.name either way.
struct step {
    enum class kind { folder, file, stamp, skip, fail } what = kind::file;
    size_t local_root = 0;   // index of the local seam
    path_names local;        // below that seam's root
    path_names remote;       // below the server's folder
    entry item;              // size, time and mode as the plan saw them
    std::string shown;       // the name the user sees
};

// What a step of a plan holds in memory (R13.8): the step itself, the
// names of its two paths and the names it carries; an entry of a listing
// held while the folders below it are planned, likewise.
uint64_t plan_bytes(const step &one);
uint64_t plan_bytes(const entry &one);
// The bytes a pull's plan may hold, on average, for each entry it may hold.
inline constexpr uint64_t plan_bytes_per_entry = 1024;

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
    uint64_t as_delta = 0;     // moved as a delta against the other end's copy
    bool broken = false;       // the session broke off; the rest was not tried
};

// What one attempt at copying a file came to: moved, or not and why.  A
// failed_resync leaves the server perhaps still sending (a hello stops
// it); a retry is tried again, a broken session is started again.
enum class copy_outcome { moved, unchanged, kept, failed, failed_resync, retry, broken };
struct copy_attempt {
    copy_outcome what = copy_outcome::failed;
    status why;  // for an attempt that did not move the file
};

// What a client waits for, as its waiting hook is told.
enum class wait_stage { hello, reply, over };

// The bounds a client keeps against its server, and what it says of
// itself.
struct client_settings {
    // The most entries one listing may have, over all its pages.
    uint64_t list_max = 1000000;
    // Cleared from every mode the server gives a file or folder pulled.
    uint32_t mode_mask = 022;
    // The client's command as the hello names it (push, pull, ls, mount).
    std::string name = "ls";
    // The newest version the hello offers (R5.1): 2 makes a version-2 client.
    uint32_t newest_version = version_newest;
    // --compress: how this client's U frames go, and what it asks of the
    // server for its D and L frames (R18.3).
    compression compress;
    // The session identifier of this run: random unless a test draws it.
    std::function<uint32_t()> draw_session;
    // How long a hello is sent again while no server takes it (--wait).
    int wait_s = 0;
    // Told while the client waits for its hello's answer (at its start,
    // then every second or two) or for a reply with no data frame for a
    // second (keep-alives coming or not; every second or two from the
    // first second on): the stage and the seconds waited; then once with
    // wait_stage::over when that wait ends, so that a line shown for it
    // can go.
    std::function<void(wait_stage stage, uint64_t seconds)> waiting;
    // --whole-file: a file the other end has goes whole, never as a
    // delta.
    bool whole_file = false;
};

// The least rates a server is held to over one command's whole wait
// (R10.9): bytes of its own work (summing, copying, reading back), names
// of a folder read, and bytes of data over the link.
inline constexpr uint64_t work_bytes_per_s_min = 1 << 20;
inline constexpr uint64_t names_per_s_min = 10000;
inline constexpr uint64_t data_bytes_per_s_min = 4096;
// The longest entry line of a listing: TYPE, SIZE, MTIME, MODE and a
// 255-byte name percent-encoded, with their blanks and LF.
inline constexpr uint64_t entry_line_max_bytes = 1 + 1 + 19 + 1 + 30 + 1 + 4 + 1 + 765 + 1;
// Room for a file that grew since the client learnt its size.
inline constexpr uint64_t work_slack_bytes = 64 << 20;
// A file whose size the client does not know (the COMMIT of an upload it
// did not open): the largest file of most file systems.
inline constexpr uint64_t size_unknown_bytes = uint64_t{1} << 44;

// What one command can need at most (R10.9): the work its keep-alives
// count (bytes, or names for LIST) and the data bytes it takes; its whole
// wait is the time limit, 2 s and these at the least rates.
struct wait_bound {
    uint64_t work = work_slack_bytes;  // a command that works on no file
    uint64_t work_per_s = work_bytes_per_s_min;
    uint64_t data = 0;
    uint64_t extra_ms() const { return work / work_per_s * 1000 + data / data_bytes_per_s_min * 1000; }
};

class client final : public remote {
public:
    client(channel &link, const client_settings &settings = {});

    // The hello.
    status hello();
    // The version the session speaks, from the last good hello (R5.2).
    const session_version &agreed() const { return agreed_; }

    struct listing {
        char kind = 'f';  // 'f' a file, 'd' a folder
        entry self;
        std::vector<entry> entries;
    };
    // A whole listing, page after page.
    status list(const path_names &remote_path, listing &out);
    status quit();

    // A push plan for local (a file or folder below the seam) going to
    // remote_folder/<its name>.
    static void plan_push(file_system &fs, size_t root, const path_names &local,
                          const path_names &remote_folder, std::vector<step> &plan);
    // A pull plan for remote (listed here) coming to local_folder/<its
    // name>; lists the folders below.
    // The plan holds at most settings.list_max entries of the remote tree,
    // counting the listings it holds while it plans the folders below
    // them, and at most plan_bytes_per_entry bytes for each of them, as
    // plan_bytes counts (a deep tree's every entry holds its whole path):
    // a larger or deeper tree is refused (EFBIG) before anything is copied.
    status plan_pull(const path_names &remote_path, const path_names &local_folder, std::vector<step> &plan);
    // The most entries and bytes a pull's planning held so far (for tests).
    uint64_t plan_held_max() const { return plan_held_max_; }
    uint64_t plan_bytes_max() const { return plan_bytes_max_; }

    void push(std::vector<std::unique_ptr<file_system>> &locals, const std::vector<step> &plan,
              bool no_clobber, run_observer &observer, run_tally &tally);
    void pull(file_system &local, const std::vector<step> &plan, bool no_clobber,
              run_observer &observer, run_tally &tally);

    // The operations of a mounted folder (remote.h), each one exchange
    // (with a hello and one repeat when its reply was lost).
    status stat(const path_names &path, entry &out) override;
    status list_page(const path_names &folder, const std::string &after, std::vector<entry> &out,
                     bool &more) override;
    status read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                entry &facts) override;
    status upload_open(const path_names &path, bool copy_existing, uint32_t &handle) override;
    status upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) override;
    status upload_resize(uint32_t handle, uint64_t size) override;
    using remote::upload_commit;
    status upload_commit(uint32_t handle, const std::optional<size_crc> &expect, std::optional<file_time> mtime,
                         std::optional<uint32_t> mode) override;
    status upload_abandon(uint32_t handle) override;
    status remove(const path_names &path) override;
    status remove_folder(const path_names &path) override;
    status rename(const path_names &from, const path_names &to, bool replace) override;
    status copy(const path_names &from, const path_names &to, bool replace, std::optional<file_time> mtime,
                std::optional<uint32_t> mode, size_crc &copied) override;
    status truncate(const path_names &path, uint64_t size) override;
    status stamp(const path_names &path, std::optional<file_time> mtime, std::optional<uint32_t> mode) override;
    status chmod(const path_names &path, uint32_t mode) override;
    status make_folder(const path_names &path) override;
    status space(const path_names &path, uint64_t &free_bytes, uint64_t &total_bytes) override;
    // SPACE's counts and the bytes free with the superuser's reserve
    // (FREE, R8.20); EOPNOTSUPP (code UNKNOWN) when the other end's
    // parlink has no free count.
    status space_free(const path_names &path, uint64_t &avail_bytes, uint64_t &free_bytes, uint64_t &total_bytes);
    // A new hello after the server restarted or the link came back.
    status reconnect() override;
    bool link_known_down() const override { return down_; }
    uint64_t frames_carried() const override { return frames_.load(); }
    void set_abandoned(bool abandoned) override { abandoned_ = abandoned; }

    uint32_t session_id() const { return session_; }
    bool read_only_server() const { return read_only_; }
    // What was passed over, by class, for verbose output.
    const std::map<std::string, uint64_t> &passed_over_counts() const { return passed_; }
    // Why the last exchange failed, in words.
    const std::string &failure() const { return failure_; }

    // Receives until the final reply to the command of tag, for the
    // command word; frames of its data phase go to on_data, which
    // returns false to end the phase.  The wait ends when no progress
    // has come for the time limit.
    // The whole wait is bounded by bound (R10.9), and a keep-alive whose
    // DONE passes bound.work ends it.
    using data_fn = std::function<bool(frame_kind kind, uint64_t position, std::string_view payload)>;
    std::optional<reply> wait_reply(std::string_view word, uint32_t tag, const data_fn &on_data = {},
                                    const wait_bound &bound = {});
    // What a command can need at most; known_size is the size of a GET's
    // or an UPLOAD copy's file as the client knows it.
    wait_bound bound_of(const command &cmd, uint64_t known_size = size_unknown_bytes) const;

private:
    using outcome = copy_outcome;
    uint32_t next_tag() { return ++tag_; }
    bool send_command(uint32_t tag, const std::string &payload);
    std::optional<reply> file_command(const command &cmd, const char *word, bool mismatch_retries, uint32_t &tag,
                                      copy_attempt &settled, const wait_bound &bound);
    bool send_upload(uint32_t tag, uint64_t position, const uint8_t *bytes, size_t size);
    // A command with a hello and a repeat when no reply came; failed says why when nothing came.
    // known_size: the size of the file a GET or a copy works on (bound_of).
    std::optional<reply> run(const command &cmd, status &failed, const data_fn &on_data = {},
                             uint64_t known_size = size_unknown_bytes);
    // The command's exchange and what it came to; its reply in answer when one came.
    status exchange(const command &cmd, std::optional<reply> &answer, const data_fn &on_data = {},
                    uint64_t known_size = size_unknown_bytes);
    status exchange(const command &cmd);
    // The size of the file a copy at the server starts from, by a STAT
    // just before it, so that the copy's whole wait has a bound (R10.9):
    // 0 for an entry that is no file or that the STAT refused (the copy
    // is then refused too, with its own code); a failure only for a link
    // that gave no answer.
    status size_before_copy(const path_names &path, uint64_t &size);
    // What one piece that came while the hello waits settles: nothing
    // (wait on), or the hello's end.
    std::optional<status> hello_piece(const piece &p, const frame &incoming, uint32_t tag);
    // A received link frame's pieces; lines and frames of this session.
    void take_frame(const frame &incoming, std::vector<piece> &pieces);
    void pass(const std::string &kind) { ++passed_[kind]; }
    // held, held_bytes: the listings above the folder, which stay in memory.
    status plan_pull_folder(const path_names &remote_path, const path_names &local, const listing *known,
                            size_t held, uint64_t held_bytes, std::vector<step> &plan);
    // Adds one to the plan; EFBIG once the plan's bytes and those of the
    // listings held pass their bound.
    status plan_step(std::vector<step> &plan, step one, uint64_t held_bytes);
    status plan_too_large(bool by_bytes) const;
    copy_attempt push_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer, bool &resumed);
    uint64_t resume_offset(file_system &fs, const step &item, const content_sum &sum, const size_crc &part,
                           uint32_t &prefix_crc);
    // The U frames of a PUT from offset; stops at a reply under its tag
    // (given back in early).  changed tells that what went out is not the
    // file that was summed.
    status send_file_data(file_system &fs, const step &item, uint32_t tag, uint64_t offset, uint64_t count,
                          uint32_t prefix_crc, uint32_t whole_crc, run_observer &observer, bool &changed,
                          std::optional<reply> &early);
    void look_for_early_reply(uint32_t tag, std::optional<reply> &early, const char *word = "PUT");
    copy_attempt push_verdict(const reply &answer, bool changed, const size_crc &whole);
    // changed parts only (client_deltas.cpp)
    class upload_sink;
    bool delta_wanted(bool no_clobber, uint64_t size) const;
    std::optional<copy_attempt> fetch_signature(file_system &fs, const step &item, const size_crc &sent,
                                                std::unique_ptr<signature_in> &sig, bool &whole);
    std::optional<copy_attempt> push_delta(file_system &fs, const step &item, const size_crc &whole,
                                           const entry &now, run_observer &observer);
    std::optional<copy_attempt> pull_delta(file_system &fs, const step &item, const size_crc &have,
                                           run_observer &observer);
    copy_attempt pull_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer, bool &resumed);
    std::optional<copy_attempt> room_for(file_system &fs, const step &item, uint64_t count, outcome what);
    copy_attempt receive_file_data(file_system &fs, const step &item, uint32_t tag, data_phase &phase,
                              std::unique_ptr<writer> &sink, run_observer &observer);
    copy_attempt commit_pulled(file_system &fs, const step &item, const size_crc &whole, file_time mtime, uint32_t mode,
                          std::unique_ptr<writer> &sink);
    std::optional<copy_attempt> local_facts(file_system &fs, const step &item, bool no_clobber,
                                       std::optional<size_crc> &have, std::optional<size_crc> &part);
    using attempt_fn = copy_attempt (client::*)(file_system &fs, const step &item, bool no_clobber,
                                           run_observer &observer, bool &resumed);
    void copy_file(attempt_fn attempt_of, file_system &fs, const step &item, bool no_clobber,
                   const char *again, run_observer &observer, run_tally &tally);
    void finish_file(const copy_attempt &result, const step &item, bool resumed, run_observer &observer,
                     run_tally &tally);
    bool recover(run_observer &observer);
    std::string where();

    channel &link_;
    client_settings settings_;
    uint32_t session_ = 0;
    bool delta_moved_ = false;  // the last file moved went as a delta
    uint32_t tag_ = 0;
    uint32_t exchange_tag_ = 0;  // the tag of the exchange under way
    bool known_ = false;      // the last hello was answered known
    session_version agreed_;  // what the last good hello agreed
    bool compress_told_ = false;  // COMPRESS sent since the server's session began
    std::unique_ptr<block_encoder> encoder_;
    bool file_compressed_ = false;  // the file under way went in compressed blocks
    block_encoder &encoder();
    status tell_compression();
    status greet();  // the hello line and its answer
    // Whether a frame of kind is data of the raw kind in this session: the
    // raw kind, and at version 3 its compressed kind (R18.2).
    bool takes_data(frame_kind kind, frame_kind raw) const {
        return kind == raw || (kind == compressed_kind_of(raw) && agreed_.compressed_data());
    }
    bool send_block_frame(frame_kind kind, uint32_t tag, uint64_t position, std::string_view payload);

    bool read_only_ = false;
    std::atomic<bool> down_{false};
    bool lost_session_ = false;  // the server answered new, or ? SESSION
    uint64_t moved_in_attempt_ = 0;
    entry page_self_;            // PATH's own facts from the last page's reply
    uint64_t listed_so_far_ = 0;  // entries of the listing before this page
    uint64_t plan_held_max_ = 0;
    uint64_t plan_bytes_ = 0;  // the plan's steps as plan_bytes counts them
    uint64_t plan_bytes_max_ = 0;
    std::map<std::string, uint64_t> passed_;
    std::string failure_;
    std::map<uint32_t, uint64_t> upload_sizes_;  // the size each open upload was given
    std::atomic<uint64_t> frames_{0};  // sent and taken, read from any thread
    std::atomic<bool> abandoned_{false};  // set from any thread
};

// Retries of one file after a mismatch or a break without progress, on
// top of the first attempt.
inline constexpr int file_retries = 3;
// Breaks after which data had gone through (the next attempt resumes) are
// retried without counting, up to this many for one file.
inline constexpr int progress_attempts_max = 50;

}  // namespace session

#endif
