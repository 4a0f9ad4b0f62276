// The steady clock and the virtual clock.
#include "mount/clock.h"

#include <algorithm>
#include <chrono>

namespace mountfs {

uint64_t steady_clock::now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool steady_clock::wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                              uint64_t deadline_ms, const std::function<bool()> &done) {
    while (!done()) {
        const uint64_t now = now_ms();
        if (now >= deadline_ms) return false;
        // At most 50 ms at a time: done() may turn on a change that is not
        // notified (a frame counted, a program that gave up).
        changed.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(deadline_ms - now, 50)));
    }
    return true;
}

bool virtual_clock::wait_until(std::unique_lock<std::mutex> &lock, std::condition_variable &changed,
                               uint64_t deadline_ms, const std::function<bool()> &done) {
    // The time moves in another thread without a notice to this one, so
    // the wait looks again every millisecond of real time.
    while (!done()) {
        if (now_ms() >= deadline_ms) return false;
        changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mountfs
