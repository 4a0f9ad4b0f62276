// The session's messages as one table: each command and reply written
// and read back, the near misses each parser refuses, and the escaping of
// names for a terminal and of echoed bytes for a reply.
#include <gtest/gtest.h>

#include <variant>

#include "session/messages.h"

namespace {

using namespace session;

// Checks the text form of messages with no channel or server, calling the writers and parsers
// directly. The tables hold messages of different types in a variant, and std::visit picks the
// writer and parser for the type in each row. Reading has two stages, first the line with its tag
// and then the arguments for one message type, and the tests keep a refusal at one stage apart
// from a refusal at the other. Entry lines have no tag and are read in one step.
const file_time when{1766431567, 250000000};

using command = std::variant<hello_command, list_command, mkdir_command, stamp_command, put_command, data_command,
                             get_command, quit_command>;
using reply = std::variant<hello_reply, list_reply, mkdir_reply, stamp_reply, put_same_reply, put_kept_reply,
                           put_send_reply, put_resume_reply, put_done_reply, put_mismatch_reply, get_same_reply,
                           get_send_reply, bye_reply, keep_alive_reply>;

// Pins the exact text as well as the round trip, since a writer and parser that changed together
// would still agree with each other. The PUT row shows that a time is seconds, a dot and nine
// digits of nanoseconds, not a decimal number: {-5, 1} becomes -5.000000001. In GET an absent size
// and checksum pair becomes two dashes.
TEST(SessionMessages, EachCommandIsWrittenAndReadBackAsItWas) {
    const struct {
        command message;
        const char *line;
    } rows[] = {
        {hello_command{}, "7 HELLO parlink-session 1"},
        {list_command{"."}, "7 LIST ."},
        {list_command{"a b/\xC3\xA9"}, "7 LIST a%20b/%C3%A9"},
        {mkdir_command{"new"}, "7 MKDIR new"},
        {stamp_command{"d", when, 0755}, "7 STAMP d 1766431567.250000000 0755"},
        {put_command{"f", {10, 0xdeadbeef}, {-5, 1}, 0600, true}, "7 PUT f 10 deadbeef -5.000000001 0600 1"},
        {data_command{4096}, "7 DATA 4096"},
        {get_command{"f", std::nullopt, std::nullopt}, "7 GET f - - - -"},
        {get_command{"f", size_crc{1, 2}, size_crc{0, 0}}, "7 GET f 1 00000002 0 00000000"},
        {quit_command{}, "7 QUIT"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        std::visit(
            [&](const auto &message) {
                EXPECT_EQ(line_of(7, message), row.line);
                const std::optional<command_line> line = parse_command_line(row.line);
                ASSERT_TRUE(line);
                EXPECT_EQ(line->tag, 7U);
                // The visited message is a const reference, so decay_t strips that to get a fresh
                // object the parser can fill.
                std::decay_t<decltype(message)> back;
                std::string reason;
                // A failed ASSERT leaves only this lambda, so the rows after it still run.
                ASSERT_TRUE(parse_args(*line, back, reason)) << reason;
                EXPECT_TRUE(back == message);
            },
            row.message);
    }
}

// The leading mark is part of what is checked: MISMATCH carries % and WAIT carries +, while the
// other rows carry !. Checksums are padded to eight hex digits, so 0xabc reads 00000abc. A
// keep-alive without a count ends at WAIT.
TEST(SessionMessages, EachReplyIsWrittenAndReadBackAsItWas) {
    const struct {
        reply message;
        const char *line;
    } rows[] = {
        {hello_reply{}, "! 9 HELLO parlink-session 1 rw"},
        {hello_reply{"parlink-session", "1", true}, "! 9 HELLO parlink-session 1 ro"},
        {list_reply{'d', 3, when, 0700}, "! 9 LIST d 3 1766431567.250000000 0700"},
        {mkdir_reply{}, "! 9 MKDIR"},
        {stamp_reply{}, "! 9 STAMP"},
        {put_same_reply{}, "! 9 SAME"},
        {put_kept_reply{}, "! 9 KEPT"},
        {put_send_reply{}, "! 9 SEND"},
        {put_resume_reply{{2048, 0xabc}}, "! 9 RESUME 2048 00000abc"},
        {put_done_reply{}, "! 9 DONE"},
        {put_mismatch_reply{{5, 1}}, "% 9 MISMATCH 5 00000001"},
        {get_same_reply{{5, 1}, when, 0644}, "! 9 SAME 5 00000001 1766431567.250000000 0644"},
        {get_send_reply{{5, 1}, when, 0644, 2}, "! 9 SEND 5 00000001 1766431567.250000000 0644 2"},
        {bye_reply{}, "! 9 BYE"},
        {keep_alive_reply{}, "+ 9 WAIT"},
        {keep_alive_reply{1048576}, "+ 9 WAIT 1048576"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        std::visit(
            [&](const auto &message) {
                EXPECT_EQ(reply_of(9, message), row.line);
                const std::optional<reply_line> line = parse_reply_line(row.line);
                ASSERT_TRUE(line);
                EXPECT_EQ(line->tag, 9U);
                std::decay_t<decltype(message)> back;
                ASSERT_TRUE(parse_reply(*line, back));
                EXPECT_TRUE(back == message);
            },
            row.message);
    }
}

TEST(SessionMessages, NearMissesAreRefused) {
    // Lines that are no command at all.
    for (const char *text : {"", "7", "07 LIST .", "0 LIST .", "1234567890 LIST .", "x LIST ."}) {
        // The tag must be a decimal number from 1 without leading zeros, and a tag alone is no
        // command. Ten digits are refused even though 1234567890 would fit in 32 bits.
        EXPECT_FALSE(parse_command_line(text)) << text;
    }
    // Commands whose arguments are wrong.
    const struct {
        const char *line;
        // Only the type held here matters: it selects the parse_args overload.
        command kind;
    } commands[] = {
        {"1 PUT f 10 deadbeef 0.000000000 0600 2", put_command{}},
        {"1 PUT f 10 DEADBEEF 0.000000000 0600 0", put_command{}},
        {"1 PUT f 010 deadbeef 0.000000000 0600 0", put_command{}},
        {"1 PUT f 9223372036854775808 deadbeef 0.000000000 0600 0", put_command{}},
        {"1 STAMP d 1.5 0755", stamp_command{}},
        {"1 STAMP d 1.000000000 1755", stamp_command{}},
        {"1 LIST a%2fb", list_command{}},
        {"1 LIST %41", list_command{}},
        {"1 GET f - 00000001 - -", get_command{}},
        {"1 DATA -1", data_command{}},
        {"1 QUIT now", quit_command{}},
    };
    // Each row breaks one argument rule. For example, 9223372036854775808 is 2^63, one more than a
    // signed 64-bit integer holds; 1.5 lacks the nine fraction digits; mode 1755 goes beyond 0777;
    // %41 escapes a plain A; and GET gives a checksum without its size.
    for (const auto &row : commands) {
        const std::optional<command_line> line = parse_command_line(row.line);
        // The tag and word must be accepted here, so that the refusal below can only come from the
        // arguments.
        ASSERT_TRUE(line) << row.line;
        std::visit(
            [&](auto copy) {
                // The message is taken by value because parse_args writes into its target and the
                // row is const.
                std::string reason;
                EXPECT_FALSE(parse_args(*line, copy, reason)) << row.line;
                // A refusal must also say why.
                EXPECT_FALSE(reason.empty());
            },
            row.kind);
    }
    // Replies that are not the one asked for.
    get_send_reply send;
    // Every field is well formed here; the reply fails because it would start at byte 6 of a
    // 5-byte file.
    EXPECT_FALSE(parse_reply(*parse_reply_line("! 9 SEND 5 00000001 1.000000000 0644 6"), send));  // FROM > SIZE
    put_done_reply done;
    // The word is right but the mark is wrong, so the mark has to be compared too.
    EXPECT_FALSE(parse_reply(*parse_reply_line("% 9 DONE"), done));
    keep_alive_reply wait;
    EXPECT_FALSE(parse_reply(*parse_reply_line("+ 9 WAIT x"), wait));
    EXPECT_FALSE(parse_reply_line("! x DONE"));
    // Without the space after the mark there is no tag to read.
    EXPECT_FALSE(parse_reply_line("!9 DONE"));
}

TEST(SessionMessages, EntryLinesRoundTripAndRefuseNamesOutOfBounds) {
    // The name is escaped as in a command, so its space becomes %20 and cannot be taken for the
    // end of a field.
    const entry_line line{'f', 12, when, 0644, "a b"};
    EXPECT_EQ(text_of(line), "f 12 1766431567.250000000 0644 a%20b");
    entry_line back;
    std::string reason;
    ASSERT_TRUE(parse_entry_line(text_of(line), back, reason)) << reason;
    EXPECT_TRUE(back == line);
    for (const char *text : {"f 1 1.000000000 0644 a%2Fb", "f 1 1.000000000 0644 ..", "x 1 1.000000000 0644 a",
                             "f 1 1.000000000 0644 .a.parlink-part", "f 1 1.000000000 0644"}) {
        // In turn: an escaped slash, which would make the name a path; the parent folder; an
        // unknown type letter; a name in the form of a part file; and no name at all.
        EXPECT_FALSE(parse_entry_line(text, back, reason)) << text;
    }
}

// The two forms differ only for valid UTF-8 outside the control range: a terminal gets é as it is,
// a reply gets \xC3\xA9. A backslash is escaped as well, so text that merely looks like an escape
// cannot be confused with a real one.
TEST(SessionText, ControlBytesAndBadUtf8AreEscapedForATerminalAndForAReply) {
    const struct {
        // Some literals below are split because a hex escape takes in every hex digit that
        // follows, so \x9B31 would be read as one escape. The NUL row passes its length, 4, since
        // construction from a plain literal would stop at the zero byte.
        std::string bytes;
        const char *shown;
        const char *echoed;
    } rows[] = {
        {"plain", "plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\\xC3\\xA9"},
        {"\x1B[2J", "\\x1B[2J", "\\x1B[2J"},
        {"a\x7F", "a\\x7F", "a\\x7F"},
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m", "\\xC2\\x9B31m"},  // C1 CSI as UTF-8
        {"\x9B" "31m", "\\x9B31m", "\\x9B31m"},                // C1 as a raw byte
        {"\xE2\x82", "\\xE2\\x82", "\\xE2\\x82"},              // cut short
        {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},              // overlong
        {"back\\slash", "back\\x5Cslash", "back\\x5Cslash"},
        {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(shown_text(row.bytes), row.shown) << row.shown;
        EXPECT_EQ(echo_text(row.bytes), row.echoed) << row.echoed;
    }
    // CR and LF must come out escaped, or echoed bytes could end the reply line early and start
    // another.
    EXPECT_EQ(reply_text('?', 3, "not \r\n\x01"), "? 3 not \\x0D\\x0A\\x01");
}

}  // namespace
