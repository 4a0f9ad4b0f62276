// The progress line of a push or pull run, fed as a run feeds it: a file
// sent again after a retry, a resume that keeps part of a file, a
// terminal whose width changes.
#include <gtest/gtest.h>

#include <csignal>

#include "run_display.h"

namespace {

using parlink_tool::line_look;
using parlink_tool::run_display;

line_look terminal_look(int width) {
    line_look look;
    look.width_chars = width;  // not shown: the line is only built
    return look;
}

constexpr uint64_t mebibyte = 1024 * 1024;

// A retried file is the same file: never [2/1], never more bytes than
// the run has.
TEST(RunDisplay, ARetriedFileCountsOnce) {
    session::run_tally tally;
    tally.files_total = 1;
    tally.bytes_total = 190 * mebibyte;
    run_display display(tally, terminal_look(100), false);
    display.file_begins("big.bin", tally.bytes_total);
    display.bytes_moved(170 * mebibyte);
    display.file_begins("big.bin", tally.bytes_total);  // sent again
    display.bytes_moved(100 * mebibyte);
    const std::string line = display.line_text();
    EXPECT_EQ(line.rfind("[1/1] 52% big.bin  100.0 MiB / 190.0 MiB", 0), 0u) << line;
    display.bytes_moved(200 * mebibyte);  // more than announced: held at the total
    EXPECT_NE(display.line_text().find("[1/1] 100% big.bin  190.0 MiB / 190.0 MiB"), std::string::npos)
        << display.line_text();
    display.file_begins("other", 0);  // a file the plan did not count
    EXPECT_EQ(display.line_text().rfind("[1/1] ", 0), 0u) << display.line_text();
}

TEST(RunDisplay, AResumeCountsWhatItKept) {
    session::run_tally tally;
    tally.files_total = 1;
    tally.bytes_total = 100 * mebibyte;
    run_display display(tally, terminal_look(100), false);
    display.file_begins("big.bin", tally.bytes_total);
    display.bytes_kept(24 * mebibyte);
    display.bytes_moved(5 * mebibyte);
    const std::string line = display.line_text();
    EXPECT_EQ(line.rfind("[1/1] 29% big.bin  29.0 MiB / 100.0 MiB", 0), 0u) << line;
}

TEST(RunDisplay, FollowsTheTerminalWidthWhenItChanges) {
    session::run_tally tally;
    tally.files_total = 1;
    tally.bytes_total = 1000;
    int width = 120;
    run_display display(tally, terminal_look(120), false, [&width] { return width; });
    display.file_begins(std::string(200, 'n'), 1000);
    EXPECT_EQ(display.line_text().size(), 119u);
    width = 50;
    EXPECT_EQ(display.line_text().size(), 119u);  // no signal yet: the width stands
    ASSERT_EQ(std::raise(SIGWINCH), 0);
    EXPECT_EQ(display.line_text().size(), 49u);
    EXPECT_EQ(display.width_chars(), 50);
}

// R6.9: with -v a run names what its client passed over, in one line, only
// when it passed over something.
TEST(RunDisplay, FramesPassedOverAreOneLineWhenThereWereAny) {
    EXPECT_EQ(parlink_tool::passed_over_line({}), "");
    EXPECT_EQ(parlink_tool::passed_over_line({{"duplicates", 0}}), "");
    EXPECT_EQ(parlink_tool::passed_over_line({{"duplicates", 1}}), "passed over 1 frame: 1 duplicate");
    EXPECT_EQ(parlink_tool::passed_over_line({{"duplicates", 2}, {"other sessions", 3}, {"stale frames", 1}}),
              "passed over 6 frames: 2 duplicates, 3 of other sessions, 1 stale");
}

}  // namespace
