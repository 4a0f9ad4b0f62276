// A fresh folder per test, made with mkdtemp under the system's temporary
// folder and removed with everything in it at the end of its life, so that
// each test has cables and files of its own and leaves nothing behind.
#ifndef PARLINK_TESTS_SUPPORT_SCRATCH_DIR_H
#define PARLINK_TESTS_SUPPORT_SCRATCH_DIR_H

#include <filesystem>
#include <string>

namespace support {

class scratch_dir {
public:
    // label names the folder ("parlink-<label>-XXXXXX"), so that one left
    // by a killed test shows which test made it.
    explicit scratch_dir(const std::string &label);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    bool empty() const;

private:
    std::filesystem::path path_;
};

}  // namespace support

#endif
