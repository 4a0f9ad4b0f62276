// The nibble byte transfer, both sides: a byte crosses as two nibbles, the
// high nibble first.  The sender marks the high nibble by raising its
// strobe and the low nibble by dropping it; the receiver takes each nibble
// from a status reading made after that change and answers with the same
// change of its own strobe, so neither side moves on before the other.
//
// A byte costs the sender two readings and two writes and the receiver
// four readings and two writes when each answer is there at the first
// look: on a real port, where every access takes about a microsecond and
// each end waits for the other's write, that is 10 microseconds a byte.
#include "parlink/signal/signal.h"

namespace {
constexpr uint8_t ack_lines = PAR_DATA_STROBE;  // code 0, strobe raised
}

int16_t par_send_byte(int16_t value) {
    const uint8_t high = static_cast<uint8_t>((value >> 4) & PAR_DATA_CODE_MASK);
    const uint8_t low = static_cast<uint8_t>(value & PAR_DATA_CODE_MASK);
    // The receiver has dropped its acknowledge (it took the last low
    // nibble): with a receiver that answers at once, the first reading
    // counts alone (see wait.cpp).  A flipped one makes this byte
    // overwrite the last one's low nibble before the receiver took it; the
    // receiver then comes up a byte short, which the closing handshake's
    // codes or the CRC catch.
    if (par_wait_answer(0) < 0) return par_fail("f=par_send_byte  over 1", PAR_S_TIMEOUT);
    port_out(par_data_port, static_cast<uint8_t>(high | PAR_DATA_STROBE));
    // The receiver acknowledges the high nibble: the same.  A flipped
    // first reading drops the strobe before the receiver saw it raised; it
    // then misses this byte, caught as above.
    if (par_wait_answer(1) < 0) return par_fail("f=par_send_byte  over 2", PAR_S_TIMEOUT);
    port_out(par_data_port, low);
    // The receiver takes the low nibble on its own time: the next byte (or
    // the closing handshake) first waits for its strobe to fall.
    return PAR_S_OK;
}

int16_t par_rcv_byte(int16_t *dest) {
    // Each nibble is the code of a reading made after one that showed the
    // strobe changed, and that reading shows the strobe too: the wait's
    // second reading in a row is the nibble, so a single flipped strobe
    // reading is not taken for the sender's change at no extra cost.
    const int16_t high = par_wait_busy(1);
    if (high < 0) return par_fail("f=par_rcv_byte  over 1", PAR_S_TIMEOUT);
    port_out(par_data_port, ack_lines);
    const int16_t low = par_wait_busy(0);
    if (low < 0) return par_fail("f=par_rcv_byte  over 2", PAR_S_TIMEOUT);
    port_out(par_data_port, PAR_DATA_REST);
    *dest = static_cast<int16_t>((high << 4) | low);
    return PAR_S_OK;
}
