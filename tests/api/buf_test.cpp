// Buffer transfer against peers played on the recording double: the
// lengths that par_send_buf takes and refuses, frames of every type and
// size class received by par_rcv_buf, held bytes delivered without a look
// at the line, and a silent peer with a time limit of 0.
#include "api/api_fixture.h"
#include "testing/peers.h"

namespace api_test {
namespace {

class BufferTransfer : public fixture {};

TEST_F(BufferTransfer, SendTakesZeroTo2048BytesAsOneWholeMessageFrame) {
    const struct {
        int16_t length;
        bool open;
        int16_t result;
        int16_t status;
    } rows[] = {
        {0, true, 1, 0},       {1, true, 1, 0},        {2048, true, 1, 0},
        {-1, true, 0, -4},     {2049, true, 0, -4},
        {2049, false, 0, -4},  // the length is checked before the open flag
    };
    const bytes data = pattern(2049, 3);
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "length " << r.length << (r.open ? "" : ", closed"));
        open_link();
        if (!r.open) par_close();
        peers::receiver peer;
        peer.install();
        par_double::clear_log();
        EXPECT_EQ(par_send_buf(data.data(), r.length, 5), r.result);
        EXPECT_EQ(par_get_error(), r.status);
        if (r.result == 1) {
            ASSERT_EQ(peer.frames.size(), 1u);
            const bytes sent(data.begin(), data.begin() + r.length);
            EXPECT_EQ(peer.frames[0].bytes, peers::wire_frame(0, sent));
            EXPECT_TRUE(peer.frames[0].reported_good);
        } else {
            EXPECT_TRUE(par_double::log().empty());
        }
    }
}

TEST_F(BufferTransfer, ReceiveTakesAFrameOfAnyTypeAndLeavesItsByteCount) {
    const struct {
        uint8_t type;
        size_t length;
        int16_t error_number;
    } rows[] = {{0, 0, 0}, {1, 1, 999}, {2, 5, 999}, {3, 2048, 999}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << int{r.type} << ", " << r.length << " bytes");
        open_link();
        const bytes data = pattern(r.length, r.type);
        peers::sender peer;
        peer.queue_frame(r.type, data);
        peer.install();
        bytes buffer(2048, 0xEE);
        int16_t length = -9;
        EXPECT_EQ(par_rcv_buf(buffer.data(), &length, 5), 1);
        EXPECT_EQ(length, static_cast<int16_t>(r.length));
        EXPECT_EQ(par_get_error(), static_cast<int16_t>(r.length));
        EXPECT_EQ(par_error_code(), r.error_number);
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.length)), data);
        EXPECT_EQ(peer.verdicts, std::vector<int>{1});
    }
}

// Bytes that a collision left held come out at once, even with a time
// limit of 0 and the peer silent: not one register is read for them.
TEST_F(BufferTransfer, HeldBytesComeAtOnceWithoutALookAtTheLine) {
    const bytes held = pattern(300, 9);
    for (uint8_t b : held) ASSERT_EQ(par_ring_put(b), 1);
    bytes buffer(2048);
    int16_t length = -9;
    EXPECT_EQ(par_held_bytes(), 300);
    EXPECT_EQ(par_rcv_buf(buffer.data(), &length, 0), 1);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(par_get_error(), 300);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 300), held);
    EXPECT_EQ(par_held_bytes(), 0);
    EXPECT_TRUE(par_double::log().empty());
    EXPECT_EQ(par_ring_count(), 0);
}

// par_rcv_frame is par_rcv_buf that also tells the type: each type as it
// came (another sender's too), held bytes with the type of the first frame
// the ring took in, and a failure that leaves the type alone.
TEST_F(BufferTransfer, ReceiveWithTheTypeReportsEachFrameAsItCame) {
    const struct {
        const char *name;
        std::vector<std::pair<uint8_t, size_t>> held;  // frames taken in by collisions first
        uint8_t type;                                   // then the frame the peer sends
        size_t length;
        int16_t reported;
    } rows[] = {
        {"whole message", {}, 0, 7, 0},
        {"first chunk", {}, 1, 16, 1},
        {"middle chunk", {}, 2, 2048, 2},
        {"last chunk", {}, 3, 0, 3},
        {"another sender's type", {}, 9, 4, 9},
        {"held: one last chunk", {{3, 40}}, 0, 0, 3},
        {"held: two frames, the first one's type", {{2, 30}, {0, 20}}, 0, 0, 2},
        {"held: an empty frame takes no bytes and gives no type", {{1, 0}, {3, 10}}, 0, 0, 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        peers::sender peer;
        bytes expected;
        for (const auto &[type, length] : r.held) {
            const bytes data = pattern(length, type);
            expected.insert(expected.end(), data.begin(), data.end());
            peer.queue_frame(type, data);
        }
        peer.install();
        for (size_t i = 0; i < r.held.size(); ++i) ASSERT_EQ(par_rcv_collision(), 1);
        if (r.held.empty()) {
            expected = pattern(r.length, r.type);
            peer.queue_frame(r.type, expected);
        }
        bytes buffer(2048, 0xEE);
        int16_t length = -9, type = -9;
        ASSERT_EQ(par_rcv_frame(buffer.data(), &length, &type, 5), 1);
        EXPECT_EQ(type, r.reported);
        EXPECT_EQ(length, static_cast<int16_t>(expected.size()));
        EXPECT_EQ(par_get_error(), length);
        EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + length), expected);
    }
    open_link();
    int16_t length = -9, type = -9;
    bytes buffer(2048);
    EXPECT_EQ(par_rcv_frame(buffer.data(), &length, &type, 0), 0);
    EXPECT_EQ(par_get_error(), -2);
    EXPECT_EQ(type, -9) << "a failed receive writes no type";
    EXPECT_EQ(length, -9);
    peers::sender peer;
    peer.queue_frame(2, pattern(3));
    peer.install();
    EXPECT_EQ(par_rcv_frame(buffer.data(), &length, nullptr, 5), 1) << "the type may go unasked";
    EXPECT_EQ(length, 3);
}

TEST_F(BufferTransfer, ASilentPeerWithTimeLimitZeroGivesUpAtOnce) {
    bytes buffer(2048, 0xEE);
    int16_t length = -9;
    const uint64_t clock_reads = par_double::clock_reads();
    EXPECT_EQ(par_rcv_buf(buffer.data(), &length, 0), 0);
    EXPECT_EQ(par_get_error(), -2);
    EXPECT_EQ(par_error_code(), 13);
    EXPECT_EQ(length, -9);
    EXPECT_EQ(par_double::clock_reads(), clock_reads);  // no attempt, no timer
}

}  // namespace
}  // namespace api_test
