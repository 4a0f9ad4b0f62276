// Two channel ends in memory on a virtual clock (see memory_channel.h).
#include "session/memory_channel.h"

#include <algorithm>

namespace session {

// Lets two channel ends trade frames through queues in memory, on a clock that moves by advance()
// or when waiting itself forces it. One mutex guards the shared state. Sends and receives block in
// wait_for, which puts an end's condition and deadline on record, so that the other end can tell
// when neither can go on and jump the clock. Whatever changes a queue, the clock or a closed flag
// must notify changed_, or a sleeping end would not look again.
uint64_t memory_wire::now_ms() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return now_ms_;
}

void memory_wire::advance(uint64_t ms) {
    const std::lock_guard<std::mutex> hold(mutex_);
    now_ms_ += ms;
    changed_.notify_all();
}

// Call with lock held and me as 0 or 1. ready is tried before the deadline, so a condition met
// exactly at the deadline still succeeds.
template <typename Ready>
bool memory_wire::wait_for(std::unique_lock<std::mutex> &lock, int me, uint64_t deadline_ms, Ready ready) {
    end_state &self = ends_[me];
    end_state &other = ends_[1 - me];
    for (;;) {
        if (ready()) return true;
        if (now_ms_ >= deadline_ms) return false;
        // The deadline test keeps an end whose time is up, but which has not woken yet, from
        // counting as stuck. Its ready() runs on this thread, under the mutex, while its owner is
        // still inside the wait.
        const bool other_stuck = other.waiting && now_ms_ < other.deadline_ms && !other.ready();
        if (other.closed || other_stuck) {
            // Nothing can happen before a deadline: the clock goes there.
            uint64_t next = deadline_ms;
            // With deadlines at 5000 and 3000 ms the clock stops at 3000, so the earlier one
            // expires first.
            if (other_stuck) next = std::min(next, other.deadline_ms);
            now_ms_ = std::max(now_ms_, next);
            changed_.notify_all();
            continue;
        }
        self.waiting = true;
        self.ready = ready;
        self.deadline_ms = deadline_ms;
        changed_.notify_all();
        changed_.wait(lock);
        self.waiting = false;
        self.ready = nullptr;
    }
}

memory_channel::memory_channel(memory_wire &wire, int end, int16_t timeout_s)
    : wire_(wire), me_(end), timeout_s_(timeout_s) {
    const std::lock_guard<std::mutex> hold(wire_.mutex_);
    wire_.ends_[me_].opened_ms = wire_.now_ms_;
}

int memory_channel::peer_held_s() {
    const std::lock_guard<std::mutex> hold(wire_.mutex_);
    const memory_wire::end_state &peer = wire_.ends_[1 - me_];
    if (peer.closed) return peer_not_held;
    // 2500 ms give 2; more than 32767 seconds read as 32767.
    return static_cast<int>(std::min<uint64_t>((wire_.now_ms_ - peer.opened_ms) / 1000, INT16_MAX));
}

memory_channel::~memory_channel() { close(); }

void memory_channel::close() {
    const std::lock_guard<std::mutex> hold(wire_.mutex_);
    wire_.ends_[me_].closed = true;
    wire_.changed_.notify_all();
}

bool memory_channel::peer_closed() {
    const std::lock_guard<std::mutex> hold(wire_.mutex_);
    return wire_.ends_[1 - me_].closed;
}

bool memory_channel::send_bytes(const uint8_t *bytes, size_t size, int type) {
    std::unique_lock<std::mutex> lock(wire_.mutex_);
    auto &peer = wire_.ends_[1 - me_];
    const uint64_t deadline = wire_.now_ms_ + limit_ms(timeout_s_);
    // The mutex is let go only inside a blocked wait, so the peer can see this flag only while the
    // send is held up.
    wire_.ends_[me_].sending = true;
    const bool room = wire_.wait_for(lock, me_, deadline, [&] {
        // A closed peer does not make room: wait_for moves the clock to the deadline and the send
        // fails as timed out.
        return !peer.closed && peer.incoming.size() < wire_.held_max_;
    });
    wire_.ends_[me_].sending = false;
    if (!room) {
        failure_ = "the time limit passed";
        return false;
    }
    peer.incoming.emplace_back(type, std::vector<uint8_t>(bytes, bytes + size));
    wire_.changed_.notify_all();
    return true;
}

bool memory_channel::send_line(const std::string &line) {
    if (line.size() > line_max_bytes || line.find('\0') != std::string::npos) {
        failure_ = "an argument was out of range";
        return false;
    }
    const std::string framed = line + "\r\n";
    return send_bytes(reinterpret_cast<const uint8_t *>(framed.data()), framed.size());
}

bool memory_channel::send_data(const uint8_t *bytes, size_t size) {
    if (size > data_frame_bytes) {
        failure_ = "an argument was out of range";
        return false;
    }
    return send_bytes(bytes, size);
}

bool memory_channel::receive_within(frame &into, int16_t timeout_s) {
    std::unique_lock<std::mutex> lock(wire_.mutex_);
    auto &self = wire_.ends_[me_];
    // A limit of 0 takes only a frame that is there already.
    const uint64_t deadline = timeout_s == 0 ? wire_.now_ms_ : wire_.now_ms_ + limit_ms(timeout_s);
    if (!wire_.wait_for(lock, me_, deadline, [&] { return !self.incoming.empty(); })) {
        failure_ = "the time limit passed";
        return false;
    }
    const auto [type, bytes] = std::move(self.incoming.front());
    self.incoming.pop_front();
    // The frame must fit into.bytes; the senders' size checks are what bound it.
    std::copy(bytes.begin(), bytes.end(), into.bytes);
    into.size = bytes.size();
    into.type = type;
    wire_.changed_.notify_all();
    return true;
}

bool memory_channel::send_typed(const uint8_t *bytes, size_t size, int type) {
    if (size > data_frame_bytes) {
        failure_ = "an argument was out of range";
        return false;
    }
    return send_bytes(bytes, size, type);
}

bool memory_channel::other_end_calling() {
    const std::lock_guard<std::mutex> hold(wire_.mutex_);
    return wire_.ends_[1 - me_].sending;
}

bool memory_channel::wait_for_call(uint64_t within_ms) {
    std::unique_lock<std::mutex> lock(wire_.mutex_);
    const auto &self = wire_.ends_[me_];
    const auto &peer = wire_.ends_[1 - me_];
    return wire_.wait_for(lock, me_, wire_.now_ms_ + within_ms, [&] { return peer.sending || !self.incoming.empty(); });
}

void memory_channel::stay_silent(uint64_t quiet_ms) {
    constexpr uint64_t step_ms = 100;
    std::unique_lock<std::mutex> lock(wire_.mutex_);
    auto &self = wire_.ends_[me_];
    const auto &peer = wire_.ends_[1 - me_];
    uint64_t quiet_since = wire_.now_ms_;
    size_t held = self.incoming.size();
    while (wire_.now_ms_ - quiet_since < quiet_ms) {
        // A blocked sender counts as noise too. With quiet_ms 300, a frame noticed at 200 ms
        // restarts the count, and the wait ends at 500.
        if (peer.sending || self.incoming.size() != held) {
            quiet_since = wire_.now_ms_;
            held = self.incoming.size();
        }
        wire_.wait_for(lock, me_, wire_.now_ms_ + step_ms, [] { return false; });
    }
    self.incoming.clear();
    wire_.changed_.notify_all();
}

}  // namespace session
