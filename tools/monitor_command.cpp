// The `monitor` subcommand: a line trace of a simulated cable.  It maps
// the cable file read-only, claims no end and never writes to it, polls
// both ends' data registers as fast as it can and records every change it
// sees, with its time in microseconds, as a VCD file (vcd_writer.h) until
// SIGINT or SIGTERM; then it closes the file cleanly.
//
// A monitor in user space sees the cable only when it gets to run: a state
// that two fast ends hold for less time than the monitor is away (given
// up for another process, or descheduled) is missed.  The per-access
// recording of the port layer (PARLINK_RECORD_VCD) cannot miss what its
// own end writes or reads, and is the trace to trust for single states.
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "link.h"
#include "parlink/port/cable.h"
#include "parlink/port/port.h"
#include "tool.h"
#include "vcd_writer.h"

namespace parlink_tool {

namespace {

// Each end's five lines: D0-D3 and the strobe D4.
constexpr int lines_per_end = 5;
constexpr uint8_t end_lines_mask = PAR_LINES_MASK;
static_assert(end_lines_mask == (1u << lines_per_end) - 1);

// After this many polls in a row that saw no change, give up the processor
// once, so that the two ends get to run when they share it with us.
constexpr uint32_t polls_before_yield = 4096;
// What has been recorded goes to the file once the cable has been still
// for this long: the file on disk is current whenever the cable is quiet,
// and a busy cable costs no write.
constexpr uint64_t quiet_before_flush_us = 1000;

// Room for the changes of a busy stretch before any of them is written.
constexpr size_t pending_reserved = 1 << 16;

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
        const std::string prefix = "e" + std::to_string(end) + "_";
        for (int line = 0; line < lines_per_end - 1; ++line) {
            names.push_back(prefix + "d" + std::to_string(line));
        }
        names.push_back(prefix + "strobe");
    }
    return names;
}

// Both ends' lines as one level word: end 0 in bits 0-4, end 1 in 5-9.
uint32_t lines_of(const uint8_t *view) {
    const uint32_t end0 = port_cable_load(view, PAR_CABLE_END0_OFFSET + PAR_CABLE_REG_DATA) & end_lines_mask;
    const uint32_t end1 = port_cable_load(view, PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_DATA) & end_lines_mask;
    return end0 | (end1 << lines_per_end);
}

std::string cable_words(const options &opts) {
    return opts.card ? "the interface card" : "printer port " + std::to_string(opts.port);
}

}  // namespace

int run_monitor(const options &opts, arguments) {
    if (std::strcmp(port_backend()->name, "cable") != 0) {
        report_problem("monitor watches the simulated cable only, not the " +
                       std::string(port_backend()->name) + " backend");
        return exit_failed;
    }
    const uint8_t *view = port_cable_watch(opts.card ? PAR_CARD_BLOCK : opts.port);
    if (view == nullptr) return exit_failed;  // the cable layer said why
    if (!catch_stop_signals()) {
        report_problem(std::string("cannot catch SIGINT and SIGTERM: ") + std::strerror(errno));
        return exit_failed;
    }

    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    const auto micros_since_start = [start] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count());
    };

    uint32_t levels = lines_of(view);
    vcd_writer trace;
    if (!trace.open(opts.vcd_path, "cable", wire_names(),
                    "parlink monitor: the lines of both ends of " + cable_words(opts), levels)) {
        report_problem(trace.error());
        return exit_failed;
    }
    std::fprintf(stderr, "parlink: watching %s into %s; stop with Ctrl-C (SIGINT) or SIGTERM\n",
                 cable_words(opts).c_str(), opts.vcd_path);

    // Changes wait here, unformatted, while the cable is busy: the loop
    // that sees them does no more than it must between two polls.
    std::vector<change> pending;
    pending.reserve(pending_reserved);
    const auto write_pending = [&] {
        for (const change &c : pending) trace.change(c.time_us, c.levels);
        pending.clear();
        return trace.flush();
    };
    bool written = true;
    uint32_t still_polls = 0;
    while (stop_requested == 0 && written) {
        const uint32_t now_levels = lines_of(view);
        if (now_levels != levels) {
            pending.push_back({micros_since_start(), now_levels});
            levels = now_levels;
            still_polls = 0;
            continue;
        }
        if (++still_polls < polls_before_yield) continue;
        still_polls = 0;
        sched_yield();
        if (!pending.empty() && micros_since_start() >= pending.back().time_us + quiet_before_flush_us) {
            written = write_pending();
        }
    }
    // One last look, so that the file ends with the lines as they stand
    // when the monitor stops, even if the processor was elsewhere when
    // they last changed.
    const uint32_t final_levels = lines_of(view);
    if (final_levels != levels) pending.push_back({micros_since_start(), final_levels});
    if (written) written = write_pending();
    const uint64_t changes = trace.changes();
    if (!trace.close(micros_since_start()) || !written) {
        report_problem(trace.error());
        return exit_failed;
    }
    std::printf("recorded %llu changes into %s\n", static_cast<unsigned long long>(changes),
                opts.vcd_path);
    return exit_ok;
}

}  // namespace parlink_tool
