// The signal-layer test fixture (see signal_fixture.h).
#include "signal/signal_fixture.h"

#include <memory>

namespace signal_test {

// Plays the far side of the port from a list of steps, and checks what this side wrote against the
// double's log. The step list and the index of the next step sit in shared pointers held by the
// reactor, so the script outlives the call that set it. The failure check joins the kept traces to
// the double's write count and to its log.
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

size_t status_reads() { return support::status_reads_logged(); }

void signal_fixture::expect_failure_point(const char *message) const {
    const std::vector<trace_entry> &captured = traces();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].message, message);
    // With 5 writes before the trace the count must now be 6: one more write, no others.
    EXPECT_EQ(captured[0].writes_before + 1, par_double::writes()) << "the trace comes just before the release";
    const bytes writes = data_writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), PAR_DATA_REST);
    EXPECT_EQ(par_double::own_data(), PAR_DATA_REST);
}

}  // namespace signal_test
