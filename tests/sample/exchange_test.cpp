// The sample program's whole exchange, two processes over the simulated
// cable: against the `parlink peer` tool for the full run, and against a
// scripted peer for the ways each role can fail, with what the sample
// prints, what it skips and what it leaves in its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "parlink/parlink.h"
#include "parlink/port/hardware.h"
#include "sample/harness.h"
#include "sample/texts.h"

namespace {

using sample_test::ending;
using sample_test::file_exists;
using sample_test::peer_action;
using sample_test::peer_step;
using sample_test::read_file;

// Sizes that make the chunking show: a first chunk, middle chunks and a
// short last chunk.  The sample's step is 830 bytes, the peer's 416.
constexpr uint32_t sample_file_bytes = 16 + 2048 * 4 + 100;
constexpr uint32_t peer_file_bytes = 16 + 2048 * 2 + 50;
constexpr uint32_t sample_seed = 91;
constexpr uint32_t peer_seed = 19;
constexpr int exit_both_roles_done = 0;
constexpr int exit_some_role_failed = 1;

std::string marks(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += text_mark;
    return text;
}

const std::string progress_head = std::string(text_new_line) + text_transferring;
const std::string opening = std::string(text_press_key) + text_link_start;
const std::string send_commands = std::string(text_command_send) + text_success + text_command_rcv + text_success;
const std::string rcv_commands = std::string(text_command_rcv) + text_success + text_command_send + text_success;
const std::string sender_role = send_commands + text_file_send + progress_head + marks(10) + text_file_sent;
const std::string receiver_role = rcv_commands + text_file_rcv + progress_head + marks(10) + text_file_received;
const std::string whole_exchange = opening + sender_role + receiver_role;

// Each test's folders: the cable, the sample's and the peer's, each side
// with its own SAMPLE.D91.
class ExchangeTest : public testing::Test {
protected:
    void SetUp() override {
        sample_dir = scratch.folder("sample");
        peer_dir = scratch.folder("peer");
        sample_file = sample_test::file_holding_its_length(sample_file_bytes, sample_seed);
        peer_file = sample_test::file_holding_its_length(peer_file_bytes, peer_seed);
        sample_test::write_file(sample_dir + "/SAMPLE.D91", sample_file);
        sample_test::write_file(peer_dir + "/SAMPLE.D91", peer_file);
    }

    pid_t start_sample() {
        return sample_test::start_program(SAMPLE_PATH, {}, sample_dir, scratch.root() + "/sample.out");
    }
    std::string sample_output() const { return read_file(scratch.root() + "/sample.out"); }

    sample_test::scratch scratch;
    std::string sample_dir;
    std::string peer_dir;
    std::string sample_file;
    std::string peer_file;
};

TEST_F(ExchangeTest, SampleAndToolPeerSwapTheirFiles) {
    const pid_t peer = sample_test::start_program(PARLINK_TOOL_PATH, {"peer"}, peer_dir, scratch.root() + "/peer.out");
    const pid_t sample = start_sample();
    const ending sample_end = sample_test::wait_for(sample);
    const ending peer_end = sample_test::wait_for(peer);

    EXPECT_TRUE(sample_end.exited);
    EXPECT_EQ(sample_end.exit_status, exit_both_roles_done);
    EXPECT_EQ(peer_end.exit_status, 0) << read_file(scratch.root() + "/peer.out");
    EXPECT_EQ(sample_output(), whole_exchange);
    EXPECT_TRUE(read_file(sample_dir + "/SAMPLE.DAT") == peer_file);
    EXPECT_TRUE(read_file(peer_dir + "/SAMPLE.DAT") == sample_file);
}

// ---- The roles against a scripted peer ------------------------------------

enum class sample_folder { as_made, no_d91, dat_is_folder };

struct failure_case {
    const char *name;
    sample_folder folder;
    std::vector<peer_step> script;
    int peer_steps_done;
    std::string printed;
    int exit_status;
    enum { no_dat, dat_untouched, dat_is_peer_file, dat_is_peer_prefix } dat;
};

const std::string long_answer = "O" + std::string(2047, 'k');
const std::string long_command = "F" + std::string(2047, 'k');
// What the peer's file send delivers before it dies after two chunks.
constexpr uint32_t peer_prefix_bytes = 16 + 2048;
// The peer sends "F" to a sample that no longer listens: this gives up soon.
constexpr int16_t unanswered_limit_s = 1;

const failure_case failure_cases[] = {
    {"AnswerNotO",
     sample_folder::as_made,
     {{peer_action::receive_frame, "F"}, {peer_action::send_frame, "X"}},
     2,
     opening + text_command_send + text_success + text_command_rcv,
     exit_some_role_failed,
     failure_case::no_dat},
    {"EmptyAnswer",
     sample_folder::as_made,
     {{peer_action::receive_frame, "F"}, {peer_action::send_frame, ""}},
     2,
     opening + text_command_send + text_success + text_command_rcv,
     exit_some_role_failed,
     failure_case::no_dat},
    {"LongFramesAreJudgedByTheirFirstByte",
     sample_folder::as_made,
     {{peer_action::receive_frame, "F"},
      {peer_action::send_frame, long_answer},
      {peer_action::receive_file},
      {peer_action::send_frame, long_command},
      {peer_action::receive_frame, "O"},
      {peer_action::send_file}},
     6,
     whole_exchange,
     exit_both_roles_done,
     failure_case::dat_is_peer_file},
    {"MissingD91SkipsTheReceiverRole",
     sample_folder::no_d91,
     {{peer_action::receive_frame, "F"},
      {peer_action::send_frame, "O"},
      {peer_action::send_frame, "F", 0, unanswered_limit_s}},
     2,
     opening + send_commands,
     exit_some_role_failed,
     failure_case::no_dat},
    {"DatThatCannotBeCreatedAfterAnsweringO",
     sample_folder::dat_is_folder,
     {{peer_action::receive_frame, "F"},
      {peer_action::send_frame, "O"},
      {peer_action::receive_file},
      {peer_action::send_frame, "F"},
      {peer_action::receive_frame, "O"},
      {peer_action::send_file, "", 0, unanswered_limit_s}},
     5,
     opening + sender_role + rcv_commands,
     exit_some_role_failed,
     failure_case::dat_untouched},
    {"FileSendBrokenOffSkipsTheReceiverRole",
     sample_folder::as_made,
     {{peer_action::receive_frame, "F"}, {peer_action::send_frame, "O"}, {peer_action::receive_frames, "", 2}},
     3,
     opening + send_commands + text_file_send + progress_head + marks(2),
     exit_some_role_failed,
     failure_case::no_dat},
    {"FileReceiveBrokenOffKeepsWhatCame",
     sample_folder::as_made,
     {{peer_action::receive_frame, "F"},
      {peer_action::send_frame, "O"},
      {peer_action::receive_file},
      {peer_action::send_frame, "F"},
      {peer_action::receive_frame, "O"},
      {peer_action::send_file, "", 2}},
     5,
     opening + sender_role + rcv_commands + text_file_rcv + progress_head + marks(4),
     exit_some_role_failed,
     failure_case::dat_is_peer_prefix},
};

// Test names and failure messages show a case by its name.
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class RoleFailureTest : public ExchangeTest, public testing::WithParamInterface<failure_case> {};

TEST_P(RoleFailureTest, PrintsAndSkips) {
    const failure_case &c = GetParam();
    if (c.folder == sample_folder::no_d91) std::filesystem::remove(sample_dir + "/SAMPLE.D91");
    if (c.folder == sample_folder::dat_is_folder) std::filesystem::create_directory(sample_dir + "/SAMPLE.DAT");

    const pid_t peer = sample_test::start_scripted_peer(peer_dir, c.script);
    const pid_t sample = start_sample();
    const ending sample_end = sample_test::wait_for(sample);
    const ending peer_end = sample_test::wait_for(peer);

    EXPECT_EQ(sample_output(), c.printed);
    EXPECT_TRUE(sample_end.exited);
    EXPECT_EQ(sample_end.exit_status, c.exit_status);
    EXPECT_EQ(peer_end.exit_status, c.peer_steps_done);
    const std::string dat = sample_dir + "/SAMPLE.DAT";
    switch (c.dat) {
        case failure_case::no_dat: EXPECT_FALSE(file_exists(dat)); break;
        case failure_case::dat_untouched: EXPECT_TRUE(std::filesystem::is_directory(dat)); break;
        case failure_case::dat_is_peer_file: EXPECT_TRUE(read_file(dat) == peer_file); break;
        case failure_case::dat_is_peer_prefix: EXPECT_TRUE(read_file(dat) == peer_file.substr(0, peer_prefix_bytes)); break;
    }
    if (c.dat == failure_case::dat_is_peer_file) {
        EXPECT_TRUE(read_file(peer_dir + "/SAMPLE.DAT") == sample_file);
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, RoleFailureTest, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<failure_case> &param_info) { return param_info.param.name; });

// ---- A file that cannot be written, an interrupted sample ------------------

// SAMPLE.DAT is a link to /dev/full: every write lands in the stream's
// buffer until the file is closed, and only the close finds the disk full.
TEST_F(ExchangeTest, AReceivedFileThatFailsToCloseGetsNoSuccessText) {
    const std::string small_file = sample_test::file_holding_its_length(3000, peer_seed);
    sample_test::write_file(peer_dir + "/SAMPLE.D91", small_file);
    std::filesystem::create_symlink("/dev/full", sample_dir + "/SAMPLE.DAT");
    const pid_t peer = sample_test::start_scripted_peer(peer_dir, {{peer_action::receive_frame, "F"},
                                                                   {peer_action::send_frame, "O"},
                                                                   {peer_action::receive_file},
                                                                   {peer_action::send_frame, "F"},
                                                                   {peer_action::receive_frame, "O"},
                                                                   {peer_action::send_file}});
    const pid_t sample = start_sample();
    const ending sample_end = sample_test::wait_for(sample);
    sample_test::wait_for(peer);
    EXPECT_EQ(sample_end.exit_status, exit_some_role_failed);
    const std::string printed = sample_output();
    EXPECT_TRUE(printed.starts_with(opening + sender_role + rcv_commands + text_file_rcv)) << printed;
    EXPECT_EQ(printed.find(text_file_received), std::string::npos) << "success text after a failed close";
}

// The sample is stopped while it calls the other end with its command:
// its lines come to rest, it names the step and exits 128 + the signal.
TEST_F(ExchangeTest, AnInterruptedSampleRestsItsLinesAndSaysWhatItWasDoing) {
    const std::pair<int, int> signals[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto &[signal_number, exit_status] : signals) {
        const std::string err_path = scratch.root() + "/sample.err";
        const pid_t sample = sample_test::start_program(
            "/bin/sh", {"-c", std::string("exec '") + SAMPLE_PATH + "' 2>'" + err_path + "'"}, sample_dir,
            scratch.root() + "/sample.out");
        const pid_t other = fork();
        if (other == 0) {
            // The other end by hand: see the call (code 5, strobe raised),
            // stop the sample, see its lines at rest.
            const auto lines = [] {
                uint8_t status = 0;
                par_get_status(&status);
                return port_lines_of(status);
            };
            const auto become = [&](uint8_t wanted) {
                for (int look = 0; look < 10000; ++look) {
                    if (lines() == wanted) return true;
                    usleep(1000);
                }
                return false;
            };
            bool ok = par_open(PAR_INTERFACE_PRINTER, 0) != 0 && become(5 | PAR_DATA_STROBE);
            if (ok) kill(sample, signal_number);
            ok = ok && become(PAR_LINES_AT_REST);
            _exit(ok ? 0 : 1);
        }
        const ending other_end = sample_test::wait_for(other);
        const ending sample_end = sample_test::wait_for(sample);
        EXPECT_EQ(other_end.exit_status, 0) << strsignal(signal_number) << ": the lines did not come to rest";
        EXPECT_EQ(sample_end.exit_status, exit_status) << strsignal(signal_number);
        EXPECT_EQ(read_file(err_path), "sample: interrupted while sending the command\n") << strsignal(signal_number);
    }
}

// The cable file cut short under the running sample: one line naming the
// file and the step, exit status 1, not a bare SIGBUS.
TEST_F(ExchangeTest, ACableFileCutShortUnderTheSampleEndsItWithOneLine) {
    const std::string err_path = scratch.root() + "/sample.err";
    const pid_t sample = sample_test::start_program(
        "/bin/sh", {"-c", std::string("exec '") + SAMPLE_PATH + "' 2>'" + err_path + "'"}, sample_dir,
        scratch.root() + "/sample.out");
    const std::string cable_file = std::string(std::getenv("PARLINK_CABLE_DIR")) + "/lpt1";
    // Cut only once the sample is calling with its command (its strobe
    // raised in its end's data register), so that the step is known.
    constexpr std::streamoff end_data_offsets[] = {64, 128};
    constexpr char strobe = 0x10;
    bool calling = false;
    for (int look = 0; look < 10000 && !calling; ++look) {
        std::ifstream file(cable_file, std::ios::binary);
        for (const std::streamoff offset : end_data_offsets) {
            char data = 0;
            if (file.seekg(offset) && file.get(data)) calling = calling || (data & strobe) != 0;
        }
        if (!calling) usleep(1000);
    }
    ASSERT_TRUE(calling) << "the sample never called on " << cable_file;
    std::filesystem::resize_file(cable_file, 0);
    const ending sample_end = sample_test::wait_for(sample);
    EXPECT_TRUE(sample_end.exited);
    EXPECT_EQ(sample_end.exit_status, 1);
    EXPECT_EQ(read_file(err_path), "sample: stopped by a bus error (SIGBUS): the cable file " + cable_file +
                                       " was cut short or removed under this end while sending the command\n");
}

}  // namespace
