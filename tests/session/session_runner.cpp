// Child processes for the session's tests; see session_runner.h.
#include "session_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "parlink/parlink.h"

namespace session_test {

namespace {

constexpr int exec_failed_status = 127;
constexpr mode_t output_mode = 0600;
constexpr int16_t raw_timeout_s = 5;

}  // namespace

tool_run::tool_run(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                   const std::filesystem::path &work_dir, const std::vector<std::string> &settings) {
    static int serial = 0;
    const std::string stem =
        "parlink-session-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = std::filesystem::temp_directory_path() / (stem + ".out");
    err_path_ = std::filesystem::temp_directory_path() / (stem + ".err");
    std::vector<std::string> words{PARLINK_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> all = settings;
    all.push_back("PARLINK_CABLE_DIR=" + cable_dir.string());
    std::vector<std::string> env_words = support::environment_with(all);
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
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(exec_failed_status);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(exec_failed_status);
    }
}

tool_run::~tool_run() {
    kill_now();
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
    std::filesystem::remove(err_path_, ignored);
}

void tool_run::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        support::exit_status_of(pid_);
        pid_ = -1;
    }
}

process_result tool_run::wait() {
    process_result result;
    if (pid_ > 0) result.exit_status = support::exit_status_of(pid_);
    pid_ = -1;
    result.out = support::read_file(out_path_);
    result.err = support::read_file(err_path_);
    return result;
}

std::string tool_run::err_so_far() const { return support::read_file(err_path_); }

process_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                        const std::filesystem::path &work_dir, const std::vector<std::string> &settings) {
    return tool_run(args, cable_dir, work_dir, settings).wait();
}

std::vector<std::string> raw_exchange(const std::filesystem::path &cable_dir,
                                      const std::vector<std::string> &lines) {
    const std::filesystem::path answers = cable_dir / "answers.txt";
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setenv("PARLINK_CABLE_DIR", cable_dir.c_str(), 1);
        std::string all;
        if (par_open(PAR_INTERFACE_PRINTER, 0) != 0) {
            for (const std::string &line : lines) {
                std::string reply;
                uint8_t frame[PAR_FRAME_DATA_MAX];
                int16_t length = 0;
                if (par_send_line(line.c_str(), raw_timeout_s) != 0 &&
                    par_rcv_buf(frame, &length, raw_timeout_s) != 0) {
                    reply.assign(reinterpret_cast<const char *>(frame), static_cast<size_t>(length));
                    if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) {
                        reply.resize(reply.size() - 2);
                    }
                }
                all += reply + "\n";
            }
            par_close();
        }
        support::write_file(answers, all);
        _exit(0);
    }
    support::exit_status_of(pid);
    std::vector<std::string> replies;
    const std::string all = support::read_file(answers);
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        replies.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return replies;
}

fake_server::fake_server(const std::filesystem::path &cable_dir, const std::vector<answer> &answers) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ != 0) return;
    setenv("PARLINK_CABLE_DIR", cable_dir.c_str(), 1);
    if (par_open(PAR_INTERFACE_PRINTER, 0) == 0) _exit(1);
    size_t next = 0;
    bool hello_done = false;
    while (next < answers.size()) {
        uint8_t frame[PAR_FRAME_DATA_MAX];
        int16_t length = 0;
        if (par_rcv_buf(frame, &length, raw_timeout_s) == 0) continue;
        const std::string line(reinterpret_cast<const char *>(frame), static_cast<size_t>(length));
        const std::string tag = line.substr(0, line.find(' '));
        if (!hello_done) {
            hello_done = true;
            par_send_line(("! " + tag + " HELLO parlink-session 1 rw").c_str(), raw_timeout_s);
            continue;
        }
        const answer &now = answers[next++];
        const std::string reply = now.reply.substr(0, 2) + tag + " " + now.reply.substr(2);
        par_send_line(reply.c_str(), raw_timeout_s);
        for (const std::string &data : now.frames) {
            par_send_buf(reinterpret_cast<const uint8_t *>(data.data()), static_cast<int16_t>(data.size()),
                         raw_timeout_s);
        }
    }
    par_close();
    _exit(0);
}

fake_server::~fake_server() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        support::exit_status_of(pid_);
    }
}

bool wait_for_size(const std::filesystem::path &path, uintmax_t size_bytes, double limit_s) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(path, error);
        if (!error && size >= size_bytes) return true;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > limit_s) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace session_test
