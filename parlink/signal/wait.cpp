// The timed waits on the peer's lines.  Each first makes a fixed number of
// status readings without looking at the clock, then polls the status and
// the clock until its limit in whole seconds is exceeded.  A change of the
// peer's lines counts only when two readings in a row show it.
#include "parlink/signal/signal.h"

namespace {

// One wait's timer: the clock at the start of its timed phase and the
// whole seconds last seen elapsed.
struct wait_timer {
    uint32_t start_ms;
    uint32_t elapsed_s;
};

wait_timer busy_timer;
wait_timer ready_timer;
wait_timer idle_timer;

int16_t code_of(uint16_t status) {
    return static_cast<int16_t>((status >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK);
}

bool strobe_raised(uint16_t status) { return (status & PAR_STATUS_STROBE_DROPPED) == 0; }

bool leaves_idle(uint16_t status) { return (status & PAR_STATUS_LINES_MASK) != PAR_STATUS_IDLE_PATTERN; }

// The common shape of the three waits.  A reading counts only when the
// one before it met the condition too: a single reading that a flipped
// line bit spoils is not taken for the peer's answer.  Returns true with
// the second of the two readings, false when the limit was exceeded.
template <typename Condition>
bool wait_for(Condition met, int32_t fast_reads, uint32_t limit_s, wait_timer &timer, uint16_t &status) {
    bool seen = false;  // the reading before met the condition
    for (int32_t i = 0; i < fast_reads; ++i) {
        status = port_in(par_status_port);
        const bool now = met(status);
        if (now && seen) return true;
        seen = now;
    }
    timer.start_ms = clock_ms();
    for (;;) {
        status = port_in(par_status_port);
        const bool now = met(status);
        if (now && seen) return true;
        seen = now;
        // A reading that met the condition is checked by the next one at
        // once; the clock is read only after one that did not.
        if (now) continue;
        timer.elapsed_s = (clock_ms() - timer.start_ms) / 1000u;
        if (timer.elapsed_s > limit_s) return false;
    }
}

}  // namespace

int16_t par_wait_busy(int16_t level) {
    uint16_t status = 0;
    bool met;
    if (level == 1) {
        met = wait_for(strobe_raised, PAR_WAIT_BUSY_FAST_READS, PAR_WAIT_BUSY_LIMIT_S, busy_timer, status);
    } else {
        met = wait_for([](uint16_t s) { return !strobe_raised(s); }, PAR_WAIT_BUSY_FAST_READS,
                       PAR_WAIT_BUSY_LIMIT_S, busy_timer, status);
    }
    return met ? code_of(status) : PAR_S_TIMEOUT;
}

int16_t par_wait_ready(int16_t seconds) {
    uint16_t status = 0;
    // Callers pass 0..60; a negative value is widened with its sign and so
    // would never expire, which the retrying send's checks rule out.
    const uint32_t limit_s = static_cast<uint32_t>(static_cast<int32_t>(seconds));
    const bool met = wait_for(strobe_raised, PAR_WAIT_READY_FAST_READS, limit_s, ready_timer, status);
    return met ? code_of(status) : PAR_S_TIMEOUT;
}

int16_t par_wait_idle() {
    uint16_t status = 0;
    return wait_for(leaves_idle, PAR_WAIT_IDLE_FAST_READS, PAR_WAIT_IDLE_LIMIT_S, idle_timer, status) ? 1 : 0;
}
