// Running the parlink tool and a library-driven peer as child processes
// for the tool's tests; see tool_runner.h.
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "parlink/parlink.h"

namespace tool_test {

namespace {

constexpr int exec_failed_status = 127;
constexpr int child_failed_status = 1;
constexpr int child_ok_status = 0;
constexpr mode_t output_mode = 0600;

}  // namespace

using support::exit_status_of;

tool_process::tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, int stderr_fd)
    : tool_process(args, cable_dir, work_dir, launch{.stderr_fd = stderr_fd}) {}

tool_process::tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, const launch &how) {
    static int serial = 0;
    const std::string stem = "parlink-tool-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = std::filesystem::temp_directory_path() / (stem + ".out");
    err_path_ = std::filesystem::temp_directory_path() / (stem + ".err");

    // Everything the child needs is built before the fork.
    std::vector<std::string> words{PARLINK_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> settings;
    if (!how.cable_dir_as_given) settings.push_back("PARLINK_CABLE_DIR=" + cable_dir.string());
    settings.insert(settings.end(), how.env.begin(), how.env.end());
    std::vector<std::string> env_words = support::environment_with(settings);
    std::vector<char *> envp;
    for (std::string &word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string work = work_dir.string();
    const std::string out_path = how.stdout_path.empty() ? out_path_.string() : how.stdout_path;
    const std::string err_path = err_path_.string();
    const std::string in_path = how.stdin_path.empty() ? "/dev/null" : how.stdin_path;
    int feed[2] = {-1, -1};
    if (how.stdin_pipe && pipe(feed) != 0) throw std::runtime_error("pipe failed");

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (how.file_size_limit_bytes >= 0) {
            const rlimit limit{static_cast<rlim_t>(how.file_size_limit_bytes),
                               static_cast<rlim_t>(how.file_size_limit_bytes)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        const int in = how.stdin_pipe ? feed[0] : open(in_path.c_str(), O_RDONLY);
        if (how.stdin_pipe) close(feed[1]);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        const int err = how.stderr_fd >= 0 ? how.stderr_fd
                                           : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(exec_failed_status);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(exec_failed_status);
    }
    if (how.stdin_pipe) {
        close(feed[0]);
        // A child of its own feeds the pipe, so that neither side waits
        // on the other.
        feeder_ = fork();
        if (feeder_ == 0) {
            const char *next = how.stdin_bytes.data();
            size_t left = how.stdin_bytes.size();
            while (left > 0) {
                const ssize_t written = write(feed[1], next, left);
                if (written <= 0) _exit(1);
                next += written;
                left -= static_cast<size_t>(written);
            }
            _exit(0);
        }
        close(feed[1]);
    }
}

tool_process::~tool_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
    if (feeder_ > 0) {
        kill(feeder_, SIGKILL);
        exit_status_of(feeder_);
    }
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
    std::filesystem::remove(err_path_, ignored);
}

tool_result tool_process::wait() {
    tool_result result;
    result.exit_status = exit_status_of(pid_);
    pid_ = -1;
    if (feeder_ > 0) {
        exit_status_of(feeder_);
        feeder_ = -1;
    }
    result.out = read_file(out_path_);
    if (std::filesystem::exists(err_path_)) result.err = read_file(err_path_);
    return result;
}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir) {
    return tool_process(args, cable_dir, work_dir).wait();
}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir, const launch &how) {
    return tool_process(args, cable_dir, work_dir, how).wait();
}

library_peer::library_peer(const std::filesystem::path &cable_dir,
                           const std::function<bool()> &body) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setenv("PARLINK_CABLE_DIR", cable_dir.c_str(), 1);
        bool ok = par_open(PAR_INTERFACE_PRINTER, 0) != 0;
        ok = ok && body();
        par_close();
        _exit(ok ? child_ok_status : child_failed_status);
    }
}

library_peer::~library_peer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
}

int library_peer::wait() {
    const int status = exit_status_of(pid_);
    pid_ = -1;
    return status;
}

}  // namespace tool_test
