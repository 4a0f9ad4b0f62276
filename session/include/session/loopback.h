// A whole session in one process: the real server on a thread of its own
// over a memory file system, and the real client, joined by a memory
// wire on its virtual clock.  A test (or the mount's in-memory run)
// reaches the server only through the client, and chooses faults at the
// two seams: the client's channel (the link down, a link that hangs
// until released, a slow link, every frame watched, an older server, a
// hostile server's endless listing) and the served file
// system (one call refused with an errno value, every change refused as
// on a read-only disk, short listing pages).  A restart ends the server
// and starts a new one on the same folder, as a server run again does.
#ifndef PARLINK_SESSION_LOOPBACK_H
#define PARLINK_SESSION_LOOPBACK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/client.h"
#include "session/memory_channel.h"
#include "session/memory_fs.h"
#include "session/server.h"

namespace session {

// The client's end of the link, with its faults.  What the client sends
// is counted by command word ("HELLO" for a hello line), and the data
// bytes each command carries (U frames out, D frames in) are kept.
class fault_channel final : public channel {
public:
    explicit fault_channel(channel &inner) : inner_(&inner) {}
    void use(channel &inner);  // the end of a new wire (a restart)

    // Every frame the client sends is lost.
    void set_down(bool down) { down_ = down; }
    // Every send waits until released: a server that never answers, for
    // as long as the test wants (no time passes on the wire meanwhile).
    void set_hang(bool hang);
    // A server of an older parlink, which does not know the commands of
    // this word: each is answered `? UNKNOWN unknown command` under its
    // tag (R3.2) and never reaches the server.
    void set_unknown(const std::string &word, bool unknown);
    // A hostile server's listings: every LIST is answered here, never
    // reaching the server, with a page of 1000 new names (each sorting
    // after the last) and MORE 1, until names_max names have been given
    // (then a last page with MORE 0, so that a client without a bound
    // ends too); 0 passes LIST to the server again.
    void set_endless_listing(uint64_t names_max);
    // Each of the next count hellos waits until the other end calls (a
    // frame of its waits, or it is held up sending one) and then fails to
    // go out, as a send does on the cable when both ends call at once.
    void collide_hellos(int count) { collisions_ = count; }
    // Told of each data frame the client sends or takes ('U' or 'D', raw
    // or compressed) and its payload's size (what crossed the link), on the client's thread: a test moves its clock
    // on by the time the bytes take on a slow link.
    std::function<void(char kind, size_t bytes)> on_data;

    uint64_t sent(const std::string &word);
    std::vector<std::pair<std::string, uint64_t>> transfers();

    int16_t timeout_s() const override { return inner_.load()->timeout_s(); }
    bool send_line(const std::string &line) override;
    bool send_data(const uint8_t *bytes, size_t size) override;
    bool receive_within(frame &into, int16_t timeout_s) override;
    void stay_silent(uint64_t quiet_ms) override { inner_.load()->stay_silent(quiet_ms); }
    bool other_end_calling() override { return inner_.load()->other_end_calling(); }
    int peer_held_s() override { return inner_.load()->peer_held_s(); }
    std::string where() override { return inner_.load()->where(); }
    std::string failure_words() override;
    uint64_t now_ms() override { return inner_.load()->now_ms(); }

private:
    void wait_while_hung();
    // Whether the frame is a command answered here: one the older server
    // does not know (its refusal), or a LIST of the endless listing (its
    // page); the answer is then kept for the client's next receives.
    bool answered_here(const uint8_t *bytes, size_t size);
    void answer_endless_page(const frame_header &command);
    void note_sent(const uint8_t *bytes, size_t size);

    std::atomic<channel *> inner_;
    // A send that collided: true, and the failure says so.
    bool collides();

    std::atomic<bool> down_{false};
    std::atomic<int> collisions_{0};
    std::atomic<bool> collided_{false};
    std::mutex mutex_;
    std::condition_variable released_;
    bool hang_ = false;
    std::set<std::string> unknown_;
    std::deque<frame> answers_;  // the answers made here, not yet taken
    uint64_t endless_max_ = 0;    // set_endless_listing's bound, 0 when off
    uint64_t endless_given_ = 0;
    std::map<std::string, uint64_t> sent_;
    std::vector<std::pair<std::string, uint64_t>> transfers_;
};

// The faults of the served folder's seam, which the server serves
// through seam(); one call at a time, and a test's look at the tree
// (with_tree) waits for the call under way.
class fault_fs {
public:
    explicit fault_fs(memory_fs &inner);
    ~fault_fs();
    fault_fs(const fault_fs &) = delete;
    fault_fs &operator=(const fault_fs &) = delete;

    // The next call of that name ("stat", "remove", "commit_upload", ...)
    // fails once with error.
    void fail_next(const std::string &call, int error);
    // Every change fails with EROFS, as on a disk mounted read-only.
    void set_read_only(bool read_only);
    // The most entries one listing page holds.
    void set_page_max(size_t entries);
    uint64_t calls(const std::string &call);
    template <typename Fn>
    auto with_tree(Fn fn) {
        const std::lock_guard<std::mutex> hold(mutex_);
        return fn(inner_);
    }
    file_system &seam();

private:
    class faulty_seam;
    // The fault for this call, under the lock: 0 to carry it out.
    int fault(const char *call, bool changes);

    memory_fs &inner_;
    std::mutex mutex_;
    std::map<std::string, int> fail_next_;
    std::map<std::string, uint64_t> calls_;
    bool read_only_ = false;
    size_t page_max_ = SIZE_MAX;
    std::unique_ptr<faulty_seam> seam_;
};

struct loopback_settings {
    int16_t timeout_s = 2;  // both ends' time limit
    server_settings server;
    client_settings client;
};

class loopback {
public:
    explicit loopback(loopback_settings settings = {});
    ~loopback();
    loopback(const loopback &) = delete;
    loopback &operator=(const loopback &) = delete;

    client &peer() { return client_; }
    fault_channel &link() { return link_; }
    fault_fs &served() { return served_; }
    // The server ends (its session and uploads with it) and a new one
    // starts on the same folder; call it while no call of the client runs.
    void restart();
    // The server's log so far, a line each (each line is also given to
    // the settings' own server log, when there is one).
    std::string server_log();

private:
    struct wire_run;  // one wire, its two ends and the server serving on it
    std::unique_ptr<wire_run> start_server(uint64_t now_ms);

    loopback_settings settings_;
    memory_fs tree_;
    fault_fs served_{tree_};
    std::mutex log_mutex_;
    std::string log_;
    std::unique_ptr<wire_run> run_;
    fault_channel link_;
    client client_;
};

}  // namespace session

#endif
