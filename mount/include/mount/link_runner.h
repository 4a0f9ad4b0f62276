// The link's turns and its one thread.
//
// request_gate: one request of the mounted folder at a time has the
// mount's state and the link; small requests (metadata) that wait go
// before data requests that wait, so that a `ls` waits for one piece of
// a big copy at most, not for the copy, and a data request waits a short
// grace (20 ms in a mount) after a small one, so that a run of them goes
// on unbroken.
//
// link_runner: the one thread that talks to the server.  Calls are
// handed to it one at a time, and the caller waits for the answer until
// its request's deadline: the link's limit after the later of the
// request's entry into the mount and the link's last frame (either way),
// so that a request whose pieces keep coming is never cut short and one
// on a link that has gone fails a limit after its last frame.  A call
// that has not come back by then is told to stop waiting (the remote's
// set_abandoned); one whose program gave up is left to finish its piece.
// Either way its result is thrown away, and the next call waits for it
// within its own deadline.
#ifndef PARLINK_MOUNT_LINK_RUNNER_H
#define PARLINK_MOUNT_LINK_RUNNER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mount/clock.h"
#include "session/remote.h"

namespace mountfs {

using session::entry;
using session::entry_type;
using session::file_time;
using session::path_names;
using session::remote;
using session::size_crc;
using session::status;
using session::transfer_max_bytes;

// The request of the kernel that this thread serves: when it entered the
// mount, and whether its program gave up on it (a signal: the kernel's
// interrupt).  fuse_bridge.cpp makes one for each request; without one,
// a request enters when its operation is called and is never given up.
class request_scope {
public:
    explicit request_scope(uint64_t entered_ms);
    ~request_scope();
    request_scope(const request_scope &) = delete;
    request_scope &operator=(const request_scope &) = delete;

    void interrupt() { interrupted_ = true; }  // from any thread
    bool interrupted() const { return interrupted_.load(); }
    uint64_t entered_ms() const { return entered_ms_; }
    // The scope of this thread's request, or none.
    static request_scope *current();

private:
    std::atomic<bool> interrupted_{false};
    uint64_t entered_ms_;
    request_scope *outer_;
};

class request_gate {
public:
    // grace_ms: how long a data request waits after a small one left.
    explicit request_gate(uint64_t grace_ms = 20) : small_grace_(grace_ms) {}
    // Waits for the gate, small requests first; false when given_up()
    // came true before (looked at every 50 ms at most).
    bool enter(bool small, const std::function<bool()> &given_up);
    void leave();
    // For steps that never use the link (forget, releasedir).
    void lock() {
        enter(true, [] { return false; });
    }
    void unlock() { leave(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::chrono::milliseconds small_grace_;
    bool held_ = false;
    bool holder_small_ = false;
    size_t small_waiting_ = 0;
    std::chrono::steady_clock::time_point small_left_;
};

// What one call on the link may wait for.
struct call_limits {
    uint64_t entered_ms = 0;  // when the request entered the mount
    // The call starts no earlier (a hello due then).
    uint64_t start_ms = 0;
    // When given, the wait ends then whatever frames come (a hello's
    // wait while the link is down).
    uint64_t fixed_deadline_ms = 0;
    std::function<bool()> given_up = [] { return false; };
};

class link_runner {
public:
    // limit_ms: how long a request waits for the link without a frame.
    link_runner(remote &server, clock &time, uint64_t limit_ms);
    ~link_runner();  // waits for the call under way, if any
    link_runner(const link_runner &) = delete;
    link_runner &operator=(const link_runner &) = delete;

    // Runs call on the link thread; its outcome, or ETIMEDOUT when the
    // deadline came first (also while an earlier call still held the
    // link), or EINTR when given_up() came true.  Whatever call writes to
    // must be owned by call itself (it may outlive this wait).
    status run(std::function<status(remote &)> call, const call_limits &limits);
    bool busy();
    bool link_known_down() const { return server_.link_known_down(); }

private:
    struct job {
        std::function<status(remote &)> call;
        status outcome;
        bool done = false;
    };
    void work();
    // Waits (lock held) until finished(), the deadline, or given up:
    // 0, ETIMEDOUT or EINTR.  Frames seen meanwhile move the deadline.
    int wait_for(std::unique_lock<std::mutex> &lock, const call_limits &limits, const std::function<bool()> &finished);
    uint64_t deadline_of(const call_limits &limits);
    // Notes a frame carried since the last look (lock held).
    void note_frames();

    remote &server_;
    clock &time_;
    uint64_t limit_ms_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<job> current_;
    bool stopping_ = false;
    uint64_t frames_seen_ = 0;
    uint64_t last_frame_ms_ = 0;
    std::thread thread_;
};

}  // namespace mountfs

#endif
