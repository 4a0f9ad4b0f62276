// The nibble byte transfer against the double: the exact accesses of each
// side against a peer that answers at once, the nibbles taken from the
// readings after each wait, and every failure point.
#include <gtest/gtest.h>

#include "signal/signal_fixture.h"

namespace signal_test {
namespace {

using par_double::access;
using par_double::rd;
using par_double::status_for;
using par_double::wr;

class byte_transfer : public signal_fixture {};

TEST_F(byte_transfer, SenderWritesTheHighNibbleRaisedThenTheLowNibbleDropped) {
    struct row {
        int16_t value;
        uint8_t high_lines, low_lines;
    };
    const row rows[] = {
        {0x00, 0x10, 0x00}, {0xFF, 0x1F, 0x0F}, {0xA5, 0x1A, 0x05},
        {0x134, 0x13, 0x04},  // bits 8-15 are ignored
        {-1, 0x1F, 0x0F},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "value " << r.value);
        signal_fixture::SetUp();
        // The receiver acknowledges the raised strobe and drops its own with
        // the sender's.  Each answer is there at the wait's first reading:
        // the first wait checks it with a second reading, which shows that
        // the receiver answers at once, and from then on a first reading
        // counts alone, one reading a wait.
        script_peer(0x00, {{r.high_lines, 0x10}, {r.low_lines, 0x00}});
        EXPECT_EQ(par_send_byte(r.value), 0);
        EXPECT_EQ(par_double::without_times(par_double::log()),
                  (std::vector<access>{rd(STATUS, status_for(0x00)), rd(STATUS, status_for(0x00)),
                                       wr(DATA, r.high_lines), rd(STATUS, status_for(0x10)),
                                       wr(DATA, r.low_lines)}));
        EXPECT_TRUE(traces().empty());
    }
}

TEST_F(byte_transfer, ReceiverAcknowledgesEachNibbleAndStoresTheByteWithBits8To15Clear) {
    const uint8_t values[] = {0x00, 0xFF, 0x80, 0x5A, 0x01};
    for (uint8_t value : values) {
        SCOPED_TRACE(testing::Message() << "byte " << int{value});
        signal_fixture::SetUp();
        const uint8_t high = static_cast<uint8_t>(0x10 | (value >> 4));
        const uint8_t low = static_cast<uint8_t>(value & 0x0F);
        script_peer(high, {{0x10, low}});
        int16_t dest = -1;
        EXPECT_EQ(par_rcv_byte(&dest), 0);
        EXPECT_EQ(dest, value);
        // Two readings a nibble: the one that sees the strobe changed and
        // the one that shows it still changed, whose code is the nibble.
        EXPECT_EQ(par_double::without_times(par_double::log()),
                  (std::vector<access>{rd(STATUS, status_for(high)), rd(STATUS, status_for(high)), wr(DATA, 0x10),
                                       rd(STATUS, status_for(low)), rd(STATUS, status_for(low)), wr(DATA, 0x00)}));
        EXPECT_TRUE(traces().empty());
    }
}

// Each nibble is the code of the reading after the one that saw the
// strobe change, and counts only when that reading shows the change too:
// a lone reading with the strobe flipped is not taken for the sender's.
TEST_F(byte_transfer, ReceiverTakesEachNibbleFromTheReadingAfterTheChangeWhenItStillShowsIt) {
    struct row {
        const char *name;
        std::vector<uint8_t> readings;
        uint64_t reads;
    };
    const row rows[] = {
        {"each change seen at once",
         {status_for(0x13), status_for(0x1A), status_for(0x01), status_for(0x05)}, 4},
        {"a lone raised strobe, a lone dropped one",
         {status_for(0x13), status_for(0x03), status_for(0x1A), status_for(0x1A), status_for(0x01), status_for(0x11),
          status_for(0x05), status_for(0x05)},
         8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        signal_fixture::SetUp();
        par_double::set_status_source(
            [&r](uint64_t n) { return r.readings[n < r.readings.size() ? n : r.readings.size() - 1]; });
        int16_t dest = 0;
        EXPECT_EQ(par_rcv_byte(&dest), 0);
        EXPECT_EQ(dest, 0xA5);
        EXPECT_EQ(status_reads(), r.reads);
    }
}

TEST_F(byte_transfer, EveryFailurePointTracesReleasesAndTimesOut) {
    struct row {
        const char *message;
        bool sending;
        uint8_t peer;  // lines the peer shows, unchanged throughout
        bytes writes;
    };
    const row rows[] = {
        // The receiver is still holding its acknowledge.
        {"f=par_send_byte  over 1", true, 0x10, {0x00}},
        // The receiver never acknowledges the high nibble.
        {"f=par_send_byte  over 2", true, 0x00, {0x1C, 0x00}},
        // No sender raises its strobe.
        {"f=par_rcv_byte  over 1", false, 0x00, {0x00}},
        // The sender never drops its strobe for the low nibble.
        {"f=par_rcv_byte  over 2", false, 0x1C, {0x10, 0x00}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        signal_fixture::SetUp();
        par_double::set_peer(r.peer);
        int16_t dest = 0x1234;
        EXPECT_EQ(r.sending ? par_send_byte(0xC3) : par_rcv_byte(&dest), -20);
        expect_failure_point(r.message);
        EXPECT_EQ(data_writes(), r.writes);
        EXPECT_EQ(dest, 0x1234) << "a receiver that gives up stores nothing";
        // 10000 fast readings, then 3 s of clock time in the failing wait.
        EXPECT_EQ(par_double::clock_reads(), 3001u);
    }
}

}  // namespace
}  // namespace signal_test
