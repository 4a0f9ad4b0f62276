// Sending and receiving one file over an open link, with the progress
// line on a terminal and one result or failure line either way.
#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "atomic_file.h"
#include "interrupt.h"
#include "parlink/parlink.h"
#include "progress.h"

namespace parlink_tool {

namespace {

// Files up to this length cannot go as chunks (the first chunk alone is
// 16 bytes) and go as one frame of type 0.
constexpr int64_t single_frame_max_bytes = 16;
constexpr size_t spool_block_bytes = 65536;

bool refuse_kind(const std::string &name, mode_t mode, const char *hint) {
    report_problem(name + " is " + kind_words(mode) + "; " + hint);
    return false;
}

// Copies a pipe (or a terminal) to an unnamed temporary file.
FILE *spool(int fd) {
    FILE *copy = std::tmpfile();
    if (copy == nullptr) {
        report_problem(std::string("cannot make a temporary file for standard input: ") + std::strerror(errno));
        return nullptr;
    }
    char block[spool_block_bytes];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            report_problem(std::string("reading standard input failed: ") + std::strerror(errno));
            std::fclose(copy);
            return nullptr;
        }
        if (std::fwrite(block, 1, static_cast<size_t>(got), copy) != static_cast<size_t>(got)) {
            report_problem(std::string("copying standard input to a temporary file failed: ") +
                           std::strerror(errno));
            std::fclose(copy);
            return nullptr;
        }
    }
    if (std::fflush(copy) != 0 || std::fseek(copy, 0, SEEK_SET) != 0) {
        report_problem(std::string("copying standard input to a temporary file failed: ") + std::strerror(errno));
        std::fclose(copy);
        return nullptr;
    }
    return copy;
}

int64_t length_of(FILE *stream) {
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void print_result(const options &opts, bool to_stderr, const std::string &line) {
    if (opts.quiet) return;
    std::fprintf(to_stderr ? stderr : stdout, "%s\n", line.c_str());
}

// Sends a file of 0 to 16 bytes as one frame of type 0; reports its own
// failures.
bool send_single_frame(const options &opts, const open_link &link, send_source &source) {
    uint8_t bytes[single_frame_max_bytes + 1];
    const size_t got = std::fread(bytes, 1, sizeof bytes, source.stream);
    if (std::ferror(source.stream) != 0) {
        progress_end(false);
        report_problem("reading " + source.name + " failed: " + std::strerror(errno));
        return false;
    }
    if (static_cast<int64_t>(got) != source.length_bytes) {
        progress_end(false);
        report_problem(source.name + " changed before it was sent: " + std::to_string(source.length_bytes) +
                       " bytes measured, " + std::to_string(got) + (got > single_frame_max_bytes ? " or more" : "") +
                       " bytes read");
        return false;
    }
    const auto length = static_cast<int16_t>(got);
    if (par_send_buf(bytes, length, opts.timeout_s) == 0) {
        progress_end(false);
        report_failure("sending " + source.name, link.failure_reason(false));
        return false;
    }
    progress_update(0, length);
    return true;
}

// Watching the file while it is sent.  After each chunk the callback
// compares the file's length with the one measured at the start; once it
// differs, the stream's descriptor is replaced by one that cannot be read,
// so that the library's next read fails and it sends nothing more: the
// other end then gets no last chunk and fails too, instead of completing a
// file of the wrong length.  The stream is unbuffered, so no chunk is
// served from bytes read before the change was seen.
struct send_watch {
    int fd = -1;
    int64_t measured_bytes = 0;
    bool changed = false;
    int64_t changed_to_bytes = 0;
};

send_watch watch;

void watching_progress(int32_t total, int32_t count) {
    progress_update(total, count);
    if (watch.changed || watch.fd < 0) return;
    struct stat st {};
    if (fstat(watch.fd, &st) != 0 || static_cast<int64_t>(st.st_size) == watch.measured_bytes) return;
    watch.changed = true;
    watch.changed_to_bytes = static_cast<int64_t>(st.st_size);
    const int unreadable = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (unreadable >= 0) {
        dup2(unreadable, watch.fd);
        close(unreadable);
    }
}

}  // namespace

send_source::~send_source() {
    if (stream != nullptr) std::fclose(stream);
}

bool open_send_source(const char *path, send_source &source) {
    const bool from_stdin = std::strcmp(path, standard_stream_path) == 0;
    source.name = from_stdin ? "standard input" : path;
    int fd = -1;
    if (from_stdin) {
        fd = dup(STDIN_FILENO);
        if (fd < 0) {
            report_problem(std::string("cannot read standard input: ") + std::strerror(errno));
            return false;
        }
    } else {
        // Without blocking, so that a FIFO with no writer cannot hold the
        // open for ever; it is refused below anyway.
        fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            report_problem(std::string("cannot open ") + path + " for reading: " + std::strerror(errno));
            return false;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        report_problem("cannot look at " + source.name + ": " + std::strerror(errno));
        close(fd);
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (!from_stdin && !regular) {
        close(fd);
        return refuse_kind(source.name, st.st_mode,
                           S_ISFIFO(st.st_mode) ? "send a pipe's data with 'parlink send -'"
                                                : "send takes a regular file");
    }
    if (from_stdin && (S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode))) {
        close(fd);
        return refuse_kind(source.name, st.st_mode, "send - reads a file, a pipe or a terminal");
    }
    if (!from_stdin) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Standard input is sent in place only when it is a regular file read
    // from its start; anything else is copied first, so that its length
    // is known before the first chunk.
    if (regular && lseek(fd, 0, SEEK_CUR) == 0) {
        source.stream = fdopen(fd, "rb");
        if (source.stream == nullptr) {
            report_problem("cannot read " + source.name + ": " + std::strerror(errno));
            close(fd);
            return false;
        }
    } else {
        source.stream = spool(fd);
        close(fd);
        if (source.stream == nullptr) return false;
    }
    source.length_bytes = length_of(source.stream);
    if (source.length_bytes < 0) {
        report_problem("cannot measure " + source.name + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool send_source_over(const options &opts, const open_link &link, send_source &source) {
    interrupt_set_activity(("sending " + source.name).c_str());
    progress_begin(opts.quiet ? progress_mode::quiet : opts.progress, source.length_bytes, link.waiting_text());
    if (source.length_bytes <= single_frame_max_bytes) {
        const bool sent = send_single_frame(opts, link, source);
        interrupt_set_activity(nullptr);
        if (!sent) return false;
        progress_end(true);
        print_result(opts, false, "sent " + std::to_string(source.length_bytes) + " bytes from " + source.name);
        return true;
    }
    watch = send_watch{fileno(source.stream), source.length_bytes, false, 0};
    std::setvbuf(source.stream, nullptr, _IONBF, 0);
    const bool sent = par_send_file(source.stream, watching_progress, opts.timeout_s) != 0;
    const int error = errno;
    const bool changed = watch.changed;
    const int64_t watch_changed_to = watch.changed_to_bytes;
    watch = send_watch{};
    const bool answered = progress_started();
    const int64_t moved_bytes = progress_end(sent);
    interrupt_set_activity(nullptr);
    if (changed) {
        report_problem(source.name + " changed while it was sent: " + std::to_string(source.length_bytes) +
                       " bytes at the start, " + std::to_string(watch_changed_to) +
                       " bytes later; the send stopped before its last chunk");
        return false;
    }
    if (!sent) {
        if (par_get_error() == PAR_ERR_FILE_READ) {
            report_failure("sending " + source.name, "reading the file failed: " + std::string(std::strerror(error)));
        } else {
            report_failure("sending " + source.name, link.failure_reason(answered));
        }
        return false;
    }
    const int64_t length_now = length_of(source.stream);
    if (moved_bytes != source.length_bytes || length_now != source.length_bytes) {
        report_problem(source.name + " changed while it was sent: " + std::to_string(source.length_bytes) +
                       " bytes at the start, " + std::to_string(moved_bytes) + " bytes sent, " +
                       std::to_string(length_now) + " bytes now; the other end's copy is not to be trusted");
        return false;
    }
    print_result(opts, false, "sent " + std::to_string(moved_bytes) + " bytes from " + source.name);
    return true;
}

bool check_receive_path(const char *path) {
    if (std::strcmp(path, standard_stream_path) == 0) return true;
    struct stat st {};
    if (stat(path, &st) != 0) return true;  // made new; its folder is tried then
    if (S_ISREG(st.st_mode)) return true;
    return refuse_kind(path, st.st_mode,
                       S_ISDIR(st.st_mode) ? "recv writes a file: name one inside it"
                                           : "recv writes regular files only (use 'recv -' for standard output)");
}

namespace {

// A file of one frame's size that holds a session's frame came from a
// session end, not from `send`: refused (a file sent with `send` is one
// type-0 frame when it is small, so its bytes are all there is to judge).
bool is_session_frame(const options &opts, FILE *stream, int64_t size) {
    if (size <= 0 || size > PAR_FRAME_DATA_MAX || std::fflush(stream) != 0) return false;
    uint8_t bytes[PAR_FRAME_DATA_MAX];
    const auto count = static_cast<size_t>(size);
    if (pread(fileno(stream), bytes, count, 0) != static_cast<ssize_t>(count)) return false;
    return refuse_session_frame(opts, bytes, count, 0, "recv");
}

}  // namespace

bool receive_into(const options &opts, const open_link &link, const char *path) {
    const bool to_stdout = std::strcmp(path, standard_stream_path) == 0;
    atomic_file target;
    FILE *stream = stdout;
    std::string name = "standard output";
    if (!to_stdout) {
        name = path;
        if (!target.open(path)) {
            report_problem(target.error());
            return false;
        }
        stream = target.stream();
        interrupt_set_activity(("receiving " + name + "; nothing was written").c_str());
    } else {
        interrupt_set_activity("receiving to standard output");
    }
    progress_begin(opts.quiet ? progress_mode::quiet : opts.progress, opts.size_bytes, link.waiting_text());
    const bool received = par_rcv_file(stream, progress_update, opts.timeout_s) != 0;
    const int error = errno;
    const bool answered = progress_started();
    const int64_t moved_bytes = progress_end(received);
    bool written = received;
    if (received && !to_stdout && is_session_frame(opts, target.stream(), moved_bytes)) {
        target.discard();
        interrupt_set_activity(nullptr);
        return false;
    }
    if (received && to_stdout && std::fflush(stdout) != 0) {
        report_problem(std::string("writing standard output failed: ") + std::strerror(errno));
        written = false;
    } else if (received && !to_stdout && !target.commit()) {
        report_problem(target.error());
        written = false;
    }
    interrupt_set_activity(nullptr);
    if (!received) {
        if (par_get_error() == PAR_ERR_FILE_WRITE) {
            report_failure("receiving " + name, "writing the file failed: " + std::string(std::strerror(error)));
        } else {
            report_failure("receiving " + name, link.failure_reason(answered));
        }
        return false;
    }
    if (!written) return false;
    print_result(opts, to_stdout, "received " + std::to_string(moved_bytes) + " bytes into " + name);
    return true;
}

}  // namespace parlink_tool
