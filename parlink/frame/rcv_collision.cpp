// The collision receive: when the peer is calling while this side waits to
// send, its frame is received at once and its data held in the ring for
// the next receive, so that neither side blocks the other.
#include "parlink/frame/frame.h"

uint8_t par_collision_frame[PAR_FRAME_DATA_BYTES_MAX];

namespace {
constexpr int16_t peer_not_calling = 0;
constexpr int16_t frame_held = 1;
constexpr int16_t receive_failed = -1;
}  // namespace

int16_t par_rcv_collision() {
    if (par_is_calling() == 0) return peer_not_calling;
    int16_t type = 0;
    const int16_t n = par_rcv(par_collision_frame, &type);
    if (n < 0) return receive_failed;
    for (int16_t i = 0; i < n; ++i) {
        if (par_ring_put(par_collision_frame[i]) == 0) return PAR_F_RING_FULL;
    }
    return frame_held;
}
