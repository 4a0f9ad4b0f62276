// Per-access line recording: PARLINK_RECORD_VCD=<file> records this end's lines from its first access
// on, as a VCD line trace in the layout of `parlink monitor`'s files: the
// lines this end drives (own_*) at each data write, the other end's lines
// (peer_*, the strobe as driven, not as the adapter inverts it) at each
// status read, with the time in microseconds; changes less than a
// microsecond apart are spread one microsecond apart so that none is lost.
// Unlike a monitor it cannot miss a state that this end wrote or read.
// The trace wire changes at each trace message, and the messages follow,
// with their times, in a comment after the last time stamp, where the
// viewers that stop at a comment have read everything else.  The file is
// written at a clean exit; a child made by fork records nothing.
#include "parlink/port/record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "parlink/port/platform.h"

int port_record_state = -1;

namespace {

constexpr int RECORD_WIRES = 11;
constexpr const char *RECORD_WIRE_NAMES[RECORD_WIRES] = {
    "own_d0",  "own_d1",  "own_d2",  "own_d3",  "own_strobe", "peer_d0",
    "peer_d1", "peer_d2", "peer_d3", "peer_strobe", "trace"};
constexpr char RECORD_FIRST_CODE = '!';  // wire i is '!' + i in the changes
constexpr uint32_t RECORD_LINES = PAR_LINES_MASK;
constexpr int RECORD_PEER_SHIFT = 5;
constexpr uint32_t RECORD_TRACE_WIRE = 1u << 10;
constexpr size_t RECORD_LINE_ROOM = 256;  // the longest piece put at once

int record_fd = -1;
char record_buffer[1 << 16];
size_t record_used = 0;
char record_notes[1 << 14];  // the trace messages, for the closing comment
size_t record_notes_used = 0;
timespec record_start{};
uint64_t record_last_us = 0;
uint32_t record_levels = 0;

void record_flush() {
    for (size_t done = 0; done < record_used;) {
        const ssize_t n = write(record_fd, record_buffer + done, record_used - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the rest is lost; the link goes on
        done += static_cast<size_t>(n);
    }
    record_used = 0;
}

[[gnu::format(printf, 1, 2)]] void record_put(const char *format, ...) {
    if (sizeof record_buffer - record_used < RECORD_LINE_ROOM) record_flush();
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(record_buffer + record_used, RECORD_LINE_ROOM, format, args);
    va_end(args);
    if (n > 0) record_used += static_cast<size_t>(n) < RECORD_LINE_ROOM ? static_cast<size_t>(n) : RECORD_LINE_ROOM - 1;
}

// The time of a change: microseconds since the start, after the last one.
uint64_t record_time_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t us = (now.tv_sec - record_start.tv_sec) * 1000000 + (now.tv_nsec - record_start.tv_nsec) / 1000;
    record_last_us = us > static_cast<int64_t>(record_last_us) ? static_cast<uint64_t>(us) : record_last_us + 1;
    return record_last_us;
}

void record_change(uint32_t levels) {
    const uint32_t changed = levels ^ record_levels;
    if (changed == 0) return;
    record_put("#%llu\n", static_cast<unsigned long long>(record_time_us()));
    for (int wire = 0; wire < RECORD_WIRES; ++wire) {
        if (((changed >> wire) & 1u) != 0) record_put("%u%c\n", (levels >> wire) & 1u, RECORD_FIRST_CODE + wire);
    }
    record_levels = levels;
}

void record_finish() {
    if (port_record_state != 1) return;
    record_put("#%llu\n", static_cast<unsigned long long>(record_time_us()));
    if (record_notes_used > 0) {
        record_put("$comment trace messages, at microseconds:\n");
        record_flush();
        std::memcpy(record_buffer, record_notes, record_notes_used);
        record_used = record_notes_used;
        record_put("$end\n");
    }
    record_flush();
    close(record_fd);
    port_record_state = 0;
}

void record_forget_after_fork() {
    if (port_record_state == 1) close(record_fd);
    port_record_state = 0;
    record_used = 0;
}

void record_begin() {
    port_record_state = 0;
    const char *path = std::getenv("PARLINK_RECORD_VCD");
    if (path == nullptr || path[0] == '\0') return;
    record_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (record_fd < 0) {
        port_tell("cannot record the lines into %s: %s; recording nothing", path, std::strerror(errno));
        return;
    }
    port_record_state = 1;
    clock_gettime(CLOCK_MONOTONIC, &record_start);
    std::atexit(record_finish);
    pthread_atfork(nullptr, nullptr, record_forget_after_fork);
    record_put("$version parlink $end\n$comment parlink: the lines of one end, as it drove them (own) and read"
               " the other end's (peer) $end\n$timescale 1 us $end\n$scope module end $end\n");
    for (int wire = 0; wire < RECORD_WIRES; ++wire) {
        record_put("$var wire 1 %c %s $end\n", RECORD_FIRST_CODE + wire, RECORD_WIRE_NAMES[wire]);
    }
    record_put("$upscope $end\n$enddefinitions $end\n#0\n");
    for (int wire = 0; wire < RECORD_WIRES; ++wire) record_put("0%c\n", RECORD_FIRST_CODE + wire);
}

}  // namespace

void port_record_access(uint16_t address, uint8_t value, bool written) {
    if (port_record_state < 0) record_begin();
    if (port_record_state != 1) return;
    const par_register reg = port_place_of(address).reg;
    if (written && reg == par_register::data) {
        record_change((record_levels & ~RECORD_LINES) | (value & RECORD_LINES));
    } else if (!written && reg == par_register::status) {
        const uint32_t peer = port_lines_of(value);
        record_change((record_levels & ~(RECORD_LINES << RECORD_PEER_SHIFT)) | (peer << RECORD_PEER_SHIFT));
    }
}

void port_record_trace(const char *message) {
    if (port_record_state < 0) record_begin();
    if (port_record_state != 1) return;
    record_change(record_levels ^ RECORD_TRACE_WIRE);
    const size_t room = sizeof record_notes - record_notes_used;
    const int n = std::snprintf(record_notes + record_notes_used, room, "%llu %s\n",
                                static_cast<unsigned long long>(record_last_us), message);
    if (n <= 0 || static_cast<size_t>(n) >= room) return;  // no room left: the wire still shows it
    for (char *c = record_notes + record_notes_used; c < record_notes + record_notes_used + n; ++c) {
        if (*c == '$') *c = '_';  // nothing may end the comment early
    }
    record_notes_used += static_cast<size_t>(n);
}

namespace {

const par_port_backend *recorded = nullptr;

uint16_t recording_in(uint16_t address) {
    const auto value = static_cast<uint16_t>(recorded->in(address) & 0xFF);
    port_record_access(address, static_cast<uint8_t>(value), false);
    return value;
}

void recording_out(uint16_t address, uint8_t value) {
    recorded->out(address, value);
    port_record_access(address, value, true);
}

uint32_t recording_clock() { return recorded->clock(); }

int recording_attach(int block) { return port_backend_attach(recorded, block); }
int recording_where(int block, char *text, size_t size) { return port_backend_where(recorded, block, text, size); }
int recording_ends(int block, port_cable_ends *info) { return port_backend_ends(recorded, block, info); }
void recording_rest_lines() { port_backend_rest_lines(recorded); }
void recording_wait_peer(int block, uint8_t status, uint32_t timeout_us) {
    port_backend_wait_peer(recorded, block, status, timeout_us);
}
int recording_peer_held(int block, uint32_t *held_ms) { return port_backend_peer_held(recorded, block, held_ms); }
void recording_wake_wait(int block) { port_backend_wake_wait(recorded, block); }

// Not const: it takes the recorded backend's capabilities.
par_port_backend recording = {
    .name = "line recording",
    .in = recording_in,
    .out = recording_out,
    .clock = recording_clock,
    .attach = recording_attach,
    .where = recording_where,
    .ends = recording_ends,
    .rest_lines = recording_rest_lines,
    .wait_peer = recording_wait_peer,
    .wake_wait = recording_wake_wait,
    .peer_held = recording_peer_held,
    .takes_faults = false,
    .cable_file = false,
};

}  // namespace

const par_port_backend *port_record_around(const par_port_backend *inner) {
    if (port_record_state < 0) record_begin();
    if (port_record_state != 1) return inner;
    recorded = inner;
    recording.cable_file = inner->cable_file;
    return &recording;
}
