// Child processes, scratch folders and cable helpers for the trace and
// check tests; see child.h.
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "parlink/parlink.h"
#include "parlink/port/cable.h"

namespace trace_test {

namespace {

constexpr int exec_failed_status = 127;
constexpr mode_t output_mode = 0600;
constexpr auto claim_wait_limit = std::chrono::seconds(10);

}  // namespace

using support::exit_status_of;

child::child(const std::vector<std::string> &argv, const std::vector<std::string> &settings) {
    static int serial = 0;
    out_path_ = std::filesystem::temp_directory_path() /
                ("parlink-child-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".out");

    // Everything the child needs is built before the fork.
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (std::string &word : words) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> env_words = support::environment_with(settings);
    std::vector<char *> envp;
    for (std::string &word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string out_path = out_path_.string();

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (in < 0 || out < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            dup2(err_pipe[1], STDERR_FILENO) < 0) {
            _exit(exec_failed_status);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(exec_failed_status);
    }
    close(err_pipe[1]);
    err_fd_ = err_pipe[0];
}

child::~child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
    if (err_fd_ >= 0) close(err_fd_);
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
}

std::string child::first_error_line() {
    char c = 0;
    while (err_.find('\n') == std::string::npos) {
        const ssize_t n = read(err_fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err_ += c;
    }
    return err_.substr(0, err_.find('\n'));
}

void child::send_signal(int signal_number) {
    if (pid_ > 0) kill(pid_, signal_number);
}

child_result child::wait() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err_.append(buffer, static_cast<size_t>(n));
    }
    child_result result;
    result.exit_status = exit_status_of(pid_);
    pid_ = -1;
    result.out = read_file(out_path_);
    result.err = err_;
    return result;
}

child_result run(const std::vector<std::string> &argv, const std::vector<std::string> &settings) {
    return child(argv, settings).wait();
}

std::string tool() { return PARLINK_TOOL_PATH; }

std::string cable_setting(const std::filesystem::path &dir) { return "PARLINK_CABLE_DIR=" + dir.string(); }

void ready_cable(const std::filesystem::path &dir) {
    setenv("PARLINK_CABLE_DIR", dir.c_str(), 1);
    par_open(PAR_INTERFACE_PRINTER, 0);
    par_close();
    port_cable_detach_all();
    unsetenv("PARLINK_CABLE_DIR");
}

bool wait_for_claim(const std::filesystem::path &dir, int end) {
    const int fd = open((dir / "lpt1").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + claim_wait_limit;
    bool claimed = false;
    while (!claimed && std::chrono::steady_clock::now() < deadline) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = end == 0 ? PAR_CABLE_END0_OFFSET : PAR_CABLE_END1_OFFSET;
        lock.l_len = 1;
        claimed = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        if (!claimed) sched_yield();
    }
    close(fd);
    return claimed;
}

}  // namespace trace_test
