// The sample program's console layer: formatted output that shows the
// program's Shift-JIS texts on any terminal, and the key test that sees a
// single key press without reading it.
#include "console.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

namespace {

// ---- Output -------------------------------------------------------------

// The character set of the program's texts, as iconv names it.
constexpr char text_charset[] = "CP932";
// Asks iconv for a look-alike, or '?', where the terminal lacks a character.
constexpr char transliterate_suffix[] = "//TRANSLIT";
// Shown in place of bytes that are no Shift-JIS character.
constexpr char unshowable_mark = '?';
// Names under which a locale's character set is Shift-JIS: the texts then
// go to the terminal unconverted.
constexpr const char *shift_jis_names[] = {"SHIFT_JIS", "SHIFT-JIS", "SJIS",        "MS_KANJI",
                                           "CSSHIFTJIS", "CP932",    "WINDOWS-31J", "MS932"};
constexpr size_t convert_chunk_bytes = 256;

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

bool output_prepared = false;
iconv_t converter = no_converter;  // set only when the terminal needs conversion

bool is_shift_jis(const char *codeset) {
    for (const char *name : shift_jis_names) {
        if (strcasecmp(codeset, name) == 0) return true;
    }
    return false;
}

// The locale variable that decides the character set, as the C library
// reads them: LC_ALL, else LC_CTYPE, else LANG.
const char *character_set_variable() {
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

bool names_utf8(const char *locale_name) {
    if (locale_name == nullptr) return false;
    const std::string name(locale_name);
    for (const char *spelling : {"UTF-8", "utf-8", "UTF8", "utf8"}) {
        if (name.find(spelling) != std::string::npos) return true;
    }
    return false;
}

// Whether the character set can show the texts' Japanese characters at
// all (a look-alike or '?' does not count).
bool shows_japanese(const char *codeset) {
    const iconv_t exact = iconv_open(codeset, text_charset);
    if (exact == no_converter) return false;
    char sample[] = "\x83\x4c";  // "キ"
    char *in = sample;
    size_t in_left = sizeof sample - 1;
    char out[16];
    char *out_next = out;
    size_t out_left = sizeof out;
    const bool converted = iconv(exact, &in, &in_left, &out_next, &out_left) != static_cast<size_t>(-1);
    iconv_close(exact);
    return converted;
}

// Decided once, at the first output: off a terminal, or on a Shift-JIS
// one, bytes go out as they are; on any other terminal they are converted.
// A locale that names UTF-8 but is not installed (setlocale refuses it)
// still means a UTF-8 terminal; a character set without Japanese gets
// one hint on standard error.
void prepare_output() {
    output_prepared = true;
    if (!isatty(STDOUT_FILENO)) return;
    const bool locale_found = std::setlocale(LC_ALL, "") != nullptr;
    const char *variable = character_set_variable();
    const char *codeset = nl_langinfo(CODESET);
    if (!locale_found && names_utf8(variable)) codeset = "UTF-8";
    if (codeset == nullptr || codeset[0] == '\0' || is_shift_jis(codeset)) return;
    if (!shows_japanese(codeset)) {
        std::fprintf(stderr,
                     "sample: this terminal's character set (%s) cannot show the Japanese texts; set LANG or "
                     "LC_ALL to a UTF-8 locale, e.g. LANG=C.UTF-8\n",
                     codeset);
    }
    const std::string target = std::string(codeset) + transliterate_suffix;
    converter = iconv_open(target.c_str(), text_charset);
    if (converter == no_converter) {
        std::fprintf(stderr, "sample: cannot convert Shift-JIS to %s: texts are shown unconverted\n", codeset);
    }
}

void write_converted(const char *text, size_t length) {
    char *in = const_cast<char *>(text);  // iconv's interface is not const-correct
    size_t in_left = length;
    char out[convert_chunk_bytes];
    while (in_left > 0) {
        char *out_next = out;
        size_t out_left = sizeof out;
        const size_t result = iconv(converter, &in, &in_left, &out_next, &out_left);
        const int failure = errno;
        std::fwrite(out, 1, static_cast<size_t>(out_next - out), stdout);
        if (result == static_cast<size_t>(-1) && failure != E2BIG) {
            // A byte that begins no Shift-JIS character, or a character
            // cut off at the end of the text: mark it and go on.
            std::fputc(unshowable_mark, stdout);
            ++in;
            --in_left;
            iconv(converter, nullptr, nullptr, nullptr, nullptr);
        }
    }
}

// ---- Key test -------------------------------------------------------------

// Signals after which the terminal must not stay in key mode.  The handler
// puts the terminal back and lets the signal take its default course.
constexpr int restoring_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t restoring_signal_count = sizeof restoring_signals / sizeof restoring_signals[0];

bool key_test_started = false;
termios saved_settings{};                // the terminal as the key test found it
volatile sig_atomic_t key_mode_on = 0;  // 1 while the terminal is in key mode
struct sigaction previous_actions[restoring_signal_count];
bool handler_installed[restoring_signal_count] = {};

void on_restoring_signal(int signal_number) {
    console_restore();
    // The handler was installed to run once: the signal raised again now
    // gets its default action as soon as this handler returns.
    std::raise(signal_number);
}

void install_handlers() {
    for (size_t i = 0; i < restoring_signal_count; ++i) {
        if (sigaction(restoring_signals[i], nullptr, &previous_actions[i]) != 0) continue;
        // A signal that the program was started to ignore stays ignored,
        // and one that the program handles itself keeps its handler (which
        // calls console_restore).
        if (previous_actions[i].sa_handler != SIG_DFL) continue;
        struct sigaction action{};
        action.sa_handler = on_restoring_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        handler_installed[i] = sigaction(restoring_signals[i], &action, nullptr) == 0;
    }
}

void remove_handlers() {
    for (size_t i = 0; i < restoring_signal_count; ++i) {
        if (!handler_installed[i]) continue;
        sigaction(restoring_signals[i], &previous_actions[i], nullptr);
        handler_installed[i] = false;
    }
}

// Stopping and going on (Ctrl-Z, then fg): the terminal goes back to the
// shell's settings before the program stops, and into key mode again when
// it is continued, so the key wait never needs Enter after fg.
termios key_settings{};
volatile sig_atomic_t key_mode_wanted = 0;  // 1 while the key test waits
struct sigaction previous_stop_action {};
struct sigaction previous_continue_action {};
bool job_handlers_installed = false;

void on_stop(int) {
    const int saved_errno = errno;
    console_restore();
    // Stop with the default action, which the handler cannot take itself.
    kill(getpid(), SIGSTOP);
    errno = saved_errno;
}

void on_continue(int) {
    if (key_mode_wanted == 0) return;
    const int saved_errno = errno;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_settings) == 0) key_mode_on = 1;
    errno = saved_errno;
}

void install_job_handlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop;
    if (sigaction(SIGTSTP, nullptr, &previous_stop_action) != 0 || previous_stop_action.sa_handler != SIG_DFL) return;
    sigaction(SIGTSTP, &action, nullptr);
    action.sa_handler = on_continue;
    sigaction(SIGCONT, &action, &previous_continue_action);
    job_handlers_installed = true;
}

void remove_job_handlers() {
    if (!job_handlers_installed) return;
    sigaction(SIGTSTP, &previous_stop_action, nullptr);
    sigaction(SIGCONT, &previous_continue_action, nullptr);
    job_handlers_installed = false;
}

// Single keys without Enter and without echo; signals from the keyboard
// (Ctrl-C) still work.  TCSANOW, not TCSAFLUSH: a key typed already must
// stay in the queue.
void enter_key_mode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_settings) != 0) return;
    key_settings = saved_settings;
    key_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;
    install_handlers();
    std::atexit(console_restore);
    key_mode_on = 1;
    key_mode_wanted = 1;
    install_job_handlers();
    if (tcsetattr(STDIN_FILENO, TCSANOW, &key_settings) != 0) {
        key_mode_on = 0;
        key_mode_wanted = 0;
        remove_job_handlers();
        remove_handlers();
    }
}

void leave_key_mode() {
    // The terminal first: a signal between the two steps still finds it
    // handled.
    key_mode_wanted = 0;
    console_restore();
    remove_job_handlers();
    remove_handlers();
}

}  // namespace

void console_printf(const char *format, ...) {
    if (!output_prepared) prepare_output();
    va_list arguments;
    va_start(arguments, format);
    if (converter == no_converter) {
        std::vfprintf(stdout, format, arguments);
    } else {
        va_list measuring;
        va_copy(measuring, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, measuring);
        va_end(measuring);
        if (length > 0) {
            std::vector<char> text(static_cast<size_t>(length) + 1);
            std::vsnprintf(text.data(), text.size(), format, arguments);
            write_converted(text.data(), static_cast<size_t>(length));
        }
    }
    va_end(arguments);
    std::fflush(stdout);
}

bool console_key_waiting(int32_t wait_ms) {
    if (!key_test_started) {
        key_test_started = true;
        enter_key_mode();
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, wait_ms);
    if (ready == 0) return false;
    if (ready < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    // Input waiting, the end of input, or standard input that cannot be
    // watched at all (closed, in error): the wait is over either way.
    leave_key_mode();
    return true;
}

void console_restore() {
    if (key_mode_on == 0) return;
    const int saved_errno = errno;
    key_mode_on = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    errno = saved_errno;
}
