// The collision ring and the collision receive.  The ring holds 2048
// bytes, first in first out: the data of frames that the peer sent while
// this side was trying to send, until the next receive delivers them.  It
// keeps no frame boundaries, and of the types only the first frame's.  The collision receive takes such a
// frame in at once when the peer is calling during a send, so that
// neither side blocks the other.
#include "parlink/frame/frame.h"

int16_t par_ring_head = 0;
int16_t par_ring_tail = 0;
int16_t par_ring_used = 0;
int16_t par_ring_type = PAR_FRAME_WHOLE;

namespace {

uint8_t par_ring_buf[PAR_RING_BYTES];
uint8_t par_collision_frame[PAR_FRAME_DATA_MAX];

// The ring's invariants, checked on every put and get.
bool ring_sound() {
    return par_ring_used >= 0 && par_ring_used <= PAR_RING_BYTES && par_ring_head >= 0 &&
           par_ring_head < PAR_RING_BYTES && par_ring_tail >= 0 && par_ring_tail < PAR_RING_BYTES &&
           (par_ring_tail + par_ring_used) % PAR_RING_BYTES == par_ring_head;
}

}  // namespace

void par_ring_clear() {
    par_ring_head = 0;
    par_ring_tail = 0;
    par_ring_used = 0;
    par_ring_type = PAR_FRAME_WHOLE;
}

int16_t par_ring_count() { return par_ring_used; }

int16_t par_ring_put(uint8_t byte) {
    PAR_ASSERT(ring_sound());
    if (par_ring_used >= PAR_RING_BYTES) return 0;
    par_ring_buf[par_ring_head] = byte;
    if (++par_ring_head >= PAR_RING_BYTES) par_ring_head = 0;
    ++par_ring_used;
    PAR_ASSERT(ring_sound());
    return 1;
}

// Callers take only bytes that are held; on an empty ring the result has
// no meaning (0) and nothing changes.
uint8_t par_ring_get() {
    PAR_ASSERT(ring_sound());
    if (par_ring_used <= 0) return 0;
    const uint8_t byte = par_ring_buf[par_ring_tail];
    if (++par_ring_tail >= PAR_RING_BYTES) par_ring_tail = 0;
    --par_ring_used;
    PAR_ASSERT(ring_sound());
    return byte;
}

int16_t par_ring_read(uint8_t *buffer) {
    int16_t k = par_ring_count();
    if (k <= 0) return 0;
    if (k > PAR_RING_BYTES) k = PAR_RING_BYTES;
    for (int16_t i = 0; i < k; ++i) buffer[i] = par_ring_get();
    return k;
}

int16_t par_rcv_collision() {
    if (par_is_calling() == 0) return PAR_COLLISION_NONE;
    int16_t type = 0;
    // The frame is taken only whole: one that does not fit the free room is
    // reported bad, and the peer sends it again later.
    const auto room = static_cast<int16_t>(PAR_RING_BYTES - par_ring_used);
    const int16_t n = par_rcv_within(par_collision_frame, &type, room);
    if (n == PAR_F_NO_ROOM) return PAR_COLLISION_RING_FULL;
    if (n < 0) return PAR_COLLISION_FAILED;
    if (par_ring_used == 0) par_ring_type = type;
    for (int16_t i = 0; i < n; ++i) {
        const int16_t stored = par_ring_put(par_collision_frame[i]);
        PAR_ASSERT(stored == 1);
    }
    return PAR_COLLISION_HELD;
}
