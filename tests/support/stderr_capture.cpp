// Catching this process's standard error in a file; see stderr_capture.h.
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "support/files.h"

namespace support {

namespace {
// Points the standard error descriptor at a file and later back, which catches whatever is written
// through that descriptor, not just C++ streams. saved_ holds the old descriptor during the
// capture; text() ends the capture before it reads, and the destructor's own restore then does
// nothing.
constexpr mode_t capture_mode = 0600;
}

stderr_capture::stderr_capture() : owns_file_(true) {
    std::string name = (std::filesystem::temp_directory_path() / "parlink-err-XXXXXX").string();
    const int fd = mkstemp(name.data());
    // Only the unique name is needed; start() opens the file again.
    if (fd >= 0) close(fd);
    file_ = name;
    start();
}

stderr_capture::stderr_capture(const std::filesystem::path &file) : file_(file) { start(); }

stderr_capture::~stderr_capture() {
    restore();
    if (owns_file_) {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
}

std::string stderr_capture::text() {
    restore();
    return read_file(file_);
}

void stderr_capture::start() {
    // Text buffered earlier goes to the old target, not into the capture.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, capture_mode);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

void stderr_capture::restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
}

}  // namespace support
