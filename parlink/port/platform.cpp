// The platform services of platform.h, and the report of a failed
// invariant check (assert.h).
#include "parlink/port/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

#include "parlink/port/assert.h"

namespace {

// Formats messages for a replaceable sink or standard error, ends the program on a failed check,
// and reads the clock and file lengths from the system.
void (*tell_sink)(const char *) = nullptr;

// Longest message port_tell writes; longer ones are cut.
constexpr int tell_bytes_max = 512;

}  // namespace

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
    // Written straight to standard error, so a sink set by a test does not receive it.
    std::fprintf(stderr, "parlink: internal check failed at %s:%d: %s\n", file, line, condition);
    std::abort();
}

uint32_t port_monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // The count wraps after 2^32 ms, about 49.7 days, so compare readings by unsigned subtraction.
    return static_cast<uint32_t>(ms);
}

int64_t port_file_length(std::FILE *stream) {
    if (stream == nullptr) return -1;
    const int fd = fileno(stream);
    struct stat info {};
    // fstat sees what has reached the file; bytes still in the stream's buffer are not counted.
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}
