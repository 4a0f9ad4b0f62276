// Buffer transfer: one caller's buffer as one frame, straight through the
// retrying send and receive without a copy.  A receive may also tell the
// frame's type; bytes held from a collision carry the type of the first
// frame that the ring took in.
#include "parlink/api/api.h"

namespace {
// A type that no receive writes (types are bytes): left in place, it tells
// that the receive delivered held bytes instead of a frame.
constexpr int16_t no_type = -1;
}  // namespace

int16_t par_send_buf(const uint8_t *buffer, int16_t length, int16_t time_limit) {
    if (length < 0 || length > PAR_FRAME_DATA_MAX) {
        par_last_error = PAR_ERR_ARGUMENT;
        return 0;
    }
    par_last_error = par_send_data(length, time_limit, buffer, PAR_FRAME_WHOLE);
    return par_last_error == PAR_OK ? 1 : 0;
}

int16_t par_rcv_frame(uint8_t *buffer, int16_t *length, int16_t *frame_type, int16_t time_limit) {
    const int16_t held_type = par_ring_type;
    int16_t type = no_type;
    par_last_error = par_rcv_data(buffer, time_limit, &type);
    if (par_last_error < 0) return 0;
    *length = par_last_error;
    if (frame_type != nullptr) *frame_type = type == no_type ? held_type : type;
    return 1;
}

int16_t par_rcv_buf(uint8_t *buffer, int16_t *length, int16_t time_limit) {
    return par_rcv_frame(buffer, length, nullptr, time_limit);
}
