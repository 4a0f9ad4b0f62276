// The collision ring and the collision receive: bytes held first in first
// out across the wrap of the storage, a full ring that refuses bytes, every
// result of par_rcv_collision against a sender on the test double, and a
// frame without room that is refused whole and taken when it comes again.
#include <gtest/gtest.h>

#include <functional>

#include "frame/frame_fixture.h"

namespace frame_test {
namespace {

class CollisionRing : public frame_fixture {
protected:
    static void hold(const bytes &data) {
        for (uint8_t b : data) ASSERT_EQ(par_ring_put(b), 1);
    }
};

TEST_F(CollisionRing, ReadOnAnEmptyRingLeavesTheBufferAlone) {
    bytes buffer(2048, 0xEE);
    EXPECT_EQ(par_ring_read(buffer.data()), 0);
    EXPECT_EQ(buffer, bytes(2048, 0xEE));
}

TEST_F(CollisionRing, BytesComeOutInOrderAcrossTheWrap) {
    bytes buffer(2048);
    hold(pattern(2040));
    ASSERT_EQ(par_ring_read(buffer.data()), 2040);
    const bytes straddling = pattern(30, 0x55);
    hold(straddling);
    EXPECT_EQ(par_ring_head, 22);
    ASSERT_EQ(par_ring_read(buffer.data()), 30);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 30), straddling);
    EXPECT_EQ(par_ring_count(), 0);
}

TEST_F(CollisionRing, AFullRingRefusesBytesAndDeliversAll2048) {
    const bytes data = pattern(2048, 9);
    hold(data);
    EXPECT_EQ(par_ring_put(0x01), 0);
    EXPECT_EQ(par_ring_count(), 2048);
    bytes buffer(2048);
    ASSERT_EQ(par_ring_read(buffer.data()), 2048);
    EXPECT_EQ(buffer, data);
}

TEST_F(CollisionRing, EachCollisionResult) {
    struct row {
        const char *name;
        size_t held_before;
        std::function<void(peers::sender &)> peer;  // empty: a silent peer
        int16_t result;
        int16_t held_after;
        std::vector<int> verdicts;
    };
    const auto sends = [](bytes wire, int stall = -1) {
        return [wire, stall](peers::sender &tx) {
            tx.stall_after_bytes = stall;
            tx.queue(wire);
            tx.install();
        };
    };
    const bytes hundred = peers::wire_frame(0, pattern(100, 0x61));
    const row rows[] = {
        {"peer silent", 0, {}, 0, 0, {}},
        {"strobe raised with code 7", 0, [](peers::sender &) { par_double::set_peer(0x17); }, 0, 0, {}},
        {"frame taken in", 10, sends(hundred), 1, 110, {1}},
        {"empty frame", 0, sends(peers::wire_frame(1, {})), 1, 0, {1}},
        {"empty frame, ring full", 2048, sends(peers::wire_frame(1, {})), 1, 2048, {1}},
        {"CRC mismatch", 10, sends(corrupted(hundred)), -1, 10, {2}},
        {"frame broke off", 10, sends(hundred, 50), -1, 10, {}},
        {"no room for the frame", 2000, sends(hundred), -2, 2000, {2}},
        {"room for exactly the frame", 1948, sends(hundred), 1, 2048, {1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        hold(pattern(r.held_before, 0xC0));
        par_double::clear_log();
        peers::sender tx;
        if (r.peer) r.peer(tx);
        EXPECT_EQ(par_rcv_collision(), r.result);
        EXPECT_EQ(par_ring_count(), r.held_after);
        EXPECT_EQ(tx.verdicts, r.verdicts);
        if (r.result == 0) {
            EXPECT_EQ(writes_logged(), 0u);
        }
    }
}

// A frame is held whole or not at all: without room it is reported bad,
// and when the peer sends it again after the ring has been read it is
// taken whole.
TEST_F(CollisionRing, AFrameWithoutRoomIsReportedBadAndTakenWholeWhenItComesAgain) {
    hold(pattern(2000, 0xC0));
    peers::sender tx;
    tx.resend_on_bad = true;
    const bytes data = pattern(100, 0x61);
    tx.queue(peers::wire_frame(0, data));
    tx.install();
    ASSERT_EQ(par_rcv_collision(), -2);
    EXPECT_EQ(traces(), messages{"f=par_rcv  no room"});
    bytes buffer(2048);
    ASSERT_EQ(par_ring_read(buffer.data()), 2000);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 2000), pattern(2000, 0xC0));
    ASSERT_EQ(par_rcv_collision(), 1);
    ASSERT_EQ(par_ring_read(buffer.data()), 100);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 100), data);
    EXPECT_EQ(tx.verdicts, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace frame_test
