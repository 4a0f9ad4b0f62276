// The wait strategy of the backends (see wait.h): spin, yield, block.
#include "parlink/port/wait.h"

#include <sched.h>
#include <time.h>

port_waiter port_library_waiter;

namespace {

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

bool shares_processor(const port_waiter &w) { return w.shared_score >= PAR_WAIT_SHARED_AFTER; }

}  // namespace

uint64_t port_wait_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void port_wait_went_on(port_waiter &w) {
    // How was this wait answered?  A change seen while spinning means the
    // peer runs beside this end; one seen right after a yield, with no
    // spin answered, means it most likely runs on this end's processor.
    if (w.paused == 0) {
        w.shared_score = 0;
    } else if (w.paused == 1 && w.yield_read == w.same_reads && w.shared_score < PAR_WAIT_SHARED_AFTER) {
        ++w.shared_score;
    }
    w.paused = 0;
    ++w.waits;
    const bool probe = w.waits % PAR_WAIT_PROBE_EVERY == 0;
    w.act_after = shares_processor(w) && !probe ? PAR_WAIT_SHARED_READS : PAR_WAIT_TIGHT_READS;
}

void port_wait_between(port_waiter &w, port_block_fn block, void *context) {
    const bool yield_at_once = w.act_after == PAR_WAIT_SHARED_READS;
    bool first;  // the first look at the clock in this wait
    if (yield_at_once) {
        // The first yield of a wait is made before any clock reading: the
        // peer on this processor usually answers it at once.
        if (w.same_reads == w.act_after) {
            sched_yield();
            w.last_look_ns = 0;
            if (w.paused == 0) w.paused = 1;
            w.yield_read = w.same_reads;
            return;
        }
        first = w.same_reads == w.act_after + 1;
    } else {
        pause_briefly();
        if (w.same_reads < PAR_WAIT_UNTIMED_READS) return;
        first = w.same_reads == PAR_WAIT_UNTIMED_READS;
        if (!first && w.same_reads % PAR_WAIT_READS_PER_CLOCK != 0) return;
    }
    const uint64_t now = port_wait_now_ns();
    // Readings that come far apart (the caller sleeps between them, say)
    // are no spin: a yield would only hand the processor to another
    // program for a while.  The time a yield took is not counted.
    const bool spinning = w.last_look_ns == 0 || now - w.last_look_ns < PAR_WAIT_READS_PER_CLOCK * PAR_WAIT_BUSY_READ_GAP_NS;
    w.last_look_ns = now;
    if (first) {
        w.still_since_ns = now;
        if (!yield_at_once) return;
    }
    const uint64_t still = now - w.still_since_ns;
    if (!yield_at_once && still < PAR_WAIT_SPIN_NS) return;
    const bool reads_the_clock = w.clock_read_at == w.same_reads + 1;
    if (still >= PAR_WAIT_STILL_BEFORE_BLOCK_NS && reads_the_clock && block != nullptr) {
        w.long_still = still >= PAR_WAIT_STILL_BEFORE_LONG_SLEEP_NS;
        block(context);
        w.last_look_ns = 0;
        w.paused = 2;
        w.yield_read = w.same_reads;
        return;
    }
    // An end that shares its processor with its peer yields all the same.
    if (!yield_at_once && !spinning) return;
    // The first yield of a wait comes as soon as the spin is over; the
    // next ones are spaced, unless the peer shares the processor and has
    // been answering yields.
    const bool spaced = w.paused != 0 && (!yield_at_once || still >= PAR_WAIT_SHARED_YIELDS_NS);
    if (spaced && now - w.last_yield_ns < PAR_WAIT_YIELD_SPACING_NS) return;
    sched_yield();
    w.last_yield_ns = now;
    w.last_look_ns = 0;
    if (w.paused == 0) w.paused = 1;
    w.yield_read = w.same_reads;
}
