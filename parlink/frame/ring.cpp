// The collision ring: 2048 bytes, first in first out, holding the data of
// frames that the peer sent while this side was trying to send, until the
// next receive delivers them.  It keeps no frame boundaries or types.
#include "parlink/frame/frame.h"

uint8_t par_ring_buf[PAR_RING_BYTES];
int16_t par_ring_head = 0;
int16_t par_ring_tail = 0;
int16_t par_ring_used = 0;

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
