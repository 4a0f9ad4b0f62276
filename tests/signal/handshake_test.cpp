// The opening and closing handshakes against a scripted peer: one table
// row per handshake outcome, each with its result, its trace message (or
// none), every write this side made, and the clock readings of the wait
// that gave up (0 when every wait was met in its fast phase).
#include <gtest/gtest.h>

#include "signal/signal_fixture.h"

namespace signal_test {
namespace {

// The sender's first wait has the caller's limit; every other wait of
// both handshakes has the fixed one, whatever the caller passed.
constexpr int16_t SEND_LIMIT_S = 7;
constexpr uint64_t CALLER_LIMIT_CLOCK_READS = 1 + (SEND_LIMIT_S + 1) * 1000;
constexpr uint64_t FIXED_LIMIT_CLOCK_READS = 1 + 3 * 1000;

struct row {
    const char *name;
    int16_t (*operation)();
    uint8_t peer;  // the peer's lines at the start
    std::vector<reaction> peer_steps;
    int16_t result;
    const char *message;  // nullptr: no failure point reached
    bytes writes;
    uint64_t clock_reads;
};

int16_t send_detect() { return par_send_detect(SEND_LIMIT_S); }
int16_t rcv_detect() { return par_rcv_detect(); }
int16_t send_link_end() { return par_send_link_end(); }
int16_t rcv_good() { return par_rcv_link_end(0); }
int16_t rcv_bad() { return par_rcv_link_end(1); }
int16_t rcv_bad_negative() { return par_rcv_link_end(-5); }

// The receiver's answers to a sender's opening: 3 to the call, rest after
// the sender's drop, 12 to the second call, rest after the drop.
const std::vector<reaction> answers = {{0x15, 0x13}, {0x00, 0x00}, {0x1A, 0x1C}, {0x00, 0x00}};
// The sender's side seen by a receiver that is being called (lines 0x15).
const std::vector<reaction> calls = {{0x13, 0x00}, {0x00, 0x1A}, {0x1C, 0x00}};

std::vector<reaction> first(const std::vector<reaction> &steps, size_t n) {
    return {steps.begin(), steps.begin() + static_cast<long>(n)};
}

const row rows[] = {
    // ---- opening, sender ---------------------------------------------------
    {"send_detect answered", send_detect, 0x00, answers, 0, nullptr, {0x05, 0x15, 0x00, 0x0A, 0x1A, 0x00}, 0},
    {"send_detect no answer", send_detect, 0x00, {}, -20, "f=par_send_detect  2", {0x05, 0x15, 0x00},
     CALLER_LIMIT_CLOCK_READS},
    {"send_detect answer 4", send_detect, 0x00, {{0x15, 0x14}}, -21, "f=par_send_detect  3", {0x05, 0x15, 0x00}, 0},
    {"send_detect peer calls too", send_detect, 0x00, {{0x15, 0x15}}, -21, "f=par_send_detect  3",
     {0x05, 0x15, 0x00}, 0},
    {"send_detect answer held", send_detect, 0x00, first(answers, 1), -20, "f=par_send_detect  4",
     {0x05, 0x15, 0x00, 0x00}, FIXED_LIMIT_CLOCK_READS},
    {"send_detect no second answer", send_detect, 0x00, first(answers, 2), -20, "f=par_send_detect  5",
     {0x05, 0x15, 0x00, 0x0A, 0x1A, 0x00}, FIXED_LIMIT_CLOCK_READS},
    {"send_detect second answer 3", send_detect, 0x00, {{0x15, 0x13}, {0x00, 0x00}, {0x1A, 0x13}}, -21,
     "f=par_send_detect  6", {0x05, 0x15, 0x00, 0x0A, 0x1A, 0x00}, 0},
    {"send_detect second answer held", send_detect, 0x00, first(answers, 3), -20, "f=par_send_detect  7",
     {0x05, 0x15, 0x00, 0x0A, 0x1A, 0x00, 0x00}, FIXED_LIMIT_CLOCK_READS},

    // ---- opening, receiver -------------------------------------------------
    {"rcv_detect called", rcv_detect, 0x15, calls, 0, nullptr, {0x03, 0x13, 0x00, 0x0C, 0x1C, 0x00}, 0},
    {"rcv_detect nobody calls", rcv_detect, 0x00, {}, -20, "f=par_rcv_detect  2", {0x00}, FIXED_LIMIT_CLOCK_READS},
    {"rcv_detect call 3", rcv_detect, 0x13, {}, -21, "f=par_rcv_detect  3", {0x00}, 0},
    {"rcv_detect call held", rcv_detect, 0x15, {}, -20, "f=par_rcv_detect  4", {0x03, 0x13, 0x00},
     FIXED_LIMIT_CLOCK_READS},
    {"rcv_detect no second call", rcv_detect, 0x15, first(calls, 1), -20, "f=par_rcv_detect  5",
     {0x03, 0x13, 0x00, 0x00}, FIXED_LIMIT_CLOCK_READS},
    {"rcv_detect second call 5", rcv_detect, 0x15, {{0x13, 0x00}, {0x00, 0x15}}, -21, "f=par_rcv_detect  6",
     {0x03, 0x13, 0x00, 0x00}, 0},
    {"rcv_detect second call held", rcv_detect, 0x15, first(calls, 2), -20, "f=par_rcv_detect  7",
     {0x03, 0x13, 0x00, 0x0C, 0x1C, 0x00}, FIXED_LIMIT_CLOCK_READS},

    // ---- closing, sender ---------------------------------------------------
    {"send_link_end good", send_link_end, 0x00, {{0x19, 0x11}, {0x0F, 0x00}}, 0, nullptr, {0x09, 0x19, 0x0F, 0x00},
     0},
    {"send_link_end bad", send_link_end, 0x00, {{0x19, 0x12}, {0x0F, 0x00}}, -22, nullptr, {0x09, 0x19, 0x0F, 0x00},
     0},
    {"send_link_end byte not taken", send_link_end, 0x10, {}, -20, "f=par_send_link_end  can't wait", {0x00},
     FIXED_LIMIT_CLOCK_READS},
    {"send_link_end no verdict", send_link_end, 0x00, {}, -20, "f=par_send_link_end  1", {0x09, 0x19, 0x00},
     FIXED_LIMIT_CLOCK_READS},
    // A receiver that still expects bytes acknowledges code 9 as a high nibble.
    {"send_link_end verdict 0", send_link_end, 0x00, {{0x19, 0x10}}, -21, "f=par_send_link_end  2",
     {0x09, 0x19, 0x00}, 0},
    {"send_link_end verdict 3", send_link_end, 0x00, {{0x19, 0x13}}, -21, "f=par_send_link_end  2",
     {0x09, 0x19, 0x00}, 0},
    {"send_link_end verdict held", send_link_end, 0x00, {{0x19, 0x11}}, -20, "f=par_send_link_end  3",
     {0x09, 0x19, 0x0F, 0x00}, FIXED_LIMIT_CLOCK_READS},

    // ---- closing, receiver -------------------------------------------------
    {"rcv_link_end good", rcv_good, 0x19, {{0x11, 0x0F}, {0x00, 0x00}}, 0, nullptr, {0x01, 0x11, 0x00}, 0},
    {"rcv_link_end bad", rcv_bad, 0x19, {{0x12, 0x0F}, {0x00, 0x00}}, 0, nullptr, {0x02, 0x12, 0x00}, 0},
    {"rcv_link_end bad -5", rcv_bad_negative, 0x19, {{0x12, 0x0F}, {0x00, 0x00}}, 0, nullptr, {0x02, 0x12, 0x00},
     0},
    // The sender gave up after taking the verdict: its lines went straight
    // to rest, which meets the receiver's remaining waits at once.
    {"rcv_link_end sender gave up", rcv_good, 0x19, {{0x11, 0x00}}, 0, nullptr, {0x01, 0x11, 0x00}, 0},
    {"rcv_link_end no end code", rcv_good, 0x00, {}, -20, "f=par_rcv_link_end  1", {0x00}, FIXED_LIMIT_CLOCK_READS},
    {"rcv_link_end code 8", rcv_good, 0x18, {}, -21, "f=par_rcv_link_end 2", {0x00}, 0},
    {"rcv_link_end verdict not taken", rcv_good, 0x19, {}, -20, "f=par_rcv_link_end  3", {0x01, 0x11, 0x00},
     FIXED_LIMIT_CLOCK_READS},
    // The sender took the verdict and keeps showing its release.
    {"rcv_link_end release held", rcv_good, 0x19, {{0x11, 0x0F}}, -23, "f=par_rcv_link_end  4",
     {0x01, 0x11, 0x00, 0x00}, FIXED_LIMIT_CLOCK_READS},
};

class handshakes : public signal_fixture {};

TEST_F(handshakes, EveryOutcomeHasItsResultMessageWritesAndTimeLimit) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        signal_fixture::SetUp();
        script_peer(r.peer, r.peer_steps);
        EXPECT_EQ(r.operation(), r.result);
        EXPECT_EQ(data_writes(), r.writes);
        EXPECT_EQ(par_double::own_data(), 0x00) << "every outcome leaves the lines at rest";
        EXPECT_EQ(par_double::clock_reads(), r.clock_reads);
        if (r.message != nullptr) {
            expect_failure_point(r.message);
        } else {
            EXPECT_TRUE(traces().empty());
        }
    }
}

// With a limit of 0 the sender's first wait still lasts a whole second of
// its timed phase, after its 20000 fast readings.
TEST_F(handshakes, SenderWithLimitZeroWaitsOneSecondForTheAnswer) {
    script_peer(0x00, {});
    EXPECT_EQ(par_send_detect(0), -20);
    EXPECT_EQ(status_reads(), 20000u + 1000u);
    EXPECT_EQ(par_double::clock_reads(), 1001u);
    expect_failure_point("f=par_send_detect  2");
}

}  // namespace
}  // namespace signal_test
