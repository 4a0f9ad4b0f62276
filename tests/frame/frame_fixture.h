// A fixture for framing-layer tests against the recording double: the
// library back at its program-start state, the link open on the first
// printer port with an empty access log, and every trace message kept so
// that a test can tell which failure point was reached.
#ifndef PARLINK_TESTS_FRAME_FRAME_FIXTURE_H
#define PARLINK_TESTS_FRAME_FRAME_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/peers.h"

namespace frame_test {

inline constexpr uint16_t DATA = PAR_LPT1_BASE + PAR_REG_DATA;
inline constexpr uint16_t STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;
// A type_out value that no receive can write (types are bytes).
inline constexpr int16_t TYPE_UNWRITTEN = -7;

using bytes = std::vector<uint8_t>;
using messages = std::vector<std::string>;

// Reset the library and the double, open the link, forget the log and the
// messages.  Used by SetUp and between the rows of a table.
void fresh_link();

// Trace messages since the last fresh_link().
const messages &traces();

// n bytes in which every value 0..255 turns up (for n >= 256).
bytes pattern(size_t n, uint8_t seed = 0);

// A wire frame whose CRC does not match its header and data.
bytes corrupted(bytes wire);

// Number of writes and of status reads in the double's log.
size_t writes_logged();
size_t status_reads_logged();

class frame_fixture : public ::testing::Test {
protected:
    void SetUp() override { fresh_link(); }
    void TearDown() override;
};

}  // namespace frame_test

#endif
