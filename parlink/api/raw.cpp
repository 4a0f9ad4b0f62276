// Raw access for clients that drive the lines themselves: one status
// read, one data write, and the peer-busy test.
#include "parlink/api/api.h"

int16_t par_get_status(uint8_t *status) {
    if (par_is_open == 0) return PAR_S_NOT_OPEN;
    *status = static_cast<uint8_t>(port_in(par_status_port));
    return PAR_S_OK;
}

int16_t par_put_data(uint8_t value) {
    if (par_is_open == 0) return PAR_S_NOT_OPEN;
    port_out(par_data_port, value);
    return PAR_S_OK;
}

int16_t par_check_busy(void) {
    if (par_is_open == 0) return 0;
    return par_is_busy() == 1 ? 1 : 0;
}
