// The processor time a program uses while it waits: runs COMMAND as a
// child for SECONDS, then stops it with SIGTERM (SIGKILL a second later if
// it is still there) and prints the user and system time the kernel
// counted for it, in seconds, from wait4's resource usage.  The command's
// standard output is thrown away, so that only the figures reach ours.
//
//   cpu_time SECONDS COMMAND [ARGUMENT]...   prints "USER SYSTEM"
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void sleep_s(double s) {
    timespec pause{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(static_cast<time_t>(s))) * 1e9)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cpu_time SECONDS COMMAND [ARGUMENT]...\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "cpu_time: cannot fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "cpu_time: cannot run %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }
    sleep_s(seconds);
    int status = 0;
    rusage usage{};
    pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) {
        std::fprintf(stderr, "cpu_time: %s ended before %s s had passed\n", argv[2], argv[1]);
        return 1;
    }
    kill(child, SIGTERM);
    for (int tenth = 0; tenth < 10 && done == 0; ++tenth) {
        done = wait4(child, &status, WNOHANG, &usage);
        if (done == 0) sleep_s(0.1);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        done = wait4(child, &status, 0, &usage);
    }
    if (done != child) {
        std::fprintf(stderr, "cpu_time: cannot wait for %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return 1;
    std::printf("%.6f %.6f\n", seconds_of(usage.ru_utime), seconds_of(usage.ru_stime));
    return 0;
}
