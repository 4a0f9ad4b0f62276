// The timed waits: the two readings in a row that end a wait, a lone
// reading that does not (except the first reading of the byte sender's
// wait while the peer answers at once, which counts alone), when the
// sender trusts a first reading, the exact number of status readings made
// before the clock is first read, the moment the timed phase gives up (the
// virtual clock advances 1 ms per reading), a clock that wraps, and status
// bits 0-2.
#include <gtest/gtest.h>

#include <vector>

#include "signal/signal_fixture.h"

namespace signal_test {
namespace {

struct wait_case {
    const char *name;
    int16_t (*call)();
    uint64_t fast_reads;
    uint64_t limit_s;
    uint8_t meets;    // a status reading that meets the condition
    uint8_t misses;   // one that does not
    int16_t result;   // when met by `meets`
    int16_t gave_up;  // on giving up
    int16_t at_once = 0;  // par_peer_answers_at_once before the call: a first reading that meets the condition counts alone
};

const wait_case waits[] = {
    {"wait_busy(1)", [] { return par_wait_busy(1); }, 10000, 2, 0x57, 0xCF, 10, -20},
    {"wait_busy(0)", [] { return par_wait_busy(0); }, 10000, 2, 0xB7, 0x4F, 6, -20},
    {"wait_busy(3)", [] { return par_wait_busy(3); }, 10000, 2, 0x8F, 0x07, 1, -20},
    {"wait_ready(0)", [] { return par_wait_ready(0); }, 20000, 0, 0x1F, 0x87, 3, -20},
    {"wait_ready(7)", [] { return par_wait_ready(7); }, 20000, 7, 0x67, 0xE7, 12, -20},
    {"wait_ready(60)", [] { return par_wait_ready(60); }, 20000, 60, 0x07, 0x87, 0, -20},
    {"wait_idle", [] { return par_wait_idle(); }, 20000, 2, 0x87, 0xFF, 1, 0},
    // The byte sender's waits: while the peer answers at once, an answer
    // there at the first look is taken alone (one reading a wait: the
    // protocol's floor on a real port); a wait that goes on, or any wait
    // after one that went on, takes it from two readings in a row.
    {"wait_answer(1), peer answering at once", [] { return par_wait_answer(1); }, 10000, 2, 0x57, 0xCF, 10, -20, 1},
    {"wait_answer(0), peer answering at once", [] { return par_wait_answer(0); }, 10000, 2, 0xB7, 0x4F, 6, -20, 1},
    {"wait_answer(1)", [] { return par_wait_answer(1); }, 10000, 2, 0x57, 0xCF, 10, -20, 0},
};

// Polls of the timed phase until the wait gives up: the first check at
// which limit + 1 whole seconds have passed since its start.
uint64_t timed_polls(const wait_case &w) { return (w.limit_s + 1) * 1000; }

class waits_test : public signal_fixture {};

// Met from the first reading, the last fast reading, the first reading of
// the timed phase, and the last reading before giving up: the condition
// counts at the second of two readings in a row that meet it, the result
// is the code of that reading, and nothing more is read.  A reading that
// meets the condition in the timed phase is checked by the next one
// without a clock reading between them.
TEST_F(waits_test, ReturnTheCodeOfTheSecondOfTwoReadingsThatMeetTheCondition) {
    for (const wait_case &w : waits) {
        const uint64_t meeting_reads[] = {0, w.fast_reads - 1, w.fast_reads, w.fast_reads + timed_polls(w) - 1};
        for (uint64_t at : meeting_reads) {
            SCOPED_TRACE(testing::Message() << w.name << " met at readings " << at << " and " << at + 1);
            signal_fixture::SetUp();
            par_peer_answers_at_once = w.at_once;
            par_double::set_status_source([&w, at](uint64_t n) {
                if (n == at || n == at + 1) return w.meets;
                return n < at ? w.misses : static_cast<uint8_t>(w.meets ^ 0x80);
            });
            EXPECT_EQ(w.call(), w.result);
            const bool alone = at == 0 && w.at_once != 0;
            EXPECT_EQ(status_reads(), alone ? 1 : at + 2);
            const uint64_t clock_reads =
                alone || at + 1 < w.fast_reads ? 0 : 1 + (at < w.fast_reads ? 0 : at - w.fast_reads);
            EXPECT_EQ(par_double::clock_reads(), clock_reads);
            EXPECT_TRUE(data_writes().empty());
            EXPECT_TRUE(traces().empty());
        }
    }
}

// One reading that meets the condition between readings that do not (a
// flipped line bit) is not taken for the peer's answer: the wait runs out
// its limit as if it had not come.
TEST_F(waits_test, ASingleReadingThatMeetsTheConditionDoesNotCount) {
    for (const wait_case &w : waits) {
        const uint64_t lone_reads[] = {0, 1, w.fast_reads - 1, w.fast_reads, w.fast_reads + 500};
        for (uint64_t at : lone_reads) {
            if (at == 0 && w.at_once != 0) continue;  // the case above
            SCOPED_TRACE(testing::Message() << w.name << " met at reading " << at << " alone");
            signal_fixture::SetUp();
            par_peer_answers_at_once = w.at_once;
            par_double::set_status_source([&w, at](uint64_t n) { return n == at ? w.meets : w.misses; });
            EXPECT_EQ(w.call(), w.gave_up);
            EXPECT_EQ(par_double::clock_reads(), 1 + timed_polls(w));
            EXPECT_EQ(status_reads(), w.fast_reads + timed_polls(w) + (at < w.fast_reads ? 0 : 1));
        }
    }
}

// The byte sender learns from each wait whether the peer answers at once:
// a wait whose first two readings show the answer (or, once trusted, its
// first) keeps the first reading trusted; one that goes on, or whose first
// reading is contradicted by the second, does not.
TEST_F(waits_test, TheByteSenderTrustsAFirstReadingOnlyWhileThePeerAnswersAtOnce) {
    struct row {
        const char *name;
        int16_t at_once_before;
        std::vector<uint8_t> readings;  // wait_answer(1); the last one repeats
        uint64_t reads;
        int16_t at_once_after;
    };
    const uint8_t raised = 0x57, dropped = 0xCF;
    const row rows[] = {
        {"answered at the first two looks", 0, {raised, raised}, 2, 1},
        {"trusted, answered at the first look", 1, {raised}, 1, 1},
        {"trusted, not answered at the first look", 1, {dropped, raised, raised}, 3, 0},
        {"a first reading that the second contradicts", 0, {raised, dropped, raised, raised}, 4, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        signal_fixture::SetUp();
        par_peer_answers_at_once = r.at_once_before;
        par_double::set_status_source(
            [&r](uint64_t n) { return r.readings[n < r.readings.size() ? n : r.readings.size() - 1]; });
        EXPECT_EQ(par_wait_answer(1), 10);
        EXPECT_EQ(status_reads(), r.reads);
        EXPECT_EQ(par_peer_answers_at_once, r.at_once_after);
    }
}

TEST_F(waits_test, GiveUpAtTheFirstCheckAfterLimitPlusOneSecondsOfTheTimedPhase) {
    const uint32_t starts[] = {0, 0xFFFFFFFFu - 1500};  // the second wraps during the wait
    for (const wait_case &w : waits) {
        for (uint32_t start : starts) {
            SCOPED_TRACE(testing::Message() << w.name << " clock from " << start);
            signal_fixture::SetUp();
            par_double::set_now_ms(start);
            uint64_t clock_reads_in_fast_phase = ~0ull;
            uint32_t timed_phase_start = 0;
            par_double::set_status_source([&](uint64_t n) {
                if (n == w.fast_reads - 1) clock_reads_in_fast_phase = par_double::clock_reads();
                if (n == w.fast_reads) timed_phase_start = par_double::now_ms();
                return w.misses;
            });
            EXPECT_EQ(w.call(), w.gave_up);
            EXPECT_EQ(clock_reads_in_fast_phase, 0u);
            EXPECT_EQ(status_reads(), w.fast_reads + timed_polls(w));
            EXPECT_EQ(par_double::clock_reads(), 1 + timed_polls(w));
            EXPECT_EQ(static_cast<uint32_t>(par_double::now_ms() - timed_phase_start), timed_polls(w));
            EXPECT_TRUE(data_writes().empty());
            EXPECT_TRUE(traces().empty());
        }
    }
}

// Each pattern of the peer's five lines, with every value of status bits
// 0-2: the bits change no result.
TEST_F(waits_test, StatusBitsZeroToTwoNeverMatter) {
    struct row {
        uint8_t lines;
        int16_t raised;   // wait_busy(1), wait_answer(1) and wait_ready(0)
        int16_t dropped;  // wait_busy(0) and wait_answer(0)
        int16_t idle;     // wait_idle
    };
    const row rows[] = {
        {0x80, -20, 0, 1}, {0x00, 0, -20, 1}, {0x28, 5, -20, 1},   {0xA8, -20, 5, 1},
        {0xF8, -20, 15, 0}, {0x78, 15, -20, 1}, {0x60, 12, -20, 1}, {0xE0, -20, 12, 1},
    };
    par_double::set_logging(false);
    for (const row &r : rows) {
        for (uint8_t low = 0; low < 8; ++low) {
            const uint8_t status = static_cast<uint8_t>(r.lines | low);
            SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int{status});
            par_double::set_status_source([status](uint64_t) { return status; });
            EXPECT_EQ(par_wait_busy(1), r.raised);
            EXPECT_EQ(par_wait_ready(0), r.raised);
            EXPECT_EQ(par_wait_busy(0), r.dropped);
            EXPECT_EQ(par_wait_answer(1), r.raised);
            EXPECT_EQ(par_wait_answer(0), r.dropped);
            EXPECT_EQ(par_wait_idle(), r.idle);
        }
    }
    EXPECT_EQ(par_double::writes(), 2u) << "only the open wrote";
}

}  // namespace
}  // namespace signal_test
