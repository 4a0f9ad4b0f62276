// The progress and waiting lines of progress.h.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace parlink_tool {

namespace {

// Turns the byte counts of a transfer callback into one line on standard error and keeps that line
// erasable from a signal handler. progress_begin resets the shared tally, progress_update adds
// each chunk and redraws at limited intervals, and progress_end draws the last state and ends the
// line. The text comes from progress_line, the output goes through status_line, and status_line
// records what stands on the terminal in two variables that erase_drawn_line reads. The tally has
// no lock, so it serves one transfer at a time.
constexpr int default_width_chars = 80;
constexpr int bar_min_chars = 10;
constexpr int bar_frame_chars = 3;  // "[" before the bar, "] " after it
constexpr double redraw_interval_s = 0.1;
constexpr double plain_line_interval_s = 1.0;  // forced progress off a terminal
constexpr double rate_min_span_s = 0.05;
constexpr int64_t kibibyte_bytes = 1024;
constexpr int seconds_per_minute = 60;
constexpr int seconds_per_hour = 3600;
constexpr int percent_full = 100;

using steady = std::chrono::steady_clock;

// Hours appear only when there are any: 65 gives "1:05", 3725 gives "1:02:05".
std::string duration_words(int64_t duration_s) {
    char text[32];
    const int64_t hours = duration_s / seconds_per_hour;
    const int64_t minutes = duration_s % seconds_per_hour / seconds_per_minute;
    const int64_t seconds = duration_s % seconds_per_minute;
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes, seconds);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, minutes, seconds);
    }
    return text;
}

void put_text(const std::string &text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// started is set by the first chunk, drawn by the first progress line; a waiting line sets
// neither, which is how progress_end tells the two lines apart.
struct tally {
    line_look look;
    int64_t done_bytes = 0;
    int64_t total_bytes = 0;
    bool started = false;
    steady::time_point first_chunk;
    steady::time_point last_draw;
    bool drawn = false;
    rate_window rate;
};

tally current;
status_line current_line{line_look{}};

// A signal handler may read these between any two steps of ordinary code, hence volatile
// sig_atomic_t. A drawn_chars of 0 means there is nothing to erase.
volatile sig_atomic_t drawn_chars = 0;
volatile sig_atomic_t drawn_with_sequences = 0;

double seconds_since_first_chunk() {
    return std::chrono::duration<double>(steady::now() - current.first_chunk).count();
}

void draw_progress() {
    const progress_state state{current.done_bytes, current.total_bytes, current.rate.rate_bytes_per_s()};
    // One column is left free so that a full line never wraps.
    current_line.show(progress_line(state, current.look.width_chars - 1));
    current.last_draw = steady::now();
    current.drawn = true;
}

}  // namespace

line_look line_look_for(progress_mode mode) {
    line_look look;
    if (mode == progress_mode::quiet) return look;
    const bool terminal = isatty(STDERR_FILENO) == 1;
    if (!terminal && mode != progress_mode::forced) return look;
    look.shown = true;
    look.in_place = terminal;
    const char *term = std::getenv("TERM");
    look.control_sequences = terminal && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
    winsize size{};
    // A terminal that reports 0 columns gets the default width, as does output that is not a
    // terminal.
    look.width_chars = terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0
                           ? static_cast<int>(size.ws_col)
                           : default_width_chars;
    return look;
}

std::string byte_size_words(int64_t size_bytes) {
    if (size_bytes < kibibyte_bytes) return std::to_string(size_bytes) + " B";
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double size = static_cast<double>(size_bytes) / kibibyte_bytes;
    size_t unit = 0;
    // The unit stops at TiB, so larger sizes only grow in number. 1536 bytes give "1.5 KiB".
    while (size >= kibibyte_bytes && unit + 1 < std::size(units)) {
        size /= kibibyte_bytes;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", size, units[unit]);
    return text;
}

std::string progress_line(const progress_state &state, int width_chars) {
    // This test also guards the divisions below against a zero total, and keeps the filled part
    // from exceeding the bar, which would wrap the unsigned subtraction.
    const bool total_known = state.total_bytes > 0 && state.done_bytes <= state.total_bytes;
    const bool rate_known = state.rate_bytes_per_s >= 0.0;
    const size_t width = static_cast<size_t>(std::max(width_chars, 0));

    std::string figures = byte_size_words(state.done_bytes);
    if (total_known) figures += " / " + byte_size_words(state.total_bytes);
    figures += "  ";
    figures += rate_known ? byte_size_words(std::llround(state.rate_bytes_per_s)) + "/s" : "-- B/s";
    if (total_known) {
        figures += "  ";
        // Tested before the rate, so a finished transfer shows "0:00 left" even if it was too
        // short to have a rate.
        if (state.done_bytes == state.total_bytes) {
            figures += duration_words(0) + " left";
        } else if (rate_known && state.rate_bytes_per_s > 0) {
            const double left_s =
                static_cast<double>(state.total_bytes - state.done_bytes) / state.rate_bytes_per_s;
            figures += duration_words(std::llround(left_s)) + " left";
        } else {
            figures += "--:-- left";
        }
    }
    if (!total_known) return figures.substr(0, width);

    // Rounds down, so 100% appears only when every byte has moved: 999 of 1000 gives 99.
    const int percent = static_cast<int>(state.done_bytes * percent_full / state.total_bytes);
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%% ", percent);
    const std::string tail = std::string(percent_text) + figures;
    // The bar takes what the tail leaves. With 512 KiB of 1 MiB done at 256 KiB/s, the tail has 48
    // characters, so a width of 79 leaves 79 - 48 - 3 = 28 for the bar, 14 of them filled.
    const int bar_chars = width_chars - static_cast<int>(tail.size()) - bar_frame_chars;
    if (bar_chars < bar_min_chars) return tail.substr(0, width);
    const auto filled_chars = static_cast<size_t>(state.done_bytes * bar_chars / state.total_bytes);
    std::string line;
    line.reserve(width);
    line.push_back('[');
    line.append(filled_chars, '#');
    line.append(static_cast<size_t>(bar_chars) - filled_chars, '.');
    line.append("] ");
    line.append(tail);
    return line;
}

void rate_window::add(double time_s, int64_t done_bytes) {
    samples_.emplace_back(time_s, done_bytes);
    // Keep one sample at or before the window's start, so that the window
    // spans its full length once the transfer has run that long.
    while (samples_.size() > 2 && samples_[1].first <= time_s - window_s_) samples_.pop_front();
}

// The oldest sample is only the baseline, so its bytes do not count: (0 s, 1000) and (2 s, 5000)
// give 2000 bytes per second.
double rate_window::rate_bytes_per_s() const {
    if (samples_.size() < 2) return -1.0;
    const double span_s = samples_.back().first - samples_.front().first;
    if (span_s < rate_min_span_s) return -1.0;
    return static_cast<double>(samples_.back().second - samples_.front().second) / span_s;
}

void note_drawn_line(size_t chars, bool control_sequences) {
    // Stored before the count, so a handler that interrupts here never finds a new count with the
    // old way of erasing.
    drawn_with_sequences = control_sequences ? 1 : 0;
    drawn_chars = static_cast<sig_atomic_t>(std::min<size_t>(chars, 4096));
}

void erase_drawn_line() {
    static const char blanks[] = "                                                                ";
    sig_atomic_t left = drawn_chars;
    if (left <= 0) return;
    // Zeroed before the writes, so a further call finds nothing to erase. Only write is used,
    // since stdio may not be called from a signal handler.
    drawn_chars = 0;
    ssize_t ignored = 0;
    if (drawn_with_sequences != 0) {
        ignored = ::write(STDERR_FILENO, "\r\x1b[K", 4);
        (void)ignored;
        return;
    }
    ignored = ::write(STDERR_FILENO, "\r", 1);
    while (left > 0) {
        const size_t n = std::min<size_t>(static_cast<size_t>(left), sizeof blanks - 1);
        ignored = ::write(STDERR_FILENO, blanks, n);
        // Counts down whatever write returned, so a failing write cannot keep the loop going.
        left -= static_cast<sig_atomic_t>(n);
    }
    ignored = ::write(STDERR_FILENO, "\r", 1);
    (void)ignored;
}

void status_line::show(const std::string &full_text) {
    if (!look_.shown) return;
    // Each call leaves a finished line here and visible_chars_ stays 0, so clear and finish have
    // nothing to do.
    if (!look_.in_place) {
        put_text(full_text + "\n");
        return;
    }
    // Cut to leave the last column free: a line that wraps can no longer
    // be redrawn in place.
    const std::string text = full_text.substr(0, static_cast<size_t>(std::max(look_.width_chars - 1, 1)));
    std::string drawing = "\r" + text;
    if (look_.control_sequences) {
        drawing += "\x1b[K";
    } else if (text.size() < visible_chars_) {
        // No control sequence to clear the rest: blanks over the old text.
        drawing.append(visible_chars_ - text.size(), ' ');
        drawing += "\r" + text;
    }
    // At least 1, so that even an empty text counts as a line that clear must take away.
    visible_chars_ = std::max<size_t>(text.size(), 1);
    put_text(drawing);
    note_drawn_line(visible_chars_, look_.control_sequences);
}

void status_line::clear() {
    if (!look_.shown || !look_.in_place || visible_chars_ == 0) return;
    std::string wipe = "\r";
    if (look_.control_sequences) {
        wipe += "\x1b[K";
    } else {
        wipe.append(visible_chars_, ' ');
        wipe += '\r';
    }
    put_text(wipe);
    visible_chars_ = 0;
    note_drawn_line(0, false);
}

void status_line::finish() {
    if (!look_.shown || !look_.in_place || visible_chars_ == 0) return;
    put_text("\n");
    visible_chars_ = 0;
    // The cursor has moved to a new line, so a later erase must not act on the old width.
    note_drawn_line(0, false);
}

void progress_begin(progress_mode mode, int64_t known_total_bytes, const std::string &waiting_text) {
    current = tally{};
    current.look = line_look_for(mode);
    current.total_bytes = known_total_bytes;
    // The new object knows of no visible line, so an earlier one has to be cleared or finished
    // before this.
    current_line = status_line(current.look);
    if (!waiting_text.empty() && current.look.in_place) current_line.show(waiting_text);
}

void progress_update(int32_t, int32_t count) {
    if (!current.started) {
        current_line.clear();  // the waiting line, if any
        current.started = true;
        current.first_chunk = steady::now();
    }
    // count is the size of this chunk, not a running total. It is added even when nothing is
    // shown, because progress_end returns the sum.
    current.done_bytes += count;
    current.rate.add(seconds_since_first_chunk(), current.done_bytes);
    if (!current.look.shown) return;
    const double interval_s = current.look.in_place ? redraw_interval_s : plain_line_interval_s;
    // The first chunk draws at once, still with "-- B/s", since one sample gives no rate.
    if (!current.drawn ||
        std::chrono::duration<double>(steady::now() - current.last_draw).count() >= interval_s) {
        draw_progress();
    }
}

bool progress_started() { return current.started; }

int64_t progress_end(bool completed) {
    if (current.look.shown) {
        if (completed && current.started) {
            // A finished transfer is whole, whatever total was expected;
            // one whose total was never known still shows none.
            if (current.total_bytes > 0) current.total_bytes = current.done_bytes;
            draw_progress();
        }
        // A transfer that ends before any chunk has at most its waiting line up, which is removed;
        // a failed one keeps its last drawn progress line.
        if (current.drawn) {
            current_line.finish();
        } else {
            current_line.clear();
        }
    }
    return current.done_bytes;
}

}  // namespace parlink_tool
