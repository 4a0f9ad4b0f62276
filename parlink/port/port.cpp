// The seam between the library and the platform: thin wrappers that send
// every register access and clock reading to the chosen backend.  This is
// the one place where a backend is chosen and the one place to hook
// checks, recording or fault injection into every access.
#include "parlink/port/port.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>

#include "parlink/port/assert.h"
#include "parlink/port/cable.h"
#include "parlink/port/fault.h"
#include "parlink/port/ppdev.h"
#include "parlink/port/record.h"
#include "parlink/port/wait.h"

namespace {

// The backend chosen (beneath the recording, if any); nullptr until the
// first access or query chooses it.
const par_port_backend *chosen_backend = nullptr;
const par_port_backend *installed_backend = nullptr;

const par_port_backend *choose_from_environment() {
    const char *name = std::getenv("PARLINK_BACKEND");
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "cable") == 0) {
        return port_cable_backend();
    }
    if (std::strcmp(name, "ppdev") == 0) {
        return port_ppdev_backend();
    }
    port_tell("PARLINK_BACKEND=%s is not a backend (use \"cable\" or \"ppdev\"); the port does not answer", name);
    return port_absent_backend();
}

uint16_t absent_in(uint16_t) { return PAR_NOTHING_ANSWERS; }
void absent_out(uint16_t, uint8_t) {}

const par_port_backend absent = {"absent", absent_in, absent_out, port_monotonic_ms};

int trace_setting = -1;  // -1 not read yet, 0 off, 1 on
void (*trace_sink)(const char *) = nullptr;
void (*tell_sink)(const char *) = nullptr;

// Longest message port_tell writes; longer ones are cut.
constexpr int tell_bytes_max = 512;

}  // namespace

namespace {

// The backend every access goes to: the one chosen, or the line recording
// around it.  Until the choice is made it is `resolver`, whose functions
// make the choice and pass the access on, so that an access costs one
// call through this pointer and nothing else.
uint16_t resolving_in(uint16_t address);
void resolving_out(uint16_t address, uint8_t value);
uint32_t resolving_clock();

const par_port_backend resolver = {"not chosen yet", resolving_in, resolving_out, resolving_clock};
const par_port_backend *dispatch = &resolver;

void resolve() {
    chosen_backend =
        installed_backend != nullptr ? installed_backend : port_fault_from_environment(choose_from_environment());
    dispatch = port_record_around(chosen_backend);
}

uint16_t resolving_in(uint16_t address) {
    resolve();
    return dispatch->in(address);
}

void resolving_out(uint16_t address, uint8_t value) {
    resolve();
    dispatch->out(address, value);
}

uint32_t resolving_clock() {
    resolve();
    return dispatch->clock();
}

}  // namespace

const par_port_backend *port_backend() {
    if (chosen_backend == nullptr) resolve();
    return chosen_backend;
}

void port_use_backend(const par_port_backend *backend) {
    installed_backend = backend;
    chosen_backend = nullptr;
    dispatch = &resolver;
}

void port_reset() {
    installed_backend = nullptr;
    chosen_backend = nullptr;
    dispatch = &resolver;
    port_library_waiter = {};
    trace_setting = -1;
    trace_sink = nullptr;
    tell_sink = nullptr;
}

// Every backend returns a byte (0..255), so the result's upper byte is 0
// without a mask here.
uint16_t port_in(uint16_t address) { return dispatch->in(address); }

void port_out(uint16_t address, uint8_t value) { dispatch->out(address, value); }

// A clock reading marks the wait that reads next as one that reads the
// clock, which may block once the lines have been still for a while.
uint32_t clock_ms() {
    port_wait_clock_read(port_library_waiter);
    return dispatch->clock();
}

void port_set_trace_sink(void (*sink)(const char *message)) { trace_sink = sink; }

void port_trace(const char *message) {
    if (trace_sink != nullptr) trace_sink(message);
    if (port_record_state != 0) port_record_trace(message);
    if (trace_setting < 0) {
        const char *value = std::getenv("PARLINK_TRACE");
        trace_setting = (value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0) ? 1 : 0;
    }
    if (trace_setting == 1) {
        std::fprintf(stderr, "%s\n", message);
    }
}

void port_set_tell_sink(void (*sink)(const char *message)) { tell_sink = sink; }

void port_tell(const char *format, ...) {
    char text[tell_bytes_max];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (tell_sink != nullptr) {
        tell_sink(text);
        return;
    }
    std::fprintf(stderr, "parlink: %s\n", text);
}

void port_assert_fail(const char *file, int line, const char *condition) {
    std::fprintf(stderr, "parlink: internal check failed at %s:%d: %s\n", file, line, condition);
    std::abort();
}

// ---- Queries for tools ------------------------------------------------------

namespace {

// The backend that holds the hardware: the one in use, seen through the
// faulty cable when that sits in front of it.
const par_port_backend *hardware_backend() { return port_fault_beneath(port_backend()); }

}  // namespace

int port_attach(uint16_t address) {
    const int block = port_block_of(address);
    const par_port_backend *backend = hardware_backend();
    if (block < 0) {
        port_tell("there is no register block at I/O address 0x%X", static_cast<unsigned>(address));
        return 0;
    }
    if (backend == port_cable_backend()) return port_cable_attach(block);
    if (backend == port_ppdev_backend()) return port_ppdev_attach(block);
    if (backend == port_absent_backend()) return 0;
    return 1;  // one that a test installed: it always answers
}

int port_where(uint16_t address, char *text, size_t size) {
    const int block = port_block_of(address);
    if (block < 0) return 0;
    if (text == nullptr || size == 0) return 1;
    const par_port_backend *backend = hardware_backend();
    if (backend == port_cable_backend()) {
        port_cable_where(block, text, size);
    } else if (backend == port_ppdev_backend()) {
        if (const char *device = port_ppdev_device_path(block)) {
            std::snprintf(text, size, "the device %s", device);
        } else {
            std::snprintf(text, size, "the interface card, which has no ppdev device");
        }
    } else if (backend == port_absent_backend()) {
        std::snprintf(text, size, "no port (PARLINK_BACKEND names no backend)");
    } else {
        std::snprintf(text, size, "the %s backend's registers at 0x%X", backend->name,
                      static_cast<unsigned>(PAR_BLOCK_BASES[block]));
    }
    return 1;
}

int port_cable_ends_of(uint16_t address, port_cable_ends *info) {
    const int block = port_block_of(address);
    if (block < 0 || info == nullptr || hardware_backend() != port_cable_backend()) return -1;
    return port_cable_ends_of_block(block, info);
}

void port_rest_lines() {
    port_cable_rest_lines();
    port_ppdev_rest_lines();
}

uint32_t port_monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

const par_port_backend *port_absent_backend() { return &absent; }

int64_t port_file_length(std::FILE *stream) {
    if (stream == nullptr) return -1;
    const int fd = fileno(stream);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}
