// How an end waits while the lines it reads stay the same: the one wait
// strategy of the simulated cable, of ppdev and of the monitor.  A reading
// must always return the current value and the protocol's own limits (a
// count of fast readings, then whole seconds) must keep their meaning, so
// the strategy only decides what to do between two readings:
//
//   1. spin, for a short time measured in time (the clock read every few
//      readings, a `pause` between readings after the first few);
//   2. then give up the processor now and then (sched_yield), or at every
//      reading once the end has found that its peer shares its processor
//      (its spins go unanswered while a yield is answered at once);
//   3. once the lines have been still for a while, and only in a wait that
//      reads the clock between its readings (the timed phase of the signal
//      layer's waits: a wait that counts readings must not be slowed),
//      block: the backend's own way, a futex wake-up on the cable, a short
//      sleep elsewhere.
//
// The library says nothing to the port layer about its waits: a clock
// reading between two status readings is what marks a wait that reads the
// clock (clock_ms() notes it), and a write of this end's data register
// starts a new wait.
#ifndef PARLINK_PORT_WAIT_H
#define PARLINK_PORT_WAIT_H

#include <cstdint>

// ---- The constants, chosen by measurement (BENCHMARKS.md, "Waiting") -----
// Equal readings in a row made without a pause or a clock reading: most
// hand-offs between two processors are seen within them.
inline constexpr uint32_t PAR_WAIT_TIGHT_READS = 8;
// While spinning, the clock is read once every this many readings.
inline constexpr uint32_t PAR_WAIT_READS_PER_CLOCK = 8;
// Spinning lasts this long from the start of a wait; a hand-off between
// two processors takes 0.07-0.3 us on the machines measured, a switch to a
// peer on the same processor about 2 us.
inline constexpr uint64_t PAR_WAIT_SPIN_NS = 2000;
// After the spin, the processor is given up at most once in this time
// (a sched_yield with nothing else to run costs about 1 us here).
inline constexpr uint64_t PAR_WAIT_YIELD_SPACING_NS = 20000;
// Yields in a row answered at once, spins unanswered, before an end counts
// its peer as sharing its processor and yields at the first equal reading.
inline constexpr uint8_t PAR_WAIT_SHARED_AFTER = 4;
// Even then, one wait in this many spins first, to see whether the peer
// has moved to a processor of its own.
inline constexpr uint32_t PAR_WAIT_PROBE_EVERY = 64;
// A peer sharing the processor that has not answered within this time is
// busy with something else (or stopped): yields go back to their spacing.
inline constexpr uint64_t PAR_WAIT_SHARED_YIELDS_NS = 1000000;
// Stillness before a wait that reads the clock may block (the cable's
// contract: at least 5 ms).
inline constexpr uint64_t PAR_WAIT_STILL_BEFORE_BLOCK_NS = 5000000;
// Longest single block: a futex wait on the cable (the contract allows at
// most 10 ms), a sleep elsewhere (at most 2 ms).
inline constexpr uint32_t PAR_WAIT_FUTEX_MAX_US = 10000;
inline constexpr uint32_t PAR_WAIT_SLEEP_MAX_US = 2000;

// One waiting end's view of its readings.
struct port_waiter {
    uint32_t last = 0;            // the value of the last reading
    uint32_t same_reads = 0;      // readings in a row that gave `last`, in this wait
    uint32_t act_after = PAR_WAIT_TIGHT_READS;  // equal readings before the strategy acts
    uint64_t still_since_ns = 0;  // when the stillness was first timed; 0 not yet
    uint64_t last_yield_ns = 0;
    uint32_t waits = 0;           // waits ended by a change, for the probes
    uint8_t shared_score = 0;     // yields answered at once in a row
    bool yielded = false;         // this wait has yielded or blocked
    bool just_yielded = false;    // the reading to come is the first after a yield
    bool just_blocked = false;    // ... or after a block
    bool clock_read = false;      // a clock reading since the last reading
};

// The library's status readings (cable or ppdev: one backend at a time).
extern port_waiter port_library_waiter;

// How a backend blocks once allowed to: returns after the lines may have
// changed or after its own longest block.  `context` is the backend's.
using port_block_fn = void (*)(void *context);

// The slow part: what to do before a reading that follows equal ones.
void port_wait_between(port_waiter &w, port_block_fn block, void *context);
// A reading that differs from the last: the wait has ended.
void port_wait_ended(port_waiter &w, uint32_t value);
// The monotonic clock in nanoseconds.
uint64_t port_wait_now_ns();

// Before each reading.
inline void port_wait_before_read(port_waiter &w, port_block_fn block, void *context) {
    if (w.same_reads >= w.act_after) [[unlikely]] port_wait_between(w, block, context);
}

// After each reading, with the value read.
inline void port_wait_after_read(port_waiter &w, uint32_t value) {
    if (value != w.last) {
        port_wait_ended(w, value);
    } else {
        ++w.same_reads;
        w.just_yielded = false;
        w.just_blocked = false;
    }
    w.clock_read = false;
}

// This end has changed its own lines: a new wait begins.
inline void port_wait_new_wait(port_waiter &w) {
    w.same_reads = 0;
    w.still_since_ns = 0;
    w.yielded = false;
}

// A clock reading: the wait that reads next reads the clock.
inline void port_wait_clock_read(port_waiter &w) { w.clock_read = true; }

#endif
