// A file written under a temporary name and put in place only when it is
// complete: the bytes go into a new file beside the final one (same
// folder, mode 0600, created exclusively), which is flushed, synced,
// closed and then renamed over the final name.  Any failure, the object's
// end without commit(), and an interrupting signal (through interrupt.h)
// remove the temporary file, so the final name holds either its old
// contents or the whole new file, never a part.
#ifndef PARLINK_TOOLS_ATOMIC_FILE_H
#define PARLINK_TOOLS_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace parlink_tool {

// What kind of thing a name other than a regular file is, for messages:
// "a folder", "a FIFO", "a character device", ...
const char *kind_words(mode_t mode);

class atomic_file {
public:
    atomic_file() = default;
    ~atomic_file();
    atomic_file(const atomic_file &) = delete;
    atomic_file &operator=(const atomic_file &) = delete;

    // Check the final path and create the temporary file.  A final path
    // that is a folder or an existing file other than a regular one (a
    // FIFO, a device) is refused; a symbolic link is followed to the file
    // it names.  On failure the reason is in error() and false returns.
    bool open(const std::string &final_path);

    // The stream to write; valid between open() and commit() or discard().
    FILE *stream() const { return stream_; }

    // Flush, sync and close the stream, give the file the final name's
    // mode (its old one, else 0666 less the umask) and rename it over the
    // final name.  False with error() set when any step failed; the
    // temporary file is then gone and the final name untouched.
    bool commit();

    // Close and remove the temporary file; nothing happens to the final
    // name.  Safe to call more than once.
    void discard();

    const std::string &error() const { return error_; }
    const std::string &temporary_path() const { return temporary_path_; }

private:
    bool fail(const std::string &what);

    FILE *stream_ = nullptr;
    std::string final_path_;
    std::string temporary_path_;
    std::string error_;
    int removal_slot_ = -1;
    bool final_exists_ = false;
    unsigned final_mode_ = 0;
};

}  // namespace parlink_tool

#endif
