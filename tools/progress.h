// The progress line of the transfers and the waiting line before them:
// one line of standard error, redrawn in place on a terminal, with the
// bytes moved, the rate over the last few seconds and, only when the
// total is truly known (the sending side's file length, or --size N on
// the receiving side), the percentage, a bar and the time left.
//
// The pieces stand alone for other commands: progress_line builds the
// text without a terminal or a clock, rate_window turns (time, bytes)
// samples into a rate, status_line shows and clears one line, and
// progress_begin/progress_update/progress_end keep the tally of the one
// library transfer in flight (the library's callback has no context).
#ifndef PARLINK_TOOLS_PROGRESS_H
#define PARLINK_TOOLS_PROGRESS_H

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace parlink_tool {

// Whether progress is shown: automatic shows it when standard error is a
// terminal, quiet never (--quiet), forced always (--progress).
enum class progress_mode { automatic, quiet, forced };

// How a line is put on standard error.
struct line_look {
    bool shown = false;             // anything at all
    bool in_place = false;          // redrawn in place (a terminal): "\r" before each drawing
    bool control_sequences = false; // "\x1b[K" may clear the rest of the line (not TERM=dumb)
    int width_chars = 80;           // the terminal's width
};

// The look for this process's standard error: a terminal draws in place,
// with control sequences unless TERM is unset, "dumb" or empty; forced
// output off a terminal writes plain lines now and then.
line_look line_look_for(progress_mode mode);

// What one drawing shows.  A total of 0 or less, or one that the bytes
// moved have passed, is unknown; a negative rate is not known yet.
struct progress_state {
    int64_t done_bytes = 0;
    int64_t total_bytes = 0;
    double rate_bytes_per_s = -1.0;
};

// The line's text, never wider than width_chars, without "\r" or "\n".
std::string progress_line(const progress_state &state, int width_chars);

// "512 B", "1.5 KiB", "12.0 MiB", ...
std::string byte_size_words(int64_t size_bytes);

// The rate over the last window_s seconds of (time, total bytes) samples;
// negative until two samples lie far enough apart.  The first sample is
// taken at the first chunk, so a wait before the transfer never counts.
class rate_window {
public:
    rate_window() = default;
    explicit rate_window(double window_s) : window_s_(window_s) {}
    void add(double time_s, int64_t done_bytes);
    double rate_bytes_per_s() const;
    void clear() { samples_.clear(); }

private:
    double window_s_ = 3.0;
    std::deque<std::pair<double, int64_t>> samples_;
};

// One line shown on standard error and taken away again: "waiting for the
// other end on ...", or the progress line.  Shown only when the look says
// so; clear() leaves the cursor at the start of an empty line, finish()
// ends the line so that it stays.
class status_line {
public:
    explicit status_line(const line_look &look) : look_(look) {}
    // Shown in place of the line before, cut to the terminal's width.
    void show(const std::string &full_text);
    void clear();
    void finish();
    bool visible() const { return visible_chars_ > 0; }

private:
    line_look look_;
    size_t visible_chars_ = 0;
};

// The line drawn in place on standard error now, as its drawer says
// (chars 0: none), so that an interrupt handler can take it away before
// its own line: erase_drawn_line is async-signal-safe.
void note_drawn_line(size_t chars, bool control_sequences);
void erase_drawn_line();

// The tally of the library transfer in flight.  known_total_bytes is 0
// when the total is unknown; waiting_text, when not empty, is shown until
// the first chunk moves.
void progress_begin(progress_mode mode, int64_t known_total_bytes, const std::string &waiting_text = "");

// The callback handed to par_send_file and par_rcv_file.  The library's
// total is not used: on the receiving side it is the file's bytes 4 to 7.
void progress_update(int32_t total, int32_t count);

// Whether the first chunk has moved.
bool progress_started();

// End the transfer: a completed one is drawn once more, and a shown line
// is ended (or the waiting line taken away).  Returns the bytes moved.
int64_t progress_end(bool completed);

}  // namespace parlink_tool

#endif
