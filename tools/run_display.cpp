// The display of a push or pull run (run_display.h).
#include "run_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "session/wire.h"

namespace parlink_tool {

namespace {

// Set by SIGWINCH; the next drawing asks for the new width.
volatile sig_atomic_t width_changed = 0;

// Does nothing but set the flag, as a signal handler may; the width is asked for later, in
// follow_width.
void note_width_change(int) { width_changed = 1; }

// Returns 0 when the width cannot be found out, and follow_width then keeps the one it has.
int terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return static_cast<int>(size.ws_col);
    return 0;
}

// Rounded to the nearest second before it is split, so 59.6 becomes "1:00" and never "0:60".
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

// Shared by all displays: the first one alive saves the former SIGWINCH action here and the last
// one to go restores it, so displays may overlap.
struct sigaction previous_winch {};
int displays_alive = 0;

}  // namespace

line_look run_look(progress_mode mode) { return line_look_for(mode); }

// Classes with a count of zero are left out, and the rest follow the map's alphabetical order. One
// of "duplicates" and three of "other sessions" give "passed over 4 frames: 1 duplicate, 3 of
// other sessions".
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
                         std::function<int()> width_now, clock_fn now)
    : tally_(tally), look_(look), verbose_(verbose), width_now_(std::move(width_now)), now_(std::move(now)) {
    if (!width_now_) width_now_ = terminal_width;
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
    start_ = now_();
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
    file_moved_ = 0;
    file_cable_ = 0;
    cable_told_ = false;
    file_open_ = true;
    draw(false);
}

void run_display::bytes_kept(uint64_t count) {
    file_done_ += count;
    run_done_ += count;
    tell_kept(true);
    draw(false);
}

void run_display::bytes_moved(uint64_t count) {
    file_done_ += count;
    file_moved_ += count;
    run_done_ += count;
    run_moved_ += count;
    tell_kept(false);
    draw(false);
}

void run_display::cable_bytes(uint64_t count) {
    file_cable_ += count;
    cable_told_ = true;
}

void run_display::tell_kept(bool force) {
    if (!kept_told_) return;
    const auto now = now_();
    if (!force && std::chrono::duration<double>(now - kept_at_).count() < 0.1) return;
    kept_at_ = now;
    std::string words;
    if (file_open_ && file_done_ > 0) {
        words = byte_size_words(static_cast<int64_t>(std::min(file_done_, file_size_))) + " of " +
                session::shown_text(name_) + " kept; run the same command to resume";
    }
    if (words == kept_said_) return;
    kept_said_ = words;
    kept_told_(words);
}

// The progress line is wiped first so that the note starts on an empty line. Since clear() resets
// drawn_, the next in-place drawing comes at once below it.
void run_display::note(const std::string &line) {
    clear();
    std::fprintf(stderr, "parlink: %s\n", session::shown_text(line).c_str());
}

void run_display::file_ended(const std::string &name, const char *what, uint64_t size) {
    file_open_ = false;  // nothing of it is part way any more
    tell_kept(true);
    if (!verbose_) return;
    clear();
    std::string line = std::string(what) + " " + session::shown_text(name);
    const std::string word = what;
    if (word != "skipped" && word != "failed") line += " (" + byte_size_words(static_cast<int64_t>(size)) + ")";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

double run_display::elapsed_s() const {
    return std::chrono::duration<double>(now_() - start_).count();
}

void run_display::follow_width() {
    if (width_changed == 0) return;
    // Reset before the width is asked for: a signal that arrives during the query sets it again,
    // and the next drawing asks once more.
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
        note_drawn_line(0, false);
    }
    drawn_ = false;
}

namespace {

// The pieces of the progress line, in the order shown; each is drawn
// whole or not at all.
enum piece { count, name, percent, file_bytes, cable, run_bytes, rate, left, pieces };

// The pieces to leave out at each level of narrowing, in turn, and from
// which level on the name may be shortened (only once the rate, the time
// left and the cable's figure are gone).
constexpr piece dropped_in_turn[] = {rate, left, cable, pieces, run_bytes, file_bytes, name, count, percent};
constexpr size_t name_shortened_from = 3;
// A name is shortened to no fewer characters than this (or its own).
constexpr size_t name_min_chars = 12;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// NAME in at most room characters, shortened in its middle: its start
// and its end (where the extension is) stay, cut between characters.
std::string shortened(const std::string &whole, size_t room) {
    if (whole.size() <= room) return whole;
    if (room < 5) return "";
    size_t head = (room - 3) / 2;
    size_t tail_from = whole.size() - (room - 3 - head);
    while (head > 0 && utf8_continuation(whole[head])) --head;
    while (tail_from < whole.size() && utf8_continuation(whole[tail_from])) ++tail_from;
    return whole.substr(0, head) + "..." + whole.substr(tail_from);
}

// The line of the pieces present, the name given room characters.
std::string joined_pieces(const std::string (&text)[pieces], const bool (&present)[pieces], size_t name_room) {
    const char *const before[pieces] = {"", " ", "  ", " ", ", ", "  ", "  ", "  "};
    std::string line;
    for (int p = 0; p < pieces; ++p) {
        const std::string shown = p == name ? shortened(text[p], name_room) : text[p];
        if (!present[p] || shown.empty()) continue;
        line += (line.empty() ? "" : before[p]) + shown;
    }
    return line;
}

}  // namespace

std::string run_display::line_text() {
    follow_width();
    const uint64_t total = tally_.bytes_total;
    const uint64_t done = run_done_ < total ? run_done_ : total;
    const uint64_t file_done = file_done_ < file_size_ ? file_done_ : file_size_;
    const double elapsed = elapsed_s();
    const auto words = [](uint64_t bytes) { return byte_size_words(static_cast<int64_t>(bytes)); };
    std::string text[pieces];
    text[count] = "[" + std::to_string(file_number_) + "/" + std::to_string(tally_.files_total) + "]";
    text[name] = session::shown_text(name_);
    if (file_size_ > 0) {
        text[percent] = std::to_string(file_done * 100 / file_size_) + "%";
        text[file_bytes] = words(file_done) + " / " + words(file_size_);
    }
    if (cable_told_ && file_cable_ != file_moved_) text[cable] = words(file_cable_) + " on the cable";
    text[run_bytes] = "all " + words(done) + " / " + words(total);
    if (elapsed > 0.2 && run_moved_ > 0) {
        const double per_s = static_cast<double>(run_moved_) / elapsed;
        text[rate] = words(static_cast<uint64_t>(per_s)) + "/s";
        if (total > done) text[left] = duration_text(static_cast<double>(total - done) / per_s) + " left";
    }
    const size_t width = look_.width_chars > 1 ? static_cast<size_t>(look_.width_chars - 1) : 0;
    bool present[pieces];
    std::fill(std::begin(present), std::end(present), true);
    for (size_t level = 0;; ++level) {
        // The room the name has beside the other pieces present: the
        // line with a name of one character, less that character.
        const bool named = present[name] && !text[name].empty();
        std::string full_name = named ? text[name] : "";
        if (named) text[name] = "x";
        const size_t others = joined_pieces(text, present, 1).size() - (named ? 1 : 0);
        if (named) text[name] = std::move(full_name);
        const size_t room = width > others ? width - others : 0;
        const size_t least = level >= name_shortened_from ? std::min(text[name].size(), name_min_chars)
                                                          : text[name].size();
        const bool name_fits = !named || room >= least;
        if (name_fits && others <= width) return joined_pieces(text, present, room);
        if (level == std::size(dropped_in_turn)) return "";
        if (dropped_in_turn[level] != pieces) present[dropped_in_turn[level]] = false;
    }
}

void run_display::draw(bool force) {
    if (!look_.shown) return;
    const auto now = now_();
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
    if (drawn_) note_drawn_line(static_cast<size_t>(std::max(look_.width_chars - 1, 1)), look_.control_sequences);
}

}  // namespace parlink_tool
