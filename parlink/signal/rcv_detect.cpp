// The receiver's side of the opening handshake: take the call (5), answer
// (3), take the second call (10), answer again (12).
#include "parlink/signal/signal.h"

int16_t par_rcv_detect() {
    int16_t code = par_wait_busy(1);
    if (code < 0) return par_fail("f=par_rcv_detect  2", PAR_S_TIMEOUT);
    if (code != PAR_CODE_CALL) return par_fail("f=par_rcv_detect  3", PAR_S_UNEXPECTED);
    par_put_code(PAR_CODE_ANSWER);
    if (par_wait_busy(0) < 0) return par_fail("f=par_rcv_detect  4", PAR_S_TIMEOUT);
    par_clear_data();
    code = par_wait_busy(1);
    if (code < 0) return par_fail("f=par_rcv_detect  5", PAR_S_TIMEOUT);
    if (code != PAR_CODE_CALL_AGAIN) return par_fail("f=par_rcv_detect  6", PAR_S_UNEXPECTED);
    par_put_code(PAR_CODE_ANSWER_AGAIN);
    if (par_wait_busy(0) < 0) return par_fail("f=par_rcv_detect  7", PAR_S_TIMEOUT);
    par_clear_data();
    return PAR_S_OK;
}
