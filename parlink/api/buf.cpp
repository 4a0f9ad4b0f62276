// Buffer transfer: one caller's buffer as one frame, straight through the
// retrying send and receive without a copy.
#include "parlink/api/api.h"

int16_t par_send_buf(const uint8_t *buffer, int16_t length, int16_t time_limit) {
    if (length < 0 || length > PAR_FRAME_DATA_MAX) {
        par_last_error = PAR_ERR_ARGUMENT;
        return 0;
    }
    par_last_error = par_send_data(length, time_limit, buffer, PAR_FRAME_WHOLE);
    return par_last_error == PAR_OK ? 1 : 0;
}

int16_t par_rcv_buf(uint8_t *buffer, int16_t *length, int16_t time_limit) {
    int16_t type = 0;
    par_last_error = par_rcv_data(buffer, time_limit, &type);
    if (par_last_error < 0) return 0;
    *length = par_last_error;
    return 1;
}
