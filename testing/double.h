// The recording test double of the port layer: a backend that records
// every register access in order, lets a test play the peer's lines, and
// runs clock_ms from a virtual clock that advances as the code polls, so
// that a minute-long time limit passes in milliseconds of real time.
// Part of the testing library (parlink_testing), which tests, benchmarks
// and the fuzz build link; the library itself never does.
//
// The peer's data lines appear at the status register through the
// hardware's crossed wiring (port_status_for in hardware.h), as on the
// simulated cable.
#ifndef PARLINK_TESTING_DOUBLE_H
#define PARLINK_TESTING_DOUBLE_H

#include <cstdint>
#include <functional>
#include <vector>

namespace par_double {

struct access {
    uint16_t address;
    uint8_t value;
    bool write;
    uint32_t time_ms;  // virtual clock when the access was made
    bool operator==(const access &) const = default;
};

// Shorthands for tables of expected accesses.
inline access rd(uint16_t address, uint8_t value) { return {address, value, false, 0}; }
inline access wr(uint16_t address, uint8_t value) { return {address, value, true, 0}; }

// Install the double as the port backend and reset it: no accesses logged,
// peer at rest (0x00), control registers 0x0C, card present, clock at 0,
// one virtual millisecond per clock reading, no reactor.
void install();

// The status byte that a peer driving `lines` on its data register gives.
uint8_t status_for(uint8_t peer_lines);

// The peer's data lines, as seen through the status register.
void set_peer(uint8_t lines);
uint8_t peer();

// The value this side last wrote to the data register of `block` (0..3,
// default: the block of the last data write).
uint8_t own_data();

// A register's current value as this side would read it back.
void set_register(uint16_t address, uint8_t value);
uint8_t register_value(uint16_t address);

// The card at 0x140 answers (its enable register reads back) when present.
void set_card_present(bool present);

// Replace the status register by a function of the number of status reads
// made so far (for scripted or fuzzed peers).  Empty: the formula above.
void set_status_source(std::function<uint8_t(uint64_t status_reads)> source);

// Called after every access (the access just made); a reactive peer
// changes its lines from here with set_peer().
void set_reactor(std::function<void(const access &)> reactor);

// The accesses made since install() or clear_log(), in order.
const std::vector<access> &log();
void clear_log();
void set_logging(bool on);  // off: only the counters run
uint64_t reads();
uint64_t writes();

// Virtual clock.
uint32_t now_ms();
void set_now_ms(uint32_t ms);
void advance_ms(uint32_t ms);
void set_ms_per_clock_read(uint32_t ms);
uint64_t clock_reads();

// Compare logs without the time stamps.
std::vector<access> without_times(const std::vector<access> &accesses);

}  // namespace par_double

#endif
