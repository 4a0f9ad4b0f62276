// The operations that drive this side's lines and the instant tests of the
// peer's lines: the building blocks of the byte transfer and handshakes.
#include "parlink/signal/signal.h"

void par_clear_data() { port_out(par_data_port, PAR_DATA_REST); }

void par_set_data_idle() { port_out(par_data_port, PAR_DATA_IDLE); }

// The code goes on the lines first and the strobe rises after it, so a
// peer that sees the strobe raised finds the code already there.
void par_put_code(int16_t code) {
    const uint8_t lines = static_cast<uint8_t>(code & PAR_DATA_CODE_MASK);
    port_out(par_data_port, lines);
    port_out(par_data_port, static_cast<uint8_t>(lines | PAR_DATA_STROBE));
}

int16_t par_is_busy() {
    const uint16_t status = port_in(par_status_port);
    return (status & PAR_STATUS_STROBE_DROPPED) == 0 ? 1 : 0;
}

int16_t par_is_calling() {
    const uint16_t status = port_in(par_status_port);
    const int16_t code = static_cast<int16_t>((status >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK);
    return ((status & PAR_STATUS_STROBE_DROPPED) == 0 && code == PAR_CODE_CALL) ? 1 : 0;
}
