// Standard error of this process gathered in a file while a capture lives,
// for tests of what the library tells the user there.
#ifndef PARLINK_TESTS_SUPPORT_STDERR_CAPTURE_H
#define PARLINK_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <filesystem>
#include <string>

namespace support {

class stderr_capture {
public:
    // Into a temporary file of its own, removed at the end.
    stderr_capture();
    // Into `file`, which stays for the test to look at.
    explicit stderr_capture(const std::filesystem::path &file);
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // Puts standard error back and returns what was written to it.
    std::string text();

private:
    void start();
    void restore();
    std::filesystem::path file_;
    bool owns_file_ = false;
    int saved_ = -1;
};

}  // namespace support

#endif
