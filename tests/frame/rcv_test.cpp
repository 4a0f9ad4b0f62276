// One frame receive attempt against a sender played on the test double:
// every result of par_rcv with its trace and whether type_out was written
// (a sender held up after the verdict included),
// the frames it accepts, and headers from the other machine that declare
// more data than any buffer holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "frame/frame_fixture.h"

namespace frame_test {
namespace {

class FrameRcv : public frame_fixture {};

TEST_F(FrameRcv, EachResultWithItsTraceAndType) {
    const bytes data = pattern(6, 0x40);
    const bytes good = peers::wire_frame(2, data);
    struct row {
        const char *name;
        bool open;
        std::function<void(peers::sender &)> peer;  // empty: a silent peer
        int16_t result;
        messages trace;
        bool type_written;
    };
    const auto sends = [](bytes wire, int stall = -1) {
        return [wire, stall](peers::sender &tx) {
            tx.stall_after_bytes = stall;
            tx.queue(wire);
            tx.install();
        };
    };
    const auto holds_release = [](bytes wire) {
        return [wire](peers::sender &tx) {
            tx.hold_release_ms = 4000;
            tx.queue(wire);
            tx.install();
        };
    };
    const row rows[] = {
        {"closed while the peer calls", false, sends(good), -99, {}, false},
        {"nothing incoming", true, {}, -1, {}, false},
        {"strobe raised without the call", true, [](peers::sender &) { par_double::set_peer(0x17); }, -3,
         {"f=par_rcv_detect  3", "f=par_rcv  can't detect"}, false},
        {"header byte missing", true, sends(good, 3), -3, {"f=par_rcv_byte  over 1", "f=par_rcv  header"}, false},
        {"data byte missing", true, sends(good, 9), -3, {"f=par_rcv_byte  over 1", "f=par_rcv  data"}, false},
        {"CRC byte missing", true, sends(good, 15), -3, {"f=par_rcv_byte  over 1", "f=par_rcv  CRC"}, false},
        {"no end code", true, sends(good, 16), -3, {"f=par_rcv_link_end  1"}, false},
        {"length above 2048", true, sends(peers::wire_frame(0, pattern(2100), 2049)), -3, {"f=par_rcv  length"},
         false},
        {"CRC mismatch", true, sends(corrupted(good)), -5, {"f=par_rcv  CRC no match"}, true},
        {"good frame", true, sends(good), 6, {}, true},
        // The sender took the verdict and then stayed at its release code
        // 15 past the wait: it counts a good frame as delivered.
        {"good frame, release held", true, holds_release(good), 6, {"f=par_rcv_link_end  4"}, true},
        {"CRC mismatch, release held", true, holds_release(corrupted(good)), -3, {"f=par_rcv_link_end  4"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        if (!r.open) par_is_open = 0;
        peers::sender tx;
        if (r.peer) r.peer(tx);
        bytes buffer(2048, 0xEE);
        int16_t type = TYPE_UNWRITTEN;
        EXPECT_EQ(par_rcv(buffer.data(), &type), r.result);
        EXPECT_EQ(traces(), r.trace);
        EXPECT_EQ(type, r.type_written ? 2 : TYPE_UNWRITTEN);
        if (r.type_written) {
            EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 6), data);
        }
        EXPECT_EQ(buffer[6], 0xEE);
        EXPECT_EQ(par_double::own_data(), PAR_DATA_REST);
        if (r.result == -99 || r.result == -1) {
            EXPECT_EQ(writes_logged(), 0u);
        }
    }
}

TEST_F(FrameRcv, TellsTheSenderItsVerdict) {
    peers::sender tx;
    tx.queue(corrupted(peers::wire_frame(0, pattern(10))));
    tx.queue(peers::wire_frame(0, pattern(10)));
    tx.install();
    bytes buffer(2048);
    int16_t type = 0;
    EXPECT_EQ(par_rcv(buffer.data(), &type), -5);
    EXPECT_EQ(par_rcv(buffer.data(), &type), 10);
    EXPECT_EQ(tx.verdicts, (std::vector<int>{2, 1}));
}

TEST_F(FrameRcv, AcceptsAnyHeaderTheCrcCovers) {
    struct row {
        const char *name;
        bytes wire;
        int16_t result;
        int16_t type;
    };
    auto reserved_set = peers::wire_frame(1, {0xAB});
    for (size_t i = 1; i <= 5; ++i) reserved_set[i] = static_cast<uint8_t>(0x10 * i);
    const uint16_t crc = peers::crc16(bytes(reserved_set.begin(), reserved_set.end() - 2));
    reserved_set[9] = static_cast<uint8_t>(crc >> 8);
    reserved_set[10] = static_cast<uint8_t>(crc & 0xFF);
    const row rows[] = {
        {"empty frame", peers::wire_frame(0, {}), 0, 0},
        {"reserved bytes set", reserved_set, 1, 1},
        {"type 9", peers::wire_frame(9, {0x01, 0x02}), 2, 9},
        {"type 255, all byte values", peers::wire_frame(255, pattern(256)), 256, 255},
        {"2048 bytes", peers::wire_frame(3, pattern(2048, 5)), 2048, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        peers::sender tx;
        tx.queue(r.wire);
        tx.install();
        // Exactly 2048 bytes on the heap: a store past the end is caught.
        auto buffer = std::make_unique<uint8_t[]>(2048);
        std::fill_n(buffer.get(), 2048, 0xEE);
        int16_t type = TYPE_UNWRITTEN;
        ASSERT_EQ(par_rcv(buffer.get(), &type), r.result);
        EXPECT_EQ(type, r.type);
        const auto n = static_cast<size_t>(r.result);
        EXPECT_EQ(bytes(buffer.get(), buffer.get() + n), bytes(r.wire.begin() + 8, r.wire.end() - 2));
        if (n < 2048) {
            EXPECT_EQ(buffer[n], 0xEE);
        }
        EXPECT_EQ(tx.verdicts, std::vector<int>{1});
    }
}

// The header comes from the other machine.  Whatever length it declares,
// no receive stores past the 2048th byte, returns a count above 2048, or
// returns a negative number that is not a status code.  The sender goes
// on with no data, one byte or more than fits, each followed by a CRC
// that matches what it sent: a receiver that took 32768 as negative, or
// kept only some bits of the length, would accept one of them.
TEST_F(FrameRcv, DeclaredLengthsAboveTheLimitStoreNothing) {
    const uint16_t declared[] = {2049, 4096, 32767, 32768, 65535};
    const size_t sent[] = {0, 1, 2300};
    for (uint16_t length : declared) {
        for (size_t n : sent) {
            SCOPED_TRACE(testing::Message() << "declared " << length << ", sent " << n);
            const bytes wire = peers::wire_frame(1, pattern(n, 0x21), length);
            auto buffer = std::make_unique<uint8_t[]>(2048);
            std::fill_n(buffer.get(), 2048, 0xEE);
            const auto untouched = [&] {
                return std::all_of(buffer.get(), buffer.get() + 2048, [](uint8_t b) { return b == 0xEE; });
            };
            int16_t type = TYPE_UNWRITTEN;

            fresh_link();
            peers::sender single;
            single.queue(wire);
            single.install();
            EXPECT_EQ(par_rcv(buffer.get(), &type), -3);
            EXPECT_EQ(traces(), messages{"f=par_rcv  length"});
            EXPECT_TRUE(untouched());

            fresh_link();
            peers::sender retrying;
            retrying.queue(wire);
            retrying.install();
            EXPECT_EQ(par_rcv_data(buffer.get(), 0, &type), -3);
            EXPECT_TRUE(untouched());
            EXPECT_EQ(type, TYPE_UNWRITTEN);

            fresh_link();
            peers::sender colliding;
            colliding.queue(wire);
            colliding.install();
            EXPECT_EQ(par_rcv_collision(), -1);
            EXPECT_EQ(par_ring_count(), 0);
        }
    }
}

// A sender held up for 4 s after taking a good verdict (a stopped
// process) goes on with its next frame once it resumes: the held-up frame
// is not lost between the two.
TEST_F(FrameRcv, AFrameWhoseSenderIsHeldUpAfterTheVerdictIsNotLost) {
    peers::sender tx;
    tx.hold_release_ms = 4000;
    const bytes first = pattern(100, 1), second = pattern(50, 2);
    tx.queue_frame(2, first);
    tx.queue_frame(3, second);
    tx.install();
    bytes buffer(2048);
    int16_t type = TYPE_UNWRITTEN;
    ASSERT_EQ(par_rcv_data(buffer.data(), 10, &type), 100);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 100), first);
    ASSERT_EQ(par_rcv_data(buffer.data(), 10, &type), 50);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 50), second);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(tx.verdicts, (std::vector<int>{1, 1}));
}

}  // namespace
}  // namespace frame_test
