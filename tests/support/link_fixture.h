// The link fixture that the layer fixtures derive from: the library back
// at its program-start state over the recording double, the link open on
// the first printer port with an empty access log, and every trace message
// kept with the number of writes made before it, so that a test can tell
// which failure point was reached and when.
#ifndef PARLINK_TESTS_SUPPORT_LINK_FIXTURE_H
#define PARLINK_TESTS_SUPPORT_LINK_FIXTURE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct trace_entry {
    std::string message;
    uint64_t writes_before;  // data and control writes made before the trace
};

// Resets the library and the double, opens the link, forgets the log and
// the traces.  SetUp does it; a table of cases does it between rows.
void open_fresh_link();

// Trace messages since the last open_fresh_link(), and the messages alone.
const std::vector<trace_entry> &kept_traces();
std::vector<std::string> kept_messages();

// Counts in the double's log: writes of any register, and readings of the
// status register of the first printer port.
size_t writes_logged();
size_t status_reads_logged();

class link_fixture : public ::testing::Test {
protected:
    void SetUp() override { open_fresh_link(); }
    void TearDown() override;
};

}  // namespace support

#endif
