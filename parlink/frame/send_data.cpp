// The retrying send: single attempts until one succeeds, ten frames are
// reported bad, or the time limit passes; after every attempt that could
// not be made or broke off, a frame the peer is sending is taken into the
// collision ring so that the two sides cannot block each other.
#include "parlink/frame/frame.h"

namespace {
constexpr int16_t collision_failed = -1;
}

int16_t par_send_data(int16_t length, int16_t time_limit, const uint8_t *data, int16_t type) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (time_limit < 0 || time_limit > PAR_TIME_LIMIT_S_MAX) return PAR_F_ARGUMENT;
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
        if (r == PAR_F_BUSY || r == PAR_F_BROKE_OFF) {
            const bool expired = par_timer_check(time_limit) == 1;
            const int16_t c = par_rcv_collision();
            if (c == collision_failed || c == PAR_F_RING_FULL) return PAR_F_BROKE_OFF;
            if (expired) return PAR_F_TIME_LIMIT;
            continue;
        }
        par_trace("f=par_send_data  3");
    }
}
