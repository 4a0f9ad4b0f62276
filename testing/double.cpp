// The recording test double of the port layer (see double.h): registers
// held in memory, a peer whose lines a test sets or a reactor drives, a log
// of every access, and a virtual clock that advances with every reading.
#include "testing/double.h"

#include <array>

#include "parlink/port/cable.h"
#include "parlink/port/port.h"

namespace par_double {
namespace {

constexpr uint8_t control_power_on = 0x0C;
constexpr int blocks = 4;
constexpr int card_block = 3;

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

uint16_t register_offset(uint16_t address) {
    if (address == PAR_CARD_ENABLE) return 0xFFFF;
    switch (port_block_of(address)) {
        case 0: return static_cast<uint16_t>(address - PAR_LPT1_BASE);
        case 1: return static_cast<uint16_t>(address - PAR_LPT2_BASE);
        case 2: return static_cast<uint16_t>(address - PAR_LPT3_BASE);
        case 3: return static_cast<uint16_t>(address - PAR_CARD_BASE);
        default: return 0xFFFF;
    }
}

void record(uint16_t address, uint8_t value, bool write) {
    access a{address, value, write, s.now_ms};
    if (s.logging) s.log.push_back(a);
    if (s.reactor) s.reactor(a);
}

uint8_t read_register(uint16_t address) {
    int block = port_block_of(address);
    if (address == PAR_CARD_ENABLE) return s.card_present ? s.card_enable : 0xFF;
    if (block < 0) return 0xFF;
    if (block == card_block && !s.card_present) return 0xFF;
    switch (register_offset(address)) {
        case PAR_REG_DATA: return s.data[static_cast<size_t>(block)];
        case PAR_REG_STATUS: {
            uint64_t n = s.status_reads++;
            return s.status_source ? s.status_source(n) : status_for(s.peer_lines);
        }
        case PAR_REG_CONTROL: return s.control[static_cast<size_t>(block)];
        default: return 0xFF;
    }
}

void write_register(uint16_t address, uint8_t value) {
    int block = port_block_of(address);
    if (address == PAR_CARD_ENABLE) {
        s.card_enable = value;
        return;
    }
    if (block < 0) return;
    switch (register_offset(address)) {
        case PAR_REG_DATA:
            s.data[static_cast<size_t>(block)] = value;
            s.last_data_block = block;
            break;
        case PAR_REG_CONTROL: s.control[static_cast<size_t>(block)] = value; break;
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
    s.now_ms += s.ms_per_clock_read;
    return s.now_ms;
}

const par_port_backend backend = {"double", double_in, double_out, double_clock};

}  // namespace

void install() {
    s = state{};
    s.control.fill(control_power_on);
    port_use_backend(&backend);
}

// The same crossed-cable wiring as the simulated cable's.
uint8_t status_for(uint8_t peer_lines) { return port_cable_status_for(peer_lines); }

void set_peer(uint8_t lines) { s.peer_lines = lines; }
uint8_t peer() { return s.peer_lines; }
uint8_t own_data() { return s.data[static_cast<size_t>(s.last_data_block)]; }

void set_register(uint16_t address, uint8_t value) { write_register(address, value); }
uint8_t register_value(uint16_t address) {
    if (address == PAR_CARD_ENABLE) return s.card_enable;
    int block = port_block_of(address);
    if (block < 0) return 0xFF;
    switch (register_offset(address)) {
        case PAR_REG_DATA: return s.data[static_cast<size_t>(block)];
        case PAR_REG_CONTROL: return s.control[static_cast<size_t>(block)];
        default: return status_for(s.peer_lines);
    }
}

void set_card_present(bool present) { s.card_present = present; }
void set_status_source(std::function<uint8_t(uint64_t)> source) { s.status_source = std::move(source); }
void set_reactor(std::function<void(const access &)> reactor) { s.reactor = std::move(reactor); }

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
    for (access &a : out) a.time_ms = 0;
    return out;
}

}  // namespace par_double
