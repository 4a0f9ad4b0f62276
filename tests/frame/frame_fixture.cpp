// The framing-layer test fixture (see frame_fixture.h).
#include "frame/frame_fixture.h"

#include "testing/library_state.h"

namespace frame_test {
namespace {

messages captured;

void keep(const char *message) { captured.emplace_back(message); }

}  // namespace

void fresh_link() {
    support::reset_library();
    captured.clear();
    port_set_trace_sink(keep);
    ASSERT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
    par_double::clear_log();
}

const messages &traces() { return captured; }

bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + i / 256);
    return out;
}

bytes corrupted(bytes wire) {
    wire.back() ^= 0x01;
    return wire;
}

size_t writes_logged() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += a.write ? 1 : 0;
    return n;
}

size_t status_reads_logged() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += (!a.write && a.address == STATUS) ? 1 : 0;
    return n;
}

void frame_fixture::TearDown() { port_set_trace_sink(nullptr); }

}  // namespace frame_test
