// A hostile or broken other end, in one process: a client that aims at
// the served folder itself, at part files planted by other users, at
// special files and at the server's time; and a server that announces
// endless listings, floods the client with frames that are no progress,
// or sends more than the disk holds.
#include <gtest/gtest.h>

#include <atomic>

#include "in_memory.h"

namespace {

using session::memory_fs;
using session_test::say_line;

constexpr size_t frame = session::data_frame_bytes;

// The test speaks raw lines to a server serving `served`.
class HostileClient : public testing::Test {
protected:
    void start(session::server_settings settings = {}) {
        server_ = std::make_unique<session_test::server_thread>(served, ends.server_end, ends.server_end, settings);
        ASSERT_EQ(say("1 HELLO parlink-session 1"), "! 1 HELLO parlink-session 1 rw");
    }
    void TearDown() override {
        ends.client_end.close();
        server_.reset();
    }
    std::string say(const std::string &line) { return say_line(ends.client_end, line); }
    bool send_data(const std::string &bytes) {
        return ends.client_end.send_data(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // A PUT of name that breaks off after one frame of data.
    void broken_put(const std::string &name) {
        ASSERT_EQ(say("2 PUT " + name + " 10000 00000000 1.000000000 0644 0").substr(0, 3), "! 2");
        ASSERT_TRUE(send_data(std::string(frame, 'x')));
        ASSERT_TRUE(ends.client_end.send_line("3 HELLO parlink-session 1"));  // ends the data
        session::frame reply;
        ASSERT_TRUE(ends.client_end.receive(reply));
    }
    size_t part_files(const std::string &folder) {
        size_t count = 0;
        for (const auto &[name, child] : served.find(folder)->children) count += session::is_part_name(name) ? 1U : 0U;
        return count;
    }

    session_test::wire_ends ends;
    memory_fs served;
    std::unique_ptr<session_test::server_thread> server_;
};

TEST_F(HostileClient, TheServedFolderKeepsItsOwnModeAndTime) {
    start();
    served.find(".")->mode = 0750;
    EXPECT_EQ(say("5 STAMP . 0.000000000 0777"), "? 5 the served folder's own time and mode are not changed");
    EXPECT_EQ(say("6 STAMP . 0.000000000 0000"), "? 6 the served folder's own time and mode are not changed");
    EXPECT_EQ(served.find(".")->mode, 0750U);
    EXPECT_EQ(served.find(".")->mtime.seconds, 1700000000);
}

TEST_F(HostileClient, ModesAreAppliedThroughTheServersMask) {
    session::server_settings settings;
    settings.mode_mask = 027;
    start(settings);
    served.add_folder("d");
    EXPECT_EQ(say("5 STAMP d 1.000000000 0777"), "! 5 STAMP");
    EXPECT_EQ(served.find("d")->mode, 0750U);
    EXPECT_EQ(say("6 PUT f 0 00000000 1.000000000 0666 0"), "! 6 SEND");
    ASSERT_TRUE(send_data(""));
    session::frame reply;
    ASSERT_TRUE(ends.client_end.receive(reply));
    EXPECT_EQ(reply.text(), "! 6 DONE");
    EXPECT_EQ(served.find("f")->mode, 0640U);
}

// A part file planted as a second name of a file elsewhere (or owned by
// another user) is neither offered, nor read, nor written through.
TEST_F(HostileClient, APlantedPartFileIsNeverResumedIntoOrRead) {
    start();
    served.add_file("elsewhere/secret", "secret bytes");
    served.add_hard_link(session::part_name("linked"), "elsewhere/secret");
    served.add_file(session::part_name("foreign"), "someone else's").foreign = true;
    for (const std::string name : {"linked", "foreign"}) {
        SCOPED_TRACE(name);
        // SEND, not RESUME: the planted file's size and crc32 stay unknown.
        EXPECT_EQ(say("7 PUT " + name + " 12 00000000 1.000000000 0777 0"), "! 7 SEND");
        ASSERT_TRUE(send_data(std::string(12, 'n')));
        session::frame reply;
        ASSERT_TRUE(ends.client_end.receive(reply));
        EXPECT_EQ(reply.text().substr(0, 14), "% 7 MISMATCH 1");
    }
    EXPECT_EQ(served.content("elsewhere/secret"), "secret bytes");
    EXPECT_EQ(served.find("elsewhere/secret")->mode, 0644U);
}

TEST_F(HostileClient, NoCommandChangesASpecialFileOrAFileWithTwoNames) {
    start();
    served.add_other("fifo");
    served.add_file("one", "x");
    served.add_hard_link("two", "one");
    EXPECT_EQ(say("5 STAMP fifo 1.000000000 0777"), "? 5 not a regular file (a device, FIFO or socket)");
    EXPECT_EQ(say("6 STAMP two 1.000000000 0777"), "? 6 a file with more than one link, or of another owner, is not used");
    EXPECT_EQ(served.find("one")->mode, 0644U);
    EXPECT_EQ(say("7 GET fifo - - - -"), "? 7 not a regular file");
    EXPECT_EQ(say("8 PUT fifo 0 00000000 1.000000000 0644 0"), "? 8 a device, FIFO or socket of that name is there");
}

TEST_F(HostileClient, PartFileNamesAreRefusedAsPathsInEveryCommand) {
    start();
    const std::string part = "d/.b.parlink-part";
    served.add_folder("d");
    for (const std::string &line :
         {"5 MKDIR " + part, "5 LIST " + part, "5 STAMP " + part + " 1.000000000 0644",
          "5 PUT " + part + " 0 00000000 1.000000000 0644 0", "5 GET " + part + " - - - -"}) {
        EXPECT_EQ(say(line), "? 5 a part file's name") << line;
    }
    EXPECT_EQ(served.find("d")->children.size(), 0U);
}

TEST_F(HostileClient, EveryByteTheServerEchoesIsPrintable) {
    start();
    const std::string reply = say("5 HELLO \x1b[2J\x9b\x01 1");
    EXPECT_EQ(reply, "? 5 this server speaks parlink-session 1, not \\x1B[2J\\x9B\\x01 1");
    // Escaped whole, 1000 control bytes would outgrow a line: the reply
    // repeats their start.
    const std::string long_reply = say("6 HELLO " + std::string(1000, '\x01') + " 1");
    std::string escaped;
    for (int i = 0; i < 64; ++i) escaped += "\\x01";
    EXPECT_EQ(long_reply, "? 6 this server speaks parlink-session 1, not " + escaped + "...");
}

TEST_F(HostileClient, PartFilesAreBoundedInNumberAndAge) {
    session::server_settings settings;
    settings.parts_per_run = 20;
    int64_t clock_s = 1700000000;
    served.now_s = [&] { return clock_s++; };
    start(settings);
    served.add_folder("d");
    served.add_file("d/" + session::part_name("old"), "old").mtime = session::file_time{1700000000 - 8 * 24 * 3600, 0};
    for (int i = 0; i < 20; ++i) broken_put("d/f" + std::to_string(i));
    EXPECT_EQ(part_files("d"), settings.parts.per_folder);
    EXPECT_FALSE(served.exists("d/" + session::part_name("old")));
    // Across folders the run keeps at most parts_per_run.
    for (int i = 0; i < 10; ++i) broken_put("f" + std::to_string(i));
    EXPECT_EQ(part_files("d") + part_files("."), settings.parts_per_run);
}

// A client asks for a huge file's sum and goes: the first keep-alive that
// cannot be sent ends the summing.
TEST_F(HostileClient, TheServerStopsSummingWhenItsClientHasGone) {
    start();
    served.add_file("huge", "").zero_tail = uint64_t{1} << 40;
    std::atomic<uint64_t> reads{0};
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ++reads;
        ends.wire.advance(10);  // a slow disk
        return 0;
    };
    ASSERT_TRUE(ends.client_end.send_line("5 GET huge - - - -"));
    session::frame keep_alive;
    ASSERT_TRUE(ends.client_end.receive(keep_alive));
    EXPECT_EQ(keep_alive.text().substr(0, 9), "+ 5 WAIT ");
    ends.client_end.close();
    server_.reset();
    EXPECT_LT(reads.load(), 2000U);  // of the 16 million a whole sum takes
}

// The test plays a server with no rules to a real client.
class HostileServer : public testing::Test {
protected:
    // The script takes each command line and answers it.
    void start(std::function<void(session::memory_channel &, const session::command_line &)> script) {
        script_ = std::thread([this, script] {
            session::frame incoming;
            while (!ends.server_end.peer_closed()) {
                if (!ends.server_end.receive(incoming)) continue;
                const auto line = session::parse_command_line(incoming.text());
                if (!line) continue;
                if (line->word == "HELLO") {
                    ends.server_end.send_line(session::reply_of(line->tag, session::hello_reply{}));
                } else {
                    script(ends.server_end, *line);
                }
            }
        });
        std::string problem;
        ASSERT_TRUE(peer.hello(problem)) << problem;
    }
    void TearDown() override {
        ends.client_end.close();
        if (script_.joinable()) script_.join();
    }
    static bool send(session::memory_channel &link, const std::string &bytes) {
        return link.send_data(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }

    session_test::wire_ends ends;
    session::client_settings settings;
    session::client peer{ends.client_end, settings};
    std::thread script_;
};

TEST_F(HostileServer, AListingIsBoundedByWhatIsAnnouncedAndByTheLimit) {
    const struct {
        std::string reply;
        std::vector<std::string> frames;
        const char *problem;
    } rows[] = {
        {"LIST d 9223372036854775807 1.000000000 0755", {},
         "the server announces 9223372036854775807 entries, more than the 1000000 a listing may have here"},
        {"LIST d 1 1.000000000 0755", {"f 1 1.000000000 0644 a\nf 1 1.000000000 0644 b\n"},
         "the server sent more entries than the 1 it announced"},
        {"LIST d 1 1.000000000 0755", {"", "", ""}, "an empty frame in the listing"},
    };
    size_t row_number = 0;
    start([&](session::memory_channel &link, const session::command_line &line) {
        const auto &row = rows[row_number];
        link.send_line(session::reply_text('!', line.tag, row.reply));
        for (const std::string &bytes : row.frames) send(link, bytes);
    });
    for (; row_number < std::size(rows); ++row_number) {
        session::client::listing listing;
        std::string problem;
        const uint64_t started = ends.client_end.now_ms();
        EXPECT_FALSE(peer.list({}, listing, problem));
        EXPECT_EQ(problem, rows[row_number].problem);
        EXPECT_LT(ends.client_end.now_ms() - started, 1000U);  // at once
    }
}

// Bare keep-alives, keep-alives that report no more work, replies under
// other tags and empty frames are no progress: the wait ends at most 2 s
// after the time limit.  Keep-alives that report more work are.
TEST_F(HostileServer, OnlyProgressHoldsAClientPastItsTimeLimit) {
    start([&](session::memory_channel &link, const session::command_line &line) {
        // No progress, until the client's next command comes.
        session::frame next;
        while (!link.peer_closed() && !link.receive_within(next, 0)) {
            link.send_line(session::reply_of(line.tag, session::keep_alive_reply{}));
            link.send_line(session::reply_of(line.tag, session::keep_alive_reply{uint64_t{7}}));
            link.send_line(session::reply_text('!', line.tag + 100, "SAME"));
            send(link, "");
            ends.wire.advance(500);
        }
        const auto second = session::parse_command_line(next.text());
        if (!second) return;
        uint64_t done = 0;
        for (int i = 0; i < 40; ++i) {
            done += 1000;
            link.send_line(session::reply_of(second->tag, session::keep_alive_reply{done}));
            ends.wire.advance(500);
        }
        link.send_line(session::reply_text('!', second->tag, "MKDIR"));
    });
    const uint64_t limit = session::limit_ms(session_test::wire_ends::timeout_s);
    uint64_t started = ends.client_end.now_ms();
    ASSERT_TRUE(ends.client_end.send_line("2 MKDIR x"));
    EXPECT_FALSE(peer.wait_reply(2));
    EXPECT_LE(ends.client_end.now_ms() - started, limit + 2000);
    EXPECT_EQ(peer.failure(), "no progress within the time limit");

    started = ends.client_end.now_ms();
    ASSERT_TRUE(ends.client_end.send_line("3 MKDIR x"));
    const auto reply = peer.wait_reply(3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->words[0], "MKDIR");
    EXPECT_GE(ends.client_end.now_ms() - started, 20000U);  // 40 half seconds of progress
}

TEST_F(HostileServer, APullChecksTheFreeSpaceAndStopsAtTheFirstWriteError) {
    memory_fs local;
    std::atomic<int> data_frames_sent{0};
    start([&](session::memory_channel &link, const session::command_line &line) {
        if (line.word == "LIST") {
            link.send_line(session::reply_text('!', line.tag, "LIST f 1 1.000000000 0644"));
            send(link, "f 100000 1.000000000 0644 big\n");
            return;
        }
        // An endless GET: SEND announces 100000 bytes, the frames go on until refused.
        link.send_line(session::reply_of(line.tag, session::get_send_reply{{100000, 0}, {1, 0}, 0644, 0}));
        while (!link.peer_closed() && data_frames_sent < 1000) {
            if (!send(link, std::string(frame, 'z'))) break;
            ++data_frames_sent;
            session::frame incoming;
            if (!link.receive_within(incoming, 0)) continue;
            // The client calls: a new session.
            if (const auto hello = session::parse_command_line(incoming.text())) {
                link.send_line(session::reply_of(hello->tag, session::hello_reply{}));
            }
            break;
        }
    });
    std::vector<session::step> plan;
    std::string problem;
    ASSERT_TRUE(peer.plan_pull({"big"}, {}, plan, problem)) << problem;
    session_test::recording_observer observer;

    local.capacity = 50000;
    session::run_tally tally;
    peer.pull(local, plan, false, observer, tally);
    EXPECT_EQ(tally.failed, 1U);
    EXPECT_NE(observer.notes.find("big: failed: not enough free space here: 100000 bytes to come, 50000 free"),
              std::string::npos)
        << observer.notes;
    EXPECT_EQ(local.used_bytes(), 0U);

    local.capacity = UINT64_MAX;
    int writes = 0;
    local.before_write = [&](size_t) { return ++writes == 3 ? ENOSPC : 0; };
    observer.notes.clear();
    data_frames_sent = 0;
    session::run_tally second;
    peer.pull(local, plan, false, observer, second);
    EXPECT_EQ(second.failed, 1U);
    EXPECT_NE(observer.notes.find("big: failed: writing failed: No space left on device; stopped receiving"),
              std::string::npos)
        << observer.notes;
    EXPECT_EQ(writes, 3);
    EXPECT_FALSE(local.exists(session::part_name("big")));
}

}  // namespace
