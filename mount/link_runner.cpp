// The link thread: one call at a time, each caller waiting until its
// deadline at most.
#include "mount/link_runner.h"

#include <cassert>
#include <cerrno>

namespace mountfs {

link_runner::link_runner(remote &server, clock &time) : server_(server), time_(time) {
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

status link_runner::run(std::function<status(remote &)> call, uint64_t deadline_ms) {
    assert(call);
    std::unique_lock<std::mutex> lock(mutex_);
    if (current_ && !current_->done) return {EBUSY, "an earlier request is still under way on the link"};
    auto mine = std::make_shared<job>();
    mine->call = std::move(call);
    current_ = mine;
    changed_.notify_all();
    const uint64_t now = time_.now_ms();
    const uint64_t span = deadline_ms > now ? deadline_ms - now : 0;
    uint64_t frames = server_.frames_received();
    while (!time_.wait_until(lock, changed_, deadline_ms, [&] { return mine->done; })) {
        const uint64_t seen = server_.frames_received();
        if (seen == frames) return {ETIMEDOUT, "no answer within the mount's time limit"};
        frames = seen;
        deadline_ms = time_.now_ms() + span;
    }
    return mine->outcome;
}

}  // namespace mountfs
