// The receiver's side of the closing handshake: take the end code (9),
// give the verdict (1 good, 2 bad), go to rest, and return once the sender
// has left its release code 15.
#include "parlink/signal/signal.h"

int16_t par_rcv_link_end(int16_t bad) {
    const int16_t code = par_wait_busy(1);
    if (code < 0) return par_fail("f=par_rcv_link_end  1", PAR_S_TIMEOUT);
    if (code != PAR_CODE_END) return par_fail("f=par_rcv_link_end 2", PAR_S_UNEXPECTED);
    par_put_code(bad == 0 ? PAR_CODE_GOOD : PAR_CODE_BAD);
    if (par_wait_busy(0) < 0) return par_fail("f=par_rcv_link_end  3", PAR_S_TIMEOUT);
    par_clear_data();
    if (par_wait_idle() == 0) return par_fail("f=par_rcv_link_end  4", PAR_S_TIMEOUT);
    return PAR_S_OK;
}
