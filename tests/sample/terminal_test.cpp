// The sample program on a terminal (a pseudo-terminal from forkpty): the
// key wait takes one key press without Enter and waits until it comes, the
// key stays unread for whoever reads next, the terminal's settings come
// back on a normal end and after SIGINT or SIGTERM, a stop gives the
// terminal back and going on takes key mode again, and the texts show in
// Japanese on a UTF-8 terminal (also when its locale is not installed) or
// with one hint where the character set has no Japanese.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sample/harness.h"
#include "support/files.h"

namespace {

using sample_test::peer_action;

enum class run_kind {
    key_before_prompt,  // the key is typed before the program starts
    key_after_prompt,   // the key is typed while the program waits for it
    ctrl_c,             // Ctrl-C while the program waits for a key
    sigterm,            // SIGTERM while the program waits for a key
};

struct terminal_case {
    const char *name;
    run_kind kind;
};

const terminal_case terminal_cases[] = {
    {"KeyBeforePrompt", run_kind::key_before_prompt},
    {"KeyAfterPrompt", run_kind::key_after_prompt},
    {"CtrlC", run_kind::ctrl_c},
    {"Sigterm", run_kind::sigterm},
};

constexpr char typed_key = 'k';
constexpr char interrupt_key = '\x03';  // Ctrl-C under the default settings
constexpr int exit_some_role_failed = 1;
constexpr int exec_failed_status = 127;
constexpr int guard_s = 60;
constexpr int ms_per_s = 1000;
// How long the waiting program is watched for output that must not come.
constexpr auto quiet_window = std::chrono::milliseconds(300);
constexpr auto settle_interval = std::chrono::milliseconds(5);
constexpr int read_chunk_bytes = 4096;

// What the shell in the terminal found after the program ended.
struct report {
    int wait_status;
    int settings_restored;
    int keys_unread;
    char first_unread;
};

bool in_key_mode(int terminal) {
    termios settings{};
    return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

bool same_settings(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

void wait_until(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_s);
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(settle_interval);
}

// The child on the terminal plays a shell: it notes the settings, runs the
// sample in its folder when told to go, and afterwards reports how the
// sample ended, whether the settings are as before and what input is left.
[[noreturn]] void play_shell(const std::string &folder, run_kind kind, int go_fd, int report_fd) {
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    char go = 0;
    if (read(go_fd, &go, 1) != 1) _exit(exec_failed_status);

    const pid_t sample = fork();
    if (sample == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (chdir(folder.c_str()) != 0) _exit(exec_failed_status);
        execl(SAMPLE_PATH, SAMPLE_PATH, static_cast<char *>(nullptr));
        _exit(exec_failed_status);
    }
    if (kind == run_kind::sigterm) {
        wait_until([] { return in_key_mode(STDIN_FILENO); });
        kill(sample, SIGTERM);
    }
    report result{};
    waitpid(sample, &result.wait_status, 0);

    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    result.settings_restored = same_settings(before, after);
    termios look = after;
    look.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    look.c_cc[VMIN] = 0;
    look.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &look);
    char unread[read_chunk_bytes];
    const ssize_t got = read(STDIN_FILENO, unread, sizeof unread);
    result.keys_unread = got > 0 ? static_cast<int>(got) : 0;
    result.first_unread = got > 0 ? unread[0] : '\0';
    if (write(report_fd, &result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(exec_failed_status);
    _exit(0);
}

// Reads what the terminal shows, without blocking for longer than wait.
void read_screen(int terminal, std::string &screen, std::chrono::milliseconds wait) {
    pollfd output{terminal, POLLIN, 0};
    while (poll(&output, 1, static_cast<int>(wait.count())) > 0) {
        char chunk[read_chunk_bytes];
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        if (got <= 0) return;  // the terminal's last user has gone
        screen.append(chunk, static_cast<size_t>(got));
        wait = std::chrono::milliseconds(0);
    }
}

std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
}

// Test names and failure messages show a case by its name.
void PrintTo(const terminal_case &c, std::ostream *out) { *out << c.name; }

class TerminalTest : public testing::TestWithParam<terminal_case> {};

TEST_P(TerminalTest, KeyWaitAndTerminalSettings) {
    const run_kind kind = GetParam().kind;
    const bool key_pressed = kind == run_kind::key_before_prompt || kind == run_kind::key_after_prompt;
    sample_test::scratch scratch;
    const std::string sample_dir = scratch.folder("sample");
    // A peer that refuses the sample's command ends the exchange soon after
    // the key.
    const std::vector<sample_test::peer_step> refusal = {{peer_action::receive_frame, "F"},
                                                         {peer_action::send_frame, "X"}};
    const pid_t peer = key_pressed ? sample_test::start_scripted_peer(scratch.folder("peer"), refusal) : -1;

    int go_pipe[2];
    int report_pipe[2];
    ASSERT_EQ(pipe(go_pipe), 0);
    ASSERT_EQ(pipe(report_pipe), 0);
    int terminal = -1;
    const pid_t shell = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        close(go_pipe[1]);
        close(report_pipe[0]);
        setenv("LC_ALL", "C.UTF-8", 1);
        play_shell(sample_dir, kind, go_pipe[0], report_pipe[1]);
    }
    close(go_pipe[0]);
    close(report_pipe[1]);

    std::string screen;
    if (kind == run_kind::key_before_prompt) {
        ASSERT_EQ(write(terminal, &typed_key, 1), 1);
        wait_until([&] {  // the terminal has taken the key: it echoes it
            read_screen(terminal, screen, settle_interval);
            return !screen.empty();
        });
    }
    ASSERT_EQ(write(go_pipe[1], "g", 1), 1);

    const std::string prompt = "\nキーを押して下さい\n";
    if (kind != run_kind::key_before_prompt) {
        wait_until([&] {
            read_screen(terminal, screen, settle_interval);
            return in_key_mode(terminal) && without_carriage_returns(screen).find(prompt) != std::string::npos;
        });
        ASSERT_TRUE(in_key_mode(terminal));
    }
    if (kind == run_kind::key_after_prompt) {
        const std::string before_key = screen;
        read_screen(terminal, screen, quiet_window);
        EXPECT_EQ(screen, before_key) << "the program went on without a key";
        ASSERT_EQ(write(terminal, &typed_key, 1), 1);
    }
    if (kind == run_kind::ctrl_c) {
        ASSERT_EQ(write(terminal, &interrupt_key, 1), 1);
    }

    // A program that never ends its wait is killed with its shell.
    report result{};
    pollfd reported{report_pipe[0], POLLIN, 0};
    const ssize_t got = poll(&reported, 1, guard_s * ms_per_s) > 0 ? read(report_pipe[0], &result, sizeof result) : 0;
    if (got == 0) kill(-shell, SIGKILL);
    read_screen(terminal, screen, settle_interval);
    const sample_test::ending shell_end = sample_test::wait_for(shell, guard_s);
    close(terminal);
    close(go_pipe[1]);
    close(report_pipe[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_EQ(shell_end.exit_status, 0);
    EXPECT_TRUE(result.settings_restored);

    if (key_pressed) {
        EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == exit_some_role_failed);
        EXPECT_EQ(result.keys_unread, 1);
        EXPECT_EQ(result.first_unread, typed_key);
        const std::string echo = kind == run_kind::key_before_prompt ? std::string(1, typed_key) : "";
        EXPECT_EQ(without_carriage_returns(screen),
                  echo + prompt + "\nパラレル・リンク通信開始\nコマンド送信：成功\nコマンド受信");
        EXPECT_EQ(sample_test::wait_for(peer, guard_s).exit_status, static_cast<int>(refusal.size()));
    } else {
        // Interrupted: 128 + the signal's number, and one line saying so.
        const int expected_status = kind == run_kind::ctrl_c ? 130 : 143;
        EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == expected_status);
        EXPECT_EQ(without_carriage_returns(screen), prompt + "sample: interrupted while waiting for a key\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalTest, testing::ValuesIn(terminal_cases),
                         [](const testing::TestParamInfo<terminal_case> &param_info) { return param_info.param.name; });

// ---- The sample alone on a terminal ----------------------------------------

// The sample started straight on a new terminal, with the locale
// variables given (the others unset), in a folder of the scratch.
struct lone_sample {
    pid_t pid = -1;
    int terminal = -1;
    std::string screen;

    lone_sample(const std::string &folder, const std::vector<std::pair<const char *, const char *>> &locale) {
        pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(name);
            for (const auto &[name, value] : locale) setenv(name, value, 1);
            if (chdir(folder.c_str()) != 0) _exit(exec_failed_status);
            execl(SAMPLE_PATH, SAMPLE_PATH, static_cast<char *>(nullptr));
            _exit(exec_failed_status);
        }
    }
    ~lone_sample() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            sample_test::wait_for(pid, guard_s);
        }
        if (terminal >= 0) close(terminal);
    }
    lone_sample(const lone_sample &) = delete;
    lone_sample &operator=(const lone_sample &) = delete;

    void wait_for_key_mode(bool on) {
        wait_until([&] {
            read_screen(terminal, screen, settle_interval);
            return in_key_mode(terminal) == on;
        });
    }
    sample_test::ending finish() {
        read_screen(terminal, screen, settle_interval);
        const sample_test::ending end = sample_test::wait_for(pid, guard_s);
        pid = -1;
        read_screen(terminal, screen, settle_interval);
        return end;
    }
};

TEST(TerminalJobControl, AfterAStopAndContinueTheKeyWaitTakesASingleKeyAgain) {
    sample_test::scratch scratch;
    const std::vector<sample_test::peer_step> refusal = {{peer_action::receive_frame, "F"},
                                                         {peer_action::send_frame, "X"}};
    const pid_t peer = sample_test::start_scripted_peer(scratch.folder("peer"), refusal);
    lone_sample sample(scratch.folder("sample"), {{"LC_ALL", "C.UTF-8"}});
    ASSERT_GT(sample.pid, 0);
    sample.wait_for_key_mode(true);
    ASSERT_TRUE(in_key_mode(sample.terminal));

    // Ctrl-Z: the terminal goes back to the shell's settings and the
    // program stops.
    kill(sample.pid, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(sample.pid, &status, WUNTRACED), sample.pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_FALSE(in_key_mode(sample.terminal));

    // fg: key mode again, and one key without Enter ends the wait.
    kill(sample.pid, SIGCONT);
    sample.wait_for_key_mode(true);
    ASSERT_TRUE(in_key_mode(sample.terminal));
    ASSERT_EQ(write(sample.terminal, &typed_key, 1), 1);
    const sample_test::ending end = sample.finish();
    EXPECT_EQ(end.exit_status, exit_some_role_failed);
    EXPECT_NE(sample.screen.find("コマンド送信：成功"), std::string::npos) << sample.screen;
    EXPECT_EQ(sample_test::wait_for(peer, guard_s).exit_status, static_cast<int>(refusal.size()));
}

TEST(TerminalLocale, TextsShowInJapaneseOrWithOneHintOnWhatToSet) {
    struct row {
        const char *name;
        std::vector<std::pair<const char *, const char *>> locale;
        bool japanese;
    };
    const std::string hint = "sample: this terminal's character set (ANSI_X3.4-1968) cannot show the Japanese "
                             "texts; set LANG or LC_ALL to a UTF-8 locale, e.g. LANG=C.UTF-8";
    const row rows[] = {
        {"LANG=C", {{"LANG", "C"}}, false},
        {"no locale variable", {}, false},
        // Named UTF-8 but not installed: UTF-8 all the same.
        {"LANG=xx_YY.UTF-8", {{"LANG", "xx_YY.UTF-8"}}, true},
        {"LC_ALL=C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, true},
    };
    for (const row &r : rows) {
        sample_test::scratch scratch;
        lone_sample sample(scratch.folder("sample"), r.locale);
        ASSERT_GT(sample.pid, 0);
        sample.wait_for_key_mode(true);
        kill(sample.pid, SIGTERM);
        sample.finish();
        const std::string screen = without_carriage_returns(sample.screen);
        EXPECT_EQ(screen.find("キーを押して下さい") != std::string::npos, r.japanese) << r.name << ": " << screen;
        EXPECT_EQ(support::count_of(screen, hint), r.japanese ? 0u : 1u) << r.name << ": " << screen;
    }
}

}  // namespace
