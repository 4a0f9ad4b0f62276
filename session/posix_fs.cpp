// The POSIX implementation of the file-system seam (see fs.h and
// posix_fs.h).  A path's folders are opened below the root folder's
// descriptor; its last name is then reached with the *at calls from that
// folder, never through a symbolic link.  A file is first opened with
// O_PATH (which opens no device, FIFO or socket), judged by fstat, and
// only then opened for reading or writing through /proc/self/fd, so
// that the object judged is the one used.  Part files are created
// exclusively (mode 0600) and synced before they are renamed over the
// final name.
#include "session/posix_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace session {

namespace {

// Serves paths below one root folder through its open descriptor. open_folder turns names into a
// folder's descriptor, by openat2 or name by name, and open_parent builds on it to give the
// methods the folder in which they then use the last name. New content goes to a part name first:
// open_part or open_upload makes the file, its writer or ranged file fills it, and the matching
// commit checks, stamps and renames it. finish() has to come before commit_part, which does not
// sync the content itself. Errors are errno values, negated where a read returns a count.
constexpr mode_t part_create_mode = 0600;
constexpr mode_t folder_create_mode = 0777;  // less the umask
// Names read between two calls of a folder reading's callback.
constexpr uint64_t reading_step = 256;

// Shared by all posix_fs objects in the process; open_folder looks at it on each call with names,
// so a change also reaches those already open.
bool force_walk = false;

// An open descriptor, closed at the end of its scope.
class fd_holder {
public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what was held first, so fd must not be the descriptor already held.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

file_time time_of(const struct stat &info) {
    return file_time{static_cast<int64_t>(info.st_mtim.tv_sec),
                     static_cast<int32_t>(info.st_mtim.tv_nsec)};
}

// Only a regular file gets its size set. info must come from a call that does not follow links, or
// a link would show as its target.
entry entry_of(const std::string &name, const struct stat &info) {
    entry out;
    out.name = name;
    if (S_ISREG(info.st_mode)) {
        out.type = entry_type::file;
        out.size = static_cast<uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
        out.type = entry_type::folder;
    } else if (S_ISLNK(info.st_mode)) {
        out.type = entry_type::link;
    } else {
        out.type = entry_type::other;
    }
    out.mtime = time_of(info);
    out.mode = static_cast<uint32_t>(info.st_mode) & mode_bits;
    return out;
}

// Reads and writes go through a buffer of their own, so that the frames'
// 2048 bytes cost a system call only every 64 KiB.
constexpr size_t io_buffer_bytes = 64 * 1024;

// Hands out bytes from a 64 KiB buffer and refills it only when it is empty. A read may therefore
// return fewer bytes than asked, 100 when 100 are left, though the file goes on; only 0 means the
// end.
class posix_reader final : public reader {
public:
    explicit posix_reader(int fd) : fd_(fd), buffer_(io_buffer_bytes) {}
    int64_t read(uint8_t *bytes, size_t size) override {
        if (next_ == held_) {
            if (size >= buffer_.size()) return read_fd(bytes, size);
            const int64_t got = read_fd(buffer_.data(), buffer_.size());
            // next_ and held_ are still equal, so the next call reads the file again.
            if (got <= 0) return got;
            next_ = 0;
            held_ = static_cast<size_t>(got);
        }
        const size_t count = std::min(size, held_ - next_);
        std::memcpy(bytes, buffer_.data() + next_, count);
        next_ += count;
        return static_cast<int64_t>(count);
    }
    int seek(uint64_t offset) override {
        // The buffered bytes belong to the old position. Dropping them before lseek leaves the
        // buffer empty even when the seek fails.
        next_ = held_ = 0;
        if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return errno;
        return 0;
    }

private:
    int64_t read_fd(uint8_t *bytes, size_t size) {
        for (;;) {
            const ssize_t got = ::read(fd_.get(), bytes, size);
            if (got >= 0) return got;
            if (errno != EINTR) return -errno;
        }
    }

    fd_holder fd_;
    std::vector<uint8_t> buffer_;
    size_t next_ = 0;
    size_t held_ = 0;
};

// Gathers small writes in a buffer and keeps the bytes in order. An error can show up late, in the
// write that flushes or in finish(), so finish() must succeed before the content counts as
// written.
class posix_writer final : public writer {
public:
    explicit posix_writer(int fd) : fd_(fd) { buffer_.reserve(io_buffer_bytes); }
    // finish() leaves fd_ at -1, so the flush here runs for a writer that was not finished; its
    // result is lost. It has to happen in this body, as fd_ closes the descriptor right after.
    ~posix_writer() override {
        // What a broken transfer brought stays in the part file for a resume.
        if (fd_.get() >= 0) flush();
    }
    int write(const uint8_t *bytes, size_t size) override {
        if (buffer_.size() + size > io_buffer_bytes) {
            if (const int error = flush()) return error;
        }
        // Such a block never overtakes buffered bytes: with even one byte held the sum was over
        // 65536, and the flush above has run.
        if (size >= io_buffer_bytes) return write_fd(bytes, size);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return 0;
    }
    int finish() override {
        if (const int error = flush()) return error;
        if (::fsync(fd_.get()) != 0) return errno;
        // Released before close, so that neither a second close of the same number nor the
        // destructor's flush can follow, even when close fails.
        const int fd = fd_.release();
        if (::close(fd) != 0) return errno;
        return 0;
    }

private:
    int flush() {
        const int error = write_fd(buffer_.data(), buffer_.size());
        // Cleared after a failed write too: some bytes may have gone out, and writing the buffer
        // again would put them in twice.
        buffer_.clear();
        return error;
    }
    int write_fd(const uint8_t *bytes, size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(fd_.get(), bytes, size);
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes += put;
            size -= static_cast<size_t>(put);
        }
        return 0;
    }

    fd_holder fd_;
    std::vector<uint8_t> buffer_;
};

class posix_ranged final : public ranged_file {
public:
    posix_ranged(int fd, int folder) : fd_(fd), folder_(folder) {}
    int write_at(uint64_t offset, const uint8_t *bytes, size_t size) override {
        while (size > 0) {
            // pwrite takes its own offset and leaves the file position alone. If 600 of 1000 bytes
            // at 5000 are taken, the next round writes 400 at 5600.
            const ssize_t put = ::pwrite(fd_.get(), bytes, size, static_cast<off_t>(offset));
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            bytes += put;
            size -= static_cast<size_t>(put);
            offset += static_cast<uint64_t>(put);
        }
        return 0;
    }
    int64_t read_at(uint64_t offset, uint8_t *bytes, size_t size) override {
        for (;;) {
            // May return fewer bytes than asked; for a size above 0, 0 means offset is at or past
            // the end.
            const ssize_t got = ::pread(fd_.get(), bytes, size, static_cast<off_t>(offset));
            if (got >= 0) return got;
            if (errno != EINTR) return -errno;
        }
    }
    int resize(uint64_t size) override {
        // Growing leaves a hole that reads as zeros, so size() can exceed held_bytes().
        return ::ftruncate(fd_.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    int sync() override { return ::fsync(fd_.get()) == 0 ? 0 : errno; }
    uint64_t size() override {
        struct stat info {};
        return ::fstat(fd_.get(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
    }
    uint64_t held_bytes() override {
        // st_blocks counts 512-byte units whatever the file system's block.
        struct stat info {};
        return ::fstat(fd_.get(), &info) == 0 ? static_cast<uint64_t>(info.st_blocks) * 512 : 0;
    }
    int fd() const { return fd_.get(); }

private:
    fd_holder fd_;
    fd_holder folder_;
};

// What a file opened by open_checked must be.
enum class want { file, file_or_folder, single_file, own_single_file };

// The entry name in parent, opened with flags only once an O_PATH open of
// it shows it is what is wanted: a link gives ELOOP, a folder EISDIR
// where a file is wanted, anything else EINVAL; single_file also
// refuses a file with more than one link (EMLINK), own_single_file one
// of another owner as well, and a file with more than one link is refused
// for writing whatever is wanted.
int open_checked(int parent, const char *name, int flags, want kind, fd_holder &out, struct stat &info) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so fstat can tell that it is
    // one.
    fd_holder path_fd(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (path_fd.get() < 0) return errno;
    if (::fstat(path_fd.get(), &info) != 0) return errno;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    const bool folder = S_ISDIR(info.st_mode);
    if (folder && kind != want::file_or_folder) return EISDIR;
    if (!folder && !S_ISREG(info.st_mode)) return EINVAL;
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    const bool single = kind == want::single_file || kind == want::own_single_file;
    // Folders are left out, since their link count can also count subfolders.
    if (!folder && info.st_nlink > 1 && (writes || single)) return EMLINK;
    if (kind == want::own_single_file && info.st_uid != ::geteuid()) return EMLINK;
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", path_fd.get());
    // O_NOFOLLOW is taken out because the entry in /proc/self/fd is a link itself; it leads to the
    // object already held, whatever the name means by now.
    fd_holder file(::open(proc_path, (flags & ~O_NOFOLLOW) | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno != ENOENT) return errno;
        // No /proc: the name again, judged again below.
        file.reset(::openat(parent, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.get() < 0) return errno;
        // O_NONBLOCK kept the open from hanging on a FIFO that had taken the name meanwhile. It is
        // taken off again so that the descriptor behaves like one from the /proc route.
        const int status = ::fcntl(file.get(), F_GETFL);
        if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return errno;
    }
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return errno;
    // The second open by name can meet a different file than the one judged; device and inode
    // tell. Through /proc they are the same.
    if (now.st_dev != info.st_dev || now.st_ino != info.st_ino) return EAGAIN;
    info = now;
    out.reset(file.release());
    return 0;
}

// Gives the file `from` in `parent` the name `to` there only while no
// entry has it: a rename that cannot replace, or, where the file system
// has none, a hard link (which cannot replace either) and the old name
// removed.  EEXIST when the name is taken.
int move_no_replace(int parent, const char *from, const char *to) {
    if (::renameat2(parent, from, parent, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(parent, from, parent, to, 0) != 0) return errno;
    // When this fails, the file is left with both names and the caller gets the error.
    return ::unlinkat(parent, from, 0) == 0 ? 0 : errno;
}

class posix_fs final : public file_system {
public:
    explicit posix_fs(int root) : root_(root) {}

    int stat(const path_names &path, entry &out) override {
        if (path.empty()) {
            struct stat info {};
            if (::fstat(root_.get(), &info) != 0) return errno;
            out = entry_of(".", info);
            return 0;
        }
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        struct stat info {};
        if (::fstatat(parent.get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        out = entry_of(path.back(), info);
        return 0;
    }

    int list_page(const path_names &path, const std::string &after, size_t count, uint64_t names_max,
                  const reading_fn &reading, folder_page &out) override {
        fd_holder folder;
        // O_RDONLY, as a folder opened with O_PATH cannot be read.
        if (const int error = open_folder(path, O_RDONLY, folder)) return error;
        DIR *stream = ::fdopendir(folder.get());
        if (stream == nullptr) return errno;
        // The stream owns the descriptor from here and closedir closes it; the holder would close
        // it a second time. Had fdopendir failed, the holder would still close it.
        folder.release();
        out = {};
        int error = 0;
        std::string from = after;
        // A page whose every name went before it was looked at is read
        // again after them, so that a page with more after it is never empty.
        do {
            // A new picker for each pass, starting after from; each_name rewinds the stream, so a
            // repeated pass reads and counts the whole folder again.
            page_picker picker(from, count);
            error = each_name(stream, names_max, [&](std::string &&name, uint64_t read) {
                // reading is asked at names 256, 512 and so on; a folder of 200 names never calls
                // it.
                if (reading && read % reading_step == 0 && !reading(read)) return false;
                if (!is_part_name(name)) picker.offer(name);
                return true;
            });
            if (error != 0) break;
            const std::vector<std::string> names = picker.take(out.more);
            for (const std::string &name : names) {
                struct stat info {};
                if (::fstatat(::dirfd(stream), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;  // gone since readdir saw it
                }
                out.entries.push_back(entry_of(name, info));
            }
            // The next pass then picks what follows the vanished names instead of the same ones
            // again.
            if (!names.empty()) from = names.back();
        } while (out.entries.empty() && out.more);
        ::closedir(stream);
        // An error in a later pass must not leave out.more set from an earlier one.
        if (error != 0) out = {};
        return error;
    }

    int read_names(const path_names &path, uint64_t names_max, const name_fn &each) override {
        fd_holder folder;
        if (const int error = open_folder(path, O_RDONLY, folder)) return error;
        DIR *stream = ::fdopendir(folder.get());
        if (stream == nullptr) return errno;
        folder.release();
        const int error = each_name(stream, names_max, [&each](std::string &&name, uint64_t read) {
            return is_part_name(name) || each(std::move(name), read);
        });
        ::closedir(stream);
        return error;
    }

    int make_folder(const path_names &path) override {
        if (path.empty()) return 0;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        if (::mkdirat(parent.get(), path.back().c_str(), folder_create_mode) == 0) return 0;
        // A folder that is there already is a success, so what holds the name is looked at.
        if (errno != EEXIST) return errno;
        struct stat info {};
        if (::fstatat(parent.get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (S_ISDIR(info.st_mode)) return 0;
        return S_ISLNK(info.st_mode) ? ELOOP : EEXIST;
    }

    int set_stamp(const path_names &path, file_time mtime, uint32_t mode) override {
        fd_holder parent;
        std::string name = ".";
        if (path.empty()) {
            // A copy, because parent closes what it holds and root_ must stay open. The name "."
            // then lets the root go through open_checked like other entries.
            parent.reset(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
            if (parent.get() < 0) return errno;
        } else {
            if (const int error = open_parent(path, parent)) return error;
            name = path.back();
        }
        fd_holder target;
        struct stat info {};
        if (const int error = open_checked(parent.get(), name.c_str(), O_RDONLY, want::file_or_folder, target, info)) {
            return error;
        }
        // open_checked lets a file with several links through when it is opened for reading; but
        // the new time and mode would show under its other names as well.
        if (S_ISREG(info.st_mode) && info.st_nlink > 1) return EMLINK;
        return stamp(target.get(), mtime, mode);
    }

    int open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) override {
        if (path.empty()) return EISDIR;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        const std::string name = part ? part_name(path.back()) : path.back();
        fd_holder file;
        struct stat info {};
        // A part file must belong to the effective user and have one name; for other files
        // linked_reads_ decides whether several names are allowed.
        const want kind = part ? want::own_single_file : linked_reads_ ? want::file : want::single_file;
        if (const int error = open_checked(parent.get(), name.c_str(), O_RDONLY, kind, file, info)) {
            return error;
        }
        out = std::make_unique<posix_reader>(file.release());
        return 0;
    }

    int part_size(const path_names &path, uint64_t &size) override {
        if (path.empty()) return ENOENT;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        struct stat info {};
        if (::fstatat(parent.get(), part_name(path.back()).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (!S_ISREG(info.st_mode)) return EINVAL;
        if (info.st_nlink > 1 || info.st_uid != ::geteuid()) return EMLINK;
        size = static_cast<uint64_t>(info.st_size);
        return 0;
    }

    int open_part(const path_names &path, uint64_t keep_bytes, std::unique_ptr<writer> &out) override {
        if (path.empty()) return EISDIR;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        const std::string part = part_name(path.back());
        fd_holder file;
        if (keep_bytes == 0) {
            // Whatever is there under the name goes; the new file is ours alone.
            if (::unlinkat(parent.get(), part.c_str(), 0) != 0 && errno != ENOENT) return errno;
            // O_EXCL makes the open fail with EEXIST if something takes the name after the unlink.
            file.reset(::openat(parent.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                part_create_mode));
            if (file.get() < 0) return errno;
        } else {
            struct stat info {};
            if (const int error = open_checked(parent.get(), part.c_str(), O_WRONLY, want::own_single_file, file, info)) {
                return error;
            }
            // ftruncate would fill a short file with zeros up to keep_bytes. 3000 bytes with
            // keep_bytes 4096 give ERANGE; 5000 are cut to 4096.
            if (static_cast<uint64_t>(info.st_size) < keep_bytes) return ERANGE;
            if (::ftruncate(file.get(), static_cast<off_t>(keep_bytes)) != 0) return errno;
            // The file was opened at position 0, so without this the writer would overwrite the
            // kept bytes.
            if (::lseek(file.get(), 0, SEEK_END) < 0) return errno;
        }
        out = std::make_unique<posix_writer>(file.release());
        return 0;
    }

    int commit_part(const path_names &path, file_time mtime, uint32_t mode) override {
        if (path.empty()) return EISDIR;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        const std::string part = part_name(path.back());
        {
            fd_holder file;
            struct stat info {};
            // Reading access is enough, as fchmod and futimens go by ownership.
            if (const int error = open_checked(parent.get(), part.c_str(), O_RDONLY, want::own_single_file, file, info)) {
                return error;
            }
            if (const int error = stamp(file.get(), mtime, mode)) return error;
        }
        struct stat info {};
        if (::fstatat(parent.get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode)) {
            return EISDIR;
        }
        // The rename replaces a file at path in one step, so a reader opening it finds the old
        // content or the new, not a mixture.
        if (::renameat(parent.get(), part.c_str(), parent.get(), path.back().c_str()) != 0) {
            return errno;
        }
        return 0;
    }

    int drop_part(const path_names &path) override {
        if (path.empty()) return 0;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        if (::unlinkat(parent.get(), part_name(path.back()).c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
        return 0;
    }

    int sweep_parts(const path_names &path, const part_limits &limits,
                    const std::vector<std::string> &keep) override {
        // The names a, b, c sweep a/b, and the empty path sweeps the root itself, as there is no
        // name to cut off.
        const path_names folder_names(path.begin(), path.end() - (path.empty() ? 0 : 1));
        fd_holder folder;
        if (const int error = open_folder(folder_names, O_RDONLY, folder)) return error;
        DIR *stream = ::fdopendir(folder.get());
        if (stream == nullptr) return errno;
        folder.release();
        struct part_file {
            std::string name;
            int64_t mtime_s;
        };
        std::vector<part_file> parts;
        size_t kept = 0;
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        while (const dirent *item = ::readdir(stream)) {
            if (!is_part_name(item->d_name)) continue;
            if (std::find(keep.begin(), keep.end(), item->d_name) != keep.end()) {
                ++kept;
                continue;
            }
            struct stat info {};
            if (::fstatat(::dirfd(stream), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
            const auto mtime = static_cast<int64_t>(info.st_mtim.tv_sec);
            // A time in the future gives a negative age, which does not exceed a limit of 0 or
            // more; the count below can still remove such a part.
            if (now - mtime > (is_work_part_name(item->d_name) ? limits.upload_age_s : limits.age_s)) {
                ::unlinkat(::dirfd(stream), item->d_name, 0);
                continue;
            }
            parts.push_back({item->d_name, mtime});
        }
        std::sort(parts.begin(), parts.end(),
                  [](const part_file &a, const part_file &b) { return a.mtime_s < b.mtime_s; });
        // With per_folder 4, one kept and 5 others, the sums are 6, 5 and 4, which drop the three
        // oldest, then 3, which stops. That leaves 3 files and room for a new one.
        for (size_t i = 0; i < parts.size() && parts.size() - i + kept >= limits.per_folder; ++i) {
            ::unlinkat(::dirfd(stream), parts[i].name.c_str(), 0);
        }
        ::closedir(stream);
        return 0;
    }

    int free_bytes(const path_names &path, uint64_t &bytes) override {
        uint64_t total = 0;
        return space_of_folder(path, bytes, total);
    }

    // SPACE names an entry that is there: a missing one is ENOENT and a
    // link at the end is not followed (ELOOP), as for every command that
    // does not see the link itself (R4.3, R8.12).
    int space(const path_names &path, uint64_t &avail, uint64_t &total) override {
        if (!path.empty()) {
            entry there;
            // space_of_folder opens only the parent, so a missing last name would go unnoticed
            // without this.
            if (const int error = stat(path, there)) return error;
            if (there.type == entry_type::link) return ELOOP;
        }
        return space_of_folder(path, avail, total);
    }

    // The file system of the folder that holds path.
    int space_of_folder(const path_names &path, uint64_t &avail, uint64_t &total) {
        fd_holder parent;
        if (path.empty()) {
            parent.reset(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
            if (parent.get() < 0) return errno;
        } else if (const int error = open_parent(path, parent)) {
            return error;
        }
        struct statvfs info {};
        if (::fstatvfs(parent.get(), &info) != 0) return errno;
        // f_bavail leaves out blocks reserved for the superuser, so avail can be less than total
        // minus what is used. Both count in f_frsize units: 1000 of 4096 bytes are 4096000.
        avail = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
        total = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_frsize);
        return 0;
    }

    int remove(const path_names &path) override {
        if (path.empty()) return EBUSY;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        struct stat info {};
        if (::fstatat(parent.get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISDIR(info.st_mode)) return EISDIR;
        return ::unlinkat(parent.get(), path.back().c_str(), 0) == 0 ? 0 : errno;
    }

    int remove_folder(const path_names &path) override {
        if (path.empty()) return EBUSY;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        fd_holder folder;
        {
            const int fd = ::openat(parent.get(), path.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                // Saved, because fstatat can change errno. The second look turns a refused link
                // into ELOOP.
                const int error = errno;
                struct stat info {};
                if (::fstatat(parent.get(), path.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode)) {
                    return ELOOP;
                }
                return error;
            }
            folder.reset(fd);
        }
        DIR *stream = ::fdopendir(folder.get());
        if (stream == nullptr) return errno;
        folder.release();
        std::vector<std::string> parts;
        int error = 0;
        while (const dirent *item = ::readdir(stream)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            // These are the part files that may go with the folder: regular, of the effective user
            // and with one name.
            const bool own_part = is_part_name(name) &&
                                  ::fstatat(::dirfd(stream), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
            // A single other entry ends the reading before anything is removed, so a refused
            // folder keeps its part files.
            if (!own_part) {
                error = ENOTEMPTY;
                break;
            }
            parts.push_back(name);
        }
        if (error == 0) {
            for (const std::string &name : parts) ::unlinkat(::dirfd(stream), name.c_str(), 0);
        }
        ::closedir(stream);
        if (error != 0) return error;
        // Fails with ENOTEMPTY if an entry was added since the reading; the part files are gone by
        // then.
        return ::unlinkat(parent.get(), path.back().c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
    }

    int rename(const path_names &from, const path_names &to, bool replace) override {
        if (from.empty() || to.empty()) return EBUSY;
        if (from == to) return 0;
        fd_holder from_parent;
        fd_holder to_parent;
        if (const int error = open_parent(from, from_parent)) return error;
        if (const int error = open_parent(to, to_parent)) return error;
        // With the flag the kernel checks the target and moves in one step, so nothing can take
        // the name in between.
        const unsigned flags = replace ? 0U : static_cast<unsigned>(RENAME_NOREPLACE);
        if (::renameat2(from_parent.get(), from.back().c_str(), to_parent.get(), to.back().c_str(), flags) != 0) {
            return errno;
        }
        // The names have changed by now, so a sync that fails is not reported.
        sync_folder(to);
        return 0;
    }

    int open_upload(const path_names &path, const std::string &part, std::unique_ptr<ranged_file> &out) override {
        if (path.empty()) return EISDIR;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        if (::unlinkat(parent.get(), part.c_str(), 0) != 0 && errno != ENOENT) return errno;
        // O_RDWR, as a ranged file is read back as well as written.
        const int fd = ::openat(parent.get(), part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                part_create_mode);
        if (fd < 0) return errno;
        out = std::make_unique<posix_ranged>(fd, -1);
        return 0;
    }

    int commit_upload(const path_names &path, const std::string &part, ranged_file &file, file_time mtime,
                      uint32_t mode, bool replace) override {
        if (path.empty()) return EISDIR;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        // file must come from this class's open_upload, as the cast is not checked.
        const int fd = static_cast<posix_ranged &>(file).fd();
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0) return errno;
        // The part name must still lead to the open file; otherwise the rename would publish
        // something else.
        if (::fstatat(parent.get(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino) {
            return EAGAIN;
        }
        struct stat there {};
        // Without replace, the move itself refuses any entry at path.
        if (replace && ::fstatat(parent.get(), path.back().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(there.st_mode)) return EISDIR;
            if (S_ISLNK(there.st_mode)) return ELOOP;
            if (!S_ISREG(there.st_mode)) return EINVAL;
        }
        // Stamped before the sync and the rename, so that mode and time are stored with the
        // content and path does not show the new file without them.
        if (const int error = stamp(fd, mtime, mode)) return error;
        if (::fsync(fd) != 0) return errno;
        if (replace) {
            if (::renameat(parent.get(), part.c_str(), parent.get(), path.back().c_str()) != 0) return errno;
        } else if (const int error = move_no_replace(parent.get(), part.c_str(), path.back().c_str())) {
            return error;
        }
        // The new name is lasting only once the folder is synced. An error from here comes with
        // the file already at path.
        return sync_folder(path);
    }

    int may_write_in(const path_names &path) override {
        fd_holder folder;
        if (const int error = open_folder(path, O_RDONLY, folder)) return error;
        // New entries need both write and search permission; AT_EACCESS asks for the effective
        // user, not the real one.
        return ::faccessat(folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }

    int drop_upload(const path_names &path, const std::string &part) override {
        if (path.empty()) return 0;
        fd_holder parent;
        if (const int error = open_parent(path, parent)) return error;
        if (::unlinkat(parent.get(), part.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }

    std::string error_words(int error) override { return seam_error_words(error); }

private:
    static int stamp(int fd, file_time mtime, uint32_t mode) {
        if (::fchmod(fd, static_cast<mode_t>(mode & mode_bits)) != 0) return errno;
        // The first entry is the access time, which UTIME_OMIT leaves as it is.
        const timespec times[2] = {
            {0, UTIME_OMIT},
            {static_cast<time_t>(mtime.seconds), static_cast<long>(mtime.nanoseconds)},
        };
        if (::futimens(fd, times) != 0) return errno;
        return 0;
    }

    // The folder holding path's last name reaches storage (the O_PATH
    // descriptors cannot be synced).
    int sync_folder(const path_names &path) {
        fd_holder folder;
        if (const int error = open_folder(path_names(path.begin(), path.end() - 1), O_RDONLY, folder)) return error;
        return ::fsync(folder.get()) == 0 ? 0 : errno;
    }

    // The folder made of path's names but the last.
    int open_parent(const path_names &path, fd_holder &out) {
        // path must have a name to cut off; callers answer for the root before. O_PATH is enough
        // for the *at calls and does not need read permission on the folder.
        const path_names folders(path.begin(), path.end() - 1);
        return open_folder(folders, O_PATH, out);
    }

    // The folder at names, opened with access (O_PATH or O_RDONLY).
    // Every name of stream from its start, part files among them, with
    // the count read so far; EFBIG past names_max, ECANCELED when each
    // says false.
    static int each_name(DIR *stream, uint64_t names_max, const name_fn &each) {
        ::rewinddir(stream);
        uint64_t read = 0;
        for (;;) {
            // readdir returns null at the end and on an error alike; errno, still 0 at the end,
            // tells them apart.
            errno = 0;
            const dirent *item = ::readdir(stream);
            if (item == nullptr) return errno;
            const char *name = item->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // With names_max 100 the 101st name gives EFBIG, after each has had the first 100.
            if (++read > names_max) return EFBIG;
            if (!each(std::string(name), read)) return ECANCELED;
        }
    }

    // Tries to have the kernel resolve the whole path in one call and walks name by name where
    // that is not available. Both ways refuse a link with ELOOP.
    int open_folder(const path_names &names, int access, fd_holder &out) {
        const int flags = access | O_DIRECTORY | O_CLOEXEC;
        if (names.empty()) {
            // Opened anew rather than duplicated, since a duplicate of root_ would still be an
            // O_PATH descriptor.
            out.reset(::openat(root_.get(), ".", flags));
            return out.get() < 0 ? errno : 0;
        }
        if (!force_walk && openat2_works_) {
            open_how how{};
            how.flags = static_cast<__u64>(static_cast<unsigned>(flags));
            // The kernel itself then refuses a step that leaves the root folder or goes through a
            // link.
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            const std::string joined = join_path(names);
            const long fd = ::syscall(SYS_openat2, root_.get(), joined.c_str(), &how, sizeof how);
            if (fd >= 0) {
                out.reset(static_cast<int>(fd));
                return 0;
            }
            // Kernels before 5.6, and sandboxes that filter the call.
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return errno;
            // Remembered for this object, so later calls go straight to the walk.
            openat2_works_ = false;
        }
        fd_holder current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        if (current.get() < 0) return errno;
        for (size_t i = 0; i < names.size(); ++i) {
            const bool last = i + 1 == names.size();
            // Folders on the way need only O_PATH; the last gets the access asked for. O_NOFOLLOW
            // covers just the last name of a path, which is why each name gets its own step.
            const int step_flags = (last ? access : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            const int next = ::openat(current.get(), names[i].c_str(), step_flags);
            if (next < 0) {
                const int error = errno;
                struct stat info {};
                // O_DIRECTORY with O_NOFOLLOW gives ENOTDIR for a link; the second look makes it
                // the ELOOP that openat2 gives.
                if (error == ENOTDIR &&
                    ::fstatat(current.get(), names[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode)) {
                    return ELOOP;
                }
                return error;
            }
            current.reset(next);
        }
        out.reset(current.release());
        return 0;
    }

    fd_holder root_;
    bool openat2_works_ = true;
};

}  // namespace

std::unique_ptr<file_system> open_posix_fs(const std::string &root, status &failed) {
    // root may itself be a link, as O_NOFOLLOW is not given here.
    const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed = {errno, "cannot open the folder " + root + ": " + std::strerror(errno)};
        return nullptr;
    }
    return std::make_unique<posix_fs>(fd);
}

void posix_fs_force_walk(bool force) { force_walk = force; }

}  // namespace session
