// The last-status word that the public transfer operations leave behind,
// and its mapping to public error numbers.
#include "parlink/api/api.h"

int16_t par_last_error = 0;

int16_t par_get_error(void) { return par_last_error; }

int16_t par_error_code(void) {
    struct mapping {
        int16_t status;
        int16_t error_number;
    };
    static constexpr mapping table[] = {
        {PAR_OK, 0},
        {PAR_ERR_NOT_OPEN, -2},
        {PAR_ERR_REPLY_QUESTION, 63},
        {PAR_ERR_REPLY_PERCENT, 37},
        {PAR_ERR_FILE_WRITE, 12},
        {PAR_ERR_FILE_READ, 11},
        {PAR_ERR_FILE_SHORT, 10},
        {PAR_ERR_BAD_FRAMES, 888},
        {PAR_ERR_BROKE_OFF, 888},
        {PAR_ERR_ARGUMENT, -1},
        {PAR_ERR_TIME_LIMIT, 13},
    };
    constexpr int16_t other = 999;  // any other value, byte counts included
    const int16_t status = par_get_error();
    for (const mapping &m : table) {
        if (m.status == status) return m.error_number;
    }
    return other;
}
