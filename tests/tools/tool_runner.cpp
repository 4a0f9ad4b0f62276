// Running the parlink tool and a library-driven peer as child processes
// for the tool's tests; see tool_runner.h.
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "parlink/parlink.h"

extern char **environ;

namespace tool_test {

namespace {

constexpr int exec_failed_status = 127;
constexpr int child_failed_status = 1;
constexpr int child_ok_status = 0;
constexpr mode_t output_mode = 0600;

int exit_status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlink-tool-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool scratch_dir::empty() const { return std::filesystem::is_empty(path_); }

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
    std::vector<std::string> env_words{"PARLINK_CABLE_DIR=" + cable_dir.string()};
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "PARLINK_CABLE_DIR=", std::strlen("PARLINK_CABLE_DIR=")) != 0) {
            env_words.emplace_back(*entry);
        }
    }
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

std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tool_test
