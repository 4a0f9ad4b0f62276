// Checks that a file transfer makes no heap allocation: this program
// replaces malloc and its relatives (operator new ends in malloc too) by
// counting versions, then sends a file from one process to a forked second
// process over the simulated cable with par_send_file and par_rcv_file,
// counting in each process only while the transfer call runs.  The streams
// get buffers of their own first, since a stream would otherwise take its
// buffer from the heap at its first read or write.
//
//   heap_check FILE COPY    (PARLINK_CABLE_DIR names a private cable folder)
//
// Prints one line per side and exits with 0 only when both counted no
// allocation and COPY equals FILE.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/parlink.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);
}

namespace {

bool counting = false;
unsigned long allocations = 0;

void note() {
    if (counting) ++allocations;
}

constexpr int16_t time_limit_s = 10;
constexpr size_t stream_buffer_bytes = 8192;
char stream_buffer[stream_buffer_bytes];
long progress_calls = 0;

void on_progress(int32_t, int32_t) { ++progress_calls; }

// Called through a pointer the compiler cannot see through, so that the
// probe allocation below is really made.
void *(*volatile probe_malloc)(size_t) = malloc;

}  // namespace

extern "C" {
void *malloc(size_t size) noexcept {
    note();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) noexcept {
    note();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) noexcept {
    note();
    return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) noexcept {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **result, size_t alignment, size_t size) noexcept {
    note();
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : 12;  // ENOMEM
}
void free(void *pointer) noexcept { __libc_free(pointer); }
}

namespace {

// Runs one side: opens the stream and the link, counts during the
// transfer only.  Returns the allocations counted, or -1 on failure.
long run_side(const char *path, bool sending) {
    std::FILE *stream = std::fopen(path, sending ? "rb" : "wb");
    if (stream == nullptr || std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer) != 0) return -1;
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) return -1;
    // The counter must see an allocation made while it counts.
    counting = true;
    free(probe_malloc(16));
    counting = false;
    if (allocations != 1) return -1;
    allocations = 0;
    counting = true;
    const int16_t ok = sending ? par_send_file(stream, on_progress, time_limit_s)
                               : par_rcv_file(stream, on_progress, time_limit_s);
    counting = false;
    par_close();
    if (std::fclose(stream) != 0 || ok != 1) return -1;
    return static_cast<long>(allocations);
}

bool same_files(const char *a, const char *b) {
    std::FILE *fa = std::fopen(a, "rb");
    std::FILE *fb = std::fopen(b, "rb");
    bool same = fa != nullptr && fb != nullptr;
    while (same) {
        const int ca = std::fgetc(fa);
        const int cb = std::fgetc(fb);
        if (ca != cb) same = false;
        if (ca == EOF) break;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return same;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: heap_check FILE COPY\n");
        return 2;
    }
    int report[2];
    if (pipe(report) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(report[0]);
        const long counted = run_side(argv[2], false);
        const long calls = progress_calls;
        long message[2] = {counted, calls};
        const bool written = write(report[1], message, sizeof message) == static_cast<ssize_t>(sizeof message);
        _exit(written ? 0 : 1);
    }
    close(report[1]);
    const long sent = run_side(argv[1], true);
    const long send_calls = progress_calls;
    long received[2] = {-1, 0};
    const bool heard = read(report[0], received, sizeof received) == static_cast<ssize_t>(sizeof received);
    int status = 0;
    waitpid(child, &status, 0);
    const bool copied = heard && same_files(argv[1], argv[2]);

    std::printf("par_send_file: %s, %ld heap allocations (%ld chunks)\n", sent < 0 ? "FAILED" : "done", sent,
                send_calls);
    std::printf("par_rcv_file: %s, %ld heap allocations (%ld chunks)\n", received[0] < 0 ? "FAILED" : "done",
                received[0], received[1]);
    std::printf("copy %s the file\n", copied ? "equals" : "DIFFERS FROM");
    return sent == 0 && received[0] == 0 && copied ? 0 : 1;
}
