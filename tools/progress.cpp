// The file transfers' progress bar.  The library's callback carries no
// context of its own, so the tally of the one transfer in flight is kept
// here; the line itself is built by progress_line so that its layout can
// be checked without a terminal or a clock.
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace parlink_tool {

namespace {

constexpr int default_width_chars = 80;
constexpr int bar_min_chars = 10;
constexpr int bar_frame_chars = 3;  // "[" before the bar, "] " after it
constexpr double redraw_interval_s = 0.1;
constexpr double rate_min_elapsed_s = 0.05;
constexpr int64_t kibibyte_bytes = 1024;
constexpr int seconds_per_minute = 60;
constexpr int seconds_per_hour = 3600;
constexpr int percent_full = 100;

using steady = std::chrono::steady_clock;

struct tally {
    bool draw = false;
    int64_t done_bytes = 0;
    int64_t total_bytes = 0;
    steady::time_point start;
    steady::time_point last_draw;
    bool drawn = false;
};

tally current;

std::string duration_words(int64_t duration_s) {
    char text[32];
    const int64_t hours = duration_s / seconds_per_hour;
    const int64_t minutes = duration_s % seconds_per_hour / seconds_per_minute;
    const int64_t seconds = duration_s % seconds_per_minute;
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, hours, minutes,
                      seconds);
    } else {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, minutes, seconds);
    }
    return text;
}

int terminal_width_chars() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return default_width_chars;
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

void draw_bar() {
    const progress_state state{current.done_bytes, current.total_bytes,
                               seconds_since(current.start)};
    std::fprintf(stderr, "\r%s\x1b[K", progress_line(state, terminal_width_chars() - 1).c_str());
    std::fflush(stderr);
    current.last_draw = steady::now();
    current.drawn = true;
}

}  // namespace

std::string byte_size_words(int64_t size_bytes) {
    if (size_bytes < kibibyte_bytes) return std::to_string(size_bytes) + " B";
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double size = static_cast<double>(size_bytes) / kibibyte_bytes;
    size_t unit = 0;
    while (size >= kibibyte_bytes && unit + 1 < std::size(units)) {
        size /= kibibyte_bytes;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", size, units[unit]);
    return text;
}

std::string progress_line(const progress_state &state, int width_chars) {
    const bool total_known = state.total_bytes > 0 && state.done_bytes <= state.total_bytes;
    const bool rate_known = state.elapsed_s >= rate_min_elapsed_s;
    const double rate_bytes_per_s = rate_known ? static_cast<double>(state.done_bytes) / state.elapsed_s : 0.0;

    std::string figures = byte_size_words(state.done_bytes);
    if (total_known) figures += " / " + byte_size_words(state.total_bytes);
    figures += "  ";
    figures += rate_known ? byte_size_words(static_cast<int64_t>(rate_bytes_per_s)) + "/s" : "-- B/s";
    if (total_known) {
        figures += "  ";
        if (state.done_bytes == state.total_bytes) {
            figures += duration_words(0) + " left";
        } else if (rate_known && rate_bytes_per_s > 0) {
            const double left_s = static_cast<double>(state.total_bytes - state.done_bytes) / rate_bytes_per_s;
            figures += duration_words(std::llround(left_s)) + " left";
        } else {
            figures += "--:-- left";
        }
    }
    if (!total_known) return figures;

    const int percent = static_cast<int>(state.done_bytes * percent_full / state.total_bytes);
    char percent_text[8];
    std::snprintf(percent_text, sizeof percent_text, "%3d%% ", percent);
    const std::string tail = std::string(percent_text) + figures;
    const int bar_chars = width_chars - static_cast<int>(tail.size()) - bar_frame_chars;
    if (bar_chars < bar_min_chars) return tail;
    const int filled_chars = static_cast<int>(state.done_bytes * bar_chars / state.total_bytes);
    std::string line;
    line.reserve(static_cast<size_t>(bar_chars + bar_frame_chars) + tail.size());
    line.push_back('[');
    line.append(static_cast<size_t>(filled_chars), '#');
    line.append(static_cast<size_t>(bar_chars - filled_chars), '.');
    line.append("] ");
    line.append(tail);
    return line;
}

void progress_begin(bool draw) {
    current = tally{};
    current.draw = draw;
    current.start = steady::now();
}

void progress_update(int32_t total, int32_t count) {
    if (total != 0) current.total_bytes = total;
    current.done_bytes += count;
    if (current.draw && (!current.drawn || seconds_since(current.last_draw) >= redraw_interval_s)) {
        draw_bar();
    }
}

int64_t progress_end(bool completed) {
    if (current.draw) {
        // Whatever the first chunk claimed, a finished transfer is whole.
        if (completed) current.total_bytes = current.done_bytes;
        if (completed) draw_bar();
        if (current.drawn) std::fputc('\n', stderr);
    }
    return current.done_bytes;
}

}  // namespace parlink_tool
