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

#include <zlib.h>

#include "parlink/parlink.h"

namespace session_test {

namespace {

// Starts the processes that the session tests talk to and gathers what they leave behind. A
// tool_run execs the tool with its output going to two temporary files, which wait reads once the
// child is reaped. raw_exchange and fake_server fork without exec and speak the protocol through
// the library, one as client and one as server, sharing the same frame builder and reader. Their
// children leave by _exit, so they do not run on into the test program.
constexpr int exec_failed_status = 127;
constexpr mode_t output_mode = 0600;
constexpr int16_t raw_timeout_s = 5;

}  // namespace

tool_run::tool_run(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                   const std::filesystem::path &work_dir, const std::vector<std::string> &settings) {
    // The pid keeps test programs running side by side apart, the serial the runs within one
    // program, such as a server and its client.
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
    // Built before the fork, like the paths below: until execve the child should make plain system
    // calls only, since another thread of the parent may have held the heap's lock at the fork.
    // The argv and envp pointers lead into these strings, which must not change any more.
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
        // The opens come before chdir, so a relative output path is still taken from the parent's
        // folder.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, output_mode);
        if (in < 0 || out < 0 || err < 0 || chdir(work.c_str()) != 0 || dup2(in, STDIN_FILENO) < 0 ||
            dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(exec_failed_status);
        }
        // Returns on failure only; _exit then skips the parent's destructors and its copied output
        // buffers.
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

// Setting pid_ to -1 after the reaping makes a second call do nothing and keeps the signal from a
// later process with the same number.
void tool_run::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        support::exit_status_of(pid_);
        pid_ = -1;
    }
}

// Reaps first and reads afterwards, so the files hold the whole output. After kill_now no status
// is left to fetch, but the output is still returned.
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

namespace {

// The HELLO line given to raw_exchange must name this same id, since the frames after it carry it.
constexpr uint32_t raw_session = 0x1a2b3c4d;

void put_be(std::string &out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A session frame of kind, whole with its check.
std::string session_frame(char kind, uint32_t session, uint32_t tag, uint64_t position, const std::string &payload) {
    // The fields before the check take 1 + 1 + 4 + 4 + 8 + 2 = 20 bytes and the check 4, so the
    // payload starts at byte 24, where payload_of cuts. The check covers those 20 bytes and the
    // payload.
    std::string frame;
    frame.push_back(static_cast<char>(0x92));
    frame.push_back(kind);
    put_be(frame, session, 4);
    put_be(frame, tag, 4);
    put_be(frame, position, 8);
    put_be(frame, payload.size(), 2);
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(frame.data()), static_cast<uInt>(frame.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef *>(payload.data()), static_cast<uInt>(payload.size()));
    put_be(frame, crc, 4);
    return frame + payload;
}

bool send_bytes(const std::string &bytes) {
    return par_send_buf(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int16_t>(bytes.size()),
                        raw_timeout_s) != 0;
}

// A frame's payload when it is a session frame (header checked no further
// than its length), else the frame less a closing CR LF.
std::string payload_of(const uint8_t *frame, int16_t length, char &kind, uint32_t &tag) {
    std::string bytes(reinterpret_cast<const char *>(frame), static_cast<size_t>(length));
    // 0 tells the caller that the frame was plain text; tag is then left untouched.
    kind = 0;
    if (bytes.size() >= 24 && static_cast<uint8_t>(bytes[0]) == 0x92) {
        kind = bytes[1];
        tag = 0;
        for (int i = 6; i < 10; ++i) tag = (tag << 8) | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
        return bytes.substr(24);
    }
    if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) bytes.resize(bytes.size() - 2);
    return bytes;
}

}  // namespace

// The exchange runs in a child, so the cable setting and the open link stay out of the test
// program, and a file carries the replies back. If the link cannot be opened the result is empty,
// which a caller sees by its size.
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
                const size_t blank = line.find(' ');
                const uint32_t tag = static_cast<uint32_t>(std::stoul(line.substr(0, blank)));
                const std::string words = line.substr(blank + 1);
                const bool hello = words.rfind("HELLO ", 0) == 0;
                const bool sent = hello ? par_send_line(line.c_str(), raw_timeout_s) != 0
                                        : send_bytes(session_frame('C', raw_session, tag, 0, words));
                uint8_t frame[PAR_FRAME_DATA_MAX];
                int16_t length = 0;
                // Reads on until a final frame: a plain line, or an R frame not starting with '+'.
                // Other frames are dropped, and a timeout leaves the reply empty.
                while (sent && par_rcv_buf(frame, &length, raw_timeout_s) != 0) {
                    char kind = 0;
                    uint32_t got_tag = 0;
                    reply = payload_of(frame, length, kind, got_tag);
                    if (kind == 0 || (kind == 'R' && reply[0] != '+')) break;
                    reply.clear();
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
    // Each reply was written with its own line end, so an empty one still yields an entry and
    // replies stay in step with lines.
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        replies.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return replies;
}

// The parent returns at the fork; the child stays in this constructor until its last answer. A
// HELLO uses up no answer, and silence only makes the child wait on.
fake_server::fake_server(const std::filesystem::path &cable_dir, const std::vector<answer> &answers) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ != 0) return;
    setenv("PARLINK_CABLE_DIR", cable_dir.c_str(), 1);
    if (par_open(PAR_INTERFACE_PRINTER, 0) == 0) _exit(1);
    size_t next = 0;
    uint32_t session = 0;
    while (next < answers.size()) {
        uint8_t frame[PAR_FRAME_DATA_MAX];
        int16_t length = 0;
        if (par_rcv_buf(frame, &length, raw_timeout_s) == 0) continue;
        char kind = 0;
        uint32_t tag = 0;
        const std::string text = payload_of(frame, length, kind, tag);
        if (kind == 0) {
            // A hello: TAG HELLO parlink-session VERSIONS SESSION CLIENT.
            const size_t blank = text.find(' ');
            const std::string hello_tag = text.substr(0, blank);
            // Finds the blank after VERSIONS: in "3 HELLO parlink-session 2 1a2b3c4d push" it is
            // at 25, so the id is the 8 characters from 26, read as hexadecimal.
            const size_t at = text.find(' ', text.find(' ', text.find(' ', blank + 1) + 1) + 1);
            const std::string id = at == std::string::npos ? "00000000" : text.substr(at + 1, 8);
            session = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
            par_send_line(("! " + hello_tag + " HELLO parlink-session 2 " + id + " rw new 8").c_str(), raw_timeout_s);
            continue;
        }
        if (kind != 'C') continue;
        const answer &now = answers[next++];
        send_bytes(session_frame('R', session, tag, 0, now.reply));
        uint64_t position = 0;
        for (const std::string &data : now.frames) {
            send_bytes(session_frame('L', session, tag, position, data));
            // Counts payload bytes sent: frames of 30 and 10 bytes go out at 0 and 30.
            position += data.size();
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

// A file not there yet counts as too small. The size is looked at before the clock, so even a
// limit of 0 gets one look.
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
