// Receiving one byte as two nibbles: each nibble is taken from a status
// reading made after the sender's strobe has changed, and acknowledged by
// the same change of this side's strobe.
#include "parlink/signal/signal.h"

namespace {
constexpr uint8_t ack_lines = PAR_DATA_STROBE;  // code 0, strobe raised
}

int16_t par_rcv_byte(int16_t *dest) {
    if (par_wait_busy(1) < 0) return par_fail("f=par_rcv_byte  over 1", PAR_S_TIMEOUT);
    const uint16_t first = port_in(par_status_port);
    port_out(par_data_port, ack_lines);
    if (par_wait_busy(0) < 0) return par_fail("f=par_rcv_byte  over 2", PAR_S_TIMEOUT);
    const uint16_t second = port_in(par_status_port);
    port_out(par_data_port, PAR_DATA_REST);
    // Status bits 3-6 of the first reading are bits 4-7 of the byte, those
    // of the second reading bits 0-3.
    *dest = static_cast<int16_t>(((first << 1) & 0xF0) | ((second >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK));
    return PAR_S_OK;
}
