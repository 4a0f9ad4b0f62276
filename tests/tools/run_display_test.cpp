// The progress line of a push or pull run, fed as a run feeds it: a file
// sent again after a retry, a resume that keeps part of a file, a
// terminal whose width changes.
#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_EQ(line.rfind("[1/1] big.bin  52% 100.0 MiB / 190.0 MiB  all 100.0 MiB / 190.0 MiB", 0), 0u) << line;
    display.bytes_moved(200 * mebibyte);  // more than announced: held at the total
    EXPECT_NE(display.line_text().find("[1/1] big.bin  100% 190.0 MiB / 190.0 MiB  all 190.0 MiB / 190.0 MiB"),
              std::string::npos)
        << display.line_text();
    display.file_begins("other", 0);  // a file the plan did not count
    EXPECT_EQ(display.line_text().rfind("[1/1] ", 0), 0u) << display.line_text();
}

// What a resume kept counts as done, and is what an interrupt would leave.
TEST(RunDisplay, AResumeCountsWhatItKept) {
    session::run_tally tally;
    tally.files_total = 1;
    tally.bytes_total = 100 * mebibyte;
    run_display display(tally, terminal_look(100), false);
    std::string kept;
    display.on_kept([&kept](const std::string &words) { kept = words; });
    display.file_begins("big.bin", tally.bytes_total);
    display.bytes_kept(24 * mebibyte);
    EXPECT_EQ(kept, "24.0 MiB of big.bin kept; run the same command to resume");
    display.bytes_moved(5 * mebibyte);
    const std::string line = display.line_text();
    EXPECT_EQ(line.rfind("[1/1] big.bin  29% 29.0 MiB / 100.0 MiB  all 29.0 MiB / 100.0 MiB", 0), 0u) << line;
    display.file_ended("big.bin", "copied", tally.bytes_total);
    EXPECT_EQ(kept, "");  // nothing is part way now
}

// The second of five files, 40 % through, on terminals from wide to
// narrow: each figure keeps its own scale, the rate and the time left go
// before the name is shortened (in its middle), and no unit is cut.
TEST(RunDisplay, EachWidthDropsWholeFiguresInTurn) {
    session::run_tally tally;
    tally.files_total = 5;
    tally.bytes_total = 60 * mebibyte;
    auto now = std::chrono::steady_clock::time_point{};
    int width = 0;
    run_display display(tally, terminal_look(200), false, [&width] { return width; }, [&now] { return now; });
    display.file_begins("tree/first.bin", 8 * mebibyte);
    display.bytes_moved(8 * mebibyte);
    display.file_begins("tree/a-rather-long-name-for-the-progress-line.bin", 30 * mebibyte);
    display.bytes_moved(12 * mebibyte);
    display.cable_bytes(1468006);  // 1.4 MiB crossed the cable for it
    now += std::chrono::seconds(10);
    const struct {
        int width;
        const char *line;
    } rows[] = {
        {200, "[2/5] tree/a-rather-long-name-for-the-progress-line.bin  40% 12.0 MiB / 30.0 MiB, 1.4 MiB on the cable"
              "  all 20.0 MiB / 60.0 MiB  2.0 MiB/s  0:20 left"},
        {120, "[2/5] tree/a-rather-long-name-for-the-progress-line.bin  40% 12.0 MiB / 30.0 MiB  all 20.0 MiB / 60.0 MiB"},
        {80, "[2/5] tree/a-rat...s-line.bin  40% 12.0 MiB / 30.0 MiB  all 20.0 MiB / 60.0 MiB"},
        {60, "[2/5] tree/a-rathe...ress-line.bin  40% 12.0 MiB / 30.0 MiB"},
        {40, "[2/5] tree/a-rathe...ress-line.bin  40%"},
        {30, "[2/5] tree/a-...line.bin  40%"},
        {12, "[2/5]  40%"},
        {4, "40%"},
        {2, ""},
    };
    for (const auto &row : rows) {
        width = row.width;
        ASSERT_EQ(std::raise(SIGWINCH), 0);
        const std::string line = display.line_text();
        EXPECT_EQ(line, row.line) << row.width;
        EXPECT_LT(line.size(), static_cast<size_t>(row.width)) << row.width;
    }
    display.cable_bytes(12 * mebibyte - 1468006);  // as many as the file's own: not shown
    width = 200;
    ASSERT_EQ(std::raise(SIGWINCH), 0);
    EXPECT_EQ(display.line_text().find("on the cable"), std::string::npos) << display.line_text();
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
