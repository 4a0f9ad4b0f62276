// The handshakes that open and close a frame, the sender's side next to
// the receiver's.  Opening: the sender calls (5), the receiver answers
// (3), the sender calls again (10), the receiver answers again (12).
// Closing: the sender asks for the verdict (9), the receiver gives it (1
// good, 2 bad), the sender shows that it has taken it (15 with the strobe
// dropped), and both go to rest.  Each side changes its lines only after
// it has seen the change the other side made last.
//
// Every wait here (par_wait_busy, par_wait_ready, par_wait_idle) takes a
// change only from two readings in a row: a frame has eight of them on
// each side, so the second reading costs less than 0.01 readings a byte
// with 2048-byte frames, while a flipped code taken here would cost the
// whole attempt, or have the two sides disagree about the verdict.
#include "parlink/signal/signal.h"

// ---- Opening handshake ----------------------------------------------------------
// In time order (each row waits for the row before it):
//   sender                                   receiver
//   presents 5, waits (caller's limit)  -->  takes 5, presents 3
//   takes 3, drops its strobe           <--
//   waits for the receiver's drop       -->  sees the drop, drops its own
//   sees it, presents 10                <--
//                                       -->  takes 10, presents 12
//   takes 12, drops its strobe          <--
//   waits for the receiver's drop       -->  sees the drop, goes to rest
//   sees it: both at rest               <--

// Sender: call (5), take the answer (3), call again (10), take the second
// answer (12).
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

// Receiver: take the call (5), answer (3), take the second call (10),
// answer again (12).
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

// ---- Closing handshake ------------------------------------------------------------
// In time order:
//   sender                                   receiver
//   waits for the receiver's drop (the
//   last low nibble taken), presents 9  -->  takes 9, presents 1 or 2
//   takes the verdict, shows 15 dropped <--
//   waits for the receiver's drop       -->  sees the drop, goes to rest
//   sees it, goes to rest               <--  waits while it reads 15 dropped
//                                       -->  sees the rest: both at rest

// Sender: ask for the verdict (9), take it (1 good, 2 bad), show that it
// was taken (15 with the strobe dropped) and go to rest once the receiver
// has dropped its strobe.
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

// Receiver: take the end code (9), give the verdict (1 good, 2 bad), go to
// rest, and return once the sender has left its release code 15.
int16_t par_rcv_link_end(int16_t bad) {
    const int16_t code = par_wait_busy(1);
    if (code < 0) return par_fail("f=par_rcv_link_end  1", PAR_S_TIMEOUT);
    if (code != PAR_CODE_END) return par_fail("f=par_rcv_link_end 2", PAR_S_UNEXPECTED);
    par_put_code(bad == 0 ? PAR_CODE_GOOD : PAR_CODE_BAD);
    if (par_wait_busy(0) < 0) return par_fail("f=par_rcv_link_end  3", PAR_S_TIMEOUT);
    par_clear_data();
    // The sender is showing its release, so it has taken the verdict; a
    // sender held up here (a stopped process) leaves the release later.
    if (par_wait_idle() == 0) return par_fail("f=par_rcv_link_end  4", PAR_S_RELEASE_HELD);
    return PAR_S_OK;
}
