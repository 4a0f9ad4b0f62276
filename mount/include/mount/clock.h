// The clock the mount keeps its time limits on, and the wait for a
// condition with a deadline on it.  The steady clock is the system's
// monotonic one; the virtual clock moves only when a test says so, so
// that time limits are tested exactly and at once.
#ifndef PARLINK_MOUNT_CLOCK_H
#define PARLINK_MOUNT_CLOCK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mountfs {

class clock {
public:
    virtual ~clock() = default;
    virtual uint64_t now_ms() = 0;
    // Waits on changed (with lock held) until done() or until deadline_ms
    // has come; true when done() holds.
    virtual bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                            uint64_t deadline_ms, const std::function<bool()> &done) = 0;
};

class steady_clock final : public clock {
public:
    uint64_t now_ms() override;
    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed, uint64_t deadline_ms,
                    const std::function<bool()> &done) override;
};

class virtual_clock final : public clock {
public:
    uint64_t now_ms() override { return now_.load(); }
    void advance(uint64_t ms) { now_ += ms; }
    bool wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed, uint64_t deadline_ms,
                    const std::function<bool()> &done) override;

private:
    std::atomic<uint64_t> now_{1000000};
};

}  // namespace mountfs

#endif
