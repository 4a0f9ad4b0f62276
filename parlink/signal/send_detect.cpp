// The sender's side of the opening handshake: call (5), take the answer
// (3), call again (10), take the second answer (12).
#include "parlink/signal/signal.h"

int16_t par_send_detect(int16_t seconds) {
    par_put_code(PAR_CODE_CALL);
    int16_t code = par_wait_ready(seconds);
    if (code < 0) return par_fail("f=par_send_detect  2", PAR_S_TIMEOUT);
    if (code != PAR_CODE_ANSWER) return par_fail("f=par_send_detect  3", PAR_S_UNEXPECTED);
    par_clear_data();
    if (par_wait_busy(0) < 0) return par_fail("f=par_send_detect  4", PAR_S_TIMEOUT);
    par_put_code(PAR_CODE_CALL_AGAIN);
    code = par_wait_busy(1);
    if (code < 0) return par_fail("f=par_send_detect  5", PAR_S_TIMEOUT);
    if (code != PAR_CODE_ANSWER_AGAIN) return par_fail("f=par_send_detect  6", PAR_S_UNEXPECTED);
    par_clear_data();
    if (par_wait_busy(0) < 0) return par_fail("f=par_send_detect  7", PAR_S_TIMEOUT);
    return PAR_S_OK;
}
