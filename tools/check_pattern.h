// The wiring test of `parlink check`: the pattern that each end drives on
// its five lines, and the reader that recognises the other end's pattern
// in what this end's five incoming lines show and judges each line.
//
// Nothing on the cable can be trusted while it is under test, so the
// pattern needs no answer from the other end and no particular line: it
// is timed.  A cycle is 14 slots of 40 ms: three slots with all five lines
// high (the sync), then for each line D0..D4 a slot with no line high and
// a slot with that line alone high, and a last slot with none.  An end
// repeats it from the moment it starts, so two ends that start at
// different moments each find the start of the other's cycle by its sync
// and the layout of the slots after it.  Through swapped lines the sync
// is still every line that carries anything, and a cut line only drops
// out of it, so the layout holds on any wiring in which one line works.
//
// The reader checks every cycle it decodes against the slot grid that its
// sync sets: each change, somewhere between the reading that showed it and
// the one before, must fall within a quarter slot of a slot boundary of
// its own, and each slot must have been read away from its boundaries.  It
// gives its verdicts only when two cycles have decoded alike, and keeps
// looking for such cycles as long as it runs.  A slot that this end did
// not read at all is left open when the pattern holds it at the sync or
// empty, never when it is a line's own.  So a moment in which either end
// did not run, or a loose contact, spoils a cycle at most, without
// spoiling the verdict.
#ifndef PARLINK_TOOLS_CHECK_PATTERN_H
#define PARLINK_TOOLS_CHECK_PATTERN_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace parlink_tool::check {

// The five lines, D0-D3 and the strobe D4, as bits 0-4.
inline constexpr int line_count = 5;
inline constexpr uint8_t all_lines = 0x1F;

inline constexpr int64_t slot_us = 40000;
inline constexpr int sync_slots = 3;
inline constexpr int slots_per_cycle = sync_slots + 2 * line_count + 1;
inline constexpr int64_t cycle_us = slots_per_cycle * slot_us;

// The lines driven in slot `slot` (0 to slots_per_cycle - 1) of a cycle.
uint8_t pattern_slot(int slot);

// The slot in which line `line` alone is high.
constexpr int own_slot_of(int line) { return sync_slots + 1 + 2 * line; }

// This end's five incoming lines from a status byte: the other end's D0-D3
// at status bits 3-6 and its strobe at bit 7, which the adapter inverts.
uint8_t lines_from_status(uint8_t status);

// What one incoming line was found to be.
struct verdict {
    enum class kind : uint8_t {
        good,        // carries the other end's line of the same name
        stuck_low,   // never high: cut, or not driven
        stuck_high,  // never low
        crossed,     // carries another of the other end's lines (or several)
        unclear,     // changes, but in no way that the pattern explains
    };
    kind what = kind::unclear;
    uint8_t sources = 0;  // crossed: the other end's lines that it follows

    bool operator==(const verdict &) const = default;
};

// "good", "stuck low", "crossed with D1", "crossed with D1 and D3", ...
std::string verdict_words(const verdict &v);

class pattern_reader {
public:
    // One reading of the incoming lines at `time_us` (not decreasing from
    // one call to the next), as often as possible: a few a slot at least.
    void observe(int64_t time_us, uint8_t lines);

    // True once two cycles of the other end's pattern decoded alike.
    bool recognised() const { return agreed_.has_value(); }

    // The verdict on each incoming line D0..D4: from the decoded pattern
    // once recognised, else from what the lines did at all (a line that
    // never changed is stuck; one that changed is unclear).
    std::array<verdict, line_count> verdicts() const;

private:
    using slots = std::array<uint8_t, slots_per_cycle>;
    struct reading {
        int64_t time_us;
        uint8_t lines;
    };

    std::optional<slots> cycle_from(size_t change) const;
    std::optional<uint8_t> slot_reading(int64_t from_us, int64_t to_us) const;
    bool read_between(int64_t from_us, int64_t to_us) const;

    std::vector<reading> readings_;
    std::vector<size_t> changes_;  // readings that differ from the one before
    size_t next_candidate_ = 0;
    std::optional<slots> last_cycle_;
    std::optional<slots> agreed_;
    uint8_t ever_high_ = 0;
    uint8_t ever_low_ = 0;
};

}  // namespace parlink_tool::check

#endif
