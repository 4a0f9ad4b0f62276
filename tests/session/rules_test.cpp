// The rules of version 2 that only running ends show, in one process over
// the memory seams: the hello's versions and who answers it, commands
// taken once across hellos, frames of other sessions, restarts, no
// server, plain transfers into a serving end, the cases that broke
// version 1, and the operations of a mounted folder.
#include <gtest/gtest.h>

#include <random>

#include <atomic>
#include <chrono>
#include <set>

#include "in_memory.h"
#include "session/loopback.h"

namespace {

using session::frame_kind;
using session::memory_fs;
using session_test::crc_of;
using session_test::raw_end;
using session_test::test_session;

constexpr size_t frame = session::frame_payload_max;

session::client_settings settings_of(uint32_t session, const std::string &name = "push") {
    session::client_settings settings;
    settings.draw_session = [session] { return session; };
    settings.name = name;
    return settings;
}

// R5.6 to R5.8, R10.8, R11.5: what a client makes of the line that answers
// its hello.
TEST(SessionHello, TheClientSaysWhoAnsweredAndWhy) {
    const struct {
        std::string answer;  // TAG stands for the hello's tag
        const char *problem;  // "" when the hello is taken
    } rows[] = {
        {"? TAG this server speaks parlink-session 1, not parlink-session 2 1a2b3c4d push",
         "the server speaks version 1 only: it runs an older parlink; run parlink of version 2 at both ends"},
        {"? TAG the other end runs parlink recv, not parlink serve",
         "the other end refused the hello: the other end runs parlink recv, not parlink serve"},
        {"? TAG this server speaks parlink-session 4, not parlink-session 2,3 1a2b3c4d push",
         "the server speaks parlink-session 4 and this client 2,3"},
        {"TAG HELLO parlink-session 2 0badf00d pull",
         "the other end is a session client too (parlink pull); run parlink serve there"},
        {"! TAG HELLO parlink-session 2 1a2b3c4d rw new 9",
         "the server's reply was not understood: ! 1 HELLO parlink-session 2 1a2b3c4d rw new 9"},
        // A stale answer of another session is passed over; the right one follows.
        {"! TAG HELLO parlink-session 2 0badf00d rw new 8\n! TAG HELLO parlink-session 2 1a2b3c4d ro known 2", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.answer);
        session_test::wire_ends ends;
        std::thread other([&] {
            raw_end server(ends.server_end);
            const std::string hello = server.next_line();
            const std::string tag = hello.substr(0, hello.find(' '));
            std::string lines = row.answer;
            for (size_t at; (at = lines.find("TAG")) != std::string::npos;) lines.replace(at, 3, tag);
            for (size_t start = 0; start <= lines.size();) {
                const size_t end = lines.find('\n', start);
                ends.server_end.send_line(lines.substr(start, end == std::string::npos ? end : end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
        });
        session::client peer(ends.client_end, settings_of(test_session));
        std::string problem;
        const bool taken = (problem = peer.hello().text).empty();
        other.join();
        EXPECT_EQ(problem, row.problem);
        EXPECT_EQ(taken, std::string(row.problem).empty());
        if (taken) {
            EXPECT_TRUE(peer.read_only_server());
        }
    }
}

// R10.7: with no server the client says so within one time limit, naming
// where the link is.
TEST(SessionHello, NoServerIsReportedWithinOneTimeLimit) {
    const uint64_t limit = session::limit_ms(session_test::wire_ends::timeout_s);
    {
        session::memory_wire wire(0);  // nobody takes a frame
        session::memory_channel client_end(wire, 1, session_test::wire_ends::timeout_s);
        session::memory_channel server_end(wire, 0, session_test::wire_ends::timeout_s);
        server_end.close();
        session::client peer(client_end, settings_of(test_session, "ls"));
        std::string problem;
        EXPECT_FALSE((problem = peer.hello().text).empty());
        EXPECT_EQ(problem, "no answer from the other end on the memory wire; is parlink serve running there?");
        EXPECT_LE(client_end.now_ms(), limit);
        EXPECT_TRUE(peer.link_known_down());
    }
    session_test::wire_ends ends;  // an end that takes frames and never answers
    std::thread taker([&] {
        session::frame incoming;
        while (!ends.server_end.peer_closed()) ends.server_end.receive(incoming);
    });
    session::client peer(ends.client_end, settings_of(test_session, "ls"));
    std::string problem;
    const uint64_t started = ends.client_end.now_ms();
    EXPECT_FALSE((problem = peer.hello().text).empty());
    const uint64_t took = ends.client_end.now_ms() - started;
    ends.client_end.close();
    taker.join();
    EXPECT_EQ(problem, "the other end took the hello but did not answer on the memory wire");
    EXPECT_LE(took, limit + 2000);
}

// A server on its own thread, raw ends and real clients at the other.
class Rules : public testing::Test {
protected:
    void start(session::server_settings settings = {}) {
        settings.wall_clock = [] { return session::file_time{1766431567, 0}; };
        settings.stop_requested = [this] { return stop_ || ends.server_end.peer_closed(); };
        settings.log = [this](const std::string &line) {
            const std::lock_guard<std::mutex> hold(mutex_);
            log_ += line + "\n";
        };
        settings_ = settings;
        thread_ = std::thread([this] { serve(); });
    }
    // The server stops and a new one starts: a restart, with nothing kept.
    void restart() {
        stop_ = true;
        // The server sees the stop at the end of its idle wait: the clock
        // moves on while this thread waits for it.
        while (!stopped_) {
            ends.wire.advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread_.join();
        stop_ = false;
        stopped_ = false;
        thread_ = std::thread([this] { serve(); });
    }
    void serve() {
        quit_ = session::serve(served, server_link, settings_);
        stopped_ = true;
    }
    void TearDown() override {
        ends.client_end.close();
        if (thread_.joinable()) thread_.join();
    }
    std::string log() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return log_;
    }
    std::unique_ptr<session::client> client(uint32_t session = test_session) {
        auto peer = std::make_unique<session::client>(client_link, settings_of(session));
        std::string problem;
        EXPECT_TRUE((problem = peer->hello().text).empty()) << problem;
        return peer;
    }

    session_test::wire_ends ends;
    session_test::faulty_channel server_link{ends.server_end};
    session_test::faulty_channel client_link{ends.client_end};
    memory_fs served;
    session::server_settings settings_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::string log_;
    bool quit_ = false;
    std::thread thread_;
};

// R6.6: a command whose reply was lost is asked again after a hello and
// gets its reply again; it is not carried out twice.  A command delivered
// twice is carried out once.
TEST_F(Rules, ACommandIsCarriedOutOnceThroughALostReplyOrADoubledFrame) {
    start();
    served.add_file("a", "1");
    served.add_file("b", "2");
    auto peer = client();
    server_link.choose = [&](char kind, uint64_t number) {
        if (kind != 'R' || number != 1) return session_test::fault::pass;
        served.add_file("a", "again");  // were the REMOVE repeated, this would go
        return session_test::fault::drop;
    };
    EXPECT_TRUE(peer->remove({"a"}));
    server_link.choose = nullptr;
    EXPECT_EQ(served.content("a"), "again");
    EXPECT_NE(log().find("a repeated command: its reply again"), std::string::npos) << log();

    client_link.choose = [](char kind, uint64_t) {
        return kind == 'C' ? session_test::fault::twice : session_test::fault::pass;
    };
    const session::status removed = peer->remove({"b"});
    client_link.choose = nullptr;
    EXPECT_TRUE(removed) << removed.text;  // not NOENT from a second REMOVE
    EXPECT_FALSE(served.exists("b"));
    session::entry facts;
    EXPECT_TRUE(peer->stat({}, facts));
}

// R6.7, R10.4: a restarted server answers the old session's frames with
// ? SESSION, once for a burst; the client goes on with a new hello.
TEST_F(Rules, ARestartedServerIsNoticedAtOnce) {
    start();
    served.add_file("a", "alpha");
    auto peer = client();
    session::entry facts;
    ASSERT_TRUE(peer->stat({"a"}, facts));
    restart();
    const uint64_t started = ends.client_end.now_ms();
    const session::status again = peer->stat({"a"}, facts);
    EXPECT_TRUE(again) << again.text;
    EXPECT_EQ(facts.size, 5U);
    EXPECT_LT(ends.client_end.now_ms() - started, 1000U);

    // An upload's frames into a server that does not know the session:
    // one answer for the burst.
    restart();
    raw_end old(ends.client_end, 0x0badf00d);
    for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(old.upload(9, i * frame, std::string(frame, 'u')));
    EXPECT_EQ(old.reply(), "? SESSION no such session; say HELLO first");
    const raw_end::got more = old.next();
    EXPECT_FALSE(more) << more.payload;
}

// R11.2, R11.3, R11.4: a plain file transfer into a serving end is stored
// under a name that says what it is; a read-only server makes the sender
// fail; a single frame that is no session frame is logged in one line.
TEST_F(Rules, APlainTransferIsStoredOrMadeToFail) {
    start();
    const std::string chunks[] = {std::string(2048, 'a'), std::string(2048, 'b'), "end"};
    for (int type = 1; type <= 3; ++type) {
        const std::string &bytes = chunks[type - 1];
        ASSERT_TRUE(ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), type));
    }
    auto peer = client();  // the server is back at commands
    const std::string name = "parlink-send-20251222-192607";
    EXPECT_EQ(served.content(name), chunks[0] + chunks[1] + chunks[2]);
    EXPECT_NE(log().find("stored a plain file transfer (parlink send) of 4099 bytes as " + name), std::string::npos)
        << log();
    const std::string put = "hello";
    ASSERT_TRUE(ends.client_end.send_data(reinterpret_cast<const uint8_t *>(put.data()), put.size()));
    ASSERT_TRUE(peer->reconnect());
    EXPECT_NE(log().find("passed over 1 frames (5 bytes) that are no session frames: no-header"), std::string::npos)
        << log();
}

TEST_F(Rules, APlainTransferIntoAReadOnlyServerFailsItsSender) {
    session::server_settings settings;
    settings.read_only = true;
    start(settings);
    const std::string chunk(2048, 'c');
    bool failed = false;
    for (int i = 0; i < 20 && !failed; ++i) {
        failed = !ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), i ? 2 : 1);
    }
    EXPECT_TRUE(failed);
    // The server answers again once nobody has called for a second.
    for (int i = 0; i < 30; ++i) {
        ends.wire.advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto peer = client();
    EXPECT_NE(log().find("refused a plain file transfer (parlink send): the server is read-only; the sender fails on "
                         "its time limit"),
              std::string::npos)
        << log();
    EXPECT_EQ(served.find(".")->children.size(), 0U);
}

// The cases that broke version 1 (R2.5, R6.4, R6.7); R1.4: a frame of a
// new session means the old client has gone.
TEST_F(Rules, AHelloIsNeverTakenAsDataAndADeadClientsPartFileStays) {
    start();
    // A client dies after two frames of an upload ...
    raw_end dead(ends.client_end, 0x0badf00d);
    ASSERT_EQ(dead.hello(1), "! 1 HELLO parlink-session 2 0badf00d rw new 8");
    const std::string bytes(2 * frame + 27, 'd');
    ASSERT_EQ(dead.say(2, "PUT f " + std::to_string(bytes.size()) + " " + crc_of(bytes) + " 0.000000000 0644 0"),
              "! SEND");
    ASSERT_TRUE(dead.upload(2, 0, bytes.substr(0, frame)));
    ASSERT_TRUE(dead.upload(2, frame, bytes.substr(frame, frame)));
    // ... and a new one says hello: 27 bytes of no data, a new session.
    raw_end fresh(ends.client_end);
    EXPECT_EQ(fresh.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    EXPECT_EQ(served.content(session::part_name("f")), bytes.substr(0, 2 * frame));
    // The dead client's frames get ? SESSION under its own session (which
    // the new client passes over), never a reply to the new client's tag 2.
    ASSERT_TRUE(dead.command(3, "STAT f"));
    EXPECT_EQ(fresh.say(2, "STAT ."), "! STAT d 0 1700000000.000000000 0755");
}

// R1.4, R6.4, R8.13: a new session ends the uploads of the one before, also
// one whose WRITE broke off halfway; their part files go, and the next
// write of that path succeeds.
TEST_F(Rules, ANewSessionEndsTheUploadsOfTheOneBeforeAndFreesTheirPaths) {
    start();
    raw_end dead(ends.client_end, 0x0badf00d);
    ASSERT_EQ(dead.hello(1).substr(0, 4), "! 1 ");
    ASSERT_EQ(dead.say(2, "UPLOAD f empty"), "! UPLOAD 1 0 00000000");
    ASSERT_EQ(dead.say(3, "UPLOAD g empty"), "! UPLOAD 2 0 00000000");
    const std::string bytes(2 * frame, 'w');
    ASSERT_TRUE(dead.command(4, "WRITE 1 0 " + std::to_string(bytes.size()) + " " + crc_of(bytes)));
    ASSERT_TRUE(dead.upload(4, 0, bytes.substr(0, frame)));  // and no more
    raw_end fresh(ends.client_end);
    ASSERT_EQ(fresh.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    for (const auto &[name, child] : served.find(".")->children) EXPECT_FALSE(session::is_part_name(name)) << name;
    ASSERT_EQ(fresh.say(2, "UPLOAD f empty"), "! UPLOAD 1 0 00000000");
    ASSERT_TRUE(fresh.command(3, "WRITE 1 0 3 " + crc_of("new")));
    ASSERT_TRUE(fresh.upload(3, 0, "new"));
    EXPECT_EQ(fresh.reply(), "! WRITE 3");
    EXPECT_EQ(fresh.say(4, "COMMIT 1 3 " + crc_of("new") + " - -").substr(0, 11), "! COMMIT f ");
    EXPECT_EQ(served.content("f"), "new");
}

// R8.13, R12.8: the part file of an upload that no server holds any more
// (its server was stopped, killed or restarted) goes at the sweep before
// a new part file in its folder once its last change is more than 3600 s
// old; a PUT's part file of that age stays for its resume.
TEST_F(Rules, AnUploadsPartFileThatNoServerHoldsGoesAfterAnHour) {
    const int64_t began = 1700000000;
    std::atomic<int64_t> clock_s{began};
    served.now_s = [&clock_s] { return clock_s.load(); };
    served.add_folder("d");
    const std::string put_part = session::part_name("put");
    served.add_file("d/" + put_part, "p").mtime = session::file_time{began - 3600, 0};
    start();
    raw_end first(ends.client_end);
    ASSERT_EQ(first.hello(1).substr(0, 4), "! 1 ");
    ASSERT_EQ(first.say(2, "UPLOAD d/old empty"), "! UPLOAD 1 0 00000000");
    clock_s += 2;
    ASSERT_EQ(first.say(3, "UPLOAD d/young empty"), "! UPLOAD 2 0 00000000");
    // The server is killed: a server that stops removes the part files of
    // its open uploads (R8.18), a killed one leaves them as they were.
    std::vector<std::pair<std::string, session::file_time>> left;
    for (const auto &[name, child] : served.find("d")->children) {
        if (session::is_work_part_name(name)) left.emplace_back(name, child->mtime);
    }
    ASSERT_EQ(left.size(), 2U);
    restart();
    for (const auto &[name, mtime] : left) served.add_file("d/" + name, "").mtime = mtime;
    clock_s = began + 3601;  // old's part file 3601 s, young's 3599 s
    raw_end second(ends.client_end, 0x0badf00d);
    ASSERT_EQ(second.hello(1).substr(0, 4), "! 1 ");
    ASSERT_EQ(second.say(2, "UPLOAD d/new empty"), "! UPLOAD 1 0 00000000");
    // The names carry each run's token: tell the work's part files by
    // their times (young's of the first run, new's of the second).
    std::set<std::string> puts;
    std::set<int64_t> works;
    for (const auto &[name, child] : served.find("d")->children) {
        if (session::is_work_part_name(name)) works.insert(child->mtime.seconds);
        else puts.insert(name);
    }
    EXPECT_EQ(puts, std::set<std::string>{put_part});
    EXPECT_EQ(works, (std::set<int64_t>{began + 2, began + 3601}));
}

// R12.8, R8.13: a server sweeps every folder as it starts, not only those
// it makes a part file in, and again an hour later: the part files of
// uploads that no server holds (a killed one's) go once they are more
// than 3600 s old, wherever they are; a PUT's part file stays for its
// resume, and an open upload's is never taken.
TEST_F(Rules, EveryFolderIsSweptAtTheStartAndAnHourLater) {
    const int64_t began = 1700000000;
    std::atomic<int64_t> clock_s{began};
    served.now_s = [&clock_s] { return clock_s.load(); };
    const std::string old_part = session::work_part_name("upload-00000000000000aa-1");
    const std::string young_part = session::work_part_name("upload-00000000000000aa-2");
    const std::string put_part = session::part_name("put");
    served.add_file(old_part, "o").mtime = {began - 3601, 0};
    served.add_file("d/e/" + old_part, "o").mtime = {began - 3601, 0};
    served.add_file("d/e/" + put_part, "p").mtime = {began - 3601, 0};
    served.add_file("d/" + young_part, "y").mtime = {began - 3599, 0};
    const auto parts_in = [this](const std::string &folder) {
        std::set<std::string> names;
        for (const auto &[name, child] : served.find(folder)->children) {
            if (session::is_part_name(name)) names.insert(name);
        }
        return names;
    };
    session::server_settings settings;
    settings.sweep_every_folder = true;
    start(settings);
    raw_end first(ends.client_end);
    ASSERT_EQ(first.hello(1).substr(0, 4), "! 1 ");
    EXPECT_EQ(parts_in("."), std::set<std::string>{});
    EXPECT_EQ(parts_in("d/e"), std::set<std::string>{put_part});
    EXPECT_EQ(parts_in("d"), std::set<std::string>{young_part});
    ends.wire.advance(1800 * 1000);
    ASSERT_EQ(first.say(2, "UPLOAD d/open empty"), "! UPLOAD 1 0 00000000");
    std::set<std::string> open_part = parts_in("d");
    open_part.erase(young_part);
    ASSERT_EQ(open_part.size(), 1U);
    clock_s = began + 3602;          // young's part file and the open upload's are older than an hour
    ends.wire.advance(1800 * 1000);  // the walk's hour, not yet the upload's
    // The walk is a step between two commands: it is over at the second reply.
    EXPECT_EQ(first.say(3, "STAT .").substr(0, 8), "! STAT d");
    EXPECT_EQ(first.say(4, "STAT .").substr(0, 8), "! STAT d");
    EXPECT_EQ(parts_in("d"), open_part);
    EXPECT_EQ(parts_in("d/e"), std::set<std::string>{put_part});
}

// R1.3, R9.6, R10.5
TEST_F(Rules, JoinedFramesAreEachTakenAndAClientAfterAnInterruptedOneIsAnsweredAtOnce) {
    start();
    served.add_file("a", "1");
    served.add_file("big", std::string(3 * 1024 * 1024, 'b'));
    raw_end first(ends.client_end, 0x0badf00d);
    ASSERT_EQ(first.hello(1).substr(0, 4), "! 1 ");
    // Two commands the link delivered in one piece.
    std::vector<uint8_t> joined = session::frame_bytes({frame_kind::command, 0x0badf00d, 2, 0}, "STAT a");
    const std::vector<uint8_t> second = session::frame_bytes({frame_kind::command, 0x0badf00d, 3, 0}, "STAT .");
    joined.insert(joined.end(), second.begin(), second.end());
    ASSERT_TRUE(ends.client_end.send_data(joined.data(), joined.size()));
    EXPECT_EQ(first.reply().substr(0, 8), "! STAT f");
    EXPECT_EQ(first.reply().substr(0, 8), "! STAT d");
    // A pull whose client is interrupted after the first frames ...
    ASSERT_TRUE(first.command(4, "GET big - - - -"));
    raw_end::got got;
    do got = first.next(); while (got && got.header.kind != frame_kind::download);
    ASSERT_TRUE(got);
    // ... and the next client is answered at once, not after the file.
    const uint64_t started = ends.client_end.now_ms();
    raw_end next(ends.client_end);
    EXPECT_EQ(next.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    EXPECT_LT(ends.client_end.now_ms() - started, 1000U);
    EXPECT_NE(log().find("the data phase ended: a new command came"), std::string::npos) << log();
}

// R5.4, R6.5, R9.6, R10.5: a client that gave up on a READ, GET or LIST
// page (the mount after its request's limit) says HELLO again in the
// same session; the server ends the data it was sending at its next
// look and answers the hello at once, not after the rest of the data.
TEST_F(Rules, AHelloOfTheSameSessionEndsEveryDataPhaseTheServerSends) {
    start();
    served.add_file("big", std::string(1024 * 1024, 'b'));
    served.add_folder("wide");
    for (int i = 0; i < 1000; ++i) served.add_file("wide/" + std::string(200, 'n') + std::to_string(i), "");
    const struct {
        const char *command;
        char kind;      // of its data frames
        size_t frames;  // the whole phase
    } rows[] = {
        {"READ big 0 1048576", 'D', 519},
        {"GET big - - - -", 'D', 519},
        {"LIST wide -", 'L', 125},
    };
    uint32_t tag = 0;
    raw_end gone(ends.client_end, 0x0badf00d);
    ASSERT_EQ(gone.hello(++tag).substr(0, 2), "! ");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.command);
        server_link.counts.clear();
        ASSERT_TRUE(gone.command(++tag, row.command));
        raw_end::got got;
        do got = gone.next();
        while (got && got.header.kind == frame_kind::reply);
        ASSERT_TRUE(got);
        ASSERT_EQ(static_cast<char>(got.header.kind), row.kind);
        const uint64_t started = ends.client_end.now_ms();
        ++tag;
        EXPECT_EQ(gone.hello(tag), "! " + std::to_string(tag) + " HELLO parlink-session 2 0badf00d rw known 8");
        EXPECT_LT(ends.client_end.now_ms() - started, 1000U);
        EXPECT_LT(server_link.counts[row.kind], 10U) << "of " << row.frames;
    }
    EXPECT_NE(log().find("the data phase ended: a new command came"), std::string::npos) << log();
}

// The same over the loopback, as the mount does it: its client gives up
// on a READ of 1 MiB (the request's limit passed) and says HELLO again in
// its session; the READ ends there and the hello is answered at once.
TEST(SessionLoopback, AReadGivenUpEndsAtTheNextHelloOfItsSession) {
    session::loopback loop;
    // Bytes that do not compress, so that the READ takes its 519 frames.
    std::string big(1 << 20, '\0');
    std::mt19937 random(99);
    for (char &c : big) c = static_cast<char>(random());
    loop.served().with_tree([&](memory_fs &tree) { return &tree.add_file("big", big); });
    session::client &peer = loop.peer();
    ASSERT_TRUE(peer.hello());
    std::atomic<int> frames{0};
    loop.link().on_data = [&](char kind, size_t) {
        if (kind == 'D' && ++frames == 8) peer.set_abandoned(true);
    };
    std::vector<uint8_t> bytes;
    session::entry facts;
    EXPECT_EQ(peer.read({"big"}, 0, 1 << 20, bytes, facts).error, ENOTCONN);
    const int given_up = frames;
    peer.set_abandoned(false);
    const uint64_t before = loop.link().now_ms();
    ASSERT_TRUE(peer.reconnect());
    EXPECT_LT(loop.link().now_ms() - before, 1000U);
    EXPECT_LT(frames - given_up, 10) << "of 519";
    EXPECT_TRUE(peer.stat({"big"}, facts));
    EXPECT_NE(loop.server_log().find("the data phase ended: a new command came"), std::string::npos)
        << loop.server_log();
}

// R9.2: data of a multiple of 2024 bytes ends at its last full frame; no
// empty frame is sent or waited for.  (Bytes that do not compress: raw
// frames, R18.6.)
TEST_F(Rules, AFileOfWholeFramesNeedsNoEmptyFrame) {
    start();
    auto peer = client();
    memory_fs local;
    std::string bytes(2 * frame, '\0');
    std::mt19937 random(777);
    for (char &c : bytes) c = static_cast<char>(random());
    served.add_file("whole", bytes);
    std::vector<session::step> plan;
    std::string problem;
    ASSERT_TRUE((problem = peer->plan_pull({"whole"}, {}, plan).text).empty()) << problem;
    session_test::recording_observer observer;
    session::run_tally tally;
    server_link.counts.clear();
    peer->pull(local, plan, false, observer, tally);
    EXPECT_EQ(tally.moved, 1U) << observer.notes;
    EXPECT_EQ(local.content("whole"), bytes);
    EXPECT_EQ(server_link.counts['D'], 2U);
    EXPECT_LT(ends.client_end.now_ms(), 1000U);
}

// R5.2, R6.4 and section 8: the operations of a mounted folder.
TEST_F(Rules, TheOperationsOfAMountedFolder) {
    start();
    served.add_file("old.txt", "old content");
    served.add_folder("docs");
    auto peer = client();
    // A ranged upload: zero bytes fill a gap, a commit names what it expects.
    uint32_t handle = 0;
    ASSERT_TRUE(peer->upload_open({"docs", "new.txt"}, false, handle));
    EXPECT_EQ(handle, 1U);
    const std::string head(3000, 'h');
    ASSERT_TRUE(peer->upload_write(handle, 0, reinterpret_cast<const uint8_t *>(head.data()), head.size()));
    ASSERT_TRUE(peer->upload_write(handle, 5000, reinterpret_cast<const uint8_t *>("tail"), 4));
    EXPECT_FALSE(served.exists("docs/new.txt"));  // nothing until the commit
    const std::string whole = head + std::string(2000, '\0') + "tail";
    EXPECT_EQ(peer->upload_commit(handle, session::size_crc{whole.size() + 1, 0}).error, EIO);  // MISMATCH
    EXPECT_FALSE(served.exists("docs/new.txt"));
    ASSERT_TRUE(peer->upload_open({"docs", "new.txt"}, false, handle));
    ASSERT_TRUE(peer->upload_write(handle, 0, reinterpret_cast<const uint8_t *>(whole.data()), whole.size()));
    ASSERT_TRUE(peer->upload_resize(handle, whole.size()));
    const uint32_t crc = session::crc_add(0, reinterpret_cast<const uint8_t *>(whole.data()), whole.size());
    const session::status committed = peer->upload_commit(handle, session::size_crc{whole.size(), crc});
    ASSERT_TRUE(committed) << committed.text;
    EXPECT_EQ(served.content("docs/new.txt"), whole);

    // A copy made on the server, changed and abandoned: the file stays.
    ASSERT_TRUE(peer->upload_open({"old.txt"}, true, handle));
    EXPECT_EQ(peer->upload_open({"old.txt"}, false, handle).error, EBUSY);
    ASSERT_TRUE(peer->upload_write(handle, 0, reinterpret_cast<const uint8_t *>("NEW"), 3));
    ASSERT_TRUE(peer->upload_abandon(handle));
    EXPECT_EQ(served.content("old.txt"), "old content");
    EXPECT_EQ(peer->upload_write(handle, 0, reinterpret_cast<const uint8_t *>("x"), 1).error, EBADF);

    // Ranged reads with their checksum, stat, and the file's facts.
    std::vector<uint8_t> got;
    session::entry facts;
    ASSERT_TRUE(peer->read({"docs", "new.txt"}, 2990, 20, got, facts));
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(10, 'h') + std::string(10, '\0'));
    EXPECT_EQ(facts.size, whole.size());
    ASSERT_TRUE(peer->read({"old.txt"}, 100, 20, got, facts));
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(peer->stat({"docs"}, facts));
    EXPECT_EQ(facts.type, session::entry_type::folder);

    // Rename with and without replacing, remove, remove folder, truncate.
    EXPECT_EQ(peer->rename({"old.txt"}, {"docs", "new.txt"}, false).error, EEXIST);
    ASSERT_TRUE(peer->rename({"old.txt"}, {"docs", "new.txt"}, true));
    EXPECT_EQ(served.content("docs/new.txt"), "old content");
    EXPECT_EQ(peer->rename({"docs"}, {"docs", "inside"}, false).error, EINVAL);
    EXPECT_EQ(peer->remove_folder({"docs"}).error, ENOTEMPTY);
    EXPECT_EQ(peer->remove({"docs"}).error, EISDIR);
    ASSERT_TRUE(peer->truncate({"docs", "new.txt"}, 3));
    EXPECT_EQ(served.content("docs/new.txt"), "old");
    ASSERT_TRUE(peer->truncate({"docs", "new.txt"}, 5));
    EXPECT_EQ(served.content("docs/new.txt"), std::string("old\0\0", 5));
    ASSERT_TRUE(peer->remove({"docs", "new.txt"}));
    ASSERT_TRUE(peer->remove_folder({"docs"}));
    EXPECT_EQ(peer->stat({"docs"}, facts).error, ENOENT);
    ASSERT_TRUE(peer->stamp({}, std::nullopt, 0700).error == EPERM);  // ROOT

    // Free space, and a write beyond it refused before its data.
    served.capacity = 100000;
    uint64_t avail = 0;
    uint64_t total = 0;
    ASSERT_TRUE(peer->space({}, avail, total));
    EXPECT_EQ(total, 100000U);
    ASSERT_TRUE(peer->upload_open({"big"}, false, handle));
    const std::string lots(200000, 'l');
    EXPECT_EQ(peer->upload_write(handle, 0, reinterpret_cast<const uint8_t *>(lots.data()), 150000).error, ENOSPC);
    EXPECT_EQ(peer->upload_resize(handle, 1000000).error, ENOSPC);

    // At most eight uploads at once; a new session abandons them all.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(peer->upload_open({"u" + std::to_string(i)}, false, handle));
    EXPECT_EQ(peer->upload_open({"one-more"}, false, handle).error, EMFILE);
    size_t parts = 0;
    for (const auto &[name, child] : served.find(".")->children) parts += session::is_part_name(name) ? 1U : 0U;
    EXPECT_EQ(parts, 8U);
    auto other = client(0x0badf00d);
    parts = 0;
    for (const auto &[name, child] : served.find(".")->children) parts += session::is_part_name(name) ? 1U : 0U;
    EXPECT_EQ(parts, 0U);
}

// R8.2, R13.1: listings come in pages of at most 1000 entries, sorted by
// their bytes; the client joins them.  A folder of more names than the
// server reads is refused, not read into memory.
TEST_F(Rules, ListingsComeInPages) {
    session::server_settings settings;
    settings.folder_names_max = 3000;
    start(settings);
    for (int i = 0; i < 2500; ++i) served.add_file("d/" + std::to_string(100000 + i), "");
    auto peer = client();
    std::vector<session::entry> page;
    bool more = false;
    ASSERT_TRUE(peer->list_page({"d"}, "", page, more));
    EXPECT_EQ(page.size(), 1000U);
    EXPECT_TRUE(more);
    ASSERT_TRUE(peer->list_page({"d"}, "102499", page, more));
    EXPECT_TRUE(page.empty());
    EXPECT_FALSE(more);
    session::client::listing all;
    std::string problem;
    ASSERT_TRUE((problem = peer->list({"d"}, all).text).empty()) << problem;
    ASSERT_EQ(all.entries.size(), 2500U);
    EXPECT_EQ(all.entries.back().name, "102499");
    for (int i = 2500; i < 3001; ++i) served.add_file("d/" + std::to_string(100000 + i), "");
    const session::status refused = peer->list_page({"d"}, "", page, more);
    EXPECT_EQ(refused.error, EIO);
    EXPECT_EQ(refused.text, "the folder has more than 3000 entries") << refused.text;
}

// R5.4, R6.5, R2.3: a hello of the current session is answered known and
// keeps its uploads; one whose tag is not above the highest taken is a
// duplicate, passed over without an answer.  Frames only a server sends
// are passed over by a server.
TEST_F(Rules, AHelloOfTheCurrentSessionKeepsItsUploadsAndADuplicateIsPassedOver) {
    start();
    raw_end raw(ends.client_end);
    ASSERT_EQ(raw.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    ASSERT_EQ(raw.say(2, "UPLOAD kept empty"), "! UPLOAD 1 0 00000000");
    EXPECT_EQ(raw.hello(3), "! 3 HELLO parlink-session 2 1a2b3c4d rw known 8");
    EXPECT_EQ(raw.hello(3), "");  // a duplicate: no answer
    EXPECT_EQ(raw.hello(2), "");
    ASSERT_TRUE(raw.send(frame_kind::reply, 4, 0, "! BYE"));
    ASSERT_TRUE(raw.send(frame_kind::download, 4, 0, "data"));
    EXPECT_EQ(raw.say(4, "RESIZE 1 2"), "! RESIZE 2");
}

// R5.9, R6.1, R6.2, R6.8, R6.9: a client draws its session at random for
// each run (never 0) and carries it in every frame; it numbers its hello
// and commands 1, 2, 3 ..., and after the hello sends binary frames only.
// Replies of other sessions or tags, and data outside a data phase, are
// passed over and counted by class.
TEST(SessionClientFrames, ASessionIsDrawnPerRunTagsCountUpAndStrayFramesAreCounted) {
    std::vector<uint32_t> drawn;
    for (int run = 0; run < 2; ++run) {
        session_test::wire_ends ends;
        std::vector<std::string> seen;  // what the client sent, in order
        std::thread script([&] {
            raw_end server(ends.server_end, 0);
            session::frame incoming;
            std::vector<session::piece> pieces;
            uint32_t session = 0;
            while (!ends.server_end.peer_closed()) {
                if (!ends.server_end.receive(incoming)) continue;
                session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
                for (const session::piece &p : pieces) {
                    const std::string text(p.text(incoming.bytes));
                    if (p.what == session::piece_class::line) {
                        const auto hello = session::parse_hello_line(text);
                        if (!hello) continue;
                        session = session::judge_hello(*hello).session;
                        seen.push_back("line " + std::to_string(hello->tag));
                        ends.server_end.send_line(session::hello_answer_text({hello->tag, session, false, false, 8}));
                        continue;
                    }
                    if (p.what != session::piece_class::frame) continue;
                    const uint32_t tag = p.header.tag;
                    seen.push_back(std::string(1, static_cast<char>(p.header.kind)) + " " + std::to_string(tag) +
                                   (p.header.session == session ? "" : " other session"));
                    // Stray frames first, then the reply.
                    server.use_session(session ^ 1);
                    server.send(frame_kind::reply, tag, 0, "! STAT d 0 0.000000000 0700");
                    server.use_session(session);
                    server.send(frame_kind::reply, tag - 1, 0, "! STAT d 0 0.000000000 0700");
                    server.send(frame_kind::download, tag, 0, "stray");
                    server.send(frame_kind::reply, tag, 0, "! STAT d 0 0.000000000 0755");
                }
            }
        });
        session::client_settings settings;
        settings.name = "ls";
        session::client peer(ends.client_end, settings);
        std::string problem;
        ASSERT_TRUE((problem = peer.hello().text).empty()) << problem;
        session::entry facts;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(peer.stat({}, facts));
            EXPECT_EQ(facts.mode, 0755U);
        }
        ends.client_end.close();
        script.join();
        EXPECT_NE(peer.session_id(), 0U);
        drawn.push_back(peer.session_id());
        EXPECT_EQ(seen, (std::vector<std::string>{"line 1", "C 2", "C 3", "C 4"}));
        const std::map<std::string, uint64_t> counts = peer.passed_over_counts();
        EXPECT_EQ(counts.at("other sessions"), 3U);
        EXPECT_EQ(counts.at("stale frames"), 3U);
        EXPECT_EQ(counts.at("data outside a phase"), 3U);
    }
    EXPECT_NE(drawn[0], drawn[1]);  // by chance alike once in 2^32 runs
}

// R10.6, R9.5, R9.7: a PUT whose data stops is dropped on the server's
// time limit; its part file keeps the bytes that came in order; a late
// frame of it is answered % STRAY, and the next PUT resumes.
TEST_F(Rules, APutWhoseDataStopsIsDroppedOnTheTimeLimitAndKeepsItsBytes) {
    start();
    raw_end raw(ends.client_end);
    ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
    const std::string bytes(3 * frame, 'p');
    const std::string put = "PUT f " + std::to_string(bytes.size()) + " " + crc_of(bytes) + " 0.000000000 0644 0";
    ASSERT_EQ(raw.say(2, put), "! SEND");
    ASSERT_TRUE(raw.upload(2, 0, bytes.substr(0, frame)));
    EXPECT_FALSE(raw.next());  // the server's time limit passes meanwhile ...
    EXPECT_FALSE(raw.next());  // ... and it is back waiting for commands
    EXPECT_NE(log().find("PUT f: the data broke off: no frame came within the time limit"), std::string::npos)
        << log();
    EXPECT_EQ(served.content(session::part_name("f")), bytes.substr(0, frame));
    ASSERT_TRUE(raw.upload(2, frame, bytes.substr(frame, frame)));
    EXPECT_EQ(raw.reply(), "% STRAY no data is being taken under this tag");
    EXPECT_EQ(raw.say(3, put), "! RESUME " + std::to_string(frame) + " " + crc_of(bytes.substr(0, frame)));
}

// R13.6: a pulling client gives what it pulls the mode less its own mask.
TEST_F(Rules, APullAppliesTheClientsOwnMask) {
    start();
    served.add_file("m", "mode").mode = 0777;
    session::client_settings settings = settings_of(test_session, "pull");
    settings.mode_mask = 027;
    session::client peer(client_link, settings);
    std::string problem;
    ASSERT_TRUE((problem = peer.hello().text).empty()) << problem;
    std::vector<session::step> plan;
    ASSERT_TRUE((problem = peer.plan_pull({"m"}, {}, plan).text).empty()) << problem;
    memory_fs local;
    session_test::recording_observer observer;
    session::run_tally tally;
    peer.pull(local, plan, false, observer, tally);
    ASSERT_EQ(tally.moved, 1U) << observer.notes;
    EXPECT_EQ(local.find("m")->mode, 0750U);
}

// ---- time on the virtual clock ----

// A channel that notes the times its end looks for an incoming frame (a
// receive with time limit 0) and sends a keep-alive.
class watched_channel final : public session_test::forwarding_channel {
public:
    explicit watched_channel(session::channel &inner) : forwarding_channel(inner) {}
    bool send_data(const uint8_t *bytes, size_t size) override {
        if (size > session::frame_header_bytes && bytes[1] == 'R' && bytes[session::frame_header_bytes] == '+') {
            const std::lock_guard<std::mutex> hold(mutex_);
            keep_alives_.push_back(inner_.now_ms());
        }
        return inner_.send_data(bytes, size);
    }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        if (timeout_s == 0) {
            const std::lock_guard<std::mutex> hold(mutex_);
            looks_.push_back(inner_.now_ms());
        }
        return inner_.receive_within(into, timeout_s);
    }
    std::vector<uint64_t> looks() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return looks_;
    }
    std::vector<uint64_t> keep_alives() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return keep_alives_;
    }

private:
    std::mutex mutex_;
    std::vector<uint64_t> looks_;
    std::vector<uint64_t> keep_alives_;  // the times they were sent
};

// R10.2, R10.5: while the server sums a file (a slow disk: 7 ms a block)
// it sends a keep-alive 400 ms after the last frame, never sooner, with a
// DONE that grows, and looks for incoming frames at least every 100 ms.
TEST(SessionTime, KeepAlivesComeEvery400MsAndTheServerLooksEvery100Ms) {
    constexpr uint64_t block = 64 * 1024;
    constexpr uint64_t blocks = 300;
    constexpr uint64_t step_ms = 7;
    session_test::wire_ends ends;
    watched_channel watched(ends.server_end);
    memory_fs served;
    served.add_file("big", "").zero_tail = blocks * block;
    served.before_read = [&](const std::string &, uint64_t, size_t) {
        ends.wire.advance(step_ms);
        return 0;
    };
    session_test::server_thread server(served, watched, ends.server_end);
    raw_end raw(ends.client_end);
    ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
    const std::string zeros(block, '\0');
    uint32_t crc = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        crc = session::crc_add(crc, reinterpret_cast<const uint8_t *>(zeros.data()), zeros.size());
    }
    const std::string size = std::to_string(blocks * block);
    const uint64_t started = ends.client_end.now_ms();
    ASSERT_TRUE(raw.command(2, "GET big " + size + " " + session::crc_text(crc) + " - -"));
    uint64_t last_done = 0;
    for (;;) {
        const raw_end::got one = raw.next(true);
        ASSERT_TRUE(one);
        if (one.payload[0] != '+') {
            EXPECT_EQ(one.payload.substr(0, 7 + size.size()), "! SAME " + size);
            break;
        }
        const uint64_t done = std::stoull(one.payload.substr(7));
        EXPECT_GT(done, last_done) << one.payload;
        last_done = done;
    }
    const uint64_t finished = ends.client_end.now_ms();
    std::vector<uint64_t> sent{started};  // the work starts when the command comes
    for (const uint64_t at : watched.keep_alives()) sent.push_back(at);
    ASSERT_GE(sent.size(), 4U);  // 2.1 s of summing
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GE(sent[i] - sent[i - 1], session::keep_alive_interval_ms) << i;
        EXPECT_LE(sent[i] - sent[i - 1], session::keep_alive_interval_ms + step_ms) << i;
    }
    std::vector<uint64_t> looks{started};
    for (const uint64_t at : watched.looks()) {
        if (at > started && at <= finished) looks.push_back(at);
    }
    looks.push_back(finished);
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_LE(looks[i] - looks[i - 1], 100 + step_ms) << i;
    ends.client_end.close();
}

// R10.7: the waiting hook, which the tool turns into its waiting line, is
// told the seconds while the hello has no answer (from the start) and
// while a reply takes more than a second with only keep-alives coming,
// and once that each wait is over; a quick reply tells it nothing.
TEST(SessionTime, TheWaitingHookIsToldTheSecondsAndTheEndOfEachWait) {
    session_test::wire_ends ends;
    std::thread script([&] {
        raw_end server(ends.server_end);
        session::frame incoming;
        std::vector<session::piece> pieces;
        while (!ends.server_end.peer_closed()) {
            if (!ends.server_end.receive(incoming)) continue;
            session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
            for (const session::piece &p : pieces) {
                const std::string text(p.text(incoming.bytes));
                if (const auto hello = session::parse_hello_line(text); p.what == session::piece_class::line && hello) {
                    ends.wire.advance(2500);  // a slow answer
                    ends.server_end.send_line(session::hello_answer_text({hello->tag, test_session, false, false, 8}));
                } else if (p.what == session::piece_class::frame && text == "STAT slow") {
                    for (int done = 1; done <= 6; ++done) {
                        server.send(frame_kind::reply, p.header.tag, 0, "+ WAIT " + std::to_string(done));
                        ends.wire.advance(500);
                    }
                    server.send(frame_kind::reply, p.header.tag, 0, "! STAT f 1 0.000000000 0644");
                } else if (p.what == session::piece_class::frame) {
                    server.send(frame_kind::reply, p.header.tag, 0, "! STAT f 1 0.000000000 0644");
                }
            }
        }
    });
    std::vector<std::pair<session::wait_stage, uint64_t>> told;
    session::client_settings settings = settings_of(test_session, "ls");
    settings.waiting = [&](session::wait_stage stage, uint64_t seconds) { told.emplace_back(stage, seconds); };
    session::client peer(ends.client_end, settings);
    std::string problem;
    ASSERT_TRUE((problem = peer.hello().text).empty()) << problem;
    using stage = session::wait_stage;
    // The seconds rise from `first` to at most `most` (when the client reads
    // a frame depends on its thread), and the end comes once.
    const auto expect_wait = [&told](stage what, uint64_t first, uint64_t most) {
        ASSERT_GE(told.size(), 2U);
        EXPECT_EQ(told.back(), std::make_pair(stage::over, uint64_t{0}));
        EXPECT_EQ(told.front().second, first);
        for (size_t i = 0; i + 1 < told.size(); ++i) {
            EXPECT_EQ(told[i].first, what) << i;
            if (i > 0) {
                EXPECT_GT(told[i].second, told[i - 1].second) << i;
            }
            EXPECT_LE(told[i].second, most) << i;
        }
        told.clear();
    };
    expect_wait(stage::hello, 0, 2);
    session::entry facts;
    ASSERT_TRUE(peer.stat({"quick"}, facts));
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(peer.stat({"slow"}, facts));
    ASSERT_FALSE(told.empty());
    ASSERT_GE(told.front().second, 1U);
    expect_wait(stage::reply, told.front().second, 3);
    ends.client_end.close();
    script.join();
}

// R8.13, R10.1: the server waits for commands without end; an upload that
// no command has named for 3600 s ends and its part
// file goes; one named within the hour stays.
TEST(SessionTime, AnUploadNoCommandNamedForAnHourEnds) {
    session_test::wire_ends ends;
    memory_fs served;
    session_test::server_thread server(served, ends.server_end, ends.server_end);
    raw_end raw(ends.client_end);
    ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
    ASSERT_EQ(raw.say(2, "UPLOAD named empty"), "! UPLOAD 1 0 00000000");
    ASSERT_EQ(raw.say(3, "UPLOAD unused empty"), "! UPLOAD 2 0 00000000");
    const uint64_t opened = ends.client_end.now_ms();
    // The clock moves on while the server waits for commands; the test's
    // own wait for a frame that does not come lets it go round its wait.
    const auto idle_until = [&](uint64_t at_ms) {
        const uint64_t wait_ms = session::limit_ms(session_test::wire_ends::timeout_s);
        ASSERT_GE(at_ms, ends.client_end.now_ms() + wait_ms);
        ends.wire.advance(at_ms - wait_ms - ends.client_end.now_ms());
        EXPECT_FALSE(raw.next());
        EXPECT_EQ(ends.client_end.now_ms(), at_ms);
    };
    idle_until(opened + 3599 * 1000);
    EXPECT_EQ(raw.say(4, "RESIZE 1 0"), "! RESIZE 0");
    idle_until(opened + 3602 * 1000);
    EXPECT_EQ(raw.say(5, "RESIZE 2 0"), "? HANDLE no such upload");
    EXPECT_EQ(raw.say(6, "RESIZE 1 3"), "! RESIZE 3");
    size_t parts = 0;
    for (const auto &[name, child] : served.find(".")->children) parts += session::is_part_name(name) ? 1U : 0U;
    EXPECT_EQ(parts, 1U);
    EXPECT_NE(server.log().find("upload 2 ended: no command named it for an hour"), std::string::npos)
        << server.log();
    ends.client_end.close();
}

// A server that sees the other end held for its time limit with nothing
// sent since says once that the other end may be a server too; a client
// that said hello and went quiet is no such sign.
TEST(SessionSecondServer, ASilentHolderOfTheOtherEndIsToldOnceAsMaybeAServer) {
    for (const bool hello : {false, true}) {
        SCOPED_TRACE(hello ? "a client said hello" : "nothing came");
        session_test::wire_ends ends;
        memory_fs served;
        session_test::server_thread server(served, ends.server_end, ends.server_end);
        raw_end raw(ends.client_end);
        if (hello) {
            ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
        }
        // Each wait for a frame that does not come lets 3 s go by.
        for (int i = 0; i < 8; ++i) EXPECT_FALSE(raw.next());
        const std::string log = server.log();
        size_t told = 0;
        for (size_t at = log.find("it may be a server too"); at != std::string::npos;
             at = log.find("it may be a server too", at + 1)) {
            ++told;
        }
        EXPECT_EQ(told, hello ? 0U : 1U) << log;
        ends.client_end.close();
    }
}

// R11.3: a plain transfer is stored up to 2147483647 bytes and the free
// space; one byte more and it is refused, nothing kept.  (The bound is a
// setting so that a test need not send 2 GiB.)
TEST(SessionPlainTransfer, IsStoredUpToItsBoundAndTheFreeSpace) {
    EXPECT_EQ(session::server_settings{}.plain_transfer_max, 2147483647U);
    const std::string chunks[] = {std::string(2048, 'a'), std::string(2048, 'b'), "end"};
    const struct {
        uint64_t bound;
        uint64_t capacity;
        const char *log;  // the line the server logs, from its start
    } rows[] = {
        {4099, UINT64_MAX, "stored a plain file transfer (parlink send) of 4099 bytes as parlink-send-"},
        {4098, UINT64_MAX,
         "refused a plain file transfer (parlink send): it grew past 4098 bytes; the sender fails on its time limit"},
        {2147483647, 3000, "refused a plain file transfer (parlink send): writing failed: "},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.bound);
        session_test::wire_ends ends;
        memory_fs served;
        served.capacity = row.capacity;
        session::server_settings settings;
        settings.plain_transfer_max = row.bound;
        session_test::server_thread server(served, ends.server_end, ends.server_end, settings);
        for (int type = 1; type <= 3; ++type) {
            const std::string &bytes = chunks[type - 1];
            ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), type);
        }
        raw_end raw(ends.client_end);
        EXPECT_FALSE(raw.next());  // the server is back at commands after a quiet second
        ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
        EXPECT_NE(server.log().find(row.log), std::string::npos) << server.log();
        size_t stored = 0;
        for (const auto &[name, child] : served.find(".")->children) {
            if (name.rfind("parlink-send-", 0) == 0 && served.content(name).size() == 4099) ++stored;
        }
        EXPECT_EQ(served.find(".")->children.size(), stored);  // no part file is left
        EXPECT_EQ(stored, row.bound >= 4099 && row.capacity > 4099 ? 1U : 0U);
        ends.client_end.close();
    }
}

// R11.2, R12.2: the name is picked at the first chunk and the rename at
// the last cannot replace: a file that came to the name in between stays,
// and the transfer takes the next free name.  Its part file is named as
// the server's own work: a PUT's part file for that name stays as well.
TEST(SessionPlainTransfer, IsStoredUnderANameNoFileTookMeanwhile) {
    const std::string picked = "parlink-send-20251222-192607";
    session_test::wire_ends ends;
    memory_fs served;
    served.add_file(session::part_name(picked), "a PUT's part file");
    session::server_settings settings;
    // Asked on the server's thread: for the name at the first chunk, for
    // the file's time at the rename, once the transfer's part file is there.
    settings.wall_clock = [&served, &picked] {
        for (const auto &[name, child] : served.find(".")->children) {
            if (name.rfind("..send-", 0) == 0 && !served.exists(picked)) served.add_file(picked, "came meanwhile");
        }
        return session::file_time{1766431567, 0};
    };
    session_test::server_thread server(served, ends.server_end, ends.server_end, settings);
    const std::string chunks[] = {std::string(2048, 'a'), "end"};
    ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(chunks[0].data()), chunks[0].size(), 1);
    ends.client_end.send_typed(reinterpret_cast<const uint8_t *>(chunks[1].data()), chunks[1].size(), 3);
    raw_end raw(ends.client_end);
    EXPECT_FALSE(raw.next());
    ASSERT_EQ(raw.hello(1).substr(0, 2), "! ");
    EXPECT_EQ(served.content(picked), "came meanwhile");
    EXPECT_EQ(served.content(picked + "-2"), chunks[0] + chunks[1]);
    EXPECT_EQ(served.content(session::part_name(picked)), "a PUT's part file");
    EXPECT_NE(server.log().find("of 2051 bytes as " + picked + "-2"), std::string::npos) << server.log();
    EXPECT_EQ(served.find(".")->children.size(), 3U);  // no part file of its own is left
    ends.client_end.close();
}

// R11.5: what `recv` and `get` make of a frame they took: refused with the
// reason for each kind of session frame, a hello answered; plain bytes and
// lines that are no session's are taken.
TEST(SessionPlainReceiver, RefusesEverySessionFrameAndAnswersOnlyAHello) {
    const std::string client = "the other end is running a session client (parlink push, pull, ls or mount); run parlink serve here";
    const std::string server = "the other end is running parlink serve; run parlink ls, push or pull here";
    const auto binary = [](frame_kind kind) {
        const std::vector<uint8_t> bytes = session::frame_bytes({kind, 0x1a2b3c4d, 7, 0}, "x");
        return std::string(bytes.begin(), bytes.end());
    };
    const struct {
        std::string bytes;
        int type;
        const char *reason;  // nullptr: taken
        const char *answer;
    } rows[] = {
        {"5 HELLO parlink-session 2 1a2b3c4d pull\r\n", 0,
         "the other end is running parlink pull, a session client; run parlink serve here",
         "? 5 the other end runs parlink recv, not parlink serve"},
        {"! 5 HELLO parlink-session 2 1a2b3c4d rw new 8\r\n", 0, server.c_str(), ""},
        {binary(frame_kind::command), 0, client.c_str(), ""},
        {binary(frame_kind::upload), 0, client.c_str(), ""},
        {binary(frame_kind::reply), 0, server.c_str(), ""},
        {binary(frame_kind::download), 0, server.c_str(), ""},
        {binary(frame_kind::listing), 0, server.c_str(), ""},
        {binary(frame_kind::command), 2, nullptr, ""},  // a file's chunk is never a session's
        {"hello, world\n", 0, nullptr, ""},
        {"1 HELLO\r\n", 0, nullptr, ""},  // no word after HELLO: no hello
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.bytes);
        const auto refusal = session::refuse_session_frame(reinterpret_cast<const uint8_t *>(row.bytes.data()),
                                                           row.bytes.size(), row.type, "recv");
        ASSERT_EQ(refusal.has_value(), row.reason != nullptr);
        if (!refusal) continue;
        EXPECT_EQ(refusal->reason, row.reason);
        EXPECT_EQ(refusal->answer, row.answer);
    }
}

}  // namespace
