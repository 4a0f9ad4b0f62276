// The progress bar's line: what it shows for known, unknown and bogus
// totals, before a rate can be had, and when the terminal is narrow.
#include <gtest/gtest.h>

#include "progress.h"

namespace {

using parlink_tool::byte_size_words;
using parlink_tool::progress_line;
using parlink_tool::progress_state;
using parlink_tool::rate_window;

constexpr int wide_chars = 80;
constexpr int64_t kib = 1024;
constexpr int64_t mib = kib * kib;

TEST(ProgressBar, ByteSizesRoundToOneDecimal) {
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {mib, "1.0 MiB"},         {3 * kib * mib, "3.0 GiB"},
    };
    for (const auto &[size, words] : cases) EXPECT_EQ(byte_size_words(size), words) << size;
}

TEST(ProgressBar, KnownTotalFillsTheWidthWithBarPercentRateAndTimeLeft) {
    const std::string line = progress_line({5 * kib, 10 * kib, 2.5 * kib}, wide_chars);
    EXPECT_EQ(line.size(), static_cast<size_t>(wide_chars));
    EXPECT_TRUE(line.ends_with("]  50% 5.0 KiB / 10.0 KiB  2.5 KiB/s  0:02 left")) << line;
    const size_t bar_chars = line.find(']') - 1;
    const size_t filled_chars = line.find('.') - 1;
    EXPECT_EQ(filled_chars, bar_chars / 2) << line;
}

TEST(ProgressBar, LinesForEachKindOfState) {
    struct row {
        progress_state state;
        int width_chars;
        const char *expected;
    };
    const row rows[] = {
        // The receiving side's total is the file's bytes 4 to 7: none, a
        // negative one, or one already passed is shown as unknown.
        {{4 * kib, 0, 2.0 * kib}, wide_chars, "4.0 KiB  2.0 KiB/s"},
        {{4 * kib, -5, 2.0 * kib}, wide_chars, "4.0 KiB  2.0 KiB/s"},
        {{4 * kib, kib, 2.0 * kib}, wide_chars, "4.0 KiB  2.0 KiB/s"},
        // No rate yet: none shown, no time left.
        {{16, 0, -1.0}, wide_chars, "16 B  -- B/s"},
        // Too narrow for a bar: the figures alone.
        {{5 * kib, 10 * kib, 2.5 * kib}, 50, " 50% 5.0 KiB / 10.0 KiB  2.5 KiB/s  0:02 left"},
        {{16, 100, -1.0}, 40, " 16% 16 B / 100 B  -- B/s  --:-- left"},
        // Hours appear once the time left needs them.
        {{kib, 10 * mib, 1.0 * kib}, 50, "  0% 1.0 KiB / 10.0 MiB  1.0 KiB/s  2:50:39 left"},
        {{100, 100, 100.0}, 50, "100% 100 B / 100 B  100 B/s  0:00 left"},
        // Narrower still: cut, never wrapped.
        {{5 * kib, 10 * kib, 2.5 * kib}, 20, " 50% 5.0 KiB / 10.0 "},
        {{4 * kib, 0, 2.0 * kib}, 6, "4.0 Ki"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(progress_line(r.state, r.width_chars), r.expected)
            << r.state.done_bytes << " of " << r.state.total_bytes;
    }
}

TEST(ProgressBar, FinishedTransferHasAFullBar) {
    const std::string line = progress_line({100, 100, 100.0}, wide_chars);
    EXPECT_EQ(line.find('.'), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("[###")) << line;
}

// The rate counts from the first sample (the first chunk) and over the
// recent window only, so a slow start or a pause long ago does not drag
// it down for the rest of the transfer.
TEST(ProgressRate, CountsFromTheFirstChunkOverTheRecentWindow) {
    rate_window rate(3.0);
    EXPECT_LT(rate.rate_bytes_per_s(), 0.0);
    rate.add(0.0, 16);
    EXPECT_LT(rate.rate_bytes_per_s(), 0.0) << "one sample gives no rate";
    rate.add(1.0, 16 + 1000);
    EXPECT_DOUBLE_EQ(rate.rate_bytes_per_s(), 1000.0);
    // A stall and then a fast stretch: after the window, only the fast
    // stretch counts.
    rate.add(11.0, 16 + 2000);
    for (int second = 12; second <= 15; ++second) rate.add(second, 16 + 2000 + (second - 11) * 10000);
    EXPECT_DOUBLE_EQ(rate.rate_bytes_per_s(), 10000.0);
}

}  // namespace
