// The temporary-file writer of atomic_file.h.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"

namespace parlink_tool {

namespace {

// Includes the set-user-ID, set-group-ID and sticky bits, so a replaced file keeps those as well
// as its rwx bits.
constexpr mode_t permission_bits = 07777;
constexpr mode_t new_file_mode = 0666;

// "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result can always be opened as a
// folder.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t current_umask() {
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

const char *kind_words(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

atomic_file::~atomic_file() { discard(); }

// Callers build the message, errno text included, before this runs, so the calls in discard()
// cannot change the reason reported.
bool atomic_file::fail(const std::string &what) {
    error_ = what;
    discard();
    return false;
}

bool atomic_file::open(const std::string &final_path) {
    // Opening again drops a file that was not committed.
    discard();
    error_.clear();
    final_path_ = final_path;
    final_exists_ = false;
    if (final_path.empty()) return fail("the file name is empty");
    if (final_path.back() == '/') return fail(final_path + " names a folder");
    struct stat st {};
    if (lstat(final_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is followed: the file it names gets the new contents and
        // the link stays.
        char target[PATH_MAX];
        // A link whose target does not exist fails here, so nothing is created through it.
        if (realpath(final_path.c_str(), target) == nullptr) {
            return fail("cannot follow the symbolic link " + final_path + ": " + std::strerror(errno));
        }
        final_path_ = target;
    }
    // ENOENT is the ordinary case of a new file; any other error ends the attempt.
    if (stat(final_path_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return fail(final_path + " is " + kind_words(st.st_mode) +
                        "; only a regular file can be received into");
        }
        final_exists_ = true;
        final_mode_ = static_cast<unsigned>(st.st_mode & permission_bits);
    } else if (errno != ENOENT) {
        return fail("cannot look at " + final_path + ": " + std::strerror(errno));
    }

    // "out/data.bin" gives "out/.data.bin.parlink-XXXXXX". Sharing the folder matters because
    // rename() cannot cross file systems.
    std::string pattern = folder_of(final_path_) + "/." + base_of(final_path_) + ".parlink-XXXXXX";
    // mkostemp creates the file exclusively, with mode 0600.
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail("cannot create a temporary file in " + folder_of(final_path_) + ": " +
                    std::strerror(errno));
    }
    temporary_path_ = pattern;
    removal_slot_ = interrupt_remove_on_signal(temporary_path_.c_str());
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
        const int error = errno;
        // Without a stream, discard() has no hold on the descriptor, so it is closed here; fail()
        // then unlinks the file.
        close(fd);
        return fail("cannot write " + temporary_path_ + ": " + std::strerror(error));
    }
    return true;
}

bool atomic_file::commit() {
    if (stream_ == nullptr) return fail("no file is open");
    // Empties the stdio buffer into the kernel first, since fsync() covers only what has arrived
    // there.
    if (std::fflush(stream_) != 0) return fail("writing " + final_path_ + " failed: " + std::strerror(errno));
    const int fd = fileno(stream_);
    // With a umask of 022, a new file gets 0666 & ~022 = 0644.
    const mode_t mode = final_exists_ ? static_cast<mode_t>(final_mode_) : (new_file_mode & ~current_umask());
    // Done before the rename, so the final name never shows the temporary 0600.
    if (fchmod(fd, mode) != 0) return fail("cannot set the mode of " + temporary_path_ + ": " + std::strerror(errno));
    if (fsync(fd) != 0) return fail("writing " + final_path_ + " failed: " + std::strerror(errno));
    FILE *stream = stream_;
    // fclose() ends the stream even when it fails, so discard() must not close it again.
    stream_ = nullptr;
    if (std::fclose(stream) != 0) return fail("writing " + final_path_ + " failed: " + std::strerror(errno));
    if (rename(temporary_path_.c_str(), final_path_.c_str()) != 0) {
        return fail("cannot rename " + temporary_path_ + " to " + final_path_ + ": " + std::strerror(errno));
    }
    interrupt_forget(removal_slot_);
    removal_slot_ = -1;
    // With the path empty and the stream null, a later discard() or the destructor removes
    // nothing.
    temporary_path_.clear();
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(folder_of(final_path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place, so a failure to open or sync the folder does not change
    // the result.
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

void atomic_file::discard() {
    if (stream_ != nullptr) {
        // The result is ignored because the contents are being thrown away.
        std::fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporary_path_.empty()) {
        unlink(temporary_path_.c_str());
        temporary_path_.clear();
    }
    interrupt_forget(removal_slot_);
    removal_slot_ = -1;
}

}  // namespace parlink_tool
