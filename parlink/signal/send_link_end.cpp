// The sender's side of the closing handshake: ask for the verdict (9),
// take it (1 good, 2 bad), show that it was taken (15 with the strobe
// dropped) and go to rest once the receiver has dropped its strobe.
#include "parlink/signal/signal.h"

int16_t par_send_link_end() {
    if (par_wait_busy(0) < 0) return par_fail("f=par_send_link_end  can't wait", PAR_S_TIMEOUT);
    par_put_code(PAR_CODE_END);
    const int16_t verdict = par_wait_busy(1);
    if (verdict < 0) return par_fail("f=par_send_link_end  1", PAR_S_TIMEOUT);
    if (verdict != PAR_CODE_GOOD && verdict != PAR_CODE_BAD) {
        return par_fail("f=par_send_link_end  2", PAR_S_UNEXPECTED);
    }
    par_set_data_idle();
    if (par_wait_busy(0) < 0) return par_fail("f=par_send_link_end  3", PAR_S_TIMEOUT);
    par_clear_data();
    return verdict == PAR_CODE_GOOD ? PAR_S_OK : PAR_S_REPORTED_BAD;
}
