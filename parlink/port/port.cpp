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
#include "parlink/port/fault.h"
#include "parlink/port/record.h"

namespace {

const par_port_backend *active_backend = nullptr;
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

const par_port_backend *port_backend() {
    if (active_backend == nullptr) {
        active_backend =
            installed_backend != nullptr ? installed_backend : port_fault_from_environment(choose_from_environment());
    }
    return active_backend;
}

void port_use_backend(const par_port_backend *backend) {
    installed_backend = backend;
    active_backend = backend;
}

uint16_t port_in(uint16_t address) {
    const auto value = static_cast<uint16_t>(port_backend()->in(address) & 0xFF);
    if (port_record_state != 0) [[unlikely]] port_record_access(address, static_cast<uint8_t>(value), false);
    return value;
}

void port_out(uint16_t address, uint8_t value) {
    port_backend()->out(address, value);
    if (port_record_state != 0) [[unlikely]] port_record_access(address, value, true);
}

uint32_t clock_ms() { return port_backend()->clock(); }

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
