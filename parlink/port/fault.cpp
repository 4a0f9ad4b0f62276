// The faulty cable (see fault.h): the settings and their parsing, and a
// backend that forwards every access to the real one and spoils status
// reads and writes on the way.  Nothing here runs unless a fault is set:
// without one the port layer uses the cable backend directly.
#include "parlink/port/fault.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/port/platform.h"

// Turns textual settings into a port_fault_settings and applies them to port traffic through one
// static backend table, whose functions share one static state. port_fault_from_environment parses
// the variables and wraps the chosen backend only if something is to be spoiled. port_fault_wrap
// must run before the table's functions are called, because they reach the real backend through
// the state it fills. From then on a status read is decoded to five lines, spoiled and encoded
// again, while a write is either passed on or dropped.
extern char **environ;

namespace {

constexpr const char *PREFIX = "PARLINK_FAULT_";
constexpr const char *FLIP = "PARLINK_FAULT_FLIP";
constexpr const char *SEED = "PARLINK_FAULT_SEED";
constexpr const char *FREEZE = "PARLINK_FAULT_FREEZE";
constexpr const char *CUT = "PARLINK_FAULT_CUT";
constexpr const char *WIRING = "PARLINK_FAULT_WIRING";
constexpr const char *REST_FROM = "PARLINK_FAULT_REST_FROM";

constexpr int BLOCK_COUNT = PAR_BLOCK_COUNT;

// Shared by all messages of malformed(), so a returned reason has to be printed or copied before
// the next setting is taken.
char reason[256];

// Longer messages are cut to 255 characters and stay terminated. The format attribute lets the
// compiler check the arguments against the format string.
[[gnu::format(printf, 1, 2)]] const char *malformed(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    return reason;
}

// A whole unsigned decimal number from `text` up to `end` (exclusive), no
// sign, no blanks, at most `max`.
bool parse_decimal(const char *text, const char *end, uint64_t max, uint64_t &value) {
    // Empty text is refused here, which also rejects a freeze value with nothing before or after
    // its colon.
    if (text == end) return false;
    uint64_t number = 0;
    for (const char *c = text; c != end; ++c) {
        if (*c < '0' || *c > '9') return false;
        const auto digit = static_cast<uint64_t>(*c - '0');
        // Checks before multiplying, so the number can never wrap. With max 4294967295 and
        // 429496729 read so far, a digit 5 gives the limit (4294967290 / 10 = 429496729) and
        // passes, while a 6 gives the limit 429496728 and is refused.
        if (number > (max - digit) / 10) return false;
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

bool parse_ms(const char *text, const char *end, uint32_t &ms) {
    uint64_t value = 0;
    if (!parse_decimal(text, end, UINT32_MAX, value)) return false;
    ms = static_cast<uint32_t>(value);
    return true;
}

const char *take_flip(const char *value, port_fault_settings &settings) {
    // strtod reports a range error only through errno and leaves it alone on success, so an old
    // value must be cleared first.
    errno = 0;
    char *end = nullptr;
    const double p = std::strtod(value, &end);
    // strtod skips leading blanks and stops at the first character it cannot use. The tests on the
    // first character and on the end pointer refuse " 0.5" and "0.5x", and end == value means that
    // no number was found.
    const bool plain = value[0] != ' ' && value[0] != '\t' && end != value && *end == '\0' && errno == 0;
    // isfinite is needed for "nan", which strtod accepts and for which both range comparisons are
    // false.
    if (!plain || !std::isfinite(p) || p < 0.0 || p > 1.0) {
        return malformed("%s=%.40s is not a probability from 0 to 1 (for example 0.0001)", FLIP, value);
    }
    settings.flip_probability = p;
    return nullptr;
}

const char *take_seed(const char *value, port_fault_settings &settings) {
    uint64_t seed = 0;
    if (!parse_decimal(value, value + std::strlen(value), UINT64_MAX, seed)) {
        return malformed("%s=%.40s is not an unsigned decimal number", SEED, value);
    }
    settings.seed = seed;
    return nullptr;
}

const char *take_freeze(const char *value, port_fault_settings &settings) {
    const char *colon = std::strchr(value, ':');
    uint32_t start = 0, duration = 0;
    // The first colon splits the value. In "500:2000:1" the second part is "2000:1", whose colon
    // is no digit, so the whole value is refused. Both parts are parsed into locals first, so a
    // bad duration leaves no half-set freeze behind.
    if (colon == nullptr || !parse_ms(value, colon, start) ||
        !parse_ms(colon + 1, colon + std::strlen(colon), duration)) {
        return malformed("%s=%.40s is not START_MS:DURATION_MS (for example 500:2000)", FREEZE, value);
    }
    settings.freeze = true;
    settings.freeze_start_ms = start;
    settings.freeze_duration_ms = duration;
    return nullptr;
}

const char *take_cut(const char *value, port_fault_settings &settings) {
    uint32_t after = 0;
    if (!parse_ms(value, value + std::strlen(value), after)) {
        return malformed("%s=%.40s is not a number of milliseconds", CUT, value);
    }
    settings.cut = true;
    settings.cut_after_ms = after;
    return nullptr;
}

const char *take_rest_from(const char *value, port_fault_settings &settings) {
    uint64_t read = 0;
    // Zero is refused because spoil_status counts a read before comparing, so the first read is
    // already number 1.
    if (!parse_decimal(value, value + std::strlen(value), UINT64_MAX, read) || read == 0) {
        return malformed("%s=%.40s is not a count of status reads from 1 on", REST_FROM, value);
    }
    settings.rest_from = true;
    settings.rest_from_read = read;
    return nullptr;
}

const char *take_wiring(const char *value, port_fault_settings &settings) {
    // Filled first and copied only once all five characters are good, so a bad value leaves the
    // earlier wiring in place.
    int8_t wiring[PAR_FAULT_LINES];
    // The length is checked before the loop, which keeps value[line] inside the string. Repeated
    // digits are allowed: "00000" feeds all five lines from the peer's D0.
    bool valid = std::strlen(value) == PAR_FAULT_LINES;
    for (int line = 0; valid && line < PAR_FAULT_LINES; ++line) {
        const char c = value[line];
        if (c >= '0' && c < '0' + PAR_FAULT_LINES) {
            wiring[line] = static_cast<int8_t>(c - '0');
        } else if (c == 'x') {
            wiring[line] = PAR_FAULT_LINE_CUT;
        } else {
            valid = false;
        }
    }
    if (!valid) {
        return malformed(
            "%s=%.40s is not five characters '0'..'4' or 'x', one for each line D0..D4"
            " (for example 10234: D0 and D1 swapped)",
            WIRING, value);
    }
    settings.rewired = true;
    std::memcpy(settings.wiring, wiring, sizeof wiring);
    return nullptr;
}

// ---- The faulty backend ------------------------------------------------------

struct fault_state {
    // Not owned: the wrapped backend must stay valid for as long as the faulty one is used.
    const par_port_backend *inner;
    uint32_t (*now)();
    uint32_t origin_ms;
    port_fault_settings settings;
    uint64_t random;           // splitmix64 state
    // One count for all blocks together, so reads of different ports all advance towards
    // rest_from_read.
    uint64_t status_reads;     // made through this backend so far
    bool frozen[BLOCK_COUNT];  // lines captured in the freeze window
    uint8_t frozen_lines[BLOCK_COUNT];
};

fault_state state = {};

uint64_t next_random() {
    // Each call advances the state, so the flips depend on the seed and on the order of the draws.
    // The same seed with the same sequence of reads and window timing repeats the same flips.
    uint64_t z = (state.random += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// True with probability p: the top 53 bits as a fraction in [0, 1).
bool chance(double p) { return static_cast<double>(next_random() >> 11) * 0x1.0p-53 < p; }

// The status block of an address, or -1 when it is not a status register.
int status_block(uint16_t address) {
    const par_place place = port_place_of(address);
    return place.reg == par_register::status ? place.block : -1;
}

// The status byte for `lines`, with the unwired bits of `raw`: those
// carry no line and pass through untouched.
uint8_t status_with(uint8_t raw, uint8_t lines) {
    return static_cast<uint8_t>((raw & PAR_STATUS_UNWIRED) | (port_status_for(lines) & PAR_STATUS_LINES_MASK));
}

uint8_t rewire(uint8_t lines) {
    uint8_t out = 0;
    for (int line = 0; line < PAR_FAULT_LINES; ++line) {
        const int source = state.settings.wiring[line];
        if (source != PAR_FAULT_LINE_CUT && ((lines >> source) & 1) != 0)
            out = static_cast<uint8_t>(out | (1u << line));
    }
    return out;
}

// The unsigned difference stays right when the clock wraps: origin 0xFFFFFF00 and now 0x00000100
// give 512 ms.
uint32_t elapsed_ms() { return state.now() - state.origin_ms; }

bool is_cut_off() { return state.settings.cut && elapsed_ms() >= state.settings.cut_after_ms; }

// The order of the steps matters. Being at rest overrides every other fault and uses no random
// draw. The freeze captures the peer's lines before rewiring, and flips come last, so they strike
// the line as this end sees it, even a cut one, and can vary while the lines are frozen.
uint8_t spoil_status(int block, uint8_t raw) {
    const port_fault_settings &s = state.settings;
    ++state.status_reads;
    if (is_cut_off() || (s.rest_from && state.status_reads >= s.rest_from_read)) {
        return status_with(raw, PAR_LINES_AT_REST);
    }
    uint8_t lines = port_lines_of(raw);
    if (s.freeze) {
        const uint32_t t = elapsed_ms();
        // Subtracting the start, instead of adding the duration to it, avoids overflow for large
        // settings. The first test keeps the subtraction from wrapping. With 500:2000 the window
        // covers t = 500 to 2499.
        if (t >= s.freeze_start_ms && t - s.freeze_start_ms < s.freeze_duration_ms) {
            // Each block captures its own lines at its own first read in the window, so a block
            // not read until late freezes at that later moment.
            if (!state.frozen[block]) {
                state.frozen[block] = true;
                state.frozen_lines[block] = lines;
            }
            lines = state.frozen_lines[block];
        } else {
            state.frozen[block] = false;
        }
    }
    if (s.rewired) lines = rewire(lines);
    if (s.flip_probability > 0.0 && chance(s.flip_probability)) {
        // A second draw picks the line, made only when the first one called for a flip.
        lines = static_cast<uint8_t>(lines ^ (1u << (next_random() % PAR_FAULT_LINES)));
    }
    return status_with(raw, lines);
}

uint16_t faulty_in(uint16_t address) {
    // The real register is read even when its value is about to be replaced, because the unwired
    // bits of the result come from it. Addresses other than status registers return the byte as
    // read.
    const auto raw = static_cast<uint8_t>(state.inner->in(address));
    const int block = status_block(address);
    return block < 0 ? raw : spoil_status(block, raw);
}

void faulty_out(uint16_t address, uint8_t value) {
    // Holds for every address, so control and enable writes stop together with the data lines. The
    // rest_from fault is not tested here.
    if (is_cut_off()) return;
    state.inner->out(address, value);
}

// Callers get the wrapped backend's clock; the fault windows run on state.now instead, which may
// be a different clock.
uint32_t faulty_clock() { return state.inner->clock(); }

int faulty_attach(int block) { return port_backend_attach(state.inner, block); }
int faulty_where(int block, char *text, size_t size) { return port_backend_where(state.inner, block, text, size); }
int faulty_ends(int block, port_cable_ends *info) { return port_backend_ends(state.inner, block, info); }
void faulty_rest_lines() { port_backend_rest_lines(state.inner); }
void faulty_wait_peer(int block, uint8_t status, uint32_t timeout_us) {
    port_backend_wait_peer(state.inner, block, status, timeout_us);
}
int faulty_peer_held(int block, uint32_t *held_ms) { return port_backend_peer_held(state.inner, block, held_ms); }
void faulty_wake_wait(int block) { port_backend_wake_wait(state.inner, block); }

// Not const: it takes the wrapped backend's capabilities when it wraps one.
par_port_backend faulty = {
    .name = "faulty cable",
    .in = faulty_in,
    .out = faulty_out,
    .clock = faulty_clock,
    .attach = faulty_attach,
    .where = faulty_where,
    .ends = faulty_ends,
    .rest_lines = faulty_rest_lines,
    .wait_peer = faulty_wait_peer,
    .wake_wait = faulty_wake_wait,
    .peer_held = faulty_peer_held,
    .takes_faults = false,
    .cable_file = false,
};

}  // namespace

bool port_fault_any(const port_fault_settings &settings) {
    // The flags decide, not the numbers beside them: a cut after 0 ms counts and acts from the
    // start, and so does a wiring of 01234, though it changes nothing. A flip probability of 0
    // does not count.
    return settings.flip_probability > 0.0 || settings.freeze || settings.cut || settings.rest_from ||
           settings.rewired;
}

const char *port_fault_take(const char *name, const char *value, port_fault_settings &settings) {
    if (std::strcmp(name, FLIP) == 0) return take_flip(value, settings);
    if (std::strcmp(name, SEED) == 0) return take_seed(value, settings);
    if (std::strcmp(name, FREEZE) == 0) return take_freeze(value, settings);
    if (std::strcmp(name, CUT) == 0) return take_cut(value, settings);
    if (std::strcmp(name, WIRING) == 0) return take_wiring(value, settings);
    if (std::strcmp(name, REST_FROM) == 0) return take_rest_from(value, settings);
    return malformed("%.60s is not a fault setting (there are %s, %s, %s, %s, %s and %s)", name, FLIP, SEED, FREEZE,
                     CUT, REST_FROM, WIRING);
}

void port_fault_read_environment(port_fault_settings &settings) {
    const size_t prefix_length = std::strlen(PREFIX);
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char *text = *entry;
        const char *equals = std::strchr(text, '=');
        // A variable set to nothing is skipped without a message, as if it were unset. The prefix
        // contains no '=', so the first one found ends the name.
        if (std::strncmp(text, PREFIX, prefix_length) != 0 || equals == nullptr || equals[1] == '\0') continue;
        char name[64];
        const size_t length = static_cast<size_t>(equals - text);
        // The name is not terminated inside the entry, so it is copied with a bounded precision.
        // Names beyond 63 characters are cut, and since every known name is shorter, a cut one
        // cannot match a setting.
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(length < sizeof name ? length : sizeof name - 1),
                      text);
        if (const char *problem = port_fault_take(name, equals + 1, settings)) {
            port_tell("%s; the setting is ignored", problem);
        }
    }
}

const par_port_backend *port_fault_wrap(const par_port_backend *inner, const port_fault_settings &settings,
                                        uint32_t (*now)()) {
    // Must come before the state is cleared, which would lose the real backend. Keeping &faulty as
    // inner would make every access call itself without end.
    if (inner == &faulty) inner = state.inner;  // new faults around the same backend, not around the old faults
    // Clears the read count and the captured lines too, so nothing from an earlier wrapping
    // carries over.
    state = {};
    state.inner = inner;
    faulty.cable_file = inner->cable_file;
    state.now = now;
    state.settings = settings;
    state.random = settings.seed;
    state.origin_ms = now();
    return &faulty;
}

const par_port_backend *port_fault_from_environment(const par_port_backend *chosen) {
    port_fault_settings settings;
    port_fault_read_environment(settings);
    // Without an effective fault the chosen backend is returned as it is, so accesses pay no extra
    // call.
    if (!port_fault_any(settings)) return chosen;
    if (!chosen->takes_faults) {
        port_tell("the PARLINK_FAULT_ settings act on the simulated cable only; the %s backend runs without them",
                  chosen->name);
        return chosen;
    }
    return port_fault_wrap(chosen, settings, port_monotonic_ms);
}
