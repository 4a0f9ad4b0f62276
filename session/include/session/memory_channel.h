// Two channel ends joined in memory, for tests and the fuzz target: each
// direction holds a few frames, and time is a virtual clock that moves
// only when both ends wait (or one waits and the other has closed), to
// the first deadline of those waiting.  So a time limit passes at once
// and exactly, and two threads (one per end) run an exchange as they
// would over the cable, without sleeping.
#ifndef PARLINK_SESSION_MEMORY_CHANNEL_H
#define PARLINK_SESSION_MEMORY_CHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/channel.h"

namespace session {

class memory_wire {
public:
    explicit memory_wire(size_t frames_held = 4) : held_max_(frames_held) {}
    uint64_t now_ms();
    // Moves the clock on (a slow disk, say) from either end's thread.
    void advance(uint64_t ms);

private:
    friend class memory_channel;
    struct end_state {
        std::deque<std::pair<int, std::vector<uint8_t>>> incoming;  // type, bytes
        bool sending = false;  // waits for room to send
        bool waiting = false;
        std::function<bool()> ready;  // what it waits for
        uint64_t deadline_ms = 0;
        bool closed = false;
        uint64_t opened_ms = 0;  // on the wire's clock
    };
    // Waits until ready() or deadline; false when the deadline came.
    template <typename Ready>
    bool wait_for(std::unique_lock<std::mutex> &lock, int me, uint64_t deadline_ms, Ready ready);

    std::mutex mutex_;
    std::condition_variable changed_;
    end_state ends_[2];
    uint64_t now_ms_ = 0;
    size_t held_max_;
};

class memory_channel final : public channel {
public:
    // End 0 or 1 of wire.
    memory_channel(memory_wire &wire, int end, int16_t timeout_s);
    ~memory_channel() override;  // the other end sees it closed
    memory_channel(const memory_channel &) = delete;
    memory_channel &operator=(const memory_channel &) = delete;

    int16_t timeout_s() const override { return timeout_s_; }
    bool send_line(const std::string &line) override;
    bool send_data(const uint8_t *bytes, size_t size) override;
    bool receive_within(frame &into, int16_t timeout_s) override;
    void stay_silent(uint64_t quiet_ms) override;
    std::string where() override { return "the memory wire"; }
    bool other_end_calling() override;
    bool wait_for_call(uint64_t within_ms) override;
    // Since the other end was made, until it is closed.
    int peer_held_s() override;
    std::string failure_words() override { return failure_; }
    // A frame of another type (a plain file transfer's chunk), for tests.
    bool send_typed(const uint8_t *bytes, size_t size, int type);
    uint64_t now_ms() override { return wire_.now_ms(); }
    void close();
    bool peer_closed();

private:
    bool send_bytes(const uint8_t *bytes, size_t size, int type = 0);
    memory_wire &wire_;
    int me_;
    int16_t timeout_s_;
    std::string failure_;
};

// A limit of N seconds passes after N + 1 s or more, as on the link.
inline uint64_t limit_ms(int16_t timeout_s) { return (static_cast<uint64_t>(timeout_s) + 1) * 1000; }

}  // namespace session

#endif
