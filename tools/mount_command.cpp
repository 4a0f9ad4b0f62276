// parlink mount: the served folder of the other end as a folder here, on
// FUSE (parlink umount is in umount_command.cpp).  Without --foreground
// the mount detaches once it is up: the child claims the cable (an fcntl
// claim is not inherited across fork), mounts, and tells the waiting
// parent whether it worked.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link.h"
#include "mount/filesystem.h"
#include "mount/fuse_bridge.h"
#include "session/client.h"
#include "mount_note.h"
#include "session/link_channel.h"
#include "session/wire.h"
#include "tool.h"

namespace parlink_tool {

namespace {

void mount_log(const std::string &line) { std::fprintf(stderr, "parlink mount: %s\n", line.c_str()); }

// Tells the waiting parent how the mount went: "" for up, else why not.
class parent_report {
public:
    // A negative descriptor means that no parent is waiting, and send() then does nothing.
    explicit parent_report(int fd) : fd_(fd) {}
    // Closing the write end is what ends the parent's read loop, so one call carries the whole
    // answer. Afterwards fd_ is -1 and a further call does nothing.
    void send(const std::string &problem) {
        if (fd_ < 0) return;
        const std::string text = problem.empty() ? "up" : problem;
        if (write(fd_, text.data(), text.size()) < 0) {
            // The parent has gone; nobody is left to tell.
        }
        close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int mount_here(const options &opts, const std::string &mountpoint, const session::path_names &top,
               parent_report &report) {
    auto fail = [&](const std::string &problem) {
        if (opts.foreground) report_problem(problem);
        report.send(problem);
        return exit_failed;
    };
    if (std::string line; cable_held_by_mount(opts, line)) return fail(line);
    open_link link(opts);
    if (!link.ok()) return fail("the link could not be opened on " + where_words(opts));
    std::string problem;
    const int note = write_mount_note(opts, mountpoint, problem);
    if (note < 0) return fail(problem);
    session::link_channel channel(opts.timeout_s);
    session::client_settings client;
    client.name = "mount";
    client.compress = *session::parse_compression(opts.compress);  // checked as the options were read
    session::client server(channel, client);
    if (const session::status hello = server.hello(); !hello) return fail(hello.text);
    mountfs::steady_clock time;
    mountfs::mount_settings settings;
    settings.timeout_s = opts.timeout_s;
    settings.read_only = opts.read_only;
    settings.verbose = opts.verbose;
    mountfs::filesystem fs(server, time, settings, mount_log);
    if (const session::status there = fs.start(top); !there) {
        return fail("the served folder cannot be mounted: " + there.text);
    }
    // libfuse takes over SIGINT, SIGTERM and SIGHUP only from their default.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    mountfs::kernel_mount kernel(fs, settings);
    if (const session::status mounted = kernel.mount(mountpoint); !mounted) return fail(mounted.text);
    mount_log("mounted " + session::join_path(top) + " of the other end at " + mountpoint + " (time limit " +
              std::to_string(opts.timeout_s) + " s)");
    // The session carries no access times; the mount says so at its start.
    mount_log("access times are not kept: a file's atime is shown as its mtime, and a time set for it is lost");
    report.send("");
    if (!opts.foreground) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    const int result = kernel.run();
    mount_log("unmounted " + mountpoint);
    close(note);
    return result == 0 ? exit_ok : exit_failed;
}

}  // namespace

int run_mount(const options &opts, arguments args) {
    std::string problem;
    // Both paths are checked before the fork, so a bad one still ends as a usage error.
    const std::string mountpoint = mount_point_path(args[0], problem);
    if (mountpoint.empty()) {
        report_problem(problem);
        return exit_usage;
    }
    session::path_names top;
    if (args.size() > 1) {
        const session::path_check check = session::check_path(args[1]);
        if (!check.ok()) {
            report_problem(std::string("'") + args[1] + "': " + check.reason);
            return exit_usage;
        }
        top = check.names;
    }
    if (opts.foreground) {
        parent_report none(-1);
        return mount_here(opts, mountpoint, top, none);
    }
    int ends[2];
    // A copy of the write end kept open in another program would hold back the end of file the
    // parent waits for, hence O_CLOEXEC.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        report_problem(std::string("cannot make a pipe: ") + std::strerror(errno));
        return exit_failed;
    }
    const pid_t child = fork();
    if (child < 0) {
        report_problem(std::string("cannot start the mount's process: ") + std::strerror(errno));
        return exit_failed;
    }
    if (child == 0) {
        close(ends[0]);
        // In a session of its own the mount no longer gets the terminal's Ctrl-C or hangup.
        setsid();
        parent_report report(ends[1]);
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors that the child copied from the
        // parent.
        _exit(mount_here(opts, mountpoint, top, report));
    }
    // The parent's own copy of the write end must go, or read() would never return 0.
    close(ends[1]);
    std::string answer;
    char piece[512];
    // The answer may come in pieces, so it is gathered until end of file; a read broken off by a
    // signal is repeated.
    for (;;) {
        const ssize_t got = read(ends[0], piece, sizeof piece);
        if (got > 0) {
            answer.append(piece, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    if (answer == "up") return exit_ok;
    // End of file without a byte means the child died before send(), since even success sends
    // "up".
    if (answer.empty()) answer = "the mount's process ended before the folder was mounted";
    waitpid(child, nullptr, 0);
    report_problem(answer);
    return exit_failed;
}

}  // namespace parlink_tool
