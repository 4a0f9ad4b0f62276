// The nibble byte transfer, both sides: a byte crosses as two nibbles, the
// high nibble first.  The sender marks the high nibble by raising its
// strobe and the low nibble by dropping it; the receiver takes each nibble
// from a status reading made after that change and answers with the same
// change of its own strobe, so neither side moves on before the other.
#include "parlink/signal/signal.h"

namespace {
constexpr uint8_t ack_lines = PAR_DATA_STROBE;  // code 0, strobe raised
}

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
