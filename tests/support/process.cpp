// Child programs for the tests: starting, waiting with a guard, output
// files and pipes; see process.h.
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.h"

// Starts a program with fork and exec, waits for it and gathers what it printed. The constructor
// prepares arguments, environment and file names, then forks; the child redirects its streams and
// execs, while the parent keeps the pid and, in pipe mode, the reading end. wait() drains the
// pipe, reaps the child and then reads the output files, which must happen before the destructor
// removes them. A pid_ of -1 means that no child is left to signal or reap.
extern char **environ;

namespace support {

namespace {

constexpr int exec_failed_status = 127;
constexpr mode_t output_mode = 0600;
constexpr auto reap_interval = std::chrono::milliseconds(10);

// Keeps the '=', so "PATH=/bin" gives "PATH=", which does not match "PATHEXT=x". A setting must
// contain '=': without one, npos + 1 wraps to 0 and the empty name matches every variable.
std::string name_of(const std::string &setting) { return setting.substr(0, setting.find('=') + 1); }

ending ending_of(int status) {
    ending result;
    result.wait_status = status;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal_number = WTERMSIG(status);
    }
    return result;
}

std::filesystem::path output_path(const char *suffix) {
    static int serial = 0;
    // The pid keeps test processes running side by side apart, the serial number the files of one
    // process.
    return std::filesystem::temp_directory_path() /
           ("parlink-child-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + suffix);
}

}  // namespace

int exit_status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ending wait_for_end(pid_t pid, int guard_s) {
    int status = 0;
    if (guard_s <= 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return {};
        }
        return ending_of(status);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombie stays. A child that ended just before
            // the kill still reports its own ending.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(reap_interval);
    }
    return ending_of(status);
}

std::vector<std::string> environment_with(const std::vector<std::string> &settings,
                                          const std::vector<std::string> &dropped_prefixes) {
    std::vector<std::string> words = settings;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool left_out = false;
        for (const std::string &setting : settings) {
            const std::string name = name_of(setting);
            left_out = left_out || std::strncmp(*entry, name.c_str(), name.size()) == 0;
        }
        for (const std::string &prefix : dropped_prefixes) {
            left_out = left_out || std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0;
        }
        if (!left_out) words.emplace_back(*entry);
    }
    return words;
}

child_program::child_program(const std::vector<std::string> &argv, const program_setup &setup) {
    own_out_ = setup.stdout_path.empty();
    out_path_ = own_out_ ? output_path(".out") : setup.stdout_path;
    if (setup.errors == error_output::file) err_path_ = output_path(".err");

    // Everything the child needs is built before the fork.
    std::vector<std::string> words = argv;
    // These point into the strings of words, which must stay unchanged until the exec.
    std::vector<char *> args;
    for (std::string &word : words) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> env_words = environment_with(setup.settings, setup.dropped_prefixes);
    std::vector<char *> envp;
    for (std::string &word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string work = setup.work_dir.string();
    const std::string out_path = out_path_.string();
    const std::string err_path = err_path_.string();

    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray writing end
    // would hold back the end of file. The copy that dup2 makes on standard error does not carry
    // the flag.
    if (setup.errors == error_output::pipe && pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Another thread may hold the heap's lock at this moment, and in the child nobody would
    // release it; hence the strings made beforehand.
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        int err = STDERR_FILENO;
        if (setup.errors == error_output::file) err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (setup.errors == error_output::pipe) err = err_pipe[1];
        if (setup.errors == error_output::fd) err = setup.error_fd;
        // The folder changes after the files are opened, so a relative stdout_path counts from the
        // test's folder, but a relative program path with a slash from work_dir.
        if (in < 0 || out < 0 || err < 0 || (!work.empty() && chdir(work.c_str()) != 0) ||
            dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
            (err != STDERR_FILENO && dup2(err, STDERR_FILENO) < 0)) {
            // _exit leaves out the exit handlers and the buffered output that the child copied
            // from the test.
            _exit(exec_failed_status);
        }
        // A test run started in the background by a shell inherits SIGINT
        // and SIGQUIT ignored, and a program keeps a signal that it found
        // ignored so; the program under test starts as from a terminal.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execvpe(args[0], args.data(), envp.data());
        _exit(exec_failed_status);
    }
    if (setup.errors == error_output::pipe) {
        // While the parent held this end too, its reads would never meet the end of file.
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
    }
}

child_program::~child_program() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
    if (err_fd_ >= 0) close(err_fd_);
    // With an error code, remove reports a missing file without throwing out of the destructor.
    std::error_code ignored;
    if (own_out_) std::filesystem::remove(out_path_, ignored);
    if (!err_path_.empty()) std::filesystem::remove(err_path_, ignored);
}

std::string child_program::first_error_line() {
    char c = 0;
    while (err_fd_ >= 0 && err_.find('\n') == std::string::npos) {
        // What is read here stays in err_, so wait() returns this line with the rest, and a second
        // call gives the same line without reading.
        const ssize_t n = read(err_fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err_ += c;
    }
    return err_.substr(0, err_.find('\n'));
}

void child_program::send_signal(int signal_number) {
    // kill with a pid of -1 would signal every process that this one may signal.
    if (pid_ > 0) kill(pid_, signal_number);
}

process_result child_program::wait(int guard_s) {
    char buffer[4096];
    // The pipe is drained before the wait: a child with more to say than the pipe holds would
    // block in its write and not end.
    while (err_fd_ >= 0) {
        const ssize_t n = read(err_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        err_.append(buffer, static_cast<size_t>(n));
    }
    ending_ = wait_for_end(pid_, guard_s);
    // Once reaped, the number may go to another process, which the destructor must not kill.
    pid_ = -1;
    process_result result;
    result.exit_status = ending_.exit_status;
    if (own_out_) result.out = read_file(out_path_);
    if (!err_path_.empty() && std::filesystem::exists(err_path_)) err_ = read_file(err_path_);
    result.err = err_;
    return result;
}

pid_t child_program::release() {
    // From here on the destructor neither kills nor reaps the child.
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

process_result run_program(const std::vector<std::string> &argv, const program_setup &setup) {
    return child_program(argv, setup).wait();
}

}  // namespace support
