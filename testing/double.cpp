// The recording test double of the port layer (see double.h): registers
// held in memory, a peer whose lines a test sets or a reactor drives, a log
// of every access, and a virtual clock that advances with every reading.
#include "testing/double.h"

#include <array>

#include "parlink/port/port.h"

namespace par_double {
namespace {

// Port accesses reach double_in and double_out through the backend table that install() hands to
// port_use_backend. Both work on the single state s, count the access and pass it to record, which
// runs the reactor last, so lines the reactor changes show from the next read on. Setters and
// getters for tests use s directly, uncounted and unlogged. install() replaces the whole state, so
// it has to come before a reactor, status source or peer lines are set.
constexpr int blocks = PAR_BLOCK_COUNT;

struct state {
    std::array<uint8_t, blocks> data{};
    std::array<uint8_t, blocks> control{};
    uint8_t card_enable = 0;
    bool card_present = true;
    int last_data_block = 0;
    uint8_t peer_lines = 0;
    std::function<uint8_t(uint64_t)> status_source;
    std::function<void(const access &)> reactor;
    std::vector<access> log;
    bool logging = true;
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t status_reads = 0;
    uint32_t now_ms = 0;
    uint32_t ms_per_clock_read = 1;
    uint64_t clock_reads = 0;
};

state s;

// The reactor gets a local copy, not a log element, so it may call clear_log(). It runs even with
// logging off. The stamp is the clock as it stands: an access does not advance time.
void record(uint16_t address, uint8_t value, bool write) {
    access a{address, value, write, s.now_ms};
    if (s.logging) s.log.push_back(a);
    if (s.reactor) s.reactor(a);
}

uint8_t read_register(uint16_t address) {
    const par_place place = port_place_of(address);
    const int block = place.block;
    // Settled before the block test, so the answer for the enable register never depends on
    // place.block.
    if (place.reg == par_register::enable) return s.card_present ? s.card_enable : PAR_NOTHING_ANSWERS;
    if (block < 0) return PAR_NOTHING_ANSWERS;
    if (block == PAR_CARD_BLOCK && !s.card_present) return PAR_NOTHING_ANSWERS;
    switch (place.reg) {
        case par_register::data: return s.data[static_cast<size_t>(block)];
        case par_register::status: {
            // Counts from 0, and also without a source: one set after three status reads is first
            // called with 3.
            uint64_t n = s.status_reads++;
            return s.status_source ? s.status_source(n) : status_for(s.peer_lines);
        }
        case par_register::control: return s.control[static_cast<size_t>(block)];
        default: return PAR_NOTHING_ANSWERS;
    }
}

void write_register(uint16_t address, uint8_t value) {
    const par_place place = port_place_of(address);
    const int block = place.block;
    switch (place.reg) {
        case par_register::enable: s.card_enable = value; break;
        case par_register::data:
            s.data[static_cast<size_t>(block)] = value;
            s.last_data_block = block;
            break;
        case par_register::control: s.control[static_cast<size_t>(block)] = value; break;
        default: break;
    }
}

uint16_t double_in(uint16_t address) {
    uint8_t value = read_register(address);
    ++s.reads;
    record(address, value, false);
    return value;
}

void double_out(uint16_t address, uint8_t value) {
    write_register(address, value);
    ++s.writes;
    record(address, value, true);
}

uint32_t double_clock() {
    ++s.clock_reads;
    // Advances before returning: with the defaults the first reading after install() is 1, the
    // second 2. A step of 0 makes the clock stand still for code that polls it.
    s.now_ms += s.ms_per_clock_read;
    return s.now_ms;
}

const par_port_backend backend = {.name = "double", .in = double_in, .out = double_out, .clock = double_clock};

}  // namespace

void install() {
    s = state{};
    // Has to follow the reset, which leaves the control registers at zero.
    s.control.fill(PAR_CONTROL_POWER_ON);
    port_use_backend(&backend);
}

// The hardware's crossed-cable wiring, as the simulated cable has it too.
uint8_t status_for(uint8_t peer_lines) { return port_status_for(peer_lines); }

void set_peer(uint8_t lines) { s.peer_lines = lines; }
uint8_t peer() { return s.peer_lines; }
uint8_t own_data() { return s.data[static_cast<size_t>(s.last_data_block)]; }

void set_register(uint16_t address, uint8_t value) { write_register(address, value); }
// Looks at the stored state, so no counter, log entry or reactor is involved. Neither card
// presence nor a status source changes the result.
uint8_t register_value(uint16_t address) {
    const par_place place = port_place_of(address);
    switch (place.reg) {
        case par_register::enable: return s.card_enable;
        case par_register::none: return PAR_NOTHING_ANSWERS;
        case par_register::data: return s.data[static_cast<size_t>(place.block)];
        case par_register::control: return s.control[static_cast<size_t>(place.block)];
        case par_register::status: break;
    }
    return status_for(s.peer_lines);
}

void set_card_present(bool present) { s.card_present = present; }
void set_status_source(std::function<uint8_t(uint64_t)> source) { s.status_source = std::move(source); }
void set_reactor(std::function<void(const access &)> reactor) { s.reactor = std::move(reactor); }

// This is the live log: further accesses append to it and may move its elements.
const std::vector<access> &log() { return s.log; }
void clear_log() { s.log.clear(); }
void set_logging(bool on) { s.logging = on; }
uint64_t reads() { return s.reads; }
uint64_t writes() { return s.writes; }

uint32_t now_ms() { return s.now_ms; }
void set_now_ms(uint32_t ms) { s.now_ms = ms; }
void advance_ms(uint32_t ms) { s.now_ms += ms; }
void set_ms_per_clock_read(uint32_t ms) { s.ms_per_clock_read = ms; }
uint64_t clock_reads() { return s.clock_reads; }

std::vector<access> without_times(const std::vector<access> &accesses) {
    std::vector<access> out = accesses;
    // Zero is the stamp that rd() and wr() give, so the result compares equal to tables built with
    // them.
    for (access &a : out) a.time_ms = 0;
    return out;
}

}  // namespace par_double
