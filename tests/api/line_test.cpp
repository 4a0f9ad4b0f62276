// The line command exchange against peers played on the recording double:
// the line lengths that go and those refused, replies classified by their
// first mark whatever the order and whatever frames came before, the
// prompt, par_command's four results, and peers that stay silent.
#include <functional>
#include <string>

#include "api/api_fixture.h"
#include "testing/peers.h"

namespace api_test {
namespace {

// Plays text frames to and from the library on a simulated port and checks both the library's
// answers and what the peer saw. Each test walks a table of rows and opens the link again for each
// one, then installs a peer before making the call under test. A peers::receiver collects what the
// library sends, a peers::sender feeds it queued frames, and command_peer joins the two for a full
// exchange. Results are checked through the return value and the last status, and the peer's frame
// or verdict counts show how far the exchange got.
struct frame {
    uint8_t type;
    std::string text;
};

bytes bytes_of(const std::string &text) { return bytes(text.begin(), text.end()); }

std::string line_of(size_t length) {
    std::string line(length, ' ');
    // The letters repeat after 26, so index 26 is 'A' again; no NUL occurs, so c_str() carries the
    // full length.
    for (size_t i = 0; i < length; ++i) line[i] = static_cast<char>('A' + i % 26);
    return line;
}

// Takes in the command line, then sends its reply frames.
struct command_peer {
    peers::receiver rx;
    peers::sender tx;
    std::vector<frame> reply;
    void install() {
        // The lambda keeps this, so the object must stay in place for as long as port accesses can
        // reach it.
        par_double::set_reactor([this](const par_double::access &a) {
            // Once the command has arrived, every later access belongs to the sending half, so rx
            // holds at most the frames completed by one access.
            if (!rx.frames.empty()) {
                tx.on_access(a);
                return;
            }
            rx.on_access(a);
            // True only on the access that completes the command, so the replies are queued once;
            // tx starts on them at the next access.
            if (!rx.frames.empty()) {
                for (const frame &f : reply) tx.queue_frame(f.type, bytes_of(f.text));
            }
        });
    }
};

class LineExchange : public fixture {};

TEST_F(LineExchange, ALineGoesWithCrLfInOneFrameOfAtMost2048Bytes) {
    const struct {
        // Length without the CR LF: 2046 + 2 fills the 2048 bytes exactly, while 2047 + 2 is one
        // too many.
        size_t length;
        bool sent;
    } rows[] = {
        {0, true},
        {2046, true},
        {2047, false},
        {65534, false},  // with its CR LF, 65536 bytes: no wrap to an empty frame
        {65535, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "line of " << r.length << " bytes");
        open_link();
        peers::receiver peer;
        peer.install();
        const std::string line = line_of(r.length);
        EXPECT_EQ(par_send_line(line.c_str(), 5), r.sent ? 1 : 0);
        if (r.sent) {
            EXPECT_EQ(par_get_error(), 0);
            ASSERT_EQ(peer.frames.size(), 1u);
            EXPECT_EQ(peer.frames[0].bytes, peers::wire_frame(0, bytes_of(line + "\r\n")));
            EXPECT_EQ(data_of(peer.frames[0].bytes).size(), r.length + 2);
        } else {
            EXPECT_EQ(par_get_error(), -4);
            EXPECT_EQ(par_error_code(), -1);
            // The refusal has to come before the first port access, so no part of the line goes
            // out.
            EXPECT_TRUE(par_double::log().empty());
        }
    }
}

// Each row is played twice: to par_wait_reply alone, and as the reply to
// par_command, whose line the peer must have got first.
TEST_F(LineExchange, TheFirstMarkOfTheFirstFrameWithOneDecidesTheReply) {
    const struct {
        const char *name;
        std::vector<frame> frames;
        int16_t replied;  // par_wait_reply's result
        // On success this is the length of the deciding frame, so "OK!\r\n" gives 5; on a refusal
        // it is negative, -31 for '%' and -32 for '?'.
        int16_t status;
        // For a refusal this equals the character code of the mark, 37 for '%' and 63 for '?'; the
        // success rows expect 999.
        int16_t error_number;
        int16_t command;  // par_command's result
        size_t taken;     // frames received
    } rows[] = {
        {"success", {{0, "OK!\r\n"}}, 1, 5, 999, 1, 1},
        {"'%'", {{0, "no%\r\n"}}, 0, -31, 37, 2, 1},
        {"'?' before '!'", {{0, "?!"}}, 0, -32, 63, 3, 1},
        {"'!' before '?'", {{0, "!?"}}, 1, 2, 999, 1, 1},
        {"'%' before '?'", {{0, "%?"}}, 0, -31, 37, 2, 1},
        {"'?' before '%'", {{0, "?%"}}, 0, -32, 63, 3, 1},
        {"mark-less and empty frames skipped", {{0, "busy\r\n"}, {0, ""}, {0, "ok ?"}}, 0, -32, 63, 3, 3},
        {"the prompt is no reply", {{0, ">"}, {0, "!"}}, 1, 1, 999, 1, 2},
        {"a mark in a frame of another type", {{3, "x!"}}, 1, 2, 999, 1, 1},
        {"frames after the mark stay unread", {{0, "a!"}, {0, "?"}}, 1, 2, 999, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        peers::sender replier;
        for (const frame &f : r.frames) replier.queue_frame(f.type, bytes_of(f.text));
        replier.install();
        EXPECT_EQ(par_wait_reply(5), r.replied);
        EXPECT_EQ(par_get_error(), r.status);
        EXPECT_EQ(par_error_code(), r.error_number);
        // Shows where reading stopped: the mark-less row needs all 3 frames, while "a!" followed
        // by "?" ends after 1.
        EXPECT_EQ(replier.verdicts.size(), r.taken);

        open_link();
        command_peer peer;
        peer.reply = r.frames;
        peer.install();
        // par_wait_reply gives 0 for both refusals; par_command tells them apart, with 2 for '%'
        // and 3 for '?'.
        EXPECT_EQ(par_command("STAT A:", 5), r.command);
        EXPECT_EQ(par_get_error(), r.status);
        ASSERT_EQ(peer.rx.frames.size(), 1u);
        EXPECT_EQ(peer.rx.frames[0].bytes, peers::wire_frame(0, bytes_of("STAT A:\r\n")));
        EXPECT_EQ(peer.tx.verdicts.size(), r.taken);
    }
}

// Reply marks do not end this wait: "!" and "?%" are passed over until a frame holds '>', whatever
// its type and wherever the '>' stands. The status is then that frame's length, 7 for "ready >".
TEST_F(LineExchange, ThePromptIsAwaitedPastFramesWithoutIt) {
    const struct {
        std::vector<frame> frames;
        int16_t status;
    } rows[] = {
        {{{0, "!"}, {0, "?%"}, {0, ""}, {2, "ready >"}}, 7},
        {{{0, "> "}}, 2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.frames.size() << " frames");
        open_link();
        peers::sender peer;
        for (const frame &f : r.frames) peer.queue_frame(f.type, bytes_of(f.text));
        peer.install();
        EXPECT_EQ(par_wait_prompt(5), 1);
        EXPECT_EQ(par_get_error(), r.status);
        EXPECT_EQ(peer.verdicts.size(), r.frames.size());
    }
}

TEST_F(LineExchange, ALineNotSentOrAReplyNotComingGivesZeroWithTheReason) {
    const struct {
        const char *name;
        // Held as a callable so that it runs only after the row's link is open and its peer is in
        // place.
        std::function<int16_t()> call;
        int16_t status;
        bool line_taken;
    } rows[] = {
        {"par_wait_reply, peer silent", [] { return par_wait_reply(1); }, -2, false},
        {"par_wait_prompt, peer silent", [] { return par_wait_prompt(1); }, -2, false},
        {"par_command, peer silent", [] { return par_command("DIR", 1); }, -2, false},
        {"par_command, no reply", [] { return par_command("DIR", 1); }, -2, true},
        {"par_command, line too long", [] { return par_command(line_of(2047).c_str(), 1); }, -4, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        command_peer peer;  // no reply frames
        // Without install nothing answers the port, so the command itself times out; with it the
        // line is taken and, as reply is empty, the wait for the answer times out instead.
        if (r.line_taken) peer.install();
        EXPECT_EQ(r.call(), 0);
        EXPECT_EQ(par_get_error(), r.status);
        // Both timeouts of par_command leave -2, so only this count tells a line never taken from
        // a reply that never came.
        EXPECT_EQ(peer.rx.frames.size(), r.line_taken ? 1u : 0u);
    }
}

}  // namespace
}  // namespace api_test
