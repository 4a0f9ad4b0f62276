// The transfer progress meter: what each report prints and what it leaves
// counted, for whole transfers, repeated transfers and totals that give no
// usable step.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sample/sample.h"

namespace {

struct report {
    // A non-zero total starts a new transfer with its own heading; 0 carries on with the one
    // before.
    int32_t total;
    int32_t count;
    std::string printed;  // what this one call prints
};

struct meter_case {
    const char *name;
    std::vector<report> reports;
    // Marks counted, which may exceed the ten that are printed.
    int32_t stars_after;
    // Bytes received that do not yet fill a step.
    int32_t pending_after;
};

// Spelled out here, so a change to the meter's wording has to be repeated in this string.
const std::string head = "\r\nTransferring... ";

std::string marks(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "* ";
    return text;
}

constexpr int32_t count_max = std::numeric_limits<int32_t>::max();

// The step is a tenth of the total, rounded down. For 2064 it is 206: the first 16 bytes stay
// pending, and 2048 more make 2064, which is ten marks with 4 left over. A total of 19 gives step
// 1, so the count reaches 19 while the line stops at ten marks. A total of 9 gives step 0 and no
// marks at all. In the last row the count stays at the int32_t maximum instead of wrapping.
const meter_case meter_cases[] = {
    {"FirstChunkBelowStepLastFillsLine", {{2064, 16, head}, {0, 2048, marks(10)}}, 10, 4},
    {"FirstChunkAlreadyCounts", {{100, 16, head + marks(1)}, {0, 84, marks(9)}}, 10, 0},
    {"CountGoesOnPastTenMarks", {{19, 16, head + marks(10)}, {0, 3, ""}}, 19, 0},
    {"ManyChunksOneMarkEach", {{40, 4, head + marks(1)}, {0, 4, marks(1)}, {0, 3, ""}, {0, 29, marks(8)}}, 10, 0},
    {"CountOfZeroPrintsNothing", {{1000, 0, head}, {0, 0, ""}}, 0, 0},
    {"NewTotalBeginsNewLine", {{100, 100, head + marks(10)}, {50, 5, head + marks(1)}}, 1, 0},
    {"ZeroTotalGoesOnWithPreviousCount",
     {{100, 50, head + marks(5)}, {0, 30, marks(3)}, {0, 100, marks(2)}},
     18,
     0},
    {"TotalBelowTenGivesNoMarks", {{9, 9, head}, {0, 2048, ""}, {0, 2048, ""}}, 0, 0},
    {"NegativeTotalGivesNoMarks", {{-100, 2048, head}, {0, 2048, ""}}, 0, 0},
    {"ZeroTotalBeforeAnyTransfer", {{0, 2048, ""}, {0, 16, ""}}, 0, 0},
    {"HugeCountsNeitherOverflowNorPrintMore", {{10, count_max, head + marks(10)}, {0, count_max, ""}}, count_max, 0},
};

// Test names and failure messages show a case by its name.
void PrintTo(const meter_case &c, std::ostream *out) { *out << c.name; }

class MeterTest : public testing::TestWithParam<meter_case> {
protected:
    // The meter keeps its state in globals, so without this reset a case whose first total is 0
    // would carry on with the step of whichever case ran before it in the same process.
    void SetUp() override {
        // The meter's state as at program start.
        progress_step = 0;
        progress_pending = 0;
        progress_stars = 0;
    }
};

TEST_P(MeterTest, PrintsAndCounts) {
    const meter_case &c = GetParam();
    for (size_t i = 0; i < c.reports.size(); ++i) {
        const report &r = c.reports[i];
        // Output is captured per call, so marks printed one report too early or too late fail at
        // that report.
        testing::internal::CaptureStdout();
        show_progress(r.total, r.count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed)
            << "report " << i << ": (" << r.total << ", " << r.count << ")";
    }
    EXPECT_EQ(progress_stars, c.stars_after);
    EXPECT_EQ(progress_pending, c.pending_after);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reports, MeterTest, testing::ValuesIn(meter_cases),
                         [](const testing::TestParamInfo<meter_case> &param_info) { return param_info.param.name; });

}  // namespace
