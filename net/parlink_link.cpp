// The engine's link over parlink.h.
#include "net/parlink_link.h"

#include <cassert>
#include <chrono>

#include "parlink/parlink.h"

namespace net {

namespace {

constexpr int16_t time_limit_s = 0;
// After a frame sent, the other end gets this long to begin a call of its
// own before this end sends the next one: when both call at once both
// attempts fail, and an end whose send takes in a frame of the other
// end's twice overflows the link's collision store.
constexpr auto give_way_time = std::chrono::microseconds(20);

bool other_end_calls_within(std::chrono::microseconds spell) {
    const auto end = std::chrono::steady_clock::now() + spell;
    do {
        if (par_check_busy() == 1) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace

int16_t parlink_link::send(const uint8_t *bytes, size_t size) {
    assert(bytes != nullptr && size <= link_frame_bytes);
    // The lines are at rest between frames; writing the rest value again
    // tells the port layer that a new exchange begins, so that the send's
    // first look at the other end's lines, after an idle spell of such
    // looks, is not taken for a wait that has been still for long (which
    // may block until the other end moves).
    par_put_data(0x00);
    if (sent_last_ && other_end_calls_within(give_way_time)) {
        sent_last_ = false;
        return give_way;
    }
    sent_last_ = par_send_buf(bytes, static_cast<int16_t>(size), time_limit_s) == 1;
    return sent_last_ ? 0 : par_get_error();
}

int16_t parlink_link::receive(uint8_t *buffer, int &type) {
    assert(buffer != nullptr);
    int16_t length = 0;
    int16_t frame_type = 0;
    if (par_rcv_frame(buffer, &length, &frame_type, time_limit_s) == 1) {
        sent_last_ = false;
        type = frame_type;
        return length;
    }
    return par_get_error();
}

bool parlink_link::peer_calling() { return par_check_busy() == 1; }

}  // namespace net
