// The lines of the link: the link state (whether the link is open, on
// which interface, and the I/O addresses of the registers that every
// layer drives and reads), the trace hook, the operations that drive this
// side's lines and the instant tests of the peer's lines, which are the
// building blocks of the byte transfer and the handshakes.
#include "parlink/signal/signal.h"

// ---- Link state --------------------------------------------------------------
// The link opening writes it; it is zero at program start (link closed).

int16_t par_is_open = 0;
int16_t par_interface = 0;
uint16_t par_data_port = 0;
uint16_t par_status_port = 0;
uint16_t par_ctrl_port = 0;
int16_t par_saved_ctrl = 0;

void par_signal_reset() {
    par_peer_answers_at_once = 0;
    par_is_open = 0;
    par_interface = 0;
    par_data_port = 0;
    par_status_port = 0;
    par_ctrl_port = 0;
    par_saved_ctrl = 0;
}

// ---- Trace hook ----------------------------------------------------------------
// Every failure point of the framing and signal layers hands it one fixed
// message before returning its failure.  It changes no result; the port
// layer shows the messages when asked to.

void par_trace(const char *message) { port_trace(message); }

// ---- Driving this side's lines -------------------------------------------------

void par_clear_data() { port_out(par_data_port, PAR_DATA_REST); }

void par_set_data_idle() { port_out(par_data_port, PAR_DATA_IDLE); }

// The code goes on the lines first and the strobe rises after it, so a
// peer that sees the strobe raised finds the code already there.
void par_put_code(int16_t code) {
    const uint8_t lines = static_cast<uint8_t>(code & PAR_DATA_CODE_MASK);
    port_out(par_data_port, lines);
    port_out(par_data_port, static_cast<uint8_t>(lines | PAR_DATA_STROBE));
}

// ---- Instant tests of the peer's lines -----------------------------------------

int16_t par_is_busy() {
    const uint16_t status = port_in(par_status_port);
    return (status & PAR_STATUS_STROBE_DROPPED) == 0 ? 1 : 0;
}

int16_t par_is_calling() {
    const uint16_t status = port_in(par_status_port);
    const int16_t code = static_cast<int16_t>((status >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK);
    return ((status & PAR_STATUS_STROBE_DROPPED) == 0 && code == PAR_CODE_CALL) ? 1 : 0;
}
