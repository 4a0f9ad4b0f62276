// parlink umount: ends a parlink mount at once (a lazy unmount), then the
// mount's process, and returns once that process has ended, so that a new
// mount can have the cable at once.  A process still waiting for a server
// that does not answer is killed 1.5 s after SIGTERM.  A mount whose
// process has gone (ENOTCONN) is removed as fusermount3 -u does.  It needs
// no libfuse, so that every build has it.
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "link.h"
#include "mount_note.h"
#include "tool.h"

namespace parlink_tool {

namespace {

constexpr int term_wait_ms = 1500;  // from SIGTERM to SIGKILL
constexpr int kill_wait_ms = 450;   // from SIGKILL to giving up

// A descriptor of the process of the mount at mountpoint (a pidfd, so
// that no other process that gets its number is signalled), or -1 when
// none runs.
int mount_process(const std::string &mountpoint, pid_t &pid) {
    if (!find_mount_at(mountpoint, pid)) return -1;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    // Looked at again: the descriptor is of the process that holds the note.
    pid_t again = 0;
    if (!find_mount_at(mountpoint, again) || again != pid) {
        close(fd);
        return -1;
    }
    return fd;
}

bool signal_process(int pidfd, int sig) {
    return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH;
}

bool ended_within(int pidfd, int wait_ms) {
    pollfd watch{pidfd, POLLIN, 0};
    int got = 0;
    do {
        got = poll(&watch, 1, wait_ms);
    } while (got < 0 && errno == EINTR);
    return got > 0;
}

// Lazy: the folder is gone from here at once, also while files are open;
// open files fail from then on.
bool detach(const std::string &mountpoint) {
    if (geteuid() == 0 && umount2(mountpoint.c_str(), MNT_DETACH) == 0) return true;
    const pid_t child = fork();
    if (child == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mountpoint.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SIGTERM, then SIGKILL when the process has not ended within
// term_wait_ms: true once it has ended.
bool end_process(int pidfd, pid_t pid, std::string &problem) {
    const std::string process = "the mount's process " + std::to_string(pid);
    if (!signal_process(pidfd, SIGTERM)) {
        problem = "cannot end " + process + ": " + std::strerror(errno);
        return false;
    }
    if (ended_within(pidfd, term_wait_ms)) return true;
    report_problem(process + " did not end within 1.5 s of SIGTERM (a request waits for the other end): it is killed");
    if (!signal_process(pidfd, SIGKILL)) {
        problem = "cannot kill " + process + ": " + std::strerror(errno);
        return false;
    }
    if (ended_within(pidfd, kill_wait_ms)) return true;
    problem = process + " did not end after SIGKILL";
    return false;
}

}  // namespace

int run_umount(const options &, arguments args) {
    std::string problem;
    bool gone = false;
    const std::string mountpoint = mount_point_path(args[0], problem, &gone);
    if (mountpoint.empty()) {
        report_problem(problem);
        return exit_failed;
    }
    if (!is_parlink_mount(mountpoint)) {
        report_problem(mountpoint + " is not a parlink mount");
        return exit_failed;
    }
    pid_t pid = 0;
    const int pidfd = mount_process(mountpoint, pid);
    const bool detached = detach(mountpoint);
    bool ended = true;
    if (detached && pidfd >= 0) ended = end_process(pidfd, pid, problem);
    if (pidfd >= 0) close(pidfd);
    if (!detached) {
        report_problem("unmounting " + mountpoint + " failed (fusermount3 -u -z said why)");
        return exit_failed;
    }
    if (!ended) {
        report_problem(problem);
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace parlink_tool
