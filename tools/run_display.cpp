// The display of a push or pull run (run_display.h).
#include "run_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "session/wire.h"

namespace parlink_tool {

namespace {

// Set by SIGWINCH; the next drawing asks for the new width.
volatile sig_atomic_t width_changed = 0;

void note_width_change(int) { width_changed = 1; }

int terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    return 0;
}

std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole % 3600 / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

struct sigaction previous_winch {};
int displays_alive = 0;

}  // namespace

line_look run_look(progress_mode mode) { return line_look_for(mode); }

std::string passed_over_line(const std::map<std::string, uint64_t> &counts) {
    uint64_t total = 0;
    std::string classes;
    for (const auto &[kind, count] : counts) {
        if (count == 0) continue;
        total += count;
        const std::string words = kind == "other sessions"          ? "of other sessions"
                                  : kind == "stale frames"          ? "stale"
                                  : kind == "duplicates" && count == 1 ? "duplicate"
                                                                       : kind;
        classes += (classes.empty() ? "" : ", ") + std::to_string(count) + " " + words;
    }
    if (total == 0) return "";
    return "passed over " + std::to_string(total) + (total == 1 ? " frame: " : " frames: ") + classes;
}

run_display::run_display(const session::run_tally &tally, const line_look &look, bool verbose,
                         std::function<int()> width_now)
    : tally_(tally), look_(look), verbose_(verbose), width_now_(std::move(width_now)) {
    if (!width_now_) width_now_ = terminal_width;
    start_ = std::chrono::steady_clock::now();
    if (displays_alive++ == 0) {
        struct sigaction action {};
        action.sa_handler = note_width_change;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, &previous_winch);
    }
}

run_display::~run_display() {
    if (--displays_alive == 0) sigaction(SIGWINCH, &previous_winch, nullptr);
}

void run_display::file_begins(const std::string &name, uint64_t size) {
    if (file_number_ > 0 && name == name_) {
        // The same file again, after a retry or a break: its bytes so far
        // are taken back, so that the run's count holds each file once.
        run_done_ -= file_done_;
    } else if (file_number_ < tally_.files_total || tally_.files_total == 0) {
        ++file_number_;
    }
    name_ = name;
    file_size_ = size;
    file_done_ = 0;
    draw(false);
}

void run_display::bytes_kept(uint64_t count) {
    file_done_ += count;
    run_done_ += count;
    draw(false);
}

void run_display::bytes_moved(uint64_t count) {
    file_done_ += count;
    run_done_ += count;
    run_moved_ += count;
    draw(false);
}

void run_display::note(const std::string &line) {
    clear();
    std::fprintf(stderr, "parlink: %s\n", session::shown_text(line).c_str());
}

void run_display::file_ended(const std::string &name, const char *what, uint64_t size) {
    if (!verbose_) return;
    clear();
    std::string line = std::string(what) + " " + session::shown_text(name);
    const std::string word = what;
    if (word != "skipped" && word != "failed") {
        line += " (" + byte_size_words(static_cast<int64_t>(size)) + (form_.empty() ? "" : ", " + form_) + ")";
    }
    form_.clear();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

double run_display::elapsed_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void run_display::follow_width() {
    if (width_changed == 0) return;
    width_changed = 0;
    const int width = width_now_();
    if (width > 0) look_.width_chars = width;
}

void run_display::clear() {
    if (drawn_ && look_.in_place) {
        if (look_.control_sequences) {
            std::fputs("\r\x1b[K", stderr);
        } else {
            std::fprintf(stderr, "\r%*s\r", look_.width_chars - 1, "");
        }
    }
    drawn_ = false;
}

std::string run_display::line_text() {
    follow_width();
    const uint64_t total = tally_.bytes_total;
    const uint64_t done = run_done_ < total ? run_done_ : total;
    const uint64_t file_done = file_done_ < file_size_ ? file_done_ : file_size_;
    const double elapsed = elapsed_s();
    std::string text = "[" + std::to_string(file_number_) + "/" + std::to_string(tally_.files_total) + "] ";
    if (file_size_ > 0) text += std::to_string(file_done * 100 / file_size_) + "% ";
    std::string figures = "  " + byte_size_words(static_cast<int64_t>(done)) + " / " +
                          byte_size_words(static_cast<int64_t>(total));
    if (elapsed > 0.2 && run_moved_ > 0) {
        const double rate = static_cast<double>(run_moved_) / elapsed;
        figures += "  " + byte_size_words(static_cast<int64_t>(rate)) + "/s";
        if (total > done) figures += "  " + duration_text(static_cast<double>(total - done) / rate) + " left";
    }
    const int width = look_.width_chars - 1;
    std::string name = session::shown_text(name_);
    const int room = width - static_cast<int>(text.size() + figures.size());
    if (room < 4) {
        name.clear();
    } else if (static_cast<int>(name.size()) > room) {
        name = "..." + name.substr(name.size() - static_cast<size_t>(room - 3));
    }
    std::string line = text + name + figures;
    if (static_cast<int>(line.size()) > width && width > 0) line.resize(static_cast<size_t>(width));
    return line;
}

void run_display::draw(bool force) {
    if (!look_.shown) return;
    const auto now = std::chrono::steady_clock::now();
    // In place it is redrawn often; as plain lines (--progress off a
    // terminal) now and then.
    const double interval_s = look_.in_place ? 0.1 : 1.0;
    if (!force && (drawn_ || !look_.in_place) && std::chrono::duration<double>(now - last_draw_).count() < interval_s) {
        return;
    }
    last_draw_ = now;
    const int old_width = look_.width_chars;
    const std::string line = line_text();
    // A narrower terminal wrapped the old line: it is cleared at its old
    // width first.
    if (drawn_ && look_.in_place && look_.width_chars != old_width && !look_.control_sequences) {
        std::fprintf(stderr, "\r%*s", old_width - 1 < look_.width_chars - 1 ? old_width - 1 : look_.width_chars - 1, "");
    }
    if (!look_.in_place) {
        std::fprintf(stderr, "%s\n", line.c_str());
    } else if (look_.control_sequences) {
        std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    } else {
        std::fprintf(stderr, "\r%-*s", look_.width_chars - 1, line.c_str());
    }
    std::fflush(stderr);
    drawn_ = look_.in_place;
}

}  // namespace parlink_tool
