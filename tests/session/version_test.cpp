// Version 3 against version 2 (docs/session.md R5.1, R5.2, R18.1): the hello
// offers 2,3 and the answer names the highest version both speak, at both
// ends; a version-2 peer on either side keeps the session at version 2,
// and files go and come back whole at every pairing.
#include <gtest/gtest.h>

#include "in_memory.h"

namespace {

using session::memory_fs;

// R5.1, R5.2: what the server answers each offer, at each newest version.
TEST(SessionVersions, TheAnswerNamesTheHighestVersionBothSpeak) {
    const struct {
        const char *offer;
        uint32_t server_newest;
        const char *answer;
    } cases[] = {
        {"2,3", 3, "! 1 HELLO parlink-session 3 1a2b3c4d rw new 8"},
        {"2", 3, "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8"},
        {"3", 3, "! 1 HELLO parlink-session 3 1a2b3c4d rw new 8"},
        {"2,3,7", 3, "! 1 HELLO parlink-session 3 1a2b3c4d rw new 8"},
        {"2,3", 2, "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8"},
        {"3", 2, "? 1 this server speaks parlink-session 2, not parlink-session 3 1a2b3c4d push"},
        {"1", 3, "? 1 this server speaks parlink-session 2,3, not parlink-session 1 1a2b3c4d push"},
    };
    for (const auto &c : cases) {
        session_test::wire_ends ends;
        memory_fs served;
        session::server_settings settings;
        settings.newest_version = c.server_newest;
        session_test::server_thread server(served, ends.server_end, ends.server_end, settings);
        ends.client_end.send_line(std::string("1 HELLO parlink-session ") + c.offer + " 1a2b3c4d push");
        session_test::raw_end raw(ends.client_end);
        EXPECT_EQ(raw.next_line(), c.answer) << c.offer << " to a server of " << c.server_newest;
        ends.client_end.close();
    }
    EXPECT_EQ(session::hello_text(4, session_test::test_session, "pull"), "4 HELLO parlink-session 2,3 1a2b3c4d pull");
    EXPECT_EQ(session::hello_text(4, session_test::test_session, "pull", 2), "4 HELLO parlink-session 2 1a2b3c4d pull");
}

// R5.2, R5.6: a client takes an answer only at a version it offered.
TEST(SessionVersions, AClientRefusesAnAnswerAtAVersionItDidNotOffer) {
    session_test::wire_ends ends;
    std::thread fake([&ends] {
        session_test::raw_end raw(ends.server_end);
        const std::string hello = raw.next_line();
        ends.server_end.send_line("! 1 HELLO parlink-session 3 1a2b3c4d rw new 8");
        EXPECT_EQ(hello, "1 HELLO parlink-session 2 1a2b3c4d ls");
    });
    session::client_settings settings;
    settings.newest_version = 2;
    settings.draw_session = [] { return session_test::test_session; };
    session::client peer(ends.client_end, settings);
    const session::status said = peer.hello();
    EXPECT_NE(said.text.find("not understood"), std::string::npos) << said.text;
    fake.join();
}

// Version 2 against version 3 both ways, and 3 against 3: the agreed
// version at both ends, and a push and a pull whole.
TEST(SessionVersions, EveryPairingAgreesAndCarriesFilesWhole) {
    const struct {
        uint32_t client_newest, server_newest, agreed;
    } pairs[] = {{3, 3, 3}, {2, 3, 2}, {3, 2, 2}, {2, 2, 2}};
    std::string bytes;
    for (int i = 0; i < 20000; ++i) bytes += "line " + std::to_string(i % 97) + " of a text\n";
    for (const auto &p : pairs) {
        SCOPED_TRACE(std::to_string(p.client_newest) + " against " + std::to_string(p.server_newest));
        session_test::wire_ends ends;
        memory_fs served;
        memory_fs local;
        session::server_settings server_settings;
        server_settings.newest_version = p.server_newest;
        session_test::server_thread server(served, ends.server_end, ends.server_end, server_settings);
        session::client_settings settings;
        settings.newest_version = p.client_newest;
        session::client peer(ends.client_end, settings);
        ASSERT_EQ(peer.hello().text, "");
        EXPECT_EQ(peer.agreed().version(), p.agreed);
        EXPECT_EQ(peer.agreed().compressed_data(), p.agreed >= 3);

        std::vector<std::unique_ptr<session::file_system>> locals;
        locals.push_back(std::make_unique<memory_fs>());
        static_cast<memory_fs &>(*locals[0]).add_file("a.txt", bytes);
        std::vector<session::step> plan;
        session::client::plan_push(*locals[0], 0, {"a.txt"}, {}, plan);
        session_test::recording_observer observer;
        session::run_tally pushed;
        peer.push(locals, plan, false, observer, pushed);
        EXPECT_EQ(pushed.moved, 1U) << observer.notes;
        EXPECT_TRUE(served.content("a.txt") == bytes);

        served.add_file("b.txt", bytes + "more");
        plan.clear();
        ASSERT_EQ(peer.plan_pull(session::names_of("b.txt"), {}, plan).text, "");
        session::run_tally pulled;
        peer.pull(local, plan, false, observer, pulled);
        EXPECT_EQ(pulled.moved, 1U) << observer.notes;
        EXPECT_TRUE(local.content("b.txt") == bytes + "more");
        ends.client_end.close();
    }
}

}  // namespace
