// A fixture for signal-layer tests against the recording double: the link
// fixture of tests/support (the link open on the first printer port with
// an empty access log, every trace message kept together with the number
// of writes made before it), and a scripted peer that answers given writes
// of this side with given lines.
#ifndef PARLINK_TESTS_SIGNAL_SIGNAL_FIXTURE_H
#define PARLINK_TESTS_SIGNAL_SIGNAL_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parlink/signal/signal.h"
#include "support/link_fixture.h"
#include "testing/double.h"

namespace signal_test {

inline constexpr uint16_t DATA = PAR_LPT1_BASE + PAR_REG_DATA;
inline constexpr uint16_t STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;

using bytes = std::vector<uint8_t>;

using support::trace_entry;

// One step of a scripted peer: when this side writes `on_write` to its
// data register, the peer's lines become `peer_lines`.  Steps are taken in
// order; writes that do not match the next step change nothing.
struct reaction {
    uint8_t on_write;
    uint8_t peer_lines;
};

// Peer lines at `initial`, then answering by `steps`; no steps: a peer
// whose lines never change.
void script_peer(uint8_t initial, const std::vector<reaction> &steps);

// The values written to the data register, in order.
bytes data_writes();
size_t status_reads();

class signal_fixture : public support::link_fixture {
protected:
    const std::vector<trace_entry> &traces() const { return support::kept_traces(); }

    // One trace with `message`, made before the last write, which left the
    // lines at rest.
    void expect_failure_point(const char *message) const;
};

}  // namespace signal_test

#endif
