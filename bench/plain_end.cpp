// The benchmarks' plain port backend (see plain_end.h).
#include "plain_end.h"

#include "bench_cable.h"
#include "parlink/port/port.h"

namespace plain_end {
namespace {

// Both pointers are null until install fills them, so no access may come earlier.
bench_cable::end cable{};

// Status is not stored: each read derives it from the peer's data register. Peer data 0x00 reads
// as 0x87, and 0x15 as 0x2F.
uint16_t plain_in(uint16_t address) {
    switch (address) {
        case PAR_LPT1_BASE + PAR_REG_DATA: return bench_cable::load(cable.own + bench_cable::reg_data);
        case PAR_LPT1_BASE + PAR_REG_STATUS:
            return bench_cable::status_for(bench_cable::load(cable.peer + bench_cable::reg_data));
        case PAR_LPT1_BASE + PAR_REG_CONTROL: return bench_cable::load(cable.own + bench_cable::reg_control);
        default: return 0xFF;
    }
}

// Writes to any other address, status included, are dropped.
void plain_out(uint16_t address, uint8_t value) {
    if (address == PAR_LPT1_BASE + PAR_REG_DATA) bench_cable::store(cable.own + bench_cable::reg_data, value);
    if (address == PAR_LPT1_BASE + PAR_REG_CONTROL) bench_cable::store(cable.own + bench_cable::reg_control, value);
}

const par_port_backend plain = {.name = "plain bench end", .in = plain_in, .out = plain_out, .clock = port_monotonic_ms};

}  // namespace

// The claim comes first; attach exits on failure, so the backend is never installed without a
// mapped cable.
void install(const char *program) {
    cable = bench_cable::attach(program);
    port_use_backend(&plain);
}

}  // namespace plain_end
