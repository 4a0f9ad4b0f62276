// A peer killed in the middle of a file transfer: the end that survives
// must give up within its time limits with its lines at rest, and a new
// program must be able to take the dead end's place on the same cable and
// complete an exchange with the survivor.  This runs in real time (the
// survivor's own waits run out), with a time limit of 1 second.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/port/cable.h"
#include "parlink/port/port.h"
#include "testing/library_state.h"
#include "support/scratch_dir.h"
#include "support/two_ends.h"

namespace {

namespace fs = std::filesystem;

constexpr int LPT1 = 0;
constexpr int16_t LIMIT_S = 1;
// Once its peer is gone, the survivor's pending wait runs out after at
// most 3 s (a byte or a handshake step), and by then its time limit of
// LIMIT_S has passed too, so it gives up; one more second for scheduling.
constexpr uint32_t GIVE_UP_WITHIN_MS = (3 + LIMIT_S + 1 + 1) * 1000;
constexpr int16_t SECOND_EXCHANGE_LIMIT_S = 5;
constexpr size_t FILE_BYTES = 4 * 1024 * 1024;  // far more than crosses before the kill
constexpr int STROBE_CHANGES_BEFORE_KILL = 200;
constexpr uint8_t STROBE = 0x10;
constexpr unsigned HANG_GUARD_S = 40;
constexpr int REPORT_WAIT_MS = 20000;
const char SECOND_MESSAGE[] = "after the funeral";

enum class role : uint8_t { sender, receiver };

// A child's report to the test, written once on a pipe.
struct report {
    int end = -1;         // the cable end the child holds
    int16_t result = -1;  // of the transfer or exchange
    int16_t status = 0;   // the last-status word after it
};

uint16_t end_offset(int end) { return end == 0 ? PAR_CABLE_END0_OFFSET : PAR_CABLE_END1_OFFSET; }

bool send_report(int fd, const report &r) { return write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r); }

bool read_report(int fd, report &r, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 1 && read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

class PeerDeath : public ::testing::TestWithParam<role> {
protected:
    void SetUp() override {
        support::reset_library();
        setenv("PARLINK_CABLE_DIR", (root_ / "cable").c_str(), 1);
        std::ofstream out(root_ / "big.bin", std::ios::binary);
        std::vector<char> block(FILE_BYTES);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4093);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    void TearDown() override {
        port_cable_detach_all();
        for (pid_t pid : children_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        unsetenv("PARLINK_CABLE_DIR");
    }

    // A child on the cable: opens the link, reports its end, runs `body`
    // and ends with its status.
    template <typename body_type>
    pid_t start(int report_fd, body_type body) {
        support::end_setup setup;
        setup.hang_guard_s = HANG_GUARD_S;
        const pid_t pid = support::library_end(
                              [report_fd, &body]() -> int {
                                  report r;
                                  r.end = port_cable_end(LPT1);
                                  if (!send_report(report_fd, r)) return 91;
                                  return body(r);
                              },
                              setup)
                              .release();
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    // One end of the file transfer, with the short time limit.
    static int16_t transfer(role side, const fs::path &file) {
        std::FILE *stream = std::fopen(file.c_str(), side == role::sender ? "rb" : "wb");
        if (stream == nullptr) return -1;
        const int16_t result =
            side == role::sender ? par_send_file(stream, nullptr, LIMIT_S) : par_rcv_file(stream, nullptr, LIMIT_S);
        std::fclose(stream);
        return result;
    }

    int wait_for(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        std::erase(children_, pid);
        return status;
    }

    support::scratch_dir scratch_{"peer-death"};
    fs::path root_ = scratch_.path();
    std::vector<pid_t> children_;
};

TEST_P(PeerDeath, TheSurvivorGivesUpInTimeAtRestAndANewPeerTakesTheDeadEnd) {
    const role survivor_role = GetParam();
    const role victim_role = survivor_role == role::sender ? role::receiver : role::sender;
    int survivor_out[2], go[2], victim_out[2], newcomer_out[2];
    ASSERT_EQ(pipe(survivor_out), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(victim_out), 0);
    ASSERT_EQ(pipe(newcomer_out), 0);
    const fs::path big = root_ / "big.bin", copy = root_ / "copy.bin";

    // The survivor: the transfer, its report, then, once told, one buffer
    // sent to whoever holds the other end by then.
    const pid_t survivor = start(survivor_out[1], [&](report r) {
        r.result = transfer(survivor_role, survivor_role == role::sender ? big : copy);
        r.status = par_get_error();
        if (!send_report(survivor_out[1], r)) return 92;
        char next = 0;
        if (read(go[0], &next, 1) != 1) return 93;
        r.result = par_send_buf(reinterpret_cast<const uint8_t *>(SECOND_MESSAGE), sizeof SECOND_MESSAGE,
                                SECOND_EXCHANGE_LIMIT_S);
        r.status = par_get_error();
        return send_report(survivor_out[1], r) ? 0 : 94;
    });
    ASSERT_GT(survivor, 0);
    report survivor_start, victim_start;
    ASSERT_TRUE(read_report(survivor_out[0], survivor_start, REPORT_WAIT_MS));
    const pid_t victim = start(victim_out[1], [&](report) {
        transfer(victim_role, victim_role == role::sender ? big : copy);
        return 95;  // the transfer must not end: this end is killed in it
    });
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(read_report(victim_out[0], victim_start, REPORT_WAIT_MS));
    ASSERT_NE(survivor_start.end, victim_start.end);

    // Watch the sender's strobe until the file is well under way, then kill
    // the victim at a moment when its own strobe is raised: inside a frame.
    const uint8_t *cable = port_cable_watch(LPT1);
    ASSERT_NE(cable, nullptr);
    const int sender_end = survivor_role == role::sender ? survivor_start.end : victim_start.end;
    auto lines_of = [&](int end) { return port_cable_load(cable, end_offset(end) + PAR_CABLE_REG_DATA); };
    int changes = 0;
    uint8_t last = lines_of(sender_end) & STROBE;
    const uint32_t watch_start = port_monotonic_ms();
    while (changes < STROBE_CHANGES_BEFORE_KILL || (lines_of(victim_start.end) & STROBE) == 0) {
        const uint8_t now = lines_of(sender_end) & STROBE;
        if (now != last) ++changes;
        last = now;
        ASSERT_LT(port_monotonic_ms() - watch_start, static_cast<uint32_t>(REPORT_WAIT_MS))
            << "the transfer never got going";
    }
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    const uint32_t killed_at = port_monotonic_ms();
    const int victim_status = wait_for(victim);
    ASSERT_TRUE(WIFSIGNALED(victim_status)) << "the victim ended before it was killed";

    report outcome;
    ASSERT_TRUE(read_report(survivor_out[0], outcome, REPORT_WAIT_MS)) << "the survivor hung";
    const uint32_t took_ms = port_monotonic_ms() - killed_at;
    EXPECT_EQ(outcome.result, 0) << "the transfer cannot have succeeded";
    EXPECT_TRUE(outcome.status == PAR_ERR_TIME_LIMIT || outcome.status == PAR_ERR_BROKE_OFF) << outcome.status;
    EXPECT_LT(took_ms, GIVE_UP_WITHIN_MS);
    EXPECT_EQ(lines_of(survivor_start.end), PAR_LINES_AT_REST) << "the survivor's lines after its failure";

    // A newcomer takes the dead end and receives the survivor's next buffer.
    const pid_t newcomer = start(newcomer_out[1], [&](report r) {
        uint8_t buffer[PAR_FRAME_DATA_MAX];
        int16_t length = -1;
        r.result = par_rcv_buf(buffer, &length, SECOND_EXCHANGE_LIMIT_S);
        r.status = length;
        const bool same =
            length == sizeof SECOND_MESSAGE && std::string(reinterpret_cast<char *>(buffer)) == SECOND_MESSAGE;
        return send_report(newcomer_out[1], r) && same ? 0 : 96;
    });
    ASSERT_GT(newcomer, 0);
    report newcomer_start;
    ASSERT_TRUE(read_report(newcomer_out[0], newcomer_start, REPORT_WAIT_MS));
    EXPECT_EQ(newcomer_start.end, victim_start.end) << "the dead end's claim is free again";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    report sent, received;
    ASSERT_TRUE(read_report(survivor_out[0], sent, REPORT_WAIT_MS));
    ASSERT_TRUE(read_report(newcomer_out[0], received, REPORT_WAIT_MS));
    EXPECT_EQ(sent.result, 1) << "status " << sent.status;
    EXPECT_EQ(received.result, 1);
    for (pid_t pid : {survivor, newcomer}) {
        const int status = wait_for(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(EitherSide, PeerDeath, ::testing::Values(role::sender, role::receiver),
                         [](const ::testing::TestParamInfo<role> &param) {
                             return param.param == role::sender ? std::string("SenderSurvives")
                                                                : std::string("ReceiverSurvives");
                         });

}  // namespace
