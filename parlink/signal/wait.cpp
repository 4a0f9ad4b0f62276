// The timed waits on the peer's lines.  Each first makes a fixed number of
// status readings without looking at the clock, then polls the status and
// the clock until its limit in whole seconds is exceeded.
//
// How a wait tells the peer's answer from a reading spoilt by a flipped
// line bit (on a real port every reading costs about a microsecond, so a
// reading made only to check another one is paid for in speed):
//
// - The handshakes' waits and the receiver's waits of the byte transfer
//   take a change only when two readings in a row show it.  In the byte
//   transfer the second of the two is the reading the receiver makes
//   anyway to take the nibble, so the check costs nothing there; in the
//   handshakes it costs one reading a wait, a few per frame.
// - The sender's waits of the byte transfer (par_wait_answer, signal.h)
//   have no reading of their own to check with.  While the receiver's
//   answers have been there at the first look (a real port, where each
//   end's access waits for the other's write), the first reading counts
//   alone: the protocol's floor of one reading a wait.  Otherwise (a peer
//   that answers while the sender spins, as on the simulated cable, where
//   a wait makes many readings for noise to spoil) it takes two in a row,
//   and a wait whose first two readings both show the answer brings back
//   the first kind.  A flipped first reading of the first kind can make
//   the sender move on early; the receiver then misses a byte, the frame's
//   CRC or the closing handshake's codes find it, and the frame is sent
//   again within the operation's time limit.
//
// The strobe waits' first readings are made in line (signal.h), the other
// waits' on a short path here; only a wait that goes on enters the loop.
#include "parlink/signal/signal.h"

namespace {

// The conditions a wait is for, as types so that each wait is built with
// its condition in line.
struct strobe_raised {
    bool operator()(uint16_t status) const { return (status & PAR_STATUS_STROBE_DROPPED) == 0; }
};
struct strobe_dropped {
    bool operator()(uint16_t status) const { return (status & PAR_STATUS_STROBE_DROPPED) != 0; }
};
struct leaves_idle {
    bool operator()(uint16_t status) const { return (status & PAR_STATUS_LINES_MASK) != PAR_STATUS_IDLE_PATTERN; }
};

// What a wait gives back: the reading that ended it (0..0xFFFF), or this
// when the limit was exceeded.
constexpr int32_t timed_out = -1;

int16_t code_of(int32_t status) {
    return static_cast<int16_t>((static_cast<uint32_t>(status) >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK);
}

// The rest of a wait after its first `done` fast readings; `seen` tells
// whether the last of them met the condition.  A reading counts only when
// the one before it met the condition too: a single reading that a
// flipped line bit spoils is not taken for the peer's answer.
template <typename Met>
[[gnu::noinline]] int32_t wait_rest(int32_t done, bool seen, int32_t fast_reads, uint32_t limit_s) {
    const Met met{};
    const uint16_t port = par_status_port;
    uint16_t status = 0;
    for (int32_t i = done; i < fast_reads; ++i) {
        status = port_in(port);
        const bool now = met(status);
        if (now && seen) return status;
        seen = now;
    }
    const uint32_t start_ms = clock_ms();
    for (;;) {
        status = port_in(port);
        const bool now = met(status);
        if (now && seen) return status;
        seen = now;
        // A reading that met the condition is checked by the next one at
        // once; the clock is read only after one that did not.
        if (now) continue;
        if ((clock_ms() - start_ms) / 1000u > limit_s) return timed_out;
    }
}

// A whole wait: its first two readings here, the rest in wait_rest.
// Returns the second of the two agreeing readings, or timed_out.
template <typename Met>
inline int32_t wait_for(int32_t fast_reads, uint32_t limit_s) {
    const Met met{};
    const uint16_t first = port_in(par_status_port);
    if (!met(first)) return wait_rest<Met>(1, false, fast_reads, limit_s);
    const uint16_t second = port_in(par_status_port);
    if (met(second)) return second;
    return wait_rest<Met>(2, false, fast_reads, limit_s);
}

static_assert(PAR_WAIT_BUSY_FAST_READS >= 2 && PAR_WAIT_READY_FAST_READS >= 2 && PAR_WAIT_IDLE_FAST_READS >= 2,
              "a wait makes its first two readings before it looks at the clock");

}  // namespace

int16_t par_wait_strobe_rest(int16_t level, int32_t done) {
    const int32_t status = level == 1
                               ? wait_rest<strobe_raised>(done, false, PAR_WAIT_BUSY_FAST_READS, PAR_WAIT_BUSY_LIMIT_S)
                               : wait_rest<strobe_dropped>(done, false, PAR_WAIT_BUSY_FAST_READS, PAR_WAIT_BUSY_LIMIT_S);
    return status == timed_out ? PAR_S_TIMEOUT : code_of(status);
}

int16_t par_peer_answers_at_once = 0;

int16_t par_wait_answer_rest(int16_t level, uint16_t first) {
    const bool met = par_strobe_at(first, level);
    if (met) {
        const uint16_t second = port_in(par_status_port);
        if (par_strobe_at(second, level)) {
            par_peer_answers_at_once = 1;
            return par_code_of(second);
        }
    }
    par_peer_answers_at_once = 0;
    return par_wait_strobe_rest(level, met ? 2 : 1);
}

int16_t par_wait_ready(int16_t seconds) {
    // Callers pass 0..60; a negative value is widened with its sign and so
    // would never expire, which the retrying send's checks rule out.
    const uint32_t limit_s = static_cast<uint32_t>(static_cast<int32_t>(seconds));
    const int32_t status = wait_for<strobe_raised>(PAR_WAIT_READY_FAST_READS, limit_s);
    return status == timed_out ? PAR_S_TIMEOUT : code_of(status);
}

int16_t par_wait_idle() {
    return wait_for<leaves_idle>(PAR_WAIT_IDLE_FAST_READS, PAR_WAIT_IDLE_LIMIT_S) == timed_out ? 0 : 1;
}
