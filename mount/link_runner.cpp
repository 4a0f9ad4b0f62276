// The gate of the mount's requests and the link thread: one call at a
// time, each caller waiting until its request's deadline at most.
#include "mount/link_runner.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>

namespace mountfs {

// ---- The request of this thread --------------------------------------------

namespace {
thread_local request_scope *current_scope = nullptr;
}  // namespace

request_scope::request_scope(uint64_t entered_ms) : entered_ms_(entered_ms), outer_(current_scope) {
    current_scope = this;
}

request_scope::~request_scope() { current_scope = outer_; }

request_scope *request_scope::current() { return current_scope; }

// ---- The gate ----------------------------------------------------------------

bool request_gate::enter(bool small, const std::function<bool()> &given_up) {
    assert(given_up);
    std::unique_lock<std::mutex> lock(mutex_);
    if (small) ++small_waiting_;
    // A data request also waits out a short grace after a small one, so
    // that a program's run of small requests (ls -l: a listing, then a
    // lookup of each name) goes on without a piece between each two.
    const auto free = [&] {
        if (held_) return false;
        return small || (small_waiting_ == 0 && std::chrono::steady_clock::now() >= small_left_ + small_grace_);
    };
    while (!free()) {
        if (given_up()) {
            if (small && --small_waiting_ == 0) changed_.notify_all();
            return false;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(small ? 50 : 5));
    }
    if (small) --small_waiting_;
    held_ = true;
    holder_small_ = small;
    return true;
}

void request_gate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        assert(held_);
        held_ = false;
        if (holder_small_) small_left_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

// ---- The link thread ---------------------------------------------------------

link_runner::link_runner(remote &server, clock &time, uint64_t limit_ms)
    : server_(server), time_(time), limit_ms_(limit_ms) {
    assert(limit_ms > 0);
    frames_seen_ = server_.frames_carried();
    last_frame_ms_ = time_.now_ms();
    thread_ = std::thread([this] { work(); });
}

link_runner::~link_runner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void link_runner::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (current_ && !current_->done); });
        if (current_ && !current_->done) {
            std::shared_ptr<job> mine = current_;
            server_.set_abandoned(false);
            lock.unlock();
            status outcome = mine->call(server_);
            lock.lock();
            mine->outcome = std::move(outcome);
            mine->done = true;
            changed_.notify_all();
            continue;
        }
        if (stopping_) return;
    }
}

bool link_runner::busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ && !current_->done;
}

void link_runner::note_frames() {
    const uint64_t seen = server_.frames_carried();
    if (seen == frames_seen_) return;
    frames_seen_ = seen;
    last_frame_ms_ = time_.now_ms();
}

uint64_t link_runner::deadline_of(const call_limits &limits) {
    if (limits.fixed_deadline_ms != 0) return limits.fixed_deadline_ms;
    return std::max(limits.entered_ms, last_frame_ms_) + limit_ms_;
}

int link_runner::wait_for(std::unique_lock<std::mutex> &lock, const call_limits &limits,
                          const std::function<bool()> &finished) {
    for (;;) {
        note_frames();
        if (finished()) return 0;
        if (limits.given_up()) return EINTR;
        const uint64_t deadline = deadline_of(limits);
        if (time_.now_ms() >= deadline) return ETIMEDOUT;
        const uint64_t frames = frames_seen_;
        time_.wait_until(lock, changed_, deadline,
                         [&] { return finished() || limits.given_up() || server_.frames_carried() != frames; });
    }
}

status link_runner::run(std::function<status(remote &)> call, const call_limits &limits) {
    assert(call);
    assert(limits.given_up);
    std::unique_lock<std::mutex> lock(mutex_);
    // A call left to finish on its own goes first, then the start's time.
    int waited = wait_for(lock, limits, [this] { return !current_ || current_->done; });
    if (waited == 0) waited = wait_for(lock, limits, [&] { return time_.now_ms() >= limits.start_ms; });
    std::shared_ptr<job> mine;
    if (waited == 0) {
        mine = std::make_shared<job>();
        mine->call = std::move(call);
        current_ = mine;
        changed_.notify_all();
        waited = wait_for(lock, limits, [&] { return mine->done; });
    }
    if (waited == EINTR) return {EINTR, "the program gave up on the request"};
    if (waited == ETIMEDOUT) {
        // The call that got no frame in time stops waiting within a
        // second, so that the link is free for the next hello.
        if (mine) server_.set_abandoned(true);
        return {ETIMEDOUT, mine ? "no frame on the link within the mount's time limit"
                                : "an earlier request still holds the link"};
    }
    return mine->outcome;
}

}  // namespace mountfs
