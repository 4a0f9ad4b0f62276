// The signal layer: the meaning of every cable line, the timed waits on
// the peer's lines, the nibble byte transfer and the handshakes that open
// and close a frame.  It also holds the link state that the link opening
// writes and that every layer above reads.
//
// Cable (crossed, both directions, grounds joined): this side's data lines
// D0-D4 (pins 2-6) arrive at the peer's status bits 3-7 (pins 15, 13, 12,
// 10, 11).  D0-D3 are the code lines, D4 the strobe.  The peer's code is
// (status >> 3) & 0x0F; its strobe is status bit 7, inverted by the
// adapter: 0 while raised.  Status bits 0-2 carry nothing and are masked.
#ifndef PARLINK_SIGNAL_SIGNAL_H
#define PARLINK_SIGNAL_SIGNAL_H

#include <cstdint>

#include "parlink/port/assert.h"
#include "parlink/port/port.h"

// ---- Handshake codes ------------------------------------------------------
// Opening: the sender calls (5), the receiver answers (3), the sender calls
// again (10), the receiver answers again (12).  5/10 and 3/12 are bitwise
// complements, so each code line is seen at both levels.  Closing: the
// sender asks for the verdict (9), the receiver gives it (1 good, 2 bad),
// the sender shows it has taken it (15, strobe dropped).
inline constexpr int16_t PAR_CODE_CALL = 5;
inline constexpr int16_t PAR_CODE_ANSWER = 3;
inline constexpr int16_t PAR_CODE_CALL_AGAIN = 10;
inline constexpr int16_t PAR_CODE_ANSWER_AGAIN = 12;
inline constexpr int16_t PAR_CODE_END = 9;
inline constexpr int16_t PAR_CODE_GOOD = 1;
inline constexpr int16_t PAR_CODE_BAD = 2;
inline constexpr int16_t PAR_CODE_RELEASE = 15;

// ---- Line states ------------------------------------------------------------
// The bits themselves (PAR_DATA_CODE_MASK, PAR_DATA_STROBE,
// PAR_STATUS_CODE_SHIFT, PAR_STATUS_STROBE_DROPPED) are named in parlink.h,
// the wiring that joins them in parlink/port/hardware.h.
inline constexpr uint8_t PAR_DATA_REST = PAR_LINES_AT_REST;  // code 0, strobe dropped
// The sender's release in the closing handshake: code 15, strobe dropped.
inline constexpr uint8_t PAR_DATA_IDLE = static_cast<uint8_t>(PAR_CODE_RELEASE);
static_assert(PAR_DATA_IDLE == PAR_DATA_CODE_MASK, "the release is all four code lines, strobe dropped");
// The status lines (bits 3-7) while the peer shows code 15, strobe dropped.
inline constexpr uint8_t PAR_STATUS_IDLE_PATTERN = port_status_for(PAR_DATA_IDLE) & PAR_STATUS_LINES_MASK;
inline constexpr uint8_t PAR_STATUS_REST_PATTERN = port_status_for(PAR_DATA_REST) & PAR_STATUS_LINES_MASK;
static_assert(PAR_STATUS_IDLE_PATTERN == 0xF8 && PAR_STATUS_REST_PATTERN == 0x80);

// ---- Status codes used between the lower layers ---------------------------
inline constexpr int16_t PAR_S_OK = 0;
inline constexpr int16_t PAR_S_TIMEOUT = -20;       // a wait for the peer's strobe gave up
inline constexpr int16_t PAR_S_UNEXPECTED = -21;    // a handshake read an unexpected code
inline constexpr int16_t PAR_S_REPORTED_BAD = -22;  // the receiver's verdict was "bad"
inline constexpr int16_t PAR_S_NOT_OPEN = -99;      // the link is not open
// The receiver's closing handshake: the sender showed its release (it has
// taken the verdict) but did not leave it within the wait.
inline constexpr int16_t PAR_S_RELEASE_HELD = -23;

// ---- Wait limits ------------------------------------------------------------
inline constexpr int32_t PAR_WAIT_BUSY_FAST_READS = 10000;
inline constexpr int32_t PAR_WAIT_READY_FAST_READS = 20000;
inline constexpr int32_t PAR_WAIT_IDLE_FAST_READS = 20000;
inline constexpr uint32_t PAR_WAIT_BUSY_LIMIT_S = 2;  // gives up after 3 s or more
inline constexpr uint32_t PAR_WAIT_IDLE_LIMIT_S = 2;

// ---- Link state (written by the link opening) -------------------------------
// Every layer reads it; the link interface's opening, closing and its
// tests write it.
extern int16_t par_is_open;       // 0 closed, 1 open
extern int16_t par_interface;     // 0 printer port, 1 interface card
extern uint16_t par_data_port;    // data register: the lines this side drives
extern uint16_t par_status_port;  // status register: the peer's lines
extern uint16_t par_ctrl_port;    // control register
extern int16_t par_saved_ctrl;    // control register as found at opening
// Back to the program-start state: link closed, no addresses.
void par_signal_reset();

// ---- Trace hook: takes a constant message, affects nothing ------------------
void par_trace(const char *message);

// ---- Lines and instant tests --------------------------------------------------
void par_clear_data();
void par_set_data_idle();
void par_put_code(int16_t code);
int16_t par_is_busy();
int16_t par_is_calling();

// ---- Timed waits ----------------------------------------------------------------
// How each wait tells an answer from a flipped reading: see wait.cpp.
// The waits of the byte transfer and the handshakes usually end on their
// first reading or two, so those are made here, in line; a wait that goes
// on calls the rest, which makes its other readings.

inline bool par_strobe_at(uint16_t status, int16_t level) {
    return ((status & PAR_STATUS_STROBE_DROPPED) == 0) == (level == 1);
}
inline int16_t par_code_of(uint16_t status) {
    return static_cast<int16_t>((status >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK);
}
// The rest of a wait for the peer's strobe at `level` (1 raised, any other
// dropped), after `done` readings that did not end it: the code of the
// second of two agreeing readings, or PAR_S_TIMEOUT.
int16_t par_wait_strobe_rest(int16_t level, int32_t done);

// The peer's strobe raised (level 1) or dropped (any other level): the
// peer's code from the second of two agreeing readings, or PAR_S_TIMEOUT.
inline int16_t par_wait_busy(int16_t level) {
    const uint16_t first = port_in(par_status_port);
    if (!par_strobe_at(first, level)) return par_wait_strobe_rest(level, 1);
    const uint16_t second = port_in(par_status_port);
    if (!par_strobe_at(second, level)) return par_wait_strobe_rest(level, 2);
    return par_code_of(second);
}
// The same for the sender of a byte, whose waits have no reading of their
// own to check an answer with: while the peer's answers have been there
// at the first look, the first reading that shows the level counts alone
// (one reading a wait); otherwise the answer is taken from two readings
// in a row, and a wait whose first two readings both show it marks the
// peer as answering at once again.  The peer's code, or PAR_S_TIMEOUT.
extern int16_t par_peer_answers_at_once;  // 0 at program start and after every wait that went on
int16_t par_wait_answer_rest(int16_t level, uint16_t first);
inline int16_t par_wait_answer(int16_t level) {
    const uint16_t first = port_in(par_status_port);
    if (par_peer_answers_at_once == 0 || !par_strobe_at(first, level)) return par_wait_answer_rest(level, first);
    return par_code_of(first);
}
int16_t par_wait_ready(int16_t seconds);
int16_t par_wait_idle();

// Every failure point of this layer: trace, lines to rest, return the code.
inline int16_t par_fail(const char *message, int16_t code) {
    par_trace(message);
    par_clear_data();
    return code;
}

// ---- Nibble byte transfer ---------------------------------------------------------
int16_t par_send_byte(int16_t value);
int16_t par_rcv_byte(int16_t *dest);

// ---- Handshakes ---------------------------------------------------------------------
int16_t par_send_detect(int16_t seconds);
int16_t par_rcv_detect();
int16_t par_send_link_end();
int16_t par_rcv_link_end(int16_t bad);

#endif
