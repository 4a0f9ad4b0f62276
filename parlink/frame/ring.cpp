// The collision ring and the collision receive.  The ring holds 2048
// bytes, first in first out: the data of frames that the peer sent while
// this side was trying to send, until the next receive delivers them.  It
// keeps no frame boundaries or types.  The collision receive takes such a
// frame in at once when the peer is calling during a send, so that
// neither side blocks the other.
#include "parlink/frame/frame.h"

uint8_t par_ring_buf[PAR_RING_BYTES];
int16_t par_ring_head = 0;
int16_t par_ring_tail = 0;
int16_t par_ring_used = 0;
uint8_t par_collision_frame[PAR_FRAME_DATA_BYTES_MAX];

void par_ring_clear() {
    par_ring_head = 0;
    par_ring_tail = 0;
    par_ring_used = 0;
}

int16_t par_ring_count() { return par_ring_used; }

int16_t par_ring_put(uint8_t byte) {
    if (par_ring_used >= PAR_RING_BYTES) return 0;
    par_ring_buf[par_ring_head] = byte;
    if (++par_ring_head >= PAR_RING_BYTES) par_ring_head = 0;
    ++par_ring_used;
    return 1;
}

uint8_t par_ring_get() {
    if (par_ring_used <= 0) return 0;
    const uint8_t byte = par_ring_buf[par_ring_tail];
    if (++par_ring_tail >= PAR_RING_BYTES) par_ring_tail = 0;
    --par_ring_used;
    return byte;
}

int16_t par_ring_read(uint8_t *buffer) {
    int16_t k = par_ring_count();
    if (k <= 0) return 0;
    if (k > PAR_RING_BYTES) k = PAR_RING_BYTES;
    for (int16_t i = 0; i < k; ++i) buffer[i] = par_ring_get();
    return k;
}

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
