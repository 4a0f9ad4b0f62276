// Sending and receiving one file over an open link: the transfer runs with
// the progress bar when standard error is a terminal, and its outcome is
// one line either way.
#include "transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "link.h"
#include "parlink/parlink.h"
#include "progress.h"

namespace parlink_tool {

namespace {

FILE *open_stream(const char *path, const char *mode, const char *purpose) {
    FILE *stream = std::fopen(path, mode);
    if (stream == nullptr) {
        report_problem(std::string("cannot open ") + path + " for " + purpose + ": " +
                       std::strerror(errno));
    }
    return stream;
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace

FILE *open_for_sending(const char *path) { return open_stream(path, "rb", "reading"); }

FILE *open_for_receiving(const char *path) { return open_stream(path, "wb", "writing"); }

bool send_stream(FILE *stream, const char *path, int16_t timeout_s) {
    progress_begin(stderr_is_terminal());
    const bool sent = par_send_file(stream, progress_update, timeout_s) != 0;
    const int64_t moved_bytes = progress_end(sent);
    std::fclose(stream);
    if (!sent) {
        report_failure(std::string("sending ") + path);
        return false;
    }
    std::printf("sent %" PRId64 " bytes from %s\n", moved_bytes, path);
    return true;
}

bool receive_stream(FILE *stream, const char *path, int16_t timeout_s) {
    progress_begin(stderr_is_terminal());
    const bool received = par_rcv_file(stream, progress_update, timeout_s) != 0;
    const int64_t moved_bytes = progress_end(received);
    // The library checked every write; closing flushes what is still buffered.
    const bool closed = std::fclose(stream) == 0;
    if (!received) {
        report_failure(std::string("receiving ") + path);
        return false;
    }
    if (!closed) {
        report_problem(std::string("writing ") + path + " failed: " + std::strerror(errno));
        return false;
    }
    std::printf("received %" PRId64 " bytes into %s\n", moved_bytes, path);
    return true;
}

}  // namespace parlink_tool
