// The `monitor` subcommand: a line trace of a simulated cable.  It maps
// the cable file read-only, claims no end and never writes to it (a cable
// file that does not exist yet it first makes, as its first end would), polls
// both ends' data registers as fast as it can and records every change it
// sees, with its time in microseconds, as a VCD file (vcd_writer.h) until
// SIGINT or SIGTERM; then it closes the file cleanly.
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
// costs a processor.  Only while no end is attached does it block, on both
// ends' data words at once for at most 10 ms at a time (every end wakes its
// word when it attaches), looking at the ends' claims again after each
// wait.  What it has seen goes to the file in batches of bounded size, so
// its memory stays the same whatever the traffic.
#include <fcntl.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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
#include "parlink/port/wait.h"  // PAR_WAIT_FUTEX_MAX_US, the longest block on a cable
#include "tool.h"
#include "vcd_writer.h"

namespace parlink_tool {

namespace {

// Each end's five lines: D0-D3 and the strobe D4.
constexpr int lines_per_end = 5;
constexpr uint8_t end_lines_mask = PAR_LINES_MASK;
static_assert(end_lines_mask == (1u << lines_per_end) - 1);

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

// Where the kernel lacks futex_waitv the monitor waits on end 0's word
// alone, and so for a shorter time: end 1's attach does not wake it.
constexpr long end0_wait_max_ns = 1000000;
bool waitv_available = true;
constexpr uint16_t end_offsets[2] = {PAR_CABLE_END0_OFFSET, PAR_CABLE_END1_OFFSET};

// Claims the monitor cannot see count as held: it polls.
bool an_end_is_attached(int block) { return port_cable_any_end_held(block) != 0; }

uint32_t word_of(const uint8_t *view, int end) {
    const auto *word = reinterpret_cast<const uint32_t *>(view + end_offsets[end]);
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load(std::memory_order_seq_cst);
}

// Both ends' lines from their data words, as lines_of gives them.
uint32_t levels_of_words(const uint32_t (&words)[2]) {
    uint32_t levels = 0;
    for (int end = 0; end < 2; ++end) {
        levels |= (static_cast<uint32_t>(words[end] >> (8 * PAR_CABLE_REG_DATA)) & end_lines_mask) << (lines_per_end * end);
    }
    return levels;
}

// Blocks while no end is attached and both ends' lines are still
// `levels`: true when it blocked (the caller looks again at once), false
// when an end is attached (the caller polls).  The words are read before
// the claims, so that an end attaching after the look at the claims
// either changes a word or wakes it after the wait below has begun.
bool wait_for_an_end(const uint8_t *view, int block, uint32_t levels) {
    const uint32_t words[2] = {word_of(view, 0), word_of(view, 1)};
    if (levels_of_words(words) != levels) return true;  // changed: look again
    if (an_end_is_attached(block)) return false;
    if (waitv_available) {
        futex_waitv waiters[2] = {};
        for (int end = 0; end < 2; ++end) {
            waiters[end].val = words[end];
            waiters[end].uaddr = reinterpret_cast<uintptr_t>(view + end_offsets[end]);
            waiters[end].flags = FUTEX_32;
        }
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += static_cast<long>(PAR_WAIT_FUTEX_MAX_US) * 1000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        if (syscall(SYS_futex_waitv, waiters, 2, 0, &deadline, CLOCK_MONOTONIC) == 0 || errno != ENOSYS) return true;
        waitv_available = false;
    }
    const timespec timeout{0, end0_wait_max_ns};
    syscall(SYS_futex, view + end_offsets[0], FUTEX_WAIT, words[0], &timeout, nullptr, 0);
    return true;
}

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

// Both ends' lines as one level word: end 0 in bits 0-4, end 1 in 5-9.
uint32_t lines_of(const uint8_t *view) {
    const uint32_t end0 = port_cable_load(view, PAR_CABLE_END0_OFFSET + PAR_CABLE_REG_DATA) & end_lines_mask;
    const uint32_t end1 = port_cable_load(view, PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_DATA) & end_lines_mask;
    return end0 | (end1 << lines_per_end);
}

std::string cable_words(const options &opts) {
    return opts.card ? "the interface card" : "printer port " + std::to_string(opts.port);
}

// The cable file's path, from the port layer's "the cable file PATH".
std::string cable_path(const options &opts) {
    const std::string where = where_words(opts);
    const std::string prefix = "the cable file ";
    return where.starts_with(prefix) ? where.substr(prefix.size()) : std::string();
}

bool write_at(int fd, const void *bytes, size_t size, off_t offset) {
    return pwrite(fd, bytes, size, offset) == static_cast<ssize_t>(size);
}

// A cable that no end has used yet is made here, as its first end would
// make it, so that the monitor can watch from before the first end
// attaches: the folder (mode 0700) if missing, the file (mode 0600)
// created exclusively and, under the header lock, sized and given its
// magic, version and power-on control registers.  A file that exists is
// left to port_cable_watch, which checks it.
bool make_cable_file(const options &opts) {
    const std::string path = cable_path(opts);
    if (path.empty()) return true;  // port_cable_watch says what is wrong
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return true;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        report_problem("cannot create the cable folder " + folder + ": " + std::strerror(errno));
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;  // an end was quicker
        report_problem("cannot create the cable file " + path + ": " + std::strerror(errno));
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = PAR_CABLE_HEADER_LOCK_OFFSET;
    lock.l_len = 1;
    bool made = fchmod(fd, 0600) == 0 && fcntl(fd, F_SETLK, &lock) == 0;
    // Nobody else can have it yet but an end that opened it this very
    // moment; that end waits for the lock and then finds the header made.
    if (made && fstat(fd, &st) == 0 && st.st_size == 0) {
        const uint8_t version[4] = {PAR_CABLE_VERSION & 0xFF, (PAR_CABLE_VERSION >> 8) & 0xFF,
                                    (PAR_CABLE_VERSION >> 16) & 0xFF, (PAR_CABLE_VERSION >> 24) & 0xFF};
        const uint8_t control = PAR_CONTROL_POWER_ON;
        made = ftruncate(fd, PAR_CABLE_SIZE_BYTES) == 0 &&
               write_at(fd, PAR_CABLE_MAGIC, PAR_CABLE_MAGIC_SIZE_BYTES, PAR_CABLE_MAGIC_OFFSET) &&
               write_at(fd, version, sizeof version, PAR_CABLE_VERSION_OFFSET) &&
               write_at(fd, &control, 1, PAR_CABLE_END0_OFFSET + PAR_CABLE_REG_CONTROL) &&
               write_at(fd, &control, 1, PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_CONTROL);
    }
    const int error = errno;
    close(fd);  // drops the lock
    if (!made) {
        report_problem("cannot set up the cable file " + path + ": " + std::strerror(error));
        unlink(path.c_str());
        return false;
    }
    std::fprintf(stderr, "parlink: made the cable file %s; waiting for the ends to attach\n", path.c_str());
    return true;
}

}  // namespace

int run_monitor(const options &opts, arguments) {
    if (std::strcmp(port_backend()->name, "cable") != 0) {
        report_problem("monitor watches the simulated cable only, not the " +
                       std::string(port_backend()->name) + " backend");
        return exit_failed;
    }
    if (!make_cable_file(opts)) return exit_failed;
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
    pending.reserve(pending_max);
    const auto write_pending = [&] {
        for (const change &c : pending) trace.change(c.time_us, c.levels);
        pending.clear();
        return trace.flush();
    };
    bool written = true;
    const int block = opts.card ? PAR_CARD_BLOCK : opts.port;
    bool attached = true;      // as last seen, once looked at
    bool claims_seen = false;  // the claims have been looked at
    uint64_t claims_seen_us = 0;
    uint32_t same_polls = polls_per_look - 1;  // the first equal poll looks
    while (stop_requested == 0 && written) {
        const uint32_t now_levels = lines_of(view);
        if (now_levels != levels) [[unlikely]] {
            pending.push_back({micros_since_start(), now_levels});
            levels = now_levels;
            same_polls = 0;
            if (pending.size() == pending_max) written = write_pending();
            continue;
        }
        if (++same_polls % polls_per_look != 0) [[likely]] continue;
        const uint64_t now_us = micros_since_start();
        if (!pending.empty() && now_us >= pending.back().time_us + quiet_before_flush_us) written = write_pending();
        if (!attached || !claims_seen || now_us - claims_seen_us >= claims_look_every_us) {
            attached = !wait_for_an_end(view, block, levels);
            claims_seen = true;
            claims_seen_us = now_us;
            if (!attached) same_polls = polls_per_look - 1;  // after a wait, look again at once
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
