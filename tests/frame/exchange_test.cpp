// Whole exchanges between two processes over the simulated cable: frames
// of every size class, a bad frame answered and sent again, a frame that
// the peer sends while this side waits to send (held, delivered first),
// a frame without room in the ring sent again, and held bytes that wrap
// round the ring's storage.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "parlink/api/api.h"
#include "testing/library_state.h"
#include "support/two_ends.h"
#include "testing/peers.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr int16_t LIMIT_S = 10;
constexpr int16_t TYPE_UNWRITTEN = -7;
constexpr uint32_t GIVE_UP_MS = 20000;  // guards against a hang, measures nothing
constexpr unsigned HANG_GUARD_S = 60;

// Inside a forked end: report a failed check on standard error and end
// the end's script with a failure status.
#define END_EXPECT(cond)                                                            \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                               \
        }                                                                           \
    } while (0)
#define END_EXPECT_EQ(actual, expected)                                                                \
    do {                                                                                               \
        const long long actual_ = (actual), expected_ = (expected);                                    \
        if (actual_ != expected_) {                                                                    \
            std::fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, actual_, \
                         expected_);                                                                   \
            return 1;                                                                                  \
        }                                                                                              \
    } while (0)

bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed + i / 256);
    return out;
}

// Until the peer shows its call (code 5, strobe raised).
bool wait_until_calling() {
    const uint32_t start = clock_ms();
    while (par_is_calling() == 0) {
        if (clock_ms() - start > GIVE_UP_MS) return false;
    }
    return true;
}

int16_t send(const bytes &data, int16_t type) {
    return par_send_data(static_cast<int16_t>(data.size()), LIMIT_S, data.data(), type);
}

// One retrying receive into a buffer of exactly 2048 bytes; 0 when it
// gives the frame `data` of type `type` (type -7: type_out left alone).
int receive(int16_t limit, const bytes &data, int16_t type) {
    auto buffer = std::make_unique<uint8_t[]>(2048);
    int16_t got_type = TYPE_UNWRITTEN;
    END_EXPECT_EQ(par_rcv_data(buffer.get(), limit, &got_type), static_cast<long long>(data.size()));
    END_EXPECT_EQ(got_type, type);
    END_EXPECT(bytes(buffer.get(), buffer.get() + data.size()) == data);
    return 0;
}

class FrameExchange : public support::two_ends_fixture {
protected:
    FrameExchange() : two_ends_fixture("frame", HANG_GUARD_S) {}

    // Runs the two ends' scripts as two processes on one fresh cable, each
    // with the link open on the first printer port, and waits for both.
    void run(const std::function<int()> &end_a, const std::function<int()> &end_b) {
        const auto ends = run_ends([&end_a](std::string &) { return end_a(); },
                                   [&end_b](std::string &) { return end_b(); });
        expect_success(ends[0], "end A");
        expect_success(ends[1], "end B");
    }

private:
    static void expect_success(const support::end_result &r, const char *name) {
        ASSERT_TRUE(r.end.exited) << name << " ended by signal " << r.end.signal_number;
        EXPECT_EQ(r.end.exit_status, 0) << name << " failed (see its message above)";
    }
};

TEST_F(FrameExchange, FramesOfNoneOneAndTheMostBytes) {
    struct frame {
        bytes data;
        int16_t type;
    };
    const frame frames[] = {{{}, 0}, {{0xA5}, 1}, {pattern(2048, 3), 3}};
    run(
        [&] {
            for (const frame &f : frames) END_EXPECT_EQ(send(f.data, f.type), 0);
            return 0;
        },
        [&] {
            for (const frame &f : frames) END_EXPECT_EQ(receive(LIMIT_S, f.data, f.type), 0);
            return 0;
        });
}

// The first frame goes out by hand with a spoilt CRC; the receiver
// reports it bad and takes the same frame sent again.
TEST_F(FrameExchange, ABadFrameIsReportedAndTheNextOneTaken) {
    const bytes data = pattern(50, 7);
    run(
        [&] {
            bytes wire = peers::wire_frame(1, data);
            wire.back() ^= 0x40;
            END_EXPECT_EQ(par_send_detect(LIMIT_S), 0);
            for (uint8_t b : wire) END_EXPECT_EQ(par_send_byte(b), 0);
            END_EXPECT_EQ(par_send_link_end(), PAR_S_REPORTED_BAD);
            END_EXPECT_EQ(send(data, 1), 0);
            return 0;
        },
        [&] { return receive(LIMIT_S, data, 1); });
}

TEST_F(FrameExchange, AFrameTakenInWhileSendingIsDeliveredBeforeTheLine) {
    const bytes ours = pattern(40, 1), held = pattern(300, 2), later = pattern(20, 3);
    run(
        [&] {
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(send(ours, 1), 0);
            END_EXPECT_EQ(par_ring_count(), 300);
            // The peer is calling again, yet the held bytes come first.
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(receive(0, held, TYPE_UNWRITTEN), 0);
            END_EXPECT_EQ(receive(LIMIT_S, later, 3), 0);
            return 0;
        },
        [&] {
            END_EXPECT_EQ(send(held, 2), 0);
            END_EXPECT_EQ(receive(LIMIT_S, ours, 1), 0);
            END_EXPECT_EQ(send(later, 3), 0);
            return 0;
        });
}

// End B sends a 2000-byte frame while end A waits to send, receives A's
// frame, and then sends `second` while A waits to send again.
int collide_twice(const bytes &first, const bytes &second, const bytes &ours_first, const bytes *ours_second) {
    END_EXPECT_EQ(send(first, 1), 0);
    END_EXPECT_EQ(receive(LIMIT_S, ours_first, 0), 0);
    END_EXPECT_EQ(send(second, 2), 0);
    if (ours_second != nullptr) END_EXPECT_EQ(receive(LIMIT_S, *ours_second, 0), 0);
    return 0;
}

// A frame that does not fit the ring's free room is reported bad: this
// side's send breaks off, the peer sends the frame again and the next
// receives deliver the held bytes and then that frame, whole.
TEST_F(FrameExchange, AFrameWithoutRoomInTheRingIsReportedBadAndComesAgainWhole) {
    const bytes first = pattern(2000, 4), second = pattern(100, 5), ours = pattern(30, 6);
    run(
        [&] {
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(send(ours, 0), 0);
            END_EXPECT_EQ(par_ring_count(), 2000);
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(send(ours, 0), -3);
            END_EXPECT_EQ(par_ring_count(), 2000);
            END_EXPECT_EQ(receive(0, first, TYPE_UNWRITTEN), 0);
            END_EXPECT_EQ(receive(LIMIT_S, second, 2), 0);
            return 0;
        },
        // The peer's retrying send counts the bad verdict and sends again.
        [&] { return collide_twice(first, second, ours, nullptr); });
}

TEST_F(FrameExchange, HeldBytesWrapFromTheLastSlotToTheFirstInOrder) {
    const bytes first = pattern(2000, 8), second = pattern(100, 9), ours = pattern(30, 10);
    run(
        [&] {
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(send(ours, 0), 0);
            END_EXPECT_EQ(receive(0, first, TYPE_UNWRITTEN), 0);
            END_EXPECT(wait_until_calling());
            END_EXPECT_EQ(send(ours, 0), 0);
            END_EXPECT_EQ(par_ring_head, 52);  // 48 bytes up to slot 2047, then 52 from slot 0
            END_EXPECT_EQ(receive(0, second, TYPE_UNWRITTEN), 0);
            return 0;
        },
        [&] { return collide_twice(first, second, ours, &ours); });
}

}  // namespace
