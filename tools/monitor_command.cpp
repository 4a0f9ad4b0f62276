// The `monitor` subcommand: a line trace of a simulated cable.  Through
// the port layer's watch it reads the cable file without claiming an end
// and never writes to it (a cable file that does not exist yet the port
// layer first makes, as its first end would), polls both ends' lines as
// fast as it can and records every change it sees, with its time in
// microseconds, as a VCD file (vcd_writer.h) until SIGINT or SIGTERM; then
// it closes the file cleanly.
//
// A monitor in user space sees the cable only when it gets to run: a state
// that two fast ends hold for less time than the monitor is away (given
// up for another process, or descheduled) is missed.  The per-access
// recording of the port layer (PARLINK_RECORD_VCD) cannot miss what its
// own end writes or reads, and is the trace to trust for single states.
//
// While an end is attached the monitor polls without a pause and without
// blocking or yielding: an end that waits for its peer may block without
// any write that would wake a watcher, and two ends that both poll wake
// nobody, so a monitor that blocked (or only gave up its processor now and
// then) would miss the states of an exchange.  Watching an attached cable
// costs a processor.  Only while no end is attached does it block (the
// watch's port_watch_wait_for_an_end: on both ends' data words at once for
// at most 10 ms at a time, every end waking its word when it attaches),
// looking at the ends' claims again after each wait that runs out; a wait
// that a wake ends goes straight to polling (the end that woke it may be
// in its exchange already) and looks at the claims 10 ms later.  What it has seen
// goes to the file in batches of bounded size, so its memory stays the
// same whatever the traffic.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link.h"
#include "parlink/port/queries.h"
#include "tool.h"
#include "vcd_writer.h"

namespace parlink_tool {

namespace {

// Each end's five lines: D0-D3 and the strobe D4.
constexpr int lines_per_end = PORT_WATCH_LINES_PER_END;

// What has been recorded goes to the file once the cable has been still
// for this long, or once the batch is full: the file on disk is current
// whenever the cable is quiet, and a busy cable costs a write only every
// batch.  Long enough that the pause between a sender's call and the
// answer of a receiver that is just starting is not spent in a write (a
// write can keep the monitor away for milliseconds on a busy machine).
constexpr uint64_t quiet_before_flush_us = 50000;
// Equal polls between two looks at the clock (for that quiet time and for
// the ends' claims): a few microseconds of polling.
constexpr uint32_t polls_per_look = 1024;
// How often the ends' claims are looked at while an end is attached, to
// notice that the last one has gone.
constexpr uint64_t claims_look_every_us = 10000;

// The changes of a busy stretch wait here, unformatted (16 bytes each),
// before they are written: at most this many, 1 MiB.
constexpr size_t pending_max = 1 << 16;

struct change {
    uint64_t time_us;
    uint32_t levels;
};

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

bool catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

std::vector<std::string> wire_names() {
    std::vector<std::string> names;
    for (int end = 0; end < 2; ++end) {
        // Built by appending: g++ 12 at -O3 takes "e" + std::to_string(...)
        // for an overlapping copy (a false -Wrestrict).
        std::string prefix = "e";
        prefix += std::to_string(end);
        prefix += '_';
        for (int line = 0; line < lines_per_end - 1; ++line) {
            std::string name = prefix;
            name += 'd';
            name += std::to_string(line);
            names.push_back(name);
        }
        names.push_back(prefix + "strobe");
    }
    return names;
}

std::string cable_words(const options &opts) {
    return opts.card ? "the interface card" : "printer port " + std::to_string(opts.port);
}

using watch_clock = std::chrono::steady_clock;

uint64_t micros_since(watch_clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(watch_clock::now() - start).count());
}

// Polls the lines from levels on until SIGINT or SIGTERM (or a write of
// the trace fails), each change into trace with its time since start;
// false when a write failed.
bool record_until_stopped(port_watch *watch, vcd_writer &trace, uint32_t levels, watch_clock::time_point start) {
    // Changes wait here, unformatted, while the cable is busy: the loop
    // that sees them does no more than it must between two polls.  The
    // whole batch is written to once now, so that the first changes of an
    // exchange cost no page faults.
    std::vector<change> pending(pending_max);
    size_t pending_count = 0;
    const auto write_pending = [&] {
        for (size_t i = 0; i < pending_count; ++i) trace.change(pending[i].time_us, pending[i].levels);
        pending_count = 0;
        return trace.flush();
    };
    bool written = true;
    bool attached = true;      // as last seen, once looked at
    bool claims_seen = false;  // the claims have been looked at
    uint64_t claims_seen_us = 0;
    uint32_t same_polls = polls_per_look - 1;  // the first equal poll looks
    while (stop_requested == 0 && written) {
        const uint32_t now_levels = port_watch_lines(watch);
        if (now_levels != levels) [[unlikely]] {
            pending[pending_count++] = {micros_since(start), now_levels};
            levels = now_levels;
            same_polls = 0;
            if (pending_count == pending_max) written = write_pending();
            continue;
        }
        if (++same_polls % polls_per_look != 0) [[likely]] continue;
        const uint64_t now_us = micros_since(start);
        if (pending_count != 0 && now_us >= pending[pending_count - 1].time_us + quiet_before_flush_us) {
            written = write_pending();
        }
        if (!attached || !claims_seen || now_us - claims_seen_us >= claims_look_every_us) {
            attached = port_watch_wait_for_an_end(watch, levels) == 0;
            claims_seen = true;
            claims_seen_us = now_us;
            if (!attached) same_polls = polls_per_look - 1;  // after a wait ran out, look again at once
        }
    }
    // One last look, so that the file ends with the lines as they stand
    // when the monitor stops, even if the processor was elsewhere when
    // they last changed.
    const uint32_t final_levels = port_watch_lines(watch);
    if (final_levels != levels) pending[pending_count++] = {micros_since(start), final_levels};
    return write_pending() && written;
}

}  // namespace

int run_monitor(const options &opts, arguments) {
    if (port_backend_has_cable_file() == 0) {
        report_problem("monitor watches the simulated cable only, not the " + std::string(port_backend_name()) +
                       " backend");
        return exit_failed;
    }
    bool made = false;
    port_watch *watch = port_watch_begin(block_address(opts), &made);
    if (watch == nullptr) return exit_failed;  // the port layer said why
    if (made) {
        std::fprintf(stderr, "parlink: made %s; waiting for the ends to attach\n", where_words(opts).c_str());
    }
    if (!catch_stop_signals()) {
        report_problem(std::string("cannot catch SIGINT and SIGTERM: ") + std::strerror(errno));
        return exit_failed;
    }
    const watch_clock::time_point start = watch_clock::now();
    const uint32_t levels = port_watch_lines(watch);
    vcd_writer trace;
    if (!trace.open(opts.vcd_path, "cable", wire_names(),
                    "parlink monitor: the lines of both ends of " + cable_words(opts), levels)) {
        report_problem(trace.error());
        return exit_failed;
    }
    std::fprintf(stderr, "parlink: watching %s into %s; stop with Ctrl-C (SIGINT) or SIGTERM\n",
                 cable_words(opts).c_str(), opts.vcd_path);
    const bool written = record_until_stopped(watch, trace, levels, start);
    const uint64_t changes = trace.changes();
    if (!trace.close(micros_since(start)) || !written) {
        report_problem(trace.error());
        return exit_failed;
    }
    std::printf("recorded %llu changes into %s\n", static_cast<unsigned long long>(changes),
                opts.vcd_path);
    return exit_ok;
}

}  // namespace parlink_tool
