// The retrying receive: bytes held in the collision ring are delivered
// first; otherwise single attempts are polled until a frame arrives, ten
// frames fail their CRC, or the time limit passes.
#include "parlink/frame/frame.h"

int16_t par_rcv_data(uint8_t *buffer, int16_t time_limit, int16_t *type_out) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (time_limit < 0 || time_limit > PAR_TIME_LIMIT_S_MAX) return PAR_F_ARGUMENT;
    const int16_t held = par_ring_read(buffer);
    if (held > 0) return held;
    if (time_limit == 0 && par_is_calling() == 0) return PAR_F_TIME_LIMIT;
    par_timer_start();
    int16_t bad_frames = 0;
    for (;;) {
        if (bad_frames == PAR_RETRY_BAD_FRAMES_MAX) return PAR_F_BAD_FRAME;
        const int16_t r = par_rcv(buffer, type_out);
        if (r == PAR_F_BAD_FRAME) {
            ++bad_frames;
            continue;
        }
        if (r == PAR_F_BUSY || r == PAR_F_BROKE_OFF) {
            if (par_timer_check(time_limit) == 1) return r == PAR_F_BUSY ? PAR_F_TIME_LIMIT : PAR_F_BROKE_OFF;
            continue;
        }
        if (r >= 0) return r;
        par_trace("f=par_rcv_data  3");
    }
}
