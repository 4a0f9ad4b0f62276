// A hostile or broken other end, in one process: a client that aims at
// the served folder itself, at part files planted by other users, at
// special files and at the server's time; and a server that announces
// endless listings, floods the client with frames that are no progress,
// or sends more than the disk holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "in_memory.h"

namespace {

using session::memory_fs;
using session_test::crc_of;

constexpr size_t frame = session::frame_payload_max;

// The test speaks raw frames to a server serving `served`.
class HostileClient : public session_test::raw_server_test {
protected:
    std::string say(uint32_t tag, const std::string &text) { return raw.say(tag, text); }
    // A PUT of name that breaks off after one frame of data; a hello ends it.
    void broken_put(const std::string &name) {
        ASSERT_EQ(say(++tag_, "PUT " + name + " 10000 00000000 1.000000000 0644 0"), "! SEND");
        ASSERT_TRUE(raw.upload(tag_, 0, std::string(frame, 'x')));
        ASSERT_EQ(raw.hello(++tag_).substr(0, 2), "! ");
    }
    size_t part_files(const std::string &folder) {
        size_t count = 0;
        for (const auto &[name, child] : served.find(folder)->children) count += session::is_part_name(name) ? 1U : 0U;
        return count;
    }

};

// R12.4
TEST_F(HostileClient, TheServedFolderKeepsItsOwnModeAndTime) {
    start();
    served.find(".")->mode = 0750;
    EXPECT_EQ(say(5, "STAMP . 0.000000000 0777"), "? ROOT the served folder itself is not changed");
    EXPECT_EQ(say(6, "STAMP . - 0000"), "? ROOT the served folder itself is not changed");
    EXPECT_EQ(say(7, "RMDIR ."), "? ROOT the served folder itself is not changed");
    EXPECT_EQ(say(8, "RENAME . x 1"), "? ROOT the served folder itself is not changed");
    EXPECT_EQ(served.find(".")->mode, 0750U);
    EXPECT_EQ(served.find(".")->mtime.seconds, 1700000000);
}

// R12.7
TEST_F(HostileClient, ModesAreAppliedThroughTheServersMask) {
    session::server_settings settings;
    settings.mode_mask = 027;
    start(settings);
    served.add_folder("d");
    EXPECT_EQ(say(5, "STAMP d 1.000000000 0777"), "! STAMP d 0 1.000000000 0750");
    EXPECT_EQ(served.find("d")->mode, 0750U);
    EXPECT_EQ(say(6, "PUT f 0 00000000 1.000000000 0666 0"), "! DONE f 0 1.000000000 0640");
    EXPECT_EQ(served.find("f")->mode, 0640U);
    EXPECT_EQ(say(7, "UPLOAD g empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(say(8, "COMMIT 1 0 00000000 1.000000000 0777").substr(0, 29), "! COMMIT f 0 1.000000000 0750");
}

// R12.3: a part file planted as a second name of a file elsewhere (or
// owned by another user) is neither offered, nor read, nor written
// through.
TEST_F(HostileClient, APlantedPartFileIsNeverResumedIntoOrRead) {
    start();
    served.add_file("elsewhere/secret", "secret bytes");
    served.add_hard_link(session::part_name("linked"), "elsewhere/secret");
    served.add_file(session::part_name("foreign"), "someone else's").foreign = true;
    uint32_t tag = 6;
    for (const std::string name : {"linked", "foreign"}) {
        SCOPED_TRACE(name);
        // SEND, not RESUME: the planted file's size and crc32 stay unknown.
        EXPECT_EQ(say(++tag, "PUT " + name + " 12 00000000 1.000000000 0777 0"), "! SEND");
        ASSERT_TRUE(raw.upload(tag, 0, std::string(12, 'n')));
        EXPECT_EQ(raw.reply().substr(0, 14), "% MISMATCH 12 ");
    }
    EXPECT_EQ(served.content("elsewhere/secret"), "secret bytes");
    EXPECT_EQ(served.find("elsewhere/secret")->mode, 0644U);
}

// R12.5, R12.6
TEST_F(HostileClient, NoCommandChangesASpecialFileOrAFileWithTwoNames) {
    start();
    served.add_other("fifo");
    served.add_file("one", "x");
    served.add_hard_link("two", "one");
    const std::string device = "? DEVICE not a regular file (a device, FIFO or socket)";
    EXPECT_EQ(say(5, "STAMP fifo 1.000000000 0777"), device);
    EXPECT_EQ(say(6, "STAMP two 1.000000000 0777"), "? MLINK a file with more than one link, or of another owner, is not used");
    EXPECT_EQ(served.find("one")->mode, 0644U);
    EXPECT_EQ(say(7, "GET fifo - - - -"), device);
    EXPECT_EQ(say(8, "PUT fifo 0 00000000 1.000000000 0644 0"), device);
    EXPECT_EQ(say(9, "READ fifo 0 10"), device);
    EXPECT_EQ(say(10, "UPLOAD fifo copy"), device);
    EXPECT_EQ(say(11, "TRUNCATE fifo 0"), device);
    EXPECT_EQ(say(12, "LIST fifo -"), device);
    // TRUNCATE of a file with two names replaces the name: the other keeps its bytes.
    EXPECT_EQ(say(13, "TRUNCATE two 0").substr(0, 12), "! TRUNCATE f");
    EXPECT_EQ(served.content("one"), "x");
}

// R12.2: the part files the server names for its own work never meet a
// PUT's.  PUTs of names shaped like those a TRUNCATE and an UPLOAD of f
// once took keep their part files (for a resume) through both, and an
// open upload keeps its part file through such a PUT.
TEST_F(HostileClient, NoPartFileOfTheServersOwnWorkMeetsAPutsPartFile) {
    start();
    served.add_file("f", "content");
    const std::string shaped[] = {"f~truncate", "f~1a2b3c4d-1"};
    for (const std::string &name : shaped) broken_put(name);
    ASSERT_EQ(say(++tag_, "TRUNCATE f 3").substr(0, 12), "! TRUNCATE f");
    EXPECT_EQ(served.content("f"), "con");
    ASSERT_EQ(say(++tag_, "UPLOAD f copy"), "! UPLOAD 1 3 " + crc_of("con"));
    const std::string kept(frame, 'x');
    for (const std::string &name : shaped) EXPECT_EQ(served.content(session::part_name(name)), kept) << name;

    const std::string resume = "! RESUME " + std::to_string(frame) + " " + crc_of(kept);
    EXPECT_EQ(say(++tag_, "PUT f~1a2b3c4d-1 10000 00000000 1.000000000 0644 0"), resume);
    ASSERT_TRUE(raw.upload(tag_, frame, std::string(frame, 'y')));
    ASSERT_EQ(raw.hello(++tag_).substr(0, 2), "! ");  // the same session: the upload stays open
    EXPECT_EQ(say(++tag_, "COMMIT 1 3 " + crc_of("con") + " - -").substr(0, 13), "! COMMIT f 3 ");
    EXPECT_EQ(served.content("f"), "con");
    EXPECT_EQ(served.content(session::part_name("f~1a2b3c4d-1")).substr(0, frame), kept);
}

// R12.5: a file hard-linked into the served folder from outside is read
// (READ, GET, UPLOAD's copy, PUT's comparison, TRUNCATE's kept bytes)
// only where fs.protected_hardlinks is 1; at 0, or where it cannot be
// read, each refuses it, and one line of the log says why.
TEST(SessionLinkedFiles, AreReadOnlyWhereTheKernelProtectsHardLinks) {
    const std::string mlink = "? MLINK a file with more than one link, or of another owner, is not used";
    const struct {
        int setting;
        const char *why;  // nullptr: the file is read
    } rows[] = {
        {1, nullptr},
        {0, "files with more than one link are not read: fs.protected_hardlinks is 0, so a local user may"},
        {-EACCES, "not read: /proc/sys/fs/protected_hardlinks cannot be read (Permission denied), so"},
    };
    const std::string secret = "secret bytes";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.setting);
        session_test::wire_ends ends;
        memory_fs served;
        served.add_file("elsewhere/secret", secret);
        served.add_hard_link("linked", "elsewhere/secret");
        session::server_settings settings;
        settings.protected_hardlinks = [&row] { return row.setting; };
        session_test::server_thread server(served, ends.server_end, ends.server_end, settings);
        session_test::raw_end raw(ends.client_end);
        ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
        const bool reads = row.why == nullptr;
        const std::string facts = "12 " + crc_of(secret);
        const auto begins = [](const std::string &reply, const std::string &start) {
            return reply.rfind(start, 0) == 0 ? start : reply;
        };
        const std::string read_reply = reads ? "! READ " + facts + " 12 " : mlink;
        EXPECT_EQ(begins(raw.say(2, "READ linked 0 100"), read_reply), read_reply);
        const std::string get_reply = reads ? "! SEND " + facts + " " : mlink;
        EXPECT_EQ(begins(raw.say(3, "GET linked - - - -"), get_reply), get_reply);
        EXPECT_EQ(raw.say(4, "UPLOAD linked copy"), reads ? "! UPLOAD 1 " + facts : mlink);
        EXPECT_EQ(raw.say(5, "ABANDON 1"), reads ? "! ABANDON" : "? HANDLE no such upload");
        EXPECT_EQ(raw.say(6, "PUT linked " + facts + " 1.000000000 0644 0"), reads ? "! SAME" : "! SEND");
        ASSERT_EQ(raw.hello(7).substr(0, 2), "! ");  // ends the PUT's data phase, if any
        const std::string truncated = reads ? "! TRUNCATE " : mlink;
        EXPECT_EQ(begins(raw.say(8, "TRUNCATE linked 6"), truncated), truncated);
        EXPECT_EQ(served.content("linked"), reads ? secret.substr(0, 6) : secret);
        EXPECT_EQ(served.content("elsewhere/secret"), secret);
        const std::string log = server.log();
        const std::string said = "files with more than one link are not read";
        const size_t first = log.find(said);
        EXPECT_EQ(first == std::string::npos, reads) << log;
        if (!reads) {
            EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said once: " << log;
            EXPECT_NE(log.find(row.why), std::string::npos) << log;
        }
        ends.client_end.close();
    }
}

// R4.2, R12.2
TEST_F(HostileClient, PartFileNamesAreRefusedAsPathsInEveryCommand) {
    start();
    const std::string part = "d/.b.parlink-part";
    served.add_folder("d");
    uint32_t tag = 4;
    for (const std::string &text :
         {"MKDIR " + part, "LIST " + part + " -", "STAMP " + part + " 1.000000000 0644", "STAT " + part,
          "PUT " + part + " 0 00000000 1.000000000 0644 0", "GET " + part + " - - - -", "READ " + part + " 0 1",
          "REMOVE " + part, "RMDIR " + part, "RENAME d/x " + part + " 0", "TRUNCATE " + part + " 0",
          "UPLOAD " + part + " empty", "SPACE " + part}) {
        EXPECT_EQ(say(++tag, text), "? PATH a part file's name") << text;
    }
    EXPECT_EQ(served.find("d")->children.size(), 0U);
}

// R5.3, R12.9: a refused hello repeats the client's words escaped and
// cut; a command of control bytes is refused without repeating them.
TEST_F(HostileClient, EveryByteTheServerEchoesIsPrintable) {
    start();
    EXPECT_EQ(raw.link().send_line("5 HELLO parlink-session 9\\x"), true);
    EXPECT_EQ(raw.next_line(), "? 5 this server speaks parlink-session 2,3, not parlink-session 9\\x5Cx");
    ASSERT_TRUE(raw.link().send_line("6 HELLO " + std::string(1000, '\\') + " 1"));
    std::string escaped;
    for (int i = 0; i < 64; ++i) escaped += "\\x5C";
    EXPECT_EQ(raw.next_line(), "? 6 this server speaks parlink-session 2,3, not " + escaped + "...");
    EXPECT_EQ(say(7, "STAT \x1b[2J"), "? SYNTAX a command is words of printable ASCII with single blanks");
}

// R12.8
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

// R12.8: the sweep before a new part file never takes the part file of an
// open upload, however old it is or many broken PUTs come after it.
TEST_F(HostileClient, TheSweepSparesThePartFilesOfOpenUploads) {
    int64_t clock_s = 1700000000;
    served.now_s = [&] { return clock_s++; };
    start();
    served.add_folder("d");
    ASSERT_EQ(say(++tag_, "UPLOAD d/kept empty"), "! UPLOAD 1 0 00000000");
    ASSERT_EQ(say(++tag_, "UPLOAD d/aged empty"), "! UPLOAD 2 0 00000000");
    ASSERT_TRUE(raw.command(++tag_, "WRITE 1 0 4 " + crc_of("kept")));
    ASSERT_TRUE(raw.upload(tag_, 0, "kept"));
    ASSERT_EQ(raw.reply(), "! WRITE 4");
    clock_s += 8 * 24 * 3600;  // past the age of every part file there
    for (int i = 0; i < 20; ++i) broken_put("d/f" + std::to_string(i));
    EXPECT_EQ(part_files("d"), session::part_limits{}.per_folder);
    const std::string committed = say(++tag_, "COMMIT 1 4 " + crc_of("kept") + " - -");
    EXPECT_EQ(committed.substr(0, 9), "! COMMIT ") << committed;
    EXPECT_EQ(served.content("d/kept"), "kept");
    EXPECT_EQ(say(++tag_, "COMMIT 2 0 00000000 - -").substr(0, 9), "! COMMIT ");
    EXPECT_TRUE(served.exists("d/aged"));
}

// R10.2, R12.10: a client asks for a huge file's sum and goes: the first
// keep-alive that cannot be sent ends the summing.
TEST_F(HostileClient, TheServerStopsSummingWhenItsClientHasGone) {
    start();
    served.add_file("huge", "").zero_tail = uint64_t{1} << 40;
    std::atomic<uint64_t> reads{0};
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ++reads;
        ends.wire.advance(10);  // a slow disk
        return 0;
    };
    ASSERT_TRUE(raw.command(5, "GET huge - - - -"));
    const session_test::raw_end::got keep_alive = raw.next(true);
    EXPECT_EQ(keep_alive.payload.substr(0, 7), "+ WAIT ");
    ends.client_end.close();
    server_.reset();
    EXPECT_LT(reads.load(), 2000U);  // of the 16 million a whole sum takes
}

// Section 16: a client that floods the server with frames while it sums a
// file cannot take the server's memory: beyond the pieces it holds they
// are passed over at once, and logged while the work goes on (R11.4).
TEST_F(HostileClient, AFloodWhileTheServerWorksIsPassedOverAtOnce) {
    start();
    served.add_file("huge", "").zero_tail = uint64_t{1} << 40;
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ends.wire.advance(10);  // a slow disk
        return 0;
    };
    ASSERT_TRUE(raw.command(5, "GET huge - - - -"));
    constexpr uint64_t flood = 3000;
    const std::string junk(session::data_frame_bytes, 'x');
    session::frame incoming;
    for (uint64_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(ends.client_end.send_data(reinterpret_cast<const uint8_t *>(junk.data()), junk.size()));
        while (ends.client_end.receive_within(incoming, 0)) {
        }
    }
    // The log's lines for the frames passed over, while the work goes on.
    const auto passed = [this] {
        const std::string log = server_->log();
        uint64_t count = 0;
        for (size_t at = log.find("passed over "); at != std::string::npos; at = log.find("passed over ", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find("frames: frames beyond the 64 held while the server worked") != std::string::npos) {
                count += std::stoull(line.substr(12));
            }
        }
        return count;
    };
    for (int i = 0; i < 40 && passed() < flood - 64; ++i) {
        ASSERT_EQ(raw.next(true).payload.substr(0, 7), "+ WAIT ");  // still summing
    }
    EXPECT_GE(passed(), flood - 64) << server_->log();
    ends.client_end.close();
    server_.reset();
}

// R8.14, R8.15, section 16: on a disk where an extension is a hole, an
// upload grows only as far as the free space counting its holes, so that
// RESIZE to the size plus the free space, again and again, cannot make an
// upload of any size (nor its reading back take any time).
TEST_F(HostileClient, SparseGrowthOfAnUploadStopsAtTheFreeSpace) {
    served.sparse = true;
    served.capacity = 1 << 20;
    start();
    ASSERT_EQ(say(5, "UPLOAD big empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(say(6, "RESIZE 1 1048576"), "! RESIZE 1048576");  // its holes fit the free space
    const std::string toobig = "% TOOBIG 2097152 1048576 not enough free space";
    EXPECT_EQ(say(7, "RESIZE 1 2097152"), toobig);
    EXPECT_EQ(say(8, "WRITE 1 2097151 1 " + crc_of("x")), toobig);
    ASSERT_TRUE(raw.command(9, "WRITE 1 0 4 " + crc_of("held")));
    ASSERT_TRUE(raw.upload(9, 0, "held"));
    EXPECT_EQ(raw.reply(), "! WRITE 1048576");
    EXPECT_EQ(say(10, "COMMIT 1 - - - -").substr(0, 18), "! COMMIT f 1048576");
}

// The times of the keep-alives a server sends: on the memory wire a frame
// is at the client when it is sent.
class keep_alive_times final : public session_test::forwarding_channel {
public:
    using forwarding_channel::forwarding_channel;
    bool send_data(const uint8_t *bytes, size_t size) override {
        if (size > session::frame_header_bytes && bytes[session::frame_header_bytes] == '+') {
            const std::lock_guard<std::mutex> hold(mutex_);
            times_.push_back(inner_.now_ms());
        }
        return inner_.send_data(bytes, size);
    }
    std::vector<uint64_t> times() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<uint64_t> times_;
};

// R10.2, R10.5: a TRUNCATE that extends a file by a terabyte sums the
// zeros without a pass over them, and while it reads the new file back
// (10 ms a block) its keep-alives reach the client at most 500 ms apart
// and a hello ends the work at once.
TEST_F(HostileClient, AnExtendingTruncateSendsKeepAlivesAndSeesAHello) {
    served.sparse = true;
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ends.wire.advance(10);
        return 0;
    };
    served.add_file("f", "abc");
    keep_alive_times watched(ends.server_end);
    server_ = std::make_unique<session_test::server_thread>(served, watched, ends.server_end);
    ASSERT_EQ(raw.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    const uint64_t started = ends.client_end.now_ms();
    ASSERT_TRUE(raw.command(5, "TRUNCATE f " + std::to_string(uint64_t{1} << 40)));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(raw.next(true).payload.substr(0, 7), "+ WAIT ");
    const uint64_t asked = ends.client_end.now_ms();
    EXPECT_EQ(raw.hello(6), "! 6 HELLO parlink-session 2 1a2b3c4d rw known 8");
    // The server looks every 100 ms of its work; its reads move the clock
    // on while this thread is not running, so the bound has room.
    EXPECT_LE(ends.client_end.now_ms() - asked, 500U);
    std::vector<uint64_t> sent = watched.times();
    sent.insert(sent.begin(), started);
    ASSERT_GE(sent.size(), 21U);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i] - sent[i - 1], 500U) << i;
    EXPECT_EQ(served.content("f"), "abc");
    EXPECT_EQ(part_files("."), 0U);
    ends.client_end.close();
    server_.reset();  // before the channel it serves on goes
}

// The test plays a server with no rules to a real client: it answers
// hellos, and the script takes each command (its tag and text).
class HostileServer : public testing::Test {
protected:
    using script_fn = std::function<void(session_test::raw_end &, uint32_t tag, const std::string &text)>;
    void start(script_fn script) {
        settings.draw_session = [] { return session_test::test_session; };
        peer = std::make_unique<session::client>(ends.client_end, settings);
        script_ = std::thread([this, script] {
            session::frame incoming;
            std::vector<session::piece> pieces;
            while (!ends.server_end.peer_closed()) {
                if (!ends.server_end.receive(incoming)) continue;
                session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
                for (const session::piece &p : pieces) {
                    const std::string text(p.text(incoming.bytes));
                    if (p.what == session::piece_class::line) {
                        if (const auto hello = session::parse_hello_line(text)) {
                            ends.server_end.send_line(session::hello_answer_text(
                                {hello->tag, session_test::test_session, false, false, 8}));
                        }
                    } else if (p.what == session::piece_class::frame && p.header.kind == session::frame_kind::command) {
                        script(server, p.header.tag, text);
                    }
                }
            }
        });
        std::string problem;
        ASSERT_TRUE((problem = peer->hello().text).empty()) << problem;
    }
    void TearDown() override {
        ends.client_end.close();
        if (script_.joinable()) script_.join();
    }

    session_test::wire_ends ends;
    session_test::raw_end server{ends.server_end};
    session::client_settings settings;
    std::unique_ptr<session::client> peer;
    std::thread script_;
};

// R13.1
TEST_F(HostileServer, AListingIsBoundedByWhatIsAnnouncedAndByTheLimit) {
    using session::frame_kind;
    const struct {
        std::string reply;
        std::vector<std::string> frames;
        const char *problem;
    } rows[] = {
        {"! LIST d 1.000000000 0755 6 0", {}, "the server announces 6 more entries, more than the 5 a listing may have here"},
        {"! LIST d 1.000000000 0755 1001 0", {}, "the server's reply was not understood: the words of LIST"},
        {"! LIST d 1.000000000 0755 0 1", {}, "the server's reply was not understood: MORE with no entries"},
        {"! LIST d 1.000000000 0755 1 0",
         {"f 1 1.000000000 0644 a\nf 1 1.000000000 0644 b\n"},
         "the server sent more entries than the 1 it announced"},
        {"! LIST d 1.000000000 0755 2 0",
         {"f 1 1.000000000 0644 b\nf 1 1.000000000 0644 a\n"},
         "the listing is broken: the server sent names out of order"},
        {"! LIST d 1.000000000 0755 1 0",
         {"f 1 1.000000000 0644 ..\n"},
         "the listing is broken: the server sent the name .., which no folder entry can have"},
    };
    settings.list_max = 5;
    size_t row_number = 0;
    start([&](session_test::raw_end &link, uint32_t tag, const std::string &) {
        const auto &row = rows[row_number];
        link.send(frame_kind::reply, tag, 0, row.reply);
        uint64_t position = 0;
        for (const std::string &bytes : row.frames) {
            link.send(frame_kind::listing, tag, position, bytes);
            position += bytes.size();
        }
    });
    for (; row_number < std::size(rows); ++row_number) {
        SCOPED_TRACE(rows[row_number].reply);
        session::client::listing listing;
        std::string problem;
        const uint64_t started = ends.client_end.now_ms();
        EXPECT_FALSE((problem = peer->list({}, listing).text).empty());
        EXPECT_EQ(problem, rows[row_number].problem);
        EXPECT_LT(ends.client_end.now_ms() - started, 1000U);  // at once
    }
}

// R10.3, R13.1, R13.2: bare keep-alives, keep-alives that report no more work,
// replies under other tags, frames of other sessions and empty frames are
// no progress: the wait ends at most 2 s after the time limit, in a
// listing too.  Keep-alives that report more work are progress.
TEST_F(HostileServer, OnlyProgressHoldsAClientPastItsTimeLimit) {
    using session::frame_kind;
    const auto progress = [&](session_test::raw_end &link, uint32_t tag) {
        uint64_t done = 0;
        for (int i = 0; i < 40; ++i) {
            done += 1000;
            link.send(frame_kind::reply, tag, 0, "+ WAIT " + std::to_string(done));
            ends.wire.advance(500);
        }
        link.send(frame_kind::reply, tag, 0, "! MKDIR made d 0 1.000000000 0755");
    };
    start([&](session_test::raw_end &link, uint32_t tag, const std::string &text) {
        if (text.rfind("LIST", 0) == 0) link.send(frame_kind::reply, tag, 0, "! LIST d 1.000000000 0755 1 0");
        // No progress, until the client's next command comes.
        session::frame next;
        session_test::raw_end other(ends.server_end, 0x0badf00d);
        while (!ends.server_end.peer_closed() && !ends.server_end.receive_within(next, 0)) {
            link.send(frame_kind::reply, tag, 0, "+ WAIT");
            link.send(frame_kind::reply, tag, 0, "+ WAIT 7");
            link.send(frame_kind::reply, tag + 100, 0, "! MKDIR made d 0 1.000000000 0755");
            other.send(frame_kind::reply, tag, 0, "! MKDIR made d 0 1.000000000 0755");
            ends.server_end.send_data(nullptr, 0);
            ends.wire.advance(500);
        }
        std::vector<session::piece> pieces;
        session::cut_pieces(next.bytes, next.size, next.type, pieces);
        for (const session::piece &p : pieces) {
            if (p.what == session::piece_class::frame && p.header.tag == 3) progress(link, 3);
        }
    });
    const uint64_t limit = session::limit_ms(session_test::wire_ends::timeout_s);
    session_test::raw_end as_client(ends.client_end);
    uint64_t started = ends.client_end.now_ms();
    ASSERT_TRUE(as_client.command(2, "MKDIR x"));
    EXPECT_FALSE(peer->wait_reply("MKDIR", 2));
    EXPECT_LE(ends.client_end.now_ms() - started, limit + 2000);

    started = ends.client_end.now_ms();
    ASSERT_TRUE(as_client.command(3, "MKDIR x"));
    const auto reply = peer->wait_reply("MKDIR", 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->word, "MKDIR");
    EXPECT_GE(ends.client_end.now_ms() - started, 20000U);  // 40 half seconds of progress

    // A listing page whose entries never come ends as well.
    session::client::listing listing;
    std::string problem;
    started = ends.client_end.now_ms();
    EXPECT_FALSE((problem = peer->list({}, listing).text).empty());
    EXPECT_LE(ends.client_end.now_ms() - started, 2 * (limit + 2000));  // the wait and its one repeat
}

// R10.9: keep-alives whose DONE keeps growing hold a client no longer
// than its command can need (a listing: 3,000,000 names read at 10,000 a
// second; a copy at the server: 3 times the size its STAT just gave, and
// 64 MiB), and a DONE past what the command can need ends the wait at
// once; either way after one hello and one repeat the command fails.
TEST_F(HostileServer, GrowingKeepAlivesCannotHoldAClientForEver) {
    using session::frame_kind;
    std::atomic<uint64_t> step{0};
    std::function<void(session_test::raw_end &, uint32_t, const std::string &)> serve_one;
    serve_one = [&](session_test::raw_end &link, uint32_t tag, const std::string &text) {
        if (text.rfind("STAT", 0) == 0) {
            link.send(frame_kind::reply, tag, 0, "! STAT f 1048576 1.000000000 0644");
            return;
        }
        session::frame next;
        uint64_t done = 0;
        bool came = false;
        // Keep-alives until the client's next frame, or for two hours.
        for (int i = 0; i < 14400 && !ends.server_end.peer_closed(); ++i) {
            if ((came = ends.server_end.receive_within(next, 0))) break;
            done += step;
            link.send(frame_kind::reply, tag, 0, "+ WAIT " + std::to_string(done));
            ends.wire.advance(500);
        }
        if (!came) {
            link.send(frame_kind::reply, tag, 0,
                      text.rfind("LIST", 0) == 0 ? "! LIST d 1.000000000 0755 0 0" : "! MKDIR made d 0 1.000000000 0755");
            return;
        }
        std::vector<session::piece> pieces;
        session::cut_pieces(next.bytes, next.size, next.type, pieces);
        for (const session::piece &p : pieces) {
            const auto hello = session::parse_hello_line(p.text(next.bytes));
            if (p.what == session::piece_class::line && hello) {
                ends.server_end.send_line(session::hello_answer_text({hello->tag, session_test::test_session, false, true, 8}));
            } else if (p.what == session::piece_class::frame) {
                serve_one(link, p.header.tag, std::string(p.text(next.bytes)));
            }
        }
    };
    start(serve_one);
    const uint64_t limit = session::limit_ms(session_test::wire_ends::timeout_s);

    step = 1000;  // names read: slower than the least rate
    session::client::listing listing;
    std::string problem;
    uint64_t started = ends.client_end.now_ms();
    EXPECT_FALSE((problem = peer->list({}, listing).text).empty());
    EXPECT_EQ(problem, "no answer: no reply within the 305 s the command may take");
    // The script's clock runs on by its keep-alives while the client says
    // hello: a few seconds beside the two waits (main: the two hours).
    EXPECT_LE(ends.client_end.now_ms() - started, 2 * (limit + 2000 + 300000) + 10000);

    // UPLOAD's copy and COPY of a 1 MiB file: 67 s (main: 3 * 2^44 bytes
    // at 1 MiB/s, 4.6 years, so the script's two hours).
    for (int copy = 0; copy < 2; ++copy) {
        started = ends.client_end.now_ms();
        uint32_t handle = 0;
        session::size_crc made;
        problem = copy == 0 ? peer->upload_open(session::path_names{"f"}, true, handle).text
                            : peer->copy({"f"}, {"g"}, false, std::nullopt, std::nullopt, made).text;
        EXPECT_EQ(problem, "no answer: no reply within the 72 s the command may take");
        EXPECT_LE(ends.client_end.now_ms() - started, 2 * (limit + 2000 + 67000) + 10000);
    }

    step = uint64_t{1} << 40;  // more bytes than a MKDIR can need
    started = ends.client_end.now_ms();
    const session::status made = peer->make_folder(session::path_names{"d"});
    EXPECT_EQ(made.text, "no answer: the server counts more work (1099511627776) than MKDIR can need (67108864)");
    EXPECT_LE(ends.client_end.now_ms() - started, 2 * limit);  // not the 69 s of its whole wait
}

// R13.7, R4.4: a server that answers every PUT % MISMATCH gets the file 3
// times more and then no more; a file whose path does not fit a command
// fails without one, and the run goes on.
TEST_F(HostileServer, AMismatchIsRetriedThreeTimesAndAPathTooLongForACommandFails) {
    std::atomic<int> puts{0};
    start([&](session_test::raw_end &link, uint32_t tag, const std::string &text) {
        if (text.rfind("PUT ", 0) == 0) ++puts;
        link.send(session::frame_kind::reply, tag, 0, "% MISMATCH 1 00000000 the data differs from what was announced");
    });
    std::vector<std::unique_ptr<session::file_system>> locals;
    locals.push_back(std::make_unique<memory_fs>());
    memory_fs &local = static_cast<memory_fs &>(*locals[0]);
    local.add_file("bad", "x");
    std::vector<session::step> plan;
    session::client::plan_push(local, 0, {"bad"}, {}, plan);
    const std::string long_name(250, '\xFF');  // 750 bytes encoded
    session::client::plan_push(local, 0, {"bad"}, {long_name, long_name, long_name}, plan);
    session_test::recording_observer observer;
    session::run_tally tally;
    peer->push(locals, plan, false, observer, tally);
    EXPECT_EQ(puts.load(), 1 + session::file_retries);
    EXPECT_EQ(tally.failed, 2U) << observer.notes;
    EXPECT_FALSE(tally.broken);
    EXPECT_NE(observer.notes.find(": failed: its path is too long for a command"), std::string::npos)
        << observer.notes;
}

// R13.3
TEST_F(HostileServer, APullChecksTheFreeSpaceAndStopsAtTheFirstWriteError) {
    using session::frame_kind;
    memory_fs local;
    std::atomic<int> data_frames_sent{0};
    start([&](session_test::raw_end &link, uint32_t tag, const std::string &text) {
        if (text.rfind("LIST", 0) == 0) {
            link.send(frame_kind::reply, tag, 0, "! LIST f 1.000000000 0644 1 0");
            link.send(frame_kind::listing, tag, 0, "f 100000 1.000000000 0644 big\n");
            return;
        }
        // An endless GET: SEND announces 100000 bytes, the frames go on
        // until the client calls.
        link.send(frame_kind::reply, tag, 0, "! SEND 100000 00000000 1.000000000 0644 0");
        uint64_t position = 0;
        while (!ends.server_end.peer_closed() && data_frames_sent < 1000 && position < 100000) {
            session::frame incoming;
            if (ends.server_end.receive_within(incoming, 0)) {
                // The client calls: a new hello, answered.
                std::vector<session::piece> pieces;
                session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
                for (const session::piece &p : pieces) {
                    const auto hello = session::parse_hello_line(p.text(incoming.bytes));
                    if (p.what == session::piece_class::line && hello) {
                        ends.server_end.send_line(
                            session::hello_answer_text({hello->tag, session_test::test_session, false, true, 8}));
                    }
                }
                break;
            }
            const size_t n = std::min<uint64_t>(frame, 100000 - position);
            if (!link.send(frame_kind::download, tag, position, std::string(n, 'z'))) break;
            position += n;
            ++data_frames_sent;
        }
    });
    std::vector<session::step> plan;
    std::string problem;
    ASSERT_TRUE((problem = peer->plan_pull({"big"}, {}, plan).text).empty()) << problem;
    session_test::recording_observer observer;

    local.capacity = 50000;
    session::run_tally tally;
    peer->pull(local, plan, false, observer, tally);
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
    peer->pull(local, plan, false, observer, second);
    EXPECT_EQ(second.failed, 1U);
    EXPECT_NE(observer.notes.find("big: failed: writing failed: No space left on device; stopped receiving"),
              std::string::npos)
        << observer.notes;
    EXPECT_EQ(writes, 3);
    EXPECT_FALSE(local.exists(session::part_name("big")));
}

}  // namespace

namespace {

// R8.2, section 16: the names of a folder listed page after page are read
// once and kept, so that a page far into a large folder costs no more
// reading than the first (before, every page read the whole folder: a
// listing cost the square of its size).
TEST(ListingCost, APageCostsAboutTheSameWhereverItIsInTheFolder) {
    constexpr uint64_t names = 10000;
    session_test::wire_ends ends;
    memory_fs served;
    for (uint64_t i = 0; i < names; ++i) served.add_file("big/f" + std::to_string(i), "");
    session_test::server_thread server(served, ends.server_end, ends.server_end);
    session::client_settings settings;
    settings.draw_session = [] { return session_test::test_session; };
    session::client peer(ends.client_end, settings);
    std::string problem;
    ASSERT_TRUE((problem = peer.hello().text).empty()) << problem;
    std::vector<session::entry> page;
    bool more = false;
    ASSERT_TRUE(peer.list_page({"big"}, "", page, more));
    const uint64_t first = served.names_read;
    EXPECT_EQ(first, names);
    uint64_t listed = page.size();
    while (more) {
        const std::string after = page.back().name;
        const uint64_t before = served.names_read;
        ASSERT_TRUE(peer.list_page({"big"}, after, page, more));
        EXPECT_EQ(served.names_read - before, 0U) << after;
        listed += page.size();
    }
    EXPECT_EQ(listed, names);
    // A new listing reads the folder again: what changed since is seen.
    served.add_file("big/new", "");
    session::client::listing whole;
    ASSERT_TRUE((problem = peer.list({"big"}, whole).text).empty()) << problem;
    EXPECT_EQ(whole.entries.size(), names + 1);
    EXPECT_EQ(served.names_read, first + names + 1);
    ends.client_end.close();
}

}  // namespace

// R8.19: COPY makes the copy at the server, never over an entry unless
// REPLACE asks it, and refuses as its rule says, nothing changed then.
TEST_F(HostileClient, ACopyIsMadeAtTheServerAndReplacesOnlyWhenAsked) {
    start();
    served.add_file("a", "hello").mode = 0640;
    served.add_file("b", "old");
    served.add_folder("d");
    served.add_other("fifo");
    served.add_link("l", "a");
    const std::string sum = crc_of("hello");
    EXPECT_EQ(say(5, "COPY a c 0 - -"), "! COPY f 5 1700000000.000000000 0640 " + sum);
    EXPECT_EQ(served.content("c"), "hello");
    EXPECT_EQ(say(6, "COPY a b 0 - -"), "? EXIST an entry of that name is there");
    EXPECT_EQ(served.content("b"), "old");
    EXPECT_EQ(say(7, "COPY a b 1 1.500000000 0666"), "! COPY f 5 1.500000000 0644 " + sum);  // less the mask
    EXPECT_EQ(served.content("b"), "hello");
    const struct {
        const char *command;
        const char *reply;
    } refused[] = {
        {"COPY none x 0 - -", "? NOENT no such file or folder"},
        {"COPY d x 0 - -", "? ISDIR a folder"},
        {"COPY fifo x 0 - -", "? DEVICE not a regular file (a device, FIFO or socket)"},
        {"COPY l x 0 - -", "? LINK the path goes through a symbolic link"},
        {"COPY a d 1 - -", "? ISDIR a folder"},
        {"COPY a d 0 - -", "? EXIST an entry of that name is there"},
        {"COPY a none/x 0 - -", "? NOENT no such file or folder"},
        {"COPY . x 0 - -", "? ROOT the served folder itself is not changed"},
        {"COPY a . 1 - -", "? ROOT the served folder itself is not changed"},
    };
    uint32_t tag = 8;
    for (const auto &one : refused) EXPECT_EQ(say(tag++, one.command), one.reply) << one.command;
    EXPECT_EQ(say(tag++, "UPLOAD c empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(say(tag++, "COPY a c 1 - -"), "? BUSY an upload of this path, or below it, is open");
    EXPECT_EQ(part_files("."), 1U);  // the upload's own
    served.capacity = 18;  // 15 bytes held, 3 free
    EXPECT_EQ(say(tag++, "COPY a e 0 - -"), "% TOOBIG 5 3 not enough free space");
    EXPECT_FALSE(served.exists("x") || served.exists("e") || served.exists("d/x"));
}

// R8.19, R9.8: the copy is read back before it is renamed, and a name
// that came to TO while it was copied is kept (REPLACE 0).
TEST_F(HostileClient, ACopyIsCheckedAndNeverTakesANameThatCameMeanwhile) {
    start();
    served.add_file("a", "hello");
    served.before_read = [&](const std::string &path, uint64_t, size_t) { return path.empty() ? EIO : 0; };
    EXPECT_EQ(say(5, "COPY a b 0 - -").substr(0, 5), "% IO ");
    served.before_read = [&](const std::string &path, uint64_t, size_t) {
        if (path == "a" && !served.exists("b")) served.add_file("b", "came");
        return 0;
    };
    EXPECT_EQ(say(6, "COPY a b 0 - -"), "? EXIST an entry of that name is there");
    EXPECT_EQ(served.content("b"), "came");
    EXPECT_EQ(part_files("."), 0U);
}

// R8.19, R10.2, R10.5: a copy sends keep-alives while it works, and a
// hello ends it at once: its part file goes and nothing comes to TO.
TEST_F(HostileClient, ACopySendsKeepAlivesAndAHelloEndsIt) {
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ends.wire.advance(50);
        return 0;
    };
    served.add_file("big", "x").zero_tail = uint64_t{1} << 30;
    start();
    ASSERT_TRUE(raw.command(5, "COPY big copy 0 - -"));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(raw.next(true).payload.substr(0, 7), "+ WAIT ");
    EXPECT_EQ(raw.hello(6), "! 6 HELLO parlink-session 2 1a2b3c4d rw known 8");
    served.before_read = nullptr;
    EXPECT_EQ(say(7, "STAT copy"), "? NOENT no such file or folder");
    EXPECT_EQ(part_files("."), 0U);
}
