// How an end waits while the lines it reads stay the same: the one wait
// strategy of the simulated cable, of ppdev and of the monitor.  A reading
// must always return the current value and the protocol's own limits (a
// count of fast readings, then whole seconds) must keep their meaning, so
// the strategy only decides what to do between two readings:
//
//   1. spin: first a fixed count of readings without the clock (the
//      first few back to back, then with a `pause` between them), so that
//      a wait reacts at once to a hand-off that takes a fraction of a
//      microsecond; then for a short time measured in time (the clock
//      read every few readings);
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
// Readings of a spinning wait, counted from its start, before it first
// reads the clock: the tight ones, then ones with a `pause` before each
// (about 30 ns each here, so about 2 us in all).  A clock reading costs
// about as much as a hand-off between two processors takes, so a spin
// that looked at the clock early saw the peer's change later.
inline constexpr uint32_t PAR_WAIT_UNTIMED_READS = 64;
static_assert(PAR_WAIT_UNTIMED_READS > PAR_WAIT_TIGHT_READS);
// While spinning after those, the clock is read once every this many readings.
inline constexpr uint32_t PAR_WAIT_READS_PER_CLOCK = 8;
// Spinning lasts this long from the first clock reading; a hand-off between
// two processors takes 0.07-0.3 us on the machines measured, a switch to a
// peer on the same processor about 2 us.
inline constexpr uint64_t PAR_WAIT_SPIN_NS = 2000;
// After the spin, the processor is given up at most once in this time: a
// sched_yield costs about 1 us with nothing else to run, but on a busy
// machine it may cost another program's whole time slice, so the fast
// readings at the start of a wait give up the processor only a few times.
inline constexpr uint64_t PAR_WAIT_YIELD_SPACING_NS = 100000;
// Readings that come further apart than this are no busy wait: the
// caller does something else between them, and no yield is due.
inline constexpr uint64_t PAR_WAIT_BUSY_READ_GAP_NS = 10000;
// Yields in a row answered at once, spins unanswered, before an end counts
// its peer as sharing its processor and yields at the first equal reading.
inline constexpr uint8_t PAR_WAIT_SHARED_AFTER = 4;
// Equal readings after which such an end yields: a reading that ends a
// wait may be followed by one that shows the same (the signal layer takes
// some changes from two readings in a row, the receiver's second being
// its nibble), and that is no wait.  Its first yield in a wait comes
// without a clock reading.
inline constexpr uint32_t PAR_WAIT_SHARED_READS = 2;
static_assert(PAR_WAIT_SHARED_READS < PAR_WAIT_TIGHT_READS, "an end that shares its processor yields sooner");
// Even then, one wait in this many spins first, to see whether the peer
// has moved to a processor of its own.
inline constexpr uint32_t PAR_WAIT_PROBE_EVERY = 256;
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
// A real port (ppdev) cannot wake anyone, so its sleeps are what an idle
// wait costs: once its lines have been still this long, it sleeps in
// longer steps, which bound how late it sees a peer's call.
inline constexpr uint64_t PAR_WAIT_STILL_BEFORE_LONG_SLEEP_NS = 50000000;
inline constexpr uint32_t PAR_WAIT_LONG_SLEEP_US = 9000;

// One waiting end's view of its readings.  A reading that differs from
// the last ends a wait and costs a few stores; the rest is looked at only
// when a wait goes on.
struct port_waiter {
    uint32_t last = 0;            // the value of the last reading
    uint32_t same_reads = 0;      // readings in a row that gave `last`, in this wait
    uint32_t act_after = PAR_WAIT_TIGHT_READS;  // equal readings before the strategy acts
    uint32_t yield_read = 0;      // same_reads when it last yielded (or blocked) in this wait
    uint32_t clock_read_at = 0;   // same_reads when the clock was last read, plus one; 0 none
    uint8_t paused = 0;           // this wait has yielded (1) or blocked (2); 0 it has only spun
    uint8_t shared_score = 0;     // waits in a row answered right after a yield, none while spinning
    uint8_t long_still = 0;       // at the last block, the lines had been still long enough for a long sleep
    uint32_t waits = 0;           // waits that went on, for the probes
    uint64_t still_since_ns = 0;  // when this wait's stillness was first timed
    uint64_t last_yield_ns = 0;
    uint64_t last_look_ns = 0;    // the last look at the clock; 0 after a yield or block
};

// The library's status readings (cable or ppdev: one backend at a time).
[[gnu::visibility("hidden")]] extern port_waiter port_library_waiter;

// How a backend blocks once allowed to: returns after the lines may have
// changed or after its own longest block.  `context` is the backend's.
using port_block_fn = void (*)(void *context);

// The slow parts: what to do before a reading that follows equal ones,
// and the end of a wait that went on until the peer changed its lines.
void port_wait_between(port_waiter &w, port_block_fn block, void *context);
void port_wait_went_on(port_waiter &w);
// The monotonic clock in nanoseconds.
uint64_t port_wait_now_ns();

// Before each reading.
inline void port_wait_before_read(port_waiter &w, port_block_fn block, void *context) {
    if (w.same_reads >= w.act_after) [[unlikely]] port_wait_between(w, block, context);
}

// This end has changed its own lines: a new wait begins.
inline void port_wait_new_wait(port_waiter &w) {
    w.same_reads = 0;
    w.clock_read_at = 0;
    w.paused = 0;
}

// After each reading, with the value read.
inline void port_wait_after_read(port_waiter &w, uint32_t value) {
    if (value != w.last) {
        w.last = value;
        if (w.same_reads != 0) [[unlikely]] port_wait_went_on(w);
        w.same_reads = 0;
        w.clock_read_at = 0;
    } else {
        ++w.same_reads;
    }
}

// A clock reading: the reading that comes next is one of a wait that
// reads the clock.
inline void port_wait_clock_read(port_waiter &w) { w.clock_read_at = w.same_reads + 1; }

#endif
