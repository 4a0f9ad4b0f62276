// The check's pattern reader on readings made up here: wirings that the
// simulated cable cannot produce (a line stuck high, a line that only the
// strobe drives), cycles spoiled by a pause of either end, and lines that
// never follow any pattern.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "check_pattern.h"
#include "parlink/port/hardware.h"

namespace {

namespace check = parlink_tool::check;
using kind = check::verdict::kind;

constexpr int64_t reading_us = 1000;
constexpr int64_t readings_for_us = 8 * check::cycle_us;

// The other end: its pattern from `start_us` on (at rest before).  Slot
// `held_slot` of its first cycle may last `held_us` longer, delaying all
// that follows; slot `late_slot` may begin `late_us` late in each of its
// first `late_cycles` cycles, the slots after it keeping their times.
struct other_end {
    int64_t start_us = 0;
    int held_slot = -1;
    int64_t held_us = 0;
    int late_slot = -1;
    int64_t late_us = 0;
    int late_cycles = 0;

    uint8_t lines_at(int64_t time_us) const {
        if (time_us < start_us) return 0;
        int64_t elapsed = time_us - start_us;
        if (held_slot >= 0 && elapsed >= (held_slot + 1) * check::slot_us) {
            if (elapsed < (held_slot + 1) * check::slot_us + held_us) return check::pattern_slot(held_slot);
            elapsed -= held_us;
        }
        const int64_t cycle = elapsed / check::cycle_us;
        const int64_t into_cycle = elapsed % check::cycle_us;
        int slot = static_cast<int>(into_cycle / check::slot_us);
        if (cycle < late_cycles && slot == late_slot && into_cycle - slot * check::slot_us < late_us) --slot;
        return check::pattern_slot(slot);
    }
};

using span = std::pair<int64_t, int64_t>;

bool within(const std::vector<span> &spans, int64_t time_us) {
    for (const span &s : spans) {
        if (time_us >= s.first && time_us < s.second) return true;
    }
    return false;
}

// What this end reads through `wiring`: for each incoming line D0..D4 the
// other end's line '0'..'4' that feeds it, 'L' for stuck low, 'H' high.
uint8_t through(const std::string &wiring, uint8_t driven) {
    uint8_t lines = 0;
    for (int line = 0; line < check::line_count; ++line) {
        const char source = wiring[static_cast<size_t>(line)];
        const bool high = source == 'H' || (source >= '0' && source <= '4' && ((driven >> (source - '0')) & 1) != 0);
        if (high) lines = static_cast<uint8_t>(lines | (1 << line));
    }
    return lines;
}

// A reader fed a reading every millisecond (a little late now and then),
// none during `pauses`, and D1 reading low during `dropouts`.
check::pattern_reader read(const other_end &end, const std::string &wiring, const std::vector<span> &pauses = {},
                           const std::vector<span> &dropouts = {}) {
    check::pattern_reader reader;
    for (int64_t t = 0; t < readings_for_us; t += reading_us) {
        const int64_t at = t + (t / reading_us % 7) * 90;
        if (within(pauses, at)) continue;
        uint8_t lines = through(wiring, end.lines_at(at));
        if (within(dropouts, at)) lines &= static_cast<uint8_t>(~0x02);
        reader.observe(at, lines);
    }
    return reader;
}

using verdicts = std::array<check::verdict, check::line_count>;

constexpr check::verdict good{kind::good, 0};
constexpr check::verdict stuck_low{kind::stuck_low, 0};
constexpr check::verdict stuck_high{kind::stuck_high, 0};
constexpr check::verdict unclear{kind::unclear, 0};
constexpr check::verdict crossed(int sources) { return {kind::crossed, static_cast<uint8_t>(sources)}; }

// The tool reads the peer's lines from the public bit names; they must be
// the lines that the port layer's wiring delivers, for every status byte.
TEST(PatternReader, EveryStatusByteGivesThePeersLinesAsTheWiringCarriesThem) {
    for (unsigned status = 0; status < 256; ++status) {
        const auto s = static_cast<uint8_t>(status);
        EXPECT_EQ(check::lines_from_status(s), port_lines_of(s)) << status;
    }
}

TEST(PatternReader, JudgesEachLineOfAWiring) {
    struct row {
        const char *wiring;
        verdicts expected;
    };
    const row rows[] = {
        {"01234", {good, good, good, good, good}},
        {"H1234", {stuck_high, good, good, good, good}},
        {"LLLL4", {stuck_low, stuck_low, stuck_low, stuck_low, good}},
        {"00234", {good, crossed(0x01), good, good, good}},
        {"4H21L", {crossed(0x10), stuck_high, good, crossed(0x02), stuck_low}},
    };
    for (const row &r : rows) {
        for (const int64_t start_us : {int64_t{0}, 5 * check::slot_us + 7000}) {
            const check::pattern_reader reader = read(other_end{start_us}, r.wiring);
            EXPECT_TRUE(reader.recognised()) << r.wiring;
            EXPECT_EQ(reader.verdicts(), r.expected) << r.wiring << " from " << start_us;
        }
    }
}

TEST(PatternReader, CyclesSpoiledByAPauseOrALooseContactAreLeftOut) {
    // Each fault hides or moves the slot of D1, which would read as a cut
    // or crossed line if the cycles it spoiled counted.
    const int64_t start_us = 50000;
    const int d1_slot = check::own_slot_of(1);
    const int64_t d1_us = start_us + d1_slot * check::slot_us;
    const span d1_slot_in_cycle[] = {{d1_us, d1_us + check::slot_us},
                                     {check::cycle_us + d1_us, check::cycle_us + d1_us + check::slot_us}};
    const auto widened = [](span s) { return span{s.first - 5000, s.second + 5000}; };
    struct row {
        const char *what;
        other_end end;
        std::vector<span> pauses;
        std::vector<span> dropouts;
    };
    const row rows[] = {
        {"this end paused over the slot, in two cycles",
         {start_us},
         {widened(d1_slot_in_cycle[0]), widened(d1_slot_in_cycle[1])},
         {}},
        {"the other end began the slot 0.9 slot late, in two cycles",
         {start_us, -1, 0, d1_slot, check::slot_us * 9 / 10, 2},
         {},
         {}},
        {"a loose contact lost the slot once", {start_us}, {}, {d1_slot_in_cycle[0]}},
        {"the other end held the slot before it a slot too long", {start_us, d1_slot - 1, check::slot_us}, {}, {}},
        {"the other end held its sync a slot too long", {start_us, 1, check::slot_us}, {}, {}},
    };
    for (const row &r : rows) {
        const check::pattern_reader reader = read(r.end, "01234", r.pauses, r.dropouts);
        EXPECT_TRUE(reader.recognised()) << r.what;
        EXPECT_EQ(reader.verdicts(), (verdicts{good, good, good, good, good})) << r.what;
    }
}

// This end misses one slot in every cycle: a slot that the pattern holds
// at the sync or empty is left open, a line's own slot never is.
TEST(PatternReader, AnUnreadSlotSpoilsACycleOnlyWhenItIsALinesOwn) {
    const int64_t start_us = 50000;
    const auto unread_in_every_cycle = [&](int slot) {
        std::vector<span> pauses;
        for (int64_t cycle_start = start_us; cycle_start < readings_for_us; cycle_start += check::cycle_us) {
            const int64_t slot_us = cycle_start + slot * check::slot_us;
            pauses.push_back({slot_us + 2000, slot_us + check::slot_us - 2000});
        }
        return read({start_us}, "01234", pauses);
    };
    for (const int slot : {1, check::sync_slots, check::own_slot_of(2) + 1}) {
        const check::pattern_reader reader = unread_in_every_cycle(slot);
        EXPECT_TRUE(reader.recognised()) << "slot " << slot;
        EXPECT_EQ(reader.verdicts(), (verdicts{good, good, good, good, good})) << "slot " << slot;
    }
    EXPECT_FALSE(unread_in_every_cycle(check::own_slot_of(2)).recognised());
}

TEST(PatternReader, WithoutThePatternOnlyLinesThatNeverMovedAreJudged) {
    check::pattern_reader reader;
    for (int64_t t = 0; t < readings_for_us; t += reading_us) {
        const bool flicker = (t / (3 * reading_us)) % 2 == 1;  // D0 changes every 3 ms
        reader.observe(t, static_cast<uint8_t>((flicker ? 0x01 : 0x00) | 0x02));
    }
    EXPECT_FALSE(reader.recognised());
    EXPECT_EQ(reader.verdicts(), (verdicts{unclear, stuck_high, stuck_low, stuck_low, stuck_low}));
}

TEST(PatternReader, ALineCrossedWithSeveralNamesThemAll) {
    EXPECT_EQ(check::verdict_words(crossed(0x0A)), "crossed with D1 and D3");
    EXPECT_EQ(check::verdict_words(crossed(0x13)), "crossed with D0, D1 and D4");
}

}  // namespace
