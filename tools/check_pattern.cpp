// The wiring test's pattern and its reader; see check_pattern.h for the
// layout of a cycle and how a cycle is found and checked.
#include "check_pattern.h"

#include <algorithm>
#include <bit>

#include "parlink/parlink.h"

namespace parlink_tool::check {

namespace {

static_assert(all_lines == (PAR_DATA_CODE_MASK | PAR_DATA_STROBE), "the pattern drives the five lines that cross the cable");

// A change counts as on a slot boundary within this much of it; a slot's
// value is read between its boundaries so widened.
constexpr int64_t boundary_zone_us = slot_us / 4;
// A cycle is decoded once the next cycle's first slot (its sync) has been
// read clear of its boundaries.
constexpr int64_t decode_span_us = cycle_us + slot_us - boundary_zone_us;

// Whether the pattern holds slot `slot` at the sync's or the empty value
// rather than at one line of its own.
bool filler_slot(int slot) {
    const uint8_t lines = pattern_slot(slot);
    return lines == all_lines || lines == 0;
}

// The first value read in a slot that the pattern holds at the sync
// (`sync`) or empty (not `sync`).
template <size_t N>
std::optional<uint8_t> first_read(const std::array<std::optional<uint8_t>, N> &read_slots, bool sync) {
    for (size_t slot = 0; slot < N; ++slot) {
        const uint8_t expected = pattern_slot(static_cast<int>(slot % static_cast<size_t>(slots_per_cycle)));
        if (read_slots[slot] && expected == (sync ? all_lines : 0)) return read_slots[slot];
    }
    return std::nullopt;
}

// Floor division, for offsets before the anchor too.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

uint8_t bit(int line) { return static_cast<uint8_t>(1U << line); }

verdict judge(const std::array<uint8_t, slots_per_cycle> &slots, int line) {
    const uint8_t sync = slots[0];
    const uint8_t none = slots[sync_slots];
    uint8_t followed = 0;
    for (int source = 0; source < line_count; ++source) {
        if ((slots[static_cast<size_t>(own_slot_of(source))] & bit(line)) != 0) followed = static_cast<uint8_t>(followed | bit(source));
    }
    const bool high_in_sync = (sync & bit(line)) != 0;
    const bool high_in_none = (none & bit(line)) != 0;
    if (high_in_sync && high_in_none) {
        return followed == all_lines ? verdict{verdict::kind::stuck_high, 0} : verdict{};
    }
    if (!high_in_sync && !high_in_none) {
        return followed == 0 ? verdict{verdict::kind::stuck_low, 0} : verdict{};
    }
    if (!high_in_sync || followed == 0) return verdict{};
    if (followed == bit(line)) return verdict{verdict::kind::good, 0};
    return verdict{verdict::kind::crossed, followed};
}

}  // namespace

uint8_t pattern_slot(int slot) {
    if (slot < sync_slots) return all_lines;
    const int after_sync = slot - sync_slots;
    // Odd slots after the sync hold one line each, even ones none.
    if (after_sync % 2 == 1 && after_sync / 2 < line_count) return bit(after_sync / 2);
    return 0;
}

// The peer's D0-D3 from status bits 3-6, its strobe from bit 7, which the
// adapter inverts.
uint8_t lines_from_status(uint8_t status) {
    const auto code = static_cast<uint8_t>((status & PAR_STATUS_CODE_MASK) >> PAR_STATUS_CODE_SHIFT);
    return static_cast<uint8_t>(code | ((status & PAR_STATUS_STROBE_DROPPED) == 0 ? PAR_DATA_STROBE : 0));
}

std::string verdict_words(const verdict &v) {
    switch (v.what) {
    case verdict::kind::good: return "good";
    case verdict::kind::stuck_low: return "stuck low";
    case verdict::kind::stuck_high: return "stuck high";
    case verdict::kind::unclear: return "unclear: it changes, but not as the pattern does";
    case verdict::kind::crossed: break;
    }
    std::string words = "crossed with ";
    int left = std::popcount(v.sources);
    for (int source = 0; source < line_count; ++source) {
        if ((v.sources & bit(source)) == 0) continue;
        words += 'D';
        words += std::to_string(source);
        --left;
        if (left > 1) words += ", ";
        if (left == 1) words += " and ";
    }
    return words;
}

void pattern_reader::observe(int64_t time_us, uint8_t lines) {
    lines &= all_lines;
    ever_high_ = static_cast<uint8_t>(ever_high_ | lines);
    ever_low_ = static_cast<uint8_t>(ever_low_ | (~lines & all_lines));
    if (!readings_.empty() && readings_.back().lines != lines) changes_.push_back(readings_.size());
    readings_.push_back({time_us, lines});
    while (next_candidate_ < changes_.size() &&
           readings_[changes_[next_candidate_]].time_us + decode_span_us <= time_us) {
        if (const std::optional<slots> cycle = cycle_from(next_candidate_)) {
            if (!agreed_ && last_cycle_ == cycle) agreed_ = cycle;
            last_cycle_ = cycle;
        }
        ++next_candidate_;
    }
}

std::optional<uint8_t> pattern_reader::slot_reading(int64_t from_us, int64_t to_us) const {
    auto at = std::lower_bound(readings_.begin(), readings_.end(), from_us,
                               [](const reading &r, int64_t t) { return r.time_us < t; });
    if (at == readings_.end() || at->time_us > to_us) return std::nullopt;
    const uint8_t lines = at->lines;
    for (; at != readings_.end() && at->time_us <= to_us; ++at) {
        if (at->lines != lines) return std::nullopt;
    }
    return lines;
}

bool pattern_reader::read_between(int64_t from_us, int64_t to_us) const {
    auto at = std::lower_bound(readings_.begin(), readings_.end(), from_us,
                               [](const reading &r, int64_t t) { return r.time_us < t; });
    return at != readings_.end() && at->time_us <= to_us;
}

// The cycle whose sync began at change `change`: the slot grid starts
// where that change was read, or up to `late` earlier (since the reading
// before it), and every time below allows for that.
std::optional<pattern_reader::slots> pattern_reader::cycle_from(size_t change) const {
    const size_t first = changes_[change];
    const int64_t start = readings_[first].time_us;
    const int64_t late = start - readings_[first - 1].time_us;
    if (late > boundary_zone_us) return std::nullopt;

    // Each later change on a boundary of its own.
    int64_t last_boundary = 0;
    for (size_t i = change + 1; i < changes_.size(); ++i) {
        const int64_t seen = readings_[changes_[i]].time_us - start;
        const int64_t not_before = readings_[changes_[i] - 1].time_us - start;  // exclusive
        if (seen > decode_span_us) break;
        int64_t boundary = floor_div(not_before - boundary_zone_us, slot_us) + 1;
        if (boundary <= last_boundary) boundary = last_boundary + 1;
        if (seen < boundary * slot_us - boundary_zone_us - late) return std::nullopt;
        last_boundary = boundary;
    }

    // Each slot's value from the readings clear of its boundaries, and the
    // next cycle's sync after them.  A slot that was not read at all (this
    // end did not run through it) is left open when the pattern holds it
    // at the sync's or at the empty value: the changes around it were
    // already found on the grid.  A slot read with two values spoils the
    // cycle, and so does an unread slot of a line of its own.
    std::array<std::optional<uint8_t>, slots_per_cycle + 1> read_slots{};
    for (int slot = 0; slot <= slots_per_cycle; ++slot) {
        const int64_t from_us = start + slot * slot_us + boundary_zone_us;
        const int64_t to_us = start + (slot + 1) * slot_us - boundary_zone_us - late;
        std::optional<uint8_t> &lines = read_slots[static_cast<size_t>(slot)];
        lines = slot_reading(from_us, to_us);
        if (!lines && (read_between(from_us, to_us) || !filler_slot(slot % slots_per_cycle))) return std::nullopt;
    }
    const std::optional<uint8_t> sync = first_read(read_slots, true);
    const std::optional<uint8_t> none = first_read(read_slots, false);
    if (!sync || !none || *sync == *none) return std::nullopt;
    slots cycle{};
    for (int slot = 0; slot <= slots_per_cycle; ++slot) {
        const std::optional<uint8_t> &lines = read_slots[static_cast<size_t>(slot)];
        const uint8_t expected = pattern_slot(slot % slots_per_cycle);
        const bool own_line = expected != all_lines && expected != 0;
        const uint8_t value = lines ? *lines : (expected == all_lines ? *sync : *none);
        if (!own_line && value != (expected == all_lines ? *sync : *none)) return std::nullopt;
        if (slot < slots_per_cycle) cycle[static_cast<size_t>(slot)] = value;
    }
    return cycle;
}

std::array<verdict, line_count> pattern_reader::verdicts() const {
    std::array<verdict, line_count> result{};
    for (int line = 0; line < line_count; ++line) {
        verdict &line_verdict = result[static_cast<size_t>(line)];
        if (agreed_) {
            line_verdict = judge(*agreed_, line);
            continue;
        }
        const bool high = (ever_high_ & bit(line)) != 0;
        const bool low = (ever_low_ & bit(line)) != 0;
        if (high && !low) line_verdict = verdict{verdict::kind::stuck_high, 0};
        if (low && !high) line_verdict = verdict{verdict::kind::stuck_low, 0};
    }
    return result;
}

}  // namespace parlink_tool::check
