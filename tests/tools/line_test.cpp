// `command` and `prompt` against a peer that the test plays with the
// library: the reply's mark decides what is printed and the exit status,
// markless frames are passed over, and a missing peer is reported.
#include <gtest/gtest.h>

#include <cstring>

#include "parlink/parlink.h"
#include "tool_runner.h"

namespace {

using tool_test::library_peer;
using tool_test::run_tool;
using tool_test::scratch_dir;

using tool_test::exit_ok;
using tool_test::exit_failed;
constexpr int exit_reply_percent = 3;
constexpr int exit_reply_question = 4;
constexpr int16_t peer_timeout_s = 10;

bool send_frame(const std::string &bytes) {
    return par_send_buf(reinterpret_cast<const uint8_t *>(bytes.data()),
                        static_cast<int16_t>(bytes.size()), peer_timeout_s) != 0;
}

// Takes one command line, checks that it is `expected` with its CR LF,
// and answers with the frames given.
std::function<bool()> answering_peer(std::string expected, std::vector<std::string> replies) {
    return [expected = std::move(expected), replies = std::move(replies)] {
        uint8_t frame[PAR_FRAME_DATA_MAX];
        int16_t length = 0;
        if (par_rcv_buf(frame, &length, peer_timeout_s) == 0) return false;
        if (std::string(reinterpret_cast<char *>(frame), static_cast<size_t>(length)) !=
            expected + "\r\n") {
            return false;
        }
        for (const std::string &reply : replies) {
            if (!send_frame(reply)) return false;
        }
        return true;
    };
}

TEST(ToolCommand, TheReplyMarkIsPrintedAndGivesTheExitStatus) {
    struct row {
        std::vector<std::string> replies;
        int exit_status;
        const char *out;
    };
    const row rows[] = {
        {{"ok!\r\n"}, exit_ok, "!\n"},
        {{"%\r\n"}, exit_reply_percent, "%\n"},
        {{"?"}, exit_reply_question, "?\n"},
        // Frames without a mark, the empty one too, are passed over.
        {{"", "working\r\n", "done!"}, exit_ok, "!\n"},
        {{"?!"}, exit_reply_question, "?\n"},
    };
    for (const row &r : rows) {
        scratch_dir cable;
        library_peer peer(cable.path(), answering_peer("DIR A:", r.replies));
        const auto result = run_tool({"command", "DIR A:"}, cable.path(), cable.path());
        EXPECT_EQ(peer.wait(), 0) << r.out;
        EXPECT_EQ(result.exit_status, r.exit_status) << r.out;
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(ToolPrompt, WaitsPastOtherMarksForThePrompt) {
    scratch_dir cable;
    library_peer peer(cable.path(), [] { return send_frame("!") && send_frame("ready>"); });
    const auto result = run_tool({"prompt"}, cable.path(), cable.path());
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(result.exit_status, exit_ok) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(ToolCommand, WithNoPeerTheFailedExchangeIsReported) {
    struct row {
        std::vector<std::string> args;
        const char *what;
    };
    const row rows[] = {
        {{"--timeout", "0", "command", "DIR"}, "the command exchange"},
        {{"--timeout", "0", "prompt"}, "waiting for the prompt"},
    };
    for (const row &r : rows) {
        scratch_dir cable;
        const auto result = run_tool(r.args, cable.path(), cable.path());
        EXPECT_EQ(result.exit_status, exit_failed) << r.what;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("parlink: ") + r.what +
                                  " failed: no answer from the other end on the cable file " +
                                  (cable.path() / "lpt1").string() + " within 0 s (status -2, error 13)\n");
    }
}

}  // namespace
