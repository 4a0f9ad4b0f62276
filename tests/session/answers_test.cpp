// The answers the contract gives where version 2 was silent or wrong, in
// one process over the memory seams against the real server: SPACE of a
// missing path and of a link, AFTER as a place and the name `-`, what a
// listing holds of a folder that changes between its pages, the SIZE
// CRC pairs, a repeat that must be the same command, the order of the
// checks, WRITE of no bytes, a refused hello, the frame that breaks off a
// plain transfer, what the part-file sweep counts, the log line for frames
// passed over, the uploads' part files at QUIT and at a stop, and a path
// too long for a command.
#include <gtest/gtest.h>

#include <cerrno>

#include "in_memory.h"
#include "session/loopback.h"

namespace {

using session::memory_fs;
using session_test::crc_of;

// The test speaks raw frames to a server serving `served`.
class Answers : public session_test::raw_server_test {
protected:
    std::string say(const std::string &text) { return raw.say(++tag_, text); }
    // A LIST's refusal, or its COUNT and the names of its page:
    // "COUNT: NAME NAME".
    std::string list(const std::string &text) {
        const std::string reply = say(text);
        if (reply.rfind("! LIST ", 0) != 0) return reply;
        const std::vector<std::string_view> words = session::split_words(reply);
        const size_t count = std::stoul(std::string(words[5]));
        std::string out = std::to_string(count) + ":";
        for (size_t taken = 0; taken < count;) {
            const session_test::raw_end::got one = raw.next();
            if (!one) return out + " (no more frames)";
            std::string_view lines = one.payload;
            for (size_t end; (end = lines.find('\n')) != std::string_view::npos; ++taken) {
                const std::string_view line = lines.substr(0, end);
                out += " " + std::string(line.substr(line.rfind(' ') + 1));
                lines.remove_prefix(end + 1);
            }
        }
        return out;
    }
    size_t part_files(const std::string &folder) {
        size_t count = 0;
        for (const auto &[name, child] : served.find(folder)->children) {
            count += session::is_part_name(name) && !child->foreign ? 1U : 0U;
        }
        return count;
    }
    std::string log() { return server_->log(); }

};

// R8.12, R8.20, R4.3: SPACE and FREE name an entry that is there and do
// not follow a link at its end, nor on the way.
TEST_F(Answers, SpaceRefusesAMissingPathAndALink) {
    served.capacity = 1 << 20;
    served.add_file("a", "abc");
    served.add_folder("d");
    served.add_link("l", "d");
    start();
    const struct {
        const char *path;
        const char *reply;  // its start
    } rows[] = {
        {".", "! SPACE "},
        {"a", "! SPACE "},
        {"d", "! SPACE "},
        {"missing", "? NOENT no such file or folder"},
        {"d/missing", "? NOENT no such file or folder"},
        {"l", "? LINK the path goes through a symbolic link"},
        {"l/x", "? LINK the path goes through a symbolic link"},
    };
    for (const std::string word : {"SPACE", "FREE"}) {
        for (const auto &row : rows) {
            SCOPED_TRACE(word + " " + row.path);
            std::string want = row.reply;
            if (want == "! SPACE ") want = "! " + word + " ";
            const std::string reply = say(word + " " + row.path);
            EXPECT_EQ(reply.substr(0, want.size()), want) << reply;
        }
    }
}

// R8.20: FREE counts the superuser's reserve as free, where SPACE's AVAIL
// leaves it out.
TEST_F(Answers, FreeCountsTheReserveThatSpaceLeavesOut) {
    served.capacity = 1 << 20;
    served.reserved = 4096;
    served.add_file("a", "abc");
    start();
    EXPECT_EQ(say("SPACE ."), "! SPACE 1044477 1048576");
    EXPECT_EQ(say("FREE ."), "! FREE 1044477 1048573 1048576");
    EXPECT_EQ(say("FREE a b"), "? SYNTAX FREE takes PATH");
}

// The server's log says what each command did in words: a refused
// command by its word and path, never by its other fields, a refusal by
// its text and sizes, and a new session's line only when it ended work
// of the one before.
TEST_F(Answers, TheLogSaysWhatEachCommandDidInWords) {
    served.capacity = 100;
    start();
    const struct {
        const char *command;
        const char *logged;
    } rows[] = {
        {"PUT big 5000 00000000 1799079795.434295933 0644 0",
         "PUT big: failed: not enough free space: 5000 bytes needed, 100 free\n"},
        {"REMOVE missing", "REMOVE missing: refused: no such file or folder\n"},
        {"COPY a.txt b.txt 1", "a COPY that could not be read: refused: COPY takes FROM TO REPLACE MTIME MODE\n"},
        {"FROB x 1", "a command of no known word (FROB): refused: unknown command\n"},
        {"MKDIR ../up", "MKDIR ../up: refused: "},
        {"LIST . -", "LIST .: 0 entries sent\n"},
        {"SPACE .", "SPACE .: 100 bytes available of 100\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        const size_t before = log().size();
        say(row.command);
        const std::string since = log().substr(before);
        EXPECT_EQ(since.substr(0, std::string(row.logged).size()), row.logged) << since;
        EXPECT_EQ(since.find("1799079795"), std::string::npos) << since;
        EXPECT_EQ(since.find("TOOBIG"), std::string::npos) << since;
    }
    ASSERT_TRUE(ends.client_end.send_line("9 HELLO parlink-session 4 1a2b3c4d push"));
    EXPECT_EQ(raw.next_line().substr(0, 4), "? 9 ");
    EXPECT_NE(log().find("a hello refused: this server speaks parlink-session 2,3, not parlink-session 4"),
              std::string::npos)
        << log();
    session_test::raw_end next(ends.client_end, 0x0badf00d);
    ASSERT_EQ(next.hello(1).substr(0, 4), "! 1 ");
    ASSERT_EQ(next.say(2, "UPLOAD f empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(log().find("a new session began"), std::string::npos) << log();
    session_test::raw_end last(ends.client_end, 0x0cafe0);
    ASSERT_EQ(last.hello(1).substr(0, 4), "! 1 ");
    EXPECT_NE(log().find("a new session began; the last one's 1 open upload is dropped\n"), std::string::npos)
        << log();
    EXPECT_EQ(log().find("HELLO"), std::string::npos) << log();
}

// R8.2: AFTER is a place in the sorted names, judged by its encoding
// only; `%2D` is the name `-`, which `-` (none) cannot be; a file's page
// names it by the last name of its path.
TEST_F(Answers, AfterIsAPlaceAndPercent2DIsTheNameDash) {
    served.add_folder("d");
    for (const char *name : {"+", "-", "-a", "a", "b"}) served.add_file(std::string("d/") + name, "x");
    served.add_file("d/" + session::part_name("a"), "part");
    start();
    const struct {
        const char *after;
        const char *page;
    } rows[] = {
        {"-", "5: %2B - -a a b"},
        {"%2D", "3: -a a b"},  // past the name `-`
        {"%2B", "4: - -a a b"},
        {"%2E", "? PATH the path is not percent-encoded as it must be"},
        {".", "2: a b"},
        {"..", "2: a b"},
        {".a.parlink-part", "2: a b"},
        {"%00", "5: %2B - -a a b"},
        {"a", "1: b"},
        {"zz", "0:"},
        {"a/b", "? PATH the path is not percent-encoded as it must be"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.after);
        EXPECT_EQ(list(std::string("LIST d ") + row.after), row.page);
    }
    EXPECT_EQ(list("LIST d/-a -"), "1: -a");
}

// R8.2: a listing holds every entry there throughout it, once: an entry
// removed between pages is left out; one added while the folder's MTIME
// stays (a coarse clock) is missed by the rest of that listing, wherever
// it sorts, and the next listing has it; with MTIME moved it comes at once.
TEST_F(Answers, AListingHoldsWhatWasThereThroughoutAndTheNextOneSeesWhatCame) {
    served.add_folder("d");
    for (int i = 0; i < 1001; ++i) served.add_file("d/n" + std::to_string(10000 + i), "x");
    start();
    const std::string first = list("LIST d -");
    ASSERT_EQ(first.substr(0, 5), "1000:");
    EXPECT_EQ(first.substr(first.size() - 7), " n10999");
    served.find("d")->children.erase("n11000");
    served.add_file("d/n20000", "x");  // the folder's MTIME as it was
    EXPECT_EQ(list("LIST d n10999"), "0:");
    EXPECT_EQ(list("LIST d -").substr(0, 5), "1000:");
    EXPECT_EQ(list("LIST d n10999"), "1: n20000");
    served.add_file("d/n30000", "x");
    served.find("d")->mtime.seconds += 1;
    EXPECT_EQ(list("LIST d n10999"), "2: n20000 n30000");
}

// R8.2: a client pages past an entry named `-` at the end of a page.
TEST(AnswersClient, AListingGetsPastAnEntryNamedDash) {
    session::loopback loop;
    loop.served().with_tree([](memory_fs &t) {
        for (const char *name : {"+", "-", "-a", "b"}) t.add_file(name, "x");
        return 0;
    });
    loop.served().set_page_max(2);
    ASSERT_TRUE(loop.peer().hello());
    session::client::listing got;
    const session::status listed = loop.peer().list({}, got);
    ASSERT_TRUE(listed) << listed.text;
    std::string names;
    for (const session::entry &e : got.entries) names += e.name + " ";
    EXPECT_EQ(names, "+ - -a b ");
}

// R3.5, R8.16: GET's pairs are both `-` or both given; COMMIT's SIZE and
// CRC are fields of their own, and a size alone is checked.
TEST_F(Answers, OnlyGetsPairsGoTogetherAndCommitChecksASizeAlone) {
    served.add_file("a", "abcd");
    start();
    EXPECT_EQ(say("GET a 4 - - -"), "? SYNTAX GET takes PATH HAVE-SIZE HAVE-CRC PART-SIZE PART-CRC");
    const struct {
        const char *sizes;  // COMMIT's SIZE CRC
        const char *reply;
    } rows[] = {
        {"4 -", "! COMMIT f 4 "},
        {"- CRC", "! COMMIT f 4 "},
        {"5 -", "% MISMATCH 4 "},
        {"- 00000000", "% MISMATCH 4 "},
    };
    int handles = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sizes);
        const std::string handle = std::to_string(++handles);
        ASSERT_EQ(say("UPLOAD b empty"), "! UPLOAD " + handle + " 0 00000000");
        ASSERT_TRUE(raw.command(++tag_, "WRITE " + handle + " 0 4 " + crc_of("wxyz")));
        ASSERT_TRUE(raw.upload(tag_, 0, "wxyz"));
        ASSERT_EQ(raw.reply(), "! WRITE 4");
        std::string sizes = row.sizes;
        if (const size_t at = sizes.find("CRC"); at != std::string::npos) sizes.replace(at, 3, crc_of("wxyz"));
        const std::string reply = say("COMMIT " + handle + " " + sizes + " - -");
        EXPECT_EQ(reply.substr(0, std::string(row.reply).size()), row.reply) << reply;
    }
}

// R6.6: only the same command under tag L is a repeat; another one is
// carried out and gets its own reply.
TEST_F(Answers, ARepeatIsTheSameCommandAndAnotherOneIsCarriedOut) {
    served.add_file("y", "y");
    start();
    ASSERT_EQ(say("MKDIR x").substr(0, 14), "! MKDIR made d");
    const uint32_t mkdir_tag = tag_;
    ASSERT_EQ(raw.hello(++tag_).substr(0, 2), "! ");
    EXPECT_EQ(raw.say(mkdir_tag, "MKDIR x").substr(0, 14), "! MKDIR made d");  // its reply again
    ASSERT_EQ(raw.hello(++tag_).substr(0, 2), "! ");
    EXPECT_EQ(raw.say(mkdir_tag, "REMOVE y"), "! REMOVE");
    EXPECT_FALSE(served.exists("y"));
    // Its reply is now the one a repeat gets.
    ASSERT_EQ(raw.hello(++tag_).substr(0, 2), "! ");
    EXPECT_EQ(raw.say(mkdir_tag, "REMOVE y"), "! REMOVE");
}

// R7.4: the checks are an order.
TEST_F(Answers, TheChecksComeInTheirOrder) {
    served.add_folder("d");
    start();
    for (int i = 1; i <= 8; ++i) {
        ASSERT_EQ(say("UPLOAD u" + std::to_string(i) + " empty").substr(0, 9), "! UPLOAD ");
    }
    const struct {
        const char *command;
        const char *reply;
    } rows[] = {
        {"UPLOAD u1 empty", "? BUSY "},
        {"UPLOAD d empty", "? ISDIR "},
        {"UPLOAD new empty", "? UPLOADS "},
        {"UPLOAD missing copy", "? UPLOADS "},
        {"WRITE 99 0 1048577 00000000", "? LENGTH "},
        {"WRITE 99 0 4 00000000", "? HANDLE "},
        {"UPLOAD d%2F empty", "? PATH "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        const std::string reply = say(row.command);
        EXPECT_EQ(reply.substr(0, std::string(row.reply).size()), row.reply) << reply;
    }
}

// R8.14: a WRITE of no bytes changes nothing, wherever it lies, and is
// never too big.
TEST_F(Answers, AWriteOfNoBytesChangesNothing) {
    served.capacity = 1 << 20;
    start();
    ASSERT_EQ(say("UPLOAD f empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(say("WRITE 1 5000 0 00000000"), "! WRITE 0");
    EXPECT_EQ(say("WRITE 1 1000000000000 0 00000000"), "! WRITE 0");
    EXPECT_EQ(say("WRITE 1 0 0 0000abcd").substr(0, 13), "% MISMATCH 0 ");
    EXPECT_EQ(say("COMMIT 1 0 00000000 - -").substr(0, 13), "! COMMIT f 0 ");
}

// R5.10: a refused hello leaves the session as it was.
TEST_F(Answers, ARefusedHelloChangesNothingOfTheSession) {
    start();
    ASSERT_EQ(say("UPLOAD f empty"), "! UPLOAD 1 0 00000000");
    ASSERT_EQ(say("MKDIR x").substr(0, 8), "! MKDIR ");
    const uint32_t mkdir_tag = tag_;
    ASSERT_TRUE(ends.client_end.send_line("9 HELLO parlink-session 4 1a2b3c4d push"));
    EXPECT_EQ(raw.next_line(), "? 9 this server speaks parlink-session 2,3, not parlink-session 4 1a2b3c4d push");
    // Not the first command since a hello: a duplicate, passed over; the
    // upload is still open.
    ASSERT_TRUE(raw.command(mkdir_tag, "REMOVE x"));
    tag_ = 9;
    ASSERT_TRUE(raw.command(++tag_, "WRITE 1 0 2 " + crc_of("ab")));
    ASSERT_TRUE(raw.upload(tag_, 0, "ab"));
    const session_test::raw_end::got reply = raw.next();
    EXPECT_EQ(reply.header.tag, tag_);
    EXPECT_EQ(reply.payload, "! WRITE 2");
    EXPECT_TRUE(served.exists("x"));
}

// R11.2: the frame that breaks off a plain transfer is taken as it would
// be without it.
TEST_F(Answers, TheFrameThatBreaksOffAPlainTransferIsCarriedOut) {
    served.add_file("a", "abc");
    start();
    const std::string chunk(2048, 'p');
    ASSERT_TRUE(ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), 1));
    EXPECT_EQ(say("STAT a").substr(0, 9), "! STAT f ");
    EXPECT_NE(log().find("a plain file transfer (parlink send) broke off after 2048 bytes"), std::string::npos)
        << log();
    EXPECT_EQ(served.find(".")->children.size(), 1U);  // nothing of it stays
}

// R12.8: the sweep counts the server's own regular part files, those of
// open uploads among them; foreign ones are neither counted nor removed,
// and the new one is the 16th.
TEST_F(Answers, TheSweepCountsOnlyItsOwnPartFilesAndTheNewOneIsTheSixteenth) {
    int64_t clock_s = 1700000000;
    served.now_s = [&] { return clock_s++; };
    served.add_folder("d");
    for (int i = 0; i < 3; ++i)
        served.add_file("d/" + session::part_name("foreign" + std::to_string(i)), "").foreign = true;
    for (int i = 0; i < 20; ++i) {
        served.add_file("d/" + session::part_name("own" + std::to_string(i)), "").mtime = {clock_s++, 0};
    }
    start();
    ASSERT_EQ(say("UPLOAD d/kept empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(part_files("d"), 16U);
    size_t foreign = 0;
    for (const auto &[name, child] : served.find("d")->children) foreign += child->foreign ? 1U : 0U;
    EXPECT_EQ(foreign, 3U);
}

// R11.4: the line for frames passed over comes 1 s after the burst, and
// counts the bytes that came: a frame's header, a line's CR LF.
TEST_F(Answers, FramesPassedOverAreLoggedASecondAfterWithTheirBytes) {
    start();
    const std::string hello = session::hello_text(1, session_test::test_session, "push", 2);
    const std::vector<uint8_t> stat =
        session::frame_bytes({session::frame_kind::command, session_test::test_session, 1, 0}, "STAT a");
    const struct {
        const char *what;
        std::function<void()> send;
        const char *line;
    } rows[] = {
        {"junk",
         [&] {
             const std::string junk(100, 'x');
             for (int i = 0; i < 3; ++i) {
                 ends.client_end.send_data(reinterpret_cast<const uint8_t *>(junk.data()), junk.size());
             }
         },
         "passed over 3 frames (300 bytes) that are no session frames: no-header"},
        {"a repeated hello", [&] { ends.client_end.send_line(hello); },
         "passed over 1 frames (41 bytes) that are no session frames: duplicates"},
        {"a command again", [&] { ends.client_end.send_data(stat.data(), stat.size()); },
         "passed over 1 frames (30 bytes) that are no session frames: duplicates"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = log().size();
        row.send();
        EXPECT_FALSE(ends.client_end.wait_for_call(1100));  // the server is quiet
        const std::string since = log().substr(before);
        EXPECT_NE(since.find(row.line), std::string::npos) << since;
    }
}

// R8.18, R8.13: the part files of open uploads go when the server ends,
// at QUIT and when it is asked to stop.
TEST_F(Answers, OpenUploadsPartFilesGoAtQuitAndAtAStop) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "QUIT" : "a stop");
        session_test::wire_ends wire;
        memory_fs tree;
        tree.add_folder("d");
        session_test::raw_end end(wire.client_end);
        {
            session_test::server_thread server(tree, wire.server_end, wire.server_end);
            ASSERT_EQ(end.hello(1).substr(0, 2), "! ");
            ASSERT_EQ(end.say(2, "UPLOAD d/a empty"), "! UPLOAD 1 0 00000000");
            ASSERT_EQ(end.say(3, "UPLOAD b empty"), "! UPLOAD 2 0 00000000");
            ASSERT_TRUE(end.command(4, "WRITE 1 0 2 " + crc_of("ab")));
            ASSERT_TRUE(end.upload(4, 0, "ab"));
            ASSERT_EQ(end.reply(), "! WRITE 2");
            if (quit) {
                EXPECT_EQ(end.say(5, "QUIT"), "! BYE");
                server.join();
                EXPECT_TRUE(server.quit());
            } else {
                wire.client_end.close();  // the server's stop_requested
                server.join();
            }
        }
        EXPECT_EQ(tree.find(".")->children.size(), 1U);
        EXPECT_TRUE(tree.find("d")->children.empty());
    }
}

// R8.21, R12.7: CHMOD sets the mode as the client names it; the modes of
// STAMP, PUT (a push keeps its modes as before), COMMIT and COPY and of a
// new folder are the server's mask less, as they were.
TEST_F(Answers, ChmodSetsTheModeAsGivenAndTheOtherModesKeepTheMask) {
    served.add_file("f", "abc");
    served.add_folder("d");
    served.add_link("l", "f");
    session::server_settings settings;
    settings.mode_mask = 027;
    start(settings);
    const struct {
        const char *command;
        const char *reply;  // its start, or the mode it ends with
    } rows[] = {
        {"CHMOD f 0777", " 0777"},
        {"CHMOD d 0701", " 0701"},
        {"CHMOD f 0000", " 0000"},
        {"STAMP f - 0777", " 0750"},
        {"PUT p 0 00000000 0.000000000 0777 0", " 0750"},
        {"MKDIR e", " 0750"},
        {"UPLOAD u empty", "! UPLOAD 1 "},
        {"COMMIT 1 - - - 0666", " 0640 00000000"},
        {"COPY f g 0 - 0777", " 0750 352441c2"},
        {"CHMOD l 0644", "? LINK the path goes through a symbolic link"},
        {"CHMOD missing 0644", "? NOENT no such file or folder"},
        {"CHMOD . 0755", "? ROOT the served folder itself is not changed"},
        {"CHMOD f 4755", "? SYNTAX CHMOD takes PATH MODE"},
        {"CHMOD f -", "? SYNTAX CHMOD takes PATH MODE"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        const std::string reply = say(row.command);
        const std::string want = row.reply;
        if (want[0] == ' ') {
            EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), want.size())), want) << reply;
        } else {
            EXPECT_EQ(reply.substr(0, want.size()), want) << reply;
        }
    }
    EXPECT_EQ(served.find("d")->mode, 0701U);
    EXPECT_EQ(served.find("g")->mode, 0750U);
}

// R4.4: a command that would not fit in one frame is refused before it is
// sent, as ENAMETOOLONG.
TEST(AnswersClient, APathTooLongForACommandIsRefusedBeforeItIsSent) {
    session::loopback loop;
    ASSERT_TRUE(loop.peer().hello());
    const uint64_t sent = loop.link().sent("STAT");
    session::entry e;
    const session::status looked =
        loop.peer().stat({std::string(255, '\xff'), std::string(255, '\xff'), std::string(255, '\xff')}, e);
    EXPECT_EQ(looked.error, ENAMETOOLONG);
    EXPECT_EQ(looked.text, "its path is too long for a command");
    EXPECT_EQ(loop.link().sent("STAT"), sent);
}

}  // namespace
