// The retrying send and receive, the framing layer's face towards the
// link interface, and their operation timer (a clock mark and a test for
// "more whole seconds than the limit have passed since").  The send makes
// single attempts until one succeeds, ten frames are reported bad, or the
// time limit passes; after every attempt that could not be made or broke
// off, a frame the peer is sending is taken into the collision ring so
// that the two sides cannot block each other.  The receive delivers bytes
// held in the ring first; otherwise it polls single attempts until a frame
// arrives, ten frames fail their CRC, or the time limit passes.
#include "parlink/frame/frame.h"

namespace {
uint32_t par_timer_mark = 0;  // clock_ms() at the start of the operation
}

void par_frame_reset() {
    par_ring_clear();
    par_crc_clear();
    par_attempt_reset();
    par_timer_mark = 0;
}

void par_timer_start() { par_timer_mark = clock_ms(); }

int16_t par_timer_check(int32_t limit) {
    const uint32_t elapsed_ms = clock_ms() - par_timer_mark;
    const uint32_t seconds = elapsed_ms / 1000u;
    return seconds > static_cast<uint32_t>(limit) ? 1 : 0;
}

int16_t par_send_data(int16_t length, int16_t time_limit, const uint8_t *data, int16_t type) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (time_limit < 0 || time_limit > PAR_TIME_LIMIT_MAX_S) return PAR_F_ARGUMENT;
    if (type < 0 || type > PAR_FRAME_TYPE_MAX) return PAR_F_ARGUMENT;
    par_timer_start();
    int16_t bad_frames = 0;
    for (;;) {
        if (bad_frames == PAR_RETRY_BAD_FRAMES_MAX) return PAR_F_BAD_FRAME;
        const int16_t r = par_send(length, type, data, time_limit);
        if (r == PAR_F_OK) return PAR_F_OK;
        if (r == PAR_F_BAD_FRAME) {
            ++bad_frames;
            continue;
        }
        if (r != PAR_F_BUSY && r != PAR_F_BROKE_OFF) {
            // par_send gives no other result once the link is open and the
            // type valid.  With the checks compiled out it counts as an
            // attempt that broke off, so that the time limit still ends
            // the loop.
            par_trace("f=par_send_data  3");
            PAR_ASSERT(r == PAR_F_BUSY || r == PAR_F_BROKE_OFF);
        }
        const bool expired = par_timer_check(time_limit) == 1;
        const int16_t c = par_rcv_collision();
        if (c == PAR_COLLISION_FAILED || c == PAR_COLLISION_RING_FULL) return PAR_F_BROKE_OFF;
        if (expired) return PAR_F_TIME_LIMIT;
    }
}

int16_t par_rcv_data(uint8_t *buffer, int16_t time_limit, int16_t *type_out) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (time_limit < 0 || time_limit > PAR_TIME_LIMIT_MAX_S) return PAR_F_ARGUMENT;
    const int16_t held = par_ring_read(buffer);
    if (held > 0) return held;
    if (time_limit == 0 && par_is_calling() == 0) return PAR_F_TIME_LIMIT;
    par_timer_start();
    int16_t bad_frames = 0;
    for (;;) {
        if (bad_frames == PAR_RETRY_BAD_FRAMES_MAX) return PAR_F_BAD_FRAME;
        int16_t r = par_rcv(buffer, type_out);
        if (r >= 0) return r;
        if (r == PAR_F_BAD_FRAME) {
            ++bad_frames;
            continue;
        }
        if (r != PAR_F_BUSY && r != PAR_F_BROKE_OFF) {
            // par_rcv gives no other result once the link is open.  With
            // the checks compiled out it counts as an attempt that broke
            // off, so that the time limit still ends the loop.
            par_trace("f=par_rcv_data  3");
            PAR_ASSERT(r == PAR_F_BUSY || r == PAR_F_BROKE_OFF);
            r = PAR_F_BROKE_OFF;
        }
        if (par_timer_check(time_limit) == 1) return r == PAR_F_BUSY ? PAR_F_TIME_LIMIT : PAR_F_BROKE_OFF;
    }
}
