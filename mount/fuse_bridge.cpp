// libfuse3's low-level operations over the filesystem's logic.
#define FUSE_USE_VERSION 34
#include "mount/fuse_bridge.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace mountfs {

namespace {

// The userdata is the `this` that kernel_mount::mount gives to fuse_session_new, so the object has
// to stay at its address for as long as the session lives.
kernel_mount &mount_of(fuse_req_t req) { return *static_cast<kernel_mount *>(fuse_req_userdata(req)); }
filesystem &fs_of(fuse_req_t req) { return mount_of(req).fs(); }
// libfuse takes its timeouts as seconds in a double. Dividing by 1000.0 keeps the fraction: a
// cache_ms of 250 gives 0.25, where whole numbers would give 0 and no caching.
double cache_seconds(fuse_req_t req) { return static_cast<double>(mount_of(req).settings().cache_ms) / 1000.0; }

// What a request was, for the line of its error: the operation, its
// inode (the folder's, for one that names an entry) and that name.
struct request_words {
    // op and name are borrowed, not copied. name points into the request's own message, so these
    // words are used before the reply and not kept after it.
    const char *op;
    uint64_t inode;
    const char *name = nullptr;
};

// With -v, every error the mount answers has a line.
void note_error(fuse_req_t req, const request_words &what, int error) {
    // An error of 0 is let through without a line, so in_scope can hand over each result as it is.
    if (error == 0 || !mount_of(req).settings().verbose) return;
    std::string line = std::string(what.op) + " of inode " + std::to_string(what.inode);
    if (what.name != nullptr) line += " name \"" + std::string(what.name) + "\"";
    // strerrorname_np gives null for a number it has no symbol for, and a std::string built from
    // null is undefined; hence the "?".
    const char *symbol = strerrorname_np(error);
    line += ": " + std::string(std::strerror(error)) + " (" + (symbol != nullptr ? symbol : "?") + ")";
    fs_of(req).log(line);
}

// For a request turned down before the filesystem is asked. The line is written first because the
// reply frees req, which note_error reads; the caller has to return right after.
void refuse(fuse_req_t req, const request_words &what, int error) {
    note_error(req, what, error);
    fuse_reply_err(req, error);
}

// Runs fn as the request req: its entry time is now, and the kernel's
// interrupt of it (a signal to its program) gives it up.  The interrupt
// is unhooked before the reply, which frees req.
template <typename Fn>
int in_scope(fuse_req_t req, const request_words &what, Fn fn) {
    request_scope scope(fs_of(req).now_ms());
    // libfuse holds a pointer to scope, which lives on this stack frame, so the hook may not
    // outlast the call. An interrupt that came before this line is not lost: libfuse then calls
    // the function at once, from here.
    fuse_req_interrupt_func(
        req, [](fuse_req_t, void *data) { static_cast<request_scope *>(data)->interrupt(); }, &scope);
    // fn only works out the answer and must not reply itself, since req is used twice more below.
    const int result = fn();
    fuse_req_interrupt_func(req, nullptr, nullptr);
    note_error(req, what, result);
    return result;
}

// The bytes of a folder listing reply are asked for in pieces of this
// many entries.
constexpr size_t listing_batch = 64;
// The inode number of a listed entry not looked up yet (the kernel does
// not use it).
constexpr ino_t unknown_inode = 0xffffffff;

void fill_stat(const attributes &a, struct stat &st) {
    std::memset(&st, 0, sizeof st);
    st.st_ino = a.inode;
    const bool folder = a.type == entry_type::folder;
    // The type bits come from the entry's type alone; the mask keeps stray high bits of a.mode
    // from turning a file into something else.
    st.st_mode = static_cast<mode_t>((folder ? S_IFDIR : S_IFREG) | (a.mode & 07777));
    st.st_nlink = folder ? 2 : a.unlinked ? 0 : 1;
    // Each entry is shown as owned by the user running the mount. The mount option
    // default_permissions has the kernel check the mode bits against this owner.
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_size = static_cast<off_t>(a.size);
    st.st_blksize = 4096;
    // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: size 0 gives 0, 1
    // and 512 give 1, 513 gives 2.
    st.st_blocks = static_cast<blkcnt_t>((a.size + 511) / 512);
    st.st_mtim.tv_sec = static_cast<time_t>(a.mtime.seconds);
    st.st_mtim.tv_nsec = a.mtime.nanoseconds;
    // An entry carries one time only, so access and change time follow the modification time.
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
}

// A successful entry reply adds one to the kernel's lookup count of the inode; op_forget and
// op_forget_multi bring those counts back. req is gone afterwards, so cache_seconds is read before
// it.
void reply_entry(fuse_req_t req, const attributes &a) {
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = a.inode;
    e.attr_timeout = cache_seconds(req);
    e.entry_timeout = cache_seconds(req);
    fill_stat(a, e.attr);
    fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    attributes a;
    // A failure goes out as an error and not as an entry with inode 0, so the kernel does not
    // remember that a name is missing and asks again next time.
    if (int error = in_scope(req, {"lookup", parent, name}, [&] { return fs_of(req).lookup(parent, name, a); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    reply_entry(req, a);
}

// The kernel expects no answer to a forget; fuse_reply_none sends nothing and only frees req. With
// no result to log either, it runs outside in_scope.
void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    fs_of(req).forget(ino, count);
    fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *forgets) {
    for (size_t i = 0; i < count; ++i) fs_of(req).forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    attributes a;
    if (int error = in_scope(req, {"getattr", ino}, [&] { return fs_of(req).getattr(ino, a); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    struct stat st;
    fill_stat(a, st);
    fuse_reply_attr(req, &st, cache_seconds(req));
}

file_time time_of(const struct timespec &t) {
    return {static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

// Only fields whose bit is set in to_set are taken from attr; the others hold nothing meaningful.
// A change of the access time is not passed on, as no such time is kept.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi) {
    attribute_change change;
    if ((to_set & FUSE_SET_ATTR_SIZE) != 0) change.size = static_cast<uint64_t>(attr->st_size);
    if ((to_set & FUSE_SET_ATTR_MODE) != 0) change.mode = attr->st_mode & 07777;
    // Asked before plain MTIME because the kernel can set both bits together, and "now" has to
    // win. The time is this machine's, not the server's.
    if ((to_set & FUSE_SET_ATTR_MTIME_NOW) != 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        change.mtime = time_of(now);
    } else if ((to_set & FUSE_SET_ATTR_MTIME) != 0) {
        change.mtime = time_of(attr->st_mtim);
    }
    // Owners are not kept: a change to this user's own is no change.
    if (((to_set & FUSE_SET_ATTR_UID) != 0 && attr->st_uid != getuid()) ||
        ((to_set & FUSE_SET_ATTR_GID) != 0 && attr->st_gid != getgid())) {
        // Refused as a whole before the filesystem is asked, so a size or mode sent in the same
        // request is not changed either.
        refuse(req, {"setattr", ino}, EPERM);
        return;
    }
    // A handle comes when the change is made through an open file, as by ftruncate; without one
    // the filesystem has just the inode.
    std::optional<uint64_t> handle;
    if (fi != nullptr) handle = fi->fh;
    attributes a;
    if (int error = in_scope(req, {"setattr", ino}, [&] { return fs_of(req).setattr(ino, handle, change, a); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    struct stat st;
    fill_stat(a, st);
    fuse_reply_attr(req, &st, cache_seconds(req));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    uint64_t handle = 0;
    if (int error = in_scope(req, {"opendir", ino}, [&] { return fs_of(req).opendir(ino, handle); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // The kernel hands fh back with each readdir of this open folder and with its releasedir,
    // which is how those find the listing.
    fi->fh = handle;
    fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi) {
    std::vector<char> buffer(size);
    size_t used = 0;
    const int error = in_scope(req, {"readdir", ino}, [&] {
        // The offset is the index of the first entry wanted, 0 at the start. The kernel got it
        // from an entry of an earlier reply, so reading resumes there.
        auto index = static_cast<uint64_t>(offset);
        std::vector<folder_item> items;
        for (;;) {
            if (int failed = fs_of(req).readdir(fi->fh, index, listing_batch, items); failed != 0) {
                return used > 0 ? 0 : failed;  // what fits is sent; the rest is asked for again
            }
            // No entries from index on is the end of the folder. If nothing was added before it,
            // the reply is empty, which the kernel takes as the end.
            if (items.empty()) return 0;
            for (const folder_item &item : items) {
                struct stat st;
                fill_stat(item.attr, st);
                if (st.st_ino == 0) st.st_ino = unknown_inode;
                // Each entry carries the index of the one after it: entry 0 carries 1, so a reader
                // that stopped after it asks from 1. Passing index itself would list the same
                // entry again.
                const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, item.name.c_str(), &st,
                                                      static_cast<off_t>(index + 1));
                // fuse_add_direntry returns the room an entry needs even when it does not fit, and
                // then writes nothing. The entry is left out, and the kernel's next offset begins
                // with it.
                if (need > size - used) return 0;
                used += need;
                ++index;
            }
        }
    });
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    fs_of(req).releasedir(fi->fh);
    fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    uint64_t handle = 0;
    bool keep = false;
    // fi->flags may hold O_TRUNC, since op_init asks for it to come with the open.
    if (int error = in_scope(req, {"open", ino}, [&] { return fs_of(req).open(ino, fi->flags, handle, keep); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = handle;
    // With 1 the kernel keeps the pages it has of the file; with 0 it drops them at this open and
    // reads anew.
    fi->keep_cache = keep ? 1 : 0;
    fuse_reply_open(req, fi);
}

// One reply gives both an entry and an open file, so a success counts as a lookup to be forgotten
// and as a handle to be released.
void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi) {
    uint64_t handle = 0;
    attributes a;
    if (int error = in_scope(req, {"create", parent, name}, [&] { return fs_of(req).create(parent, name, mode & 07777, fi->flags, handle, a); });
        error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    fi->fh = handle;
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = a.inode;
    e.attr_timeout = cache_seconds(req);
    e.entry_timeout = cache_seconds(req);
    fill_stat(a, e.attr);
    fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi) {
    std::vector<uint8_t> bytes;
    if (int error = in_scope(req, {"read", ino}, [&] { return fs_of(req).read(fi->fh, static_cast<uint64_t>(offset), size, bytes); });
        error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // Fewer bytes than asked for tell the kernel that the file ends there; an empty reply is a
    // read at or past the end.
    fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *bytes, size_t size, off_t offset, fuse_file_info *fi) {
    const int error = in_scope(req, {"write", ino}, [&] {
        return fs_of(req).write(fi->fh, static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t *>(bytes), size);
    });
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // A write is answered whole or as an error, never in part. Success does not mean the server
    // has the bytes: they may still be gathered here, and a later failure shows at flush or fsync.
    fuse_reply_write(req, size);
}

void op_copy_file_range(fuse_req_t req, fuse_ino_t, off_t offset_in, fuse_file_info *in, fuse_ino_t ino_out,
                        off_t offset_out, fuse_file_info *out, size_t length, int flags) {
    const request_words what{"copy_file_range", ino_out};
    // Checked before the casts below, which would turn an offset of -1 into 18446744073709551615.
    if (flags != 0 || offset_in < 0 || offset_out < 0) {
        refuse(req, what, EINVAL);
        return;
    }
    uint64_t copied = 0;
    if (int error = in_scope(req, what,
                             [&] {
                                 return fs_of(req).copy_file_range(in->fh, static_cast<uint64_t>(offset_in), out->fh,
                                                                   static_cast<uint64_t>(offset_out), length, copied);
                             });
        error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    // The kernel reads the answer as it does a write's: a count, which may be below length. 0 says
    // there was nothing left to copy.
    fuse_reply_write(req, static_cast<size_t>(copied));
}

void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    // As an argument, in_scope has finished with req before fuse_reply_err frees it. A flush comes
    // at each close of a descriptor, so several may come for one open, and its error is what
    // close() returns.
    fuse_reply_err(req, in_scope(req, {"flush", ino}, [&] { return fs_of(req).flush(fi->fh); }));
}
// The unnamed argument tells fdatasync from fsync; both are handled as a full fsync.
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *fi) {
    fuse_reply_err(req, in_scope(req, {"fsync", ino}, [&] { return fs_of(req).fsync(fi->fh); }));
}
// Comes once, after the last descriptor is closed. No program waits for its result, so an error
// here shows only in the log with -v.
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    fuse_reply_err(req, in_scope(req, {"release", ino}, [&] { return fs_of(req).release(fi->fh); }));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
    attributes a;
    if (int error = in_scope(req, {"mkdir", parent, name}, [&] { return fs_of(req).mkdir(parent, name, mode & 07777, a); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    reply_entry(req, a);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_reply_err(req, in_scope(req, {"unlink", parent, name}, [&] { return fs_of(req).unlink(parent, name); }));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_reply_err(req, in_scope(req, {"rmdir", parent, name}, [&] { return fs_of(req).rmdir(parent, name); }));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t new_parent, const char *new_name,
               unsigned int flags) {
    const request_words what{"rename", parent, name};
    // Only RENAME_NOREPLACE (1) passes: flags 1 leaves 0 after the mask, while RENAME_EXCHANGE (2)
    // leaves 2 and is refused.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
        refuse(req, what, EINVAL);  // RENAME_EXCHANGE, RENAME_WHITEOUT
        return;
    }
    fuse_reply_err(req, in_scope(req, what, [&] {
                       return fs_of(req).rename(parent, name, new_parent, new_name, (flags & RENAME_NOREPLACE) != 0);
                   }));
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    uint64_t free_bytes = 0, total_bytes = 0;
    // The inode asked about is ignored, as the figures are for the whole mount; the error's line
    // names the root, 1.
    if (int error = in_scope(req, {"statfs", 1}, [&] { return fs_of(req).statfs(free_bytes, total_bytes); }); error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    constexpr uint64_t block = 4096;
    st.f_bsize = block;
    st.f_frsize = block;
    // Whole blocks only, rounded down: 10000 bytes count as 2 blocks. Free and available are equal
    // because no part is held back for root.
    st.f_blocks = total_bytes / block;
    st.f_bfree = free_bytes / block;
    st.f_bavail = free_bytes / block;
    st.f_namemax = session::name_max_bytes;
    fuse_reply_statfs(req, &st);
}

// O_TRUNC comes with the open, so that the old file stays until the
// new content is committed at close.
void op_init(void *, fuse_conn_info *conn) {
    // Wanted only where the kernel offers it. Without it, the kernel opens the file and truncates
    // it by a separate setattr of size 0.
    if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

fuse_lowlevel_ops make_operations() {
    fuse_lowlevel_ops ops;
    // An operation not set below stays null, and libfuse then answers it by its own default.
    std::memset(&ops, 0, sizeof ops);
    ops.init = op_init;
    ops.lookup = op_lookup;
    ops.forget = op_forget;
    ops.forget_multi = op_forget_multi;
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.copy_file_range = op_copy_file_range;
    ops.flush = op_flush;
    ops.fsync = op_fsync;
    ops.release = op_release;
    ops.mkdir = op_mkdir;
    ops.unlink = op_unlink;
    ops.rmdir = op_rmdir;
    ops.rename = op_rename;
    ops.statfs = op_statfs;
    return ops;
}

const fuse_lowlevel_ops operations = make_operations();

// The end of a mount asked for by SIGINT, SIGTERM or SIGHUP: libfuse's
// loop is told to end, and a watcher ends the process 1 s later if it has
// not ended by then, for a request that waits for a server that does not
// answer would hold it up for the link's limits several times over.  The
// watcher touches nothing but these two descriptors.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
// A signal handler gets nothing but the signal's number, so its session and pipe are held here,
// one of each: a process can have one mount with these handlers at a time.
fuse_session *stopping_session = nullptr;
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    // The signal may land between a failed call and the reading of its errno, so the handler
    // leaves errno as it found it. Only calls fit for a signal handler belong in here: no locks,
    // no allocation, no log.
    const int saved = errno;
    if (stopping_session != nullptr) fuse_session_exit(stopping_session);
    const char byte = 1;
    if (write(stop_pipe[1], &byte, 1) < 0) {
        // The watcher has a byte already.
    }
    errno = saved;
}

void watch_for_stop(int read_end) {
    sigset_t all;
    sigfillset(&all);
    // With all signals blocked here, one sent to the process is taken by another thread, and the
    // sleep below is not cut short.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(read_end, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return;  // the mount ended without a signal
    const timespec grace{1, 0};
    // Once the byte is read nothing calls the watcher off: the process has 1 s for its whole end,
    // the unmount and destructors included.
    nanosleep(&grace, nullptr);
    static const char line[] =
        "parlink mount: a request still waited for the other end 1 s after the signal to end; ended without it\n";
    if (write(STDERR_FILENO, line, sizeof line - 1) < 0) {
        // Nobody reads the log any more.
    }
    // _exit runs no destructors or exit handlers, which could wait for the very request that is
    // stuck. The kernel closes the descriptors.
    _exit(1);
}

bool catch_stop_signals(fuse_session *session) {
    // On failure errno is left as pipe2 set it, for mount() to report.
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
    // The session and the pipe are in place before the handlers are, so that a signal coming at
    // once finds both.
    stopping_session = session;
    std::thread(watch_for_stop, stop_pipe[0]).detach();
    // sa_flags stays 0, without SA_RESTART: a blocking call that the signal interrupts returns
    // EINTR instead of starting again, so the loop can notice that it is to end.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : stop_signals) sigaction(sig, &action, nullptr);
    return true;
}

// The handlers go first, so that none runs with the pipe closed; from then on these signals end
// the process at once. Also called when catch_stop_signals failed, where closing -1 does nothing.
void release_stop_signals() {
    for (const int sig : stop_signals) signal(sig, SIG_DFL);
    stopping_session = nullptr;
    close(stop_pipe[1]);  // a watcher not woken ends
    stop_pipe[1] = -1;
}

}  // namespace

kernel_mount::kernel_mount(filesystem &fs, const mount_settings &settings) : fs_(fs), settings_(settings) {}

// Undoes as much as mount() got done, by session_, mounted_ and handlers_, so a mount that failed
// halfway needs no cleanup of its own. After run(), mounted_ is false and the unmount is not
// repeated.
kernel_mount::~kernel_mount() {
    if (session_ == nullptr) return;
    if (mounted_) fuse_session_unmount(session_);
    if (handlers_) {
        release_stop_signals();
        fuse_remove_signal_handlers(session_);
    }
    fuse_session_destroy(session_);
}

status kernel_mount::mount(const std::string &mountpoint) {
    std::string options = "fsname=parlink,subtype=parlink,default_permissions";
    if (settings_.read_only) options += ",ro";
    std::vector<std::string> words = {"parlink", "-o", options};
    // argv points into the strings of words, so words may not grow or change from here until
    // libfuse has read them.
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    session_ = fuse_session_new(&args, &operations, sizeof operations, this);
    // FUSE_ARGS_INIT marks argv as not allocated by libfuse, so this frees only a copy made while
    // parsing, not the vectors above.
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return {EIO, "libfuse could not start a session"};
    // libfuse's handlers (SIGPIPE ignored), with SIGINT, SIGTERM and
    // SIGHUP then taken over to bound the end.
    if (fuse_set_signal_handlers(session_) != 0) return {EIO, "the signal handlers could not be set"};
    // Set before the next step, so that the destructor removes libfuse's handlers even when that
    // step fails.
    handlers_ = true;
    if (!catch_stop_signals(session_)) {
        return {errno, std::string("the signal handlers could not be set: ") + std::strerror(errno)};
    }
    if (fuse_session_mount(session_, mountpoint.c_str()) != 0) {
        return {EPERM,
                "the kernel refused the mount at " + mountpoint + " (is /dev/fuse there, and the folder yours?)"};
    }
    mounted_ = true;
    // The kernel's attributes of a folder whose content changed go at
    // once (only the attributes: offset -1 keeps its pages).
    fuse_session *session = session_;
    // Without this the kernel could show a changed folder's old time for up to cache_ms. The
    // function holds the bare session pointer, so run() takes it back before unmounting.
    fs_.on_folder_changed(
        [session](uint64_t inode) { fuse_lowlevel_notify_inval_inode(session, static_cast<fuse_ino_t>(inode), -1, 0); });
    return {};
}

// Blocks until the folder is unmounted or a stop signal ends the loop. Needs a mount() that
// succeeded, as session_ is used unchecked.
int kernel_mount::run() {
    fuse_loop_config *config = fuse_loop_cfg_create();
    const int result = fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    // The loop's threads have ended by now, so no request can be calling the function while it is
    // replaced.
    fs_.on_folder_changed(nullptr);
    fuse_session_unmount(session_);
    mounted_ = false;
    // Only a negative result is a failure; 0 and a positive one both give 0.
    return result < 0 ? -1 : 0;
}

}  // namespace mountfs
