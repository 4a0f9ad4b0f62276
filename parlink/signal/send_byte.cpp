// Sending one byte as two nibbles: the high nibble with the strobe raised,
// then the low nibble with the strobe dropped, each answered by the same
// change of the receiver's strobe.
#include "parlink/signal/signal.h"

int16_t par_send_byte(int16_t value) {
    const uint8_t high = static_cast<uint8_t>((value >> 4) & PAR_DATA_CODE_MASK);
    const uint8_t low = static_cast<uint8_t>(value & PAR_DATA_CODE_MASK);
    if (par_wait_busy(0) < 0) return par_fail("f=par_send_byte  over 1", PAR_S_TIMEOUT);
    port_out(par_data_port, static_cast<uint8_t>(high | PAR_DATA_STROBE));
    if (par_wait_busy(1) < 0) return par_fail("f=par_send_byte  over 2", PAR_S_TIMEOUT);
    port_out(par_data_port, low);
    // The receiver takes the low nibble on its own time: the next byte (or
    // the closing handshake) first waits for its strobe to fall.
    return PAR_S_OK;
}
