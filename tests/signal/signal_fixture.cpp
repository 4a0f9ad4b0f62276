// The signal-layer test fixture (see signal_fixture.h).
#include "signal/signal_fixture.h"

#include <memory>

#include "parlink/parlink.h"
#include "testing/library_state.h"

namespace signal_test {
namespace {

std::vector<trace_entry> captured;

void keep(const char *message) { captured.push_back({message, par_double::writes()}); }

}  // namespace

void script_peer(uint8_t initial, const std::vector<reaction> &steps) {
    par_double::set_peer(initial);
    auto remaining = std::make_shared<std::vector<reaction>>(steps);
    auto next = std::make_shared<size_t>(0);
    par_double::set_reactor([remaining, next](const par_double::access &a) {
        if (!a.write || a.address != DATA || *next >= remaining->size()) return;
        const reaction &r = (*remaining)[*next];
        if (a.value != r.on_write) return;
        par_double::set_peer(r.peer_lines);
        ++*next;
    });
}

bytes data_writes() {
    bytes out;
    for (const auto &a : par_double::log()) {
        if (a.write && a.address == DATA) out.push_back(a.value);
    }
    return out;
}

size_t status_reads() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += (!a.write && a.address == STATUS) ? 1 : 0;
    return n;
}

void signal_fixture::SetUp() {
    support::reset_library();
    captured.clear();
    port_set_trace_sink(keep);
    ASSERT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
    par_double::clear_log();
}

void signal_fixture::TearDown() { port_set_trace_sink(nullptr); }

const std::vector<trace_entry> &signal_fixture::traces() const { return captured; }

void signal_fixture::expect_failure_point(const char *message) const {
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].message, message);
    EXPECT_EQ(captured[0].writes_before + 1, par_double::writes()) << "the trace comes just before the release";
    const bytes writes = data_writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), PAR_DATA_REST);
    EXPECT_EQ(par_double::own_data(), PAR_DATA_REST);
}

}  // namespace signal_test
