// Starting, watching and ending the `parlink` processes of a soak
// transfer (see process.h).
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char **environ;

namespace soak {

namespace {

constexpr int SANITIZER_EXIT = 86;
constexpr const char *TOOL_MESSAGE = "parlink: ";
constexpr int PUMP_MS = 5;
constexpr int DRAIN_TRIES = 20;
constexpr unsigned short TERMINAL_ROWS = 24;
constexpr unsigned short TERMINAL_COLUMNS = 80;

[[noreturn]] void give_up(const std::string &what, int error) {
    std::fprintf(stderr, "parlink_soak: %s: %s\n", what.c_str(), std::strerror(error));
    std::exit(2);
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The environment of an end: ours without any PARLINK_ setting, then the
// cable folder and the noise of this transfer.
std::vector<std::string> end_environment(const end_settings &s, uint64_t fault_seed) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PARLINK_", 8) == 0) continue;
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0) continue;
        env.emplace_back(*e);
    }
    // A sanitizer's report ends the program with a status of its own, so
    // that it counts as a crash and not as a failure the tool reported.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *options = std::getenv(name);
        env.push_back(std::string(name) + "=" + (options != nullptr ? std::string(options) + ":" : "") +
                      "exitcode=" + std::to_string(SANITIZER_EXIT));
    }
    env.push_back("PARLINK_CABLE_DIR=" + s.cable.string());
    env.push_back("PARLINK_FAULT_FLIP=" + s.noise);
    env.push_back("PARLINK_FAULT_SEED=" + std::to_string(fault_seed));
    return env;
}

// A pseudo-terminal in raw mode, 80 columns wide: our side, non-blocking,
// and the side the end gets as its standard error.  Both close on exec,
// so that no other end started meanwhile holds them open.
void open_terminal(int &ours, int &theirs) {
    ours = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (ours < 0) give_up("cannot open a pseudo-terminal", errno);
    char name[128];
    if (grantpt(ours) != 0 || unlockpt(ours) != 0 || ptsname_r(ours, name, sizeof name) != 0) {
        give_up("cannot set up a pseudo-terminal", errno);
    }
    theirs = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (theirs < 0) give_up(std::string("cannot open ") + name, errno);
    termios mode{};
    if (tcgetattr(theirs, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(theirs, TCSANOW, &mode);
    }
    winsize size{};
    size.ws_row = TERMINAL_ROWS;
    size.ws_col = TERMINAL_COLUMNS;
    ioctl(theirs, TIOCSWINSZ, &size);
}

// Whether the text holds a drawing of the progress line: a carriage
// return followed by a line that shows the rate ("B/s"), as every
// progress line does.  The waiting line before the first chunk and the
// blanking of a line are no steps.
bool holds_progress_draw(std::string_view text) {
    for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
        const size_t end = text.find_first_of("\r\n", at + 1);
        if (text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1).find("B/s") !=
            std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Reads what the end wrote; each read with a drawing of the progress line
// is one step.  Closes our side once the end's side is gone.
void drain(end_run &end, clock_type::time_point now) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(end.terminal, buffer, sizeof buffer);
        if (got > 0) {
            end.output.append(buffer, static_cast<size_t>(got));
            if (end.running && holds_progress_draw(std::string_view(buffer, static_cast<size_t>(got)))) {
                end.longest_step_s = std::max(end.longest_step_s, seconds_between(end.last_step, now));
                end.last_step = now;
                ++end.steps;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // EIO or end of file: nobody holds the other side any more.
        close(end.terminal);
        end.terminal = -1;
        return;
    }
}

}  // namespace

std::string end_run::message() const {
    const size_t at = output.find(TOOL_MESSAGE);
    if (at == std::string::npos) return {};
    const size_t stop = output.find_first_of("\r\n", at);
    return output.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

bool end_run::has_message() const { return output.find(TOOL_MESSAGE) != std::string::npos; }

exchange::exchange(end_settings settings, clock_type::duration watchdog)
    : settings_(std::move(settings)), start_(clock_type::now()), deadline_(start_ + watchdog) {}

exchange::~exchange() {
    for (end_run &end : ends_) {
        if (end.running) {
            kill(end.pid, SIGKILL);
            waitpid(end.pid, &end.wait_status, 0);
        }
        if (end.terminal >= 0) close(end.terminal);
    }
}

end_run &exchange::start(const std::string &role, const char *subcommand, const fs::path &file, const fs::path &out,
                         uint64_t fault_seed) {
    end_run &end = ends_.emplace_back();
    end.role = role;
    int theirs = -1;
    open_terminal(end.terminal, theirs);
    const std::string limit = std::to_string(settings_.time_limit_s);
    const std::string file_name = file.string();
    std::vector<char *> argv = {const_cast<char *>(settings_.parlink.c_str()), const_cast<char *>("--timeout"),
                                const_cast<char *>(limit.c_str()), const_cast<char *>(subcommand),
                                const_cast<char *>(file_name.c_str()), nullptr};
    const std::vector<std::string> env = end_environment(settings_, fault_seed);
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, theirs, STDERR_FILENO);
    // Each end in a process group of its own, whose parent (this program)
    // is in another group of the session: the group is never orphaned
    // while the soak runs, so the kernel never sends a stopped end SIGHUP
    // (as it does to stopped members of an orphaned group, when the shell
    // that started the soak goes away).  A Ctrl-C at the terminal reaches
    // the soak alone; an end left then ends on its own time limit.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    end.started = clock_type::now();
    const int error = posix_spawn(&end.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(theirs);
    if (error != 0) give_up(std::string("cannot start ") + argv[0], error);
    end.last_step = end.started;
    end.running = true;
    return end;
}

void exchange::reap(end_run &end, int status) {
    const clock_type::time_point now = clock_type::now();
    if (end.terminal >= 0) drain(end, now);
    end.wait_status = status;
    end.running = false;
    end.longest_step_s = std::max(end.longest_step_s, seconds_between(end.last_step, now));
}

void exchange::pump(int wait_ms) {
    std::vector<pollfd> watched;
    for (const end_run &end : ends_) {
        if (end.terminal >= 0) watched.push_back(pollfd{end.terminal, POLLIN, 0});
    }
    if (!watched.empty()) {
        poll(watched.data(), watched.size(), wait_ms);
    } else if (wait_ms > 0) {
        usleep(static_cast<useconds_t>(wait_ms) * 1000U);
    }
    const clock_type::time_point now = clock_type::now();
    for (end_run &end : ends_) {
        if (end.terminal >= 0) drain(end, now);
        int status = 0;
        if (end.running && waitpid(end.pid, &status, WNOHANG) == end.pid) reap(end, status);
    }
    if (!fired_ && any_running() && clock_type::now() > deadline_) fire_watchdog();
}

void exchange::fire_watchdog() {
    fired_ = true;
    for (end_run &end : ends_) {
        if (!end.running) continue;
        end.killed_by_watchdog = true;
        kill(end.pid, SIGKILL);
        int status = 0;
        waitpid(end.pid, &status, 0);
        reap(end, status);
    }
}

bool exchange::any_running() const {
    return std::any_of(ends_.begin(), ends_.end(), [](const end_run &e) { return e.running; });
}

bool exchange::watch_until(const std::function<bool()> &done) {
    while (!fired_ && any_running() && !done()) pump(PUMP_MS);
    return !fired_;
}

bool exchange::watch_for(clock_type::duration span) {
    const clock_type::time_point until = clock_type::now() + span;
    while (!fired_ && any_running() && clock_type::now() < until) pump(PUMP_MS);
    return !fired_;
}

void exchange::finish() {
    watch_until([] { return false; });
    // Whatever is left on the terminals, for a moment at most: the other
    // side goes once the end has ended.
    for (int tries = 0; tries < DRAIN_TRIES; ++tries) {
        bool open = false;
        for (end_run &end : ends_) {
            if (end.terminal >= 0) drain(end, clock_type::now());
            open = open || end.terminal >= 0;
        }
        if (!open) return;
        usleep(PUMP_MS * 1000);
    }
    for (end_run &end : ends_) {
        if (end.terminal >= 0) close(end.terminal);
        end.terminal = -1;
    }
}

void exchange::signal(end_run &end, int signal_number) {
    if (!end.running) return;
    if (signal_number != SIGSTOP && signal_number != SIGCONT) end.signal_sent = signal_number;
    kill(end.pid, signal_number);
}

double exchange::seconds() const { return seconds_between(start_, clock_type::now()); }

}  // namespace soak
