// What a push or pull shows while it runs: the progress line on standard
// error, a line for each note, and with -v one line on standard output
// for each entry and what was done with it.
//
// The progress line keeps one scale to each figure: the run's count of
// files, the file's name, the file's percentage with the file's bytes
// (and what crossed the cable for them, when that differs), the run's
// bytes, the rate and the time left:
//
//     [2/5] tree/big.bin  40% 12.0 MiB / 30.0 MiB  all 20.0 MiB / 60.0 MiB  1.4 MiB/s  0:30 left
//
// On a narrower terminal the rate goes first, then the time left and
// the cable's figure; only then is the name shortened in its middle
// ("tree/a-ra...line.bin"), and after that the run's bytes, the file's
// bytes, the name and the count go in turn.  A figure is shown whole or
// not at all, never cut.
//
// The line never shows more files or bytes than the run has: a file sent
// again after a retry is the same file, its bytes counted once; a resume
// counts the bytes it kept as done (they take no time, so they do not
// enter the rate).  A change of the terminal's width (SIGWINCH) is
// followed at the next drawing.
#ifndef PARLINK_TOOLS_RUN_DISPLAY_H
#define PARLINK_TOOLS_RUN_DISPLAY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "progress.h"
#include "session/client.h"

namespace parlink_tool {

class run_display final : public session::run_observer {
public:
    using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
    // width_now gives the terminal's width when it changed; by default
    // the width of standard error's terminal.  now is the clock of the
    // rate and the redrawing; by default the steady clock.
    run_display(const session::run_tally &tally, const line_look &look, bool verbose,
                std::function<int()> width_now = {}, clock_fn now = {});
    ~run_display() override;
    run_display(const run_display &) = delete;
    run_display &operator=(const run_display &) = delete;

    void file_begins(const std::string &name, uint64_t size) override;
    void bytes_moved(uint64_t count) override;
    void bytes_kept(uint64_t count) override;
    void note(const std::string &line) override;
    void file_ended(const std::string &name, const char *what, uint64_t size) override;
    void cable_bytes(uint64_t count) override;

    // Told what an interrupt would leave behind now: "12.0 MiB of big.bin
    // kept; run the same command to resume" while a file is part way, ""
    // when nothing is (at most ten times a second while bytes move).
    void on_kept(std::function<void(const std::string &)> told) { kept_told_ = std::move(told); }

    void end() { clear(); }
    double elapsed_s() const;
    // The progress line as it would be drawn now, at the width in force.
    std::string line_text();
    int width_chars() const { return look_.width_chars; }

private:
    void clear();
    void draw(bool force);
    void follow_width();
    void tell_kept(bool force);

    const session::run_tally &tally_;
    line_look look_;
    bool verbose_;
    std::function<int()> width_now_;
    clock_fn now_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    uint64_t file_number_ = 0;
    std::string name_;
    uint64_t file_size_ = 0;
    bool file_open_ = false;  // begun and not ended
    uint64_t file_done_ = 0;
    uint64_t file_moved_ = 0;  // of file_done_, moved in this attempt
    uint64_t file_cable_ = 0;  // what crossed the cable for them, when told
    bool cable_told_ = false;
    uint64_t run_done_ = 0;   // moved and kept, each file's bytes once
    uint64_t run_moved_ = 0;  // moved over the link this run, for the rate
    std::function<void(const std::string &)> kept_told_;
    std::string kept_said_;
    std::chrono::steady_clock::time_point kept_at_;
};

// What a client passed over, by class, in one line for -v: "passed over 5
// frames: 2 duplicates, 3 of other sessions"; "" when nothing.
std::string passed_over_line(const std::map<std::string, uint64_t> &counts);

// The lines above for a run: progress off with --quiet, or off a
// terminal unless --progress.
line_look run_look(progress_mode mode);

}  // namespace parlink_tool

#endif
