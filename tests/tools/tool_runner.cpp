// Running the parlink tool and a library-driven peer as child processes
// for the tool's tests; see tool_runner.h.
#include "tool_runner.h"

#include <fcntl.h>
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

tool_process::tool_process(const std::vector<std::string> &args,
                           const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, int stderr_fd) {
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
    std::vector<std::string> env_words = support::environment_with({"PARLINK_CABLE_DIR=" + cable_dir.string()});
    std::vector<char *> envp;
    for (std::string &word : env_words) envp.push_back(word.data());
    envp.push_back(nullptr);
    const std::string work = work_dir.string();
    const std::string out_path = out_path_.string();
    const std::string err_path = err_path_.string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        const int err = stderr_fd >= 0 ? stderr_fd
                                       : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(exec_failed_status);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(exec_failed_status);
    }
}

tool_process::~tool_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
    std::filesystem::remove(err_path_, ignored);
}

tool_result tool_process::wait() {
    tool_result result;
    result.exit_status = exit_status_of(pid_);
    pid_ = -1;
    result.out = read_file(out_path_);
    if (std::filesystem::exists(err_path_)) result.err = read_file(err_path_);
    return result;
}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir) {
    return tool_process(args, cable_dir, work_dir).wait();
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
