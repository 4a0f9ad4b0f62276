// A fixture for framing-layer tests against the recording double: the
// link fixture of tests/support (the library back at its program-start
// state, the link open on the first printer port with an empty access log,
// every trace message kept so that a test can tell which failure point was
// reached), and frames made for the tests.
#ifndef PARLINK_TESTS_FRAME_FRAME_FIXTURE_H
#define PARLINK_TESTS_FRAME_FRAME_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "parlink/api/api.h"
#include "support/link_fixture.h"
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
inline void fresh_link() { support::open_fresh_link(); }

// Trace messages since the last fresh_link().
inline messages traces() { return support::kept_messages(); }

// n bytes in which every value 0..255 turns up (for n >= 256).
bytes pattern(size_t n, uint8_t seed = 0);

// A wire frame whose CRC does not match its header and data.
bytes corrupted(bytes wire);

// Number of writes and of status reads in the double's log.
using support::status_reads_logged;
using support::writes_logged;

class frame_fixture : public support::link_fixture {};

}  // namespace frame_test

#endif
