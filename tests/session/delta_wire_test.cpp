// Changed-parts-only pushes and pulls in one process against the real
// server: a delta and every reason to go whole, the server's refusals of
// hostile deltas and signatures and its signature's bytes, and a file
// that changed under the server between the signature and the delta.
#include <gtest/gtest.h>

#include "delta_support.h"
#include "in_memory.h"

namespace {

using delta_support::delta_of;
using delta_support::random_bytes;
using delta_support::signature_of;
using session::memory_fs;

// old with 1 KiB changed every 64 KiB.
std::string changed_in_places(std::string old) {
    // The length stays the same, and seeding by position makes every call change a given string
    // alike. A file of 1 MiB gets 16 places, 16 KiB in all; one of 300000 bytes gets 5.
    for (size_t at = 5000; at + 1024 < old.size(); at += 65536) {
        old.replace(at, 1024, random_bytes(1024, static_cast<uint32_t>(at)));
    }
    return old;
}

// A server of the newest version given serving `served`, and a client.
struct two_ends {
    // ends is declared first because server and peer are built on it: members are made in the
    // order of their declaration and destroyed in reverse, so it also outlives both.
    two_ends(memory_fs &served, uint32_t server_newest, bool whole_file)
        : server(served, ends.server_end, ends.server_end, server_settings(server_newest)),
          peer(ends.client_end, client_settings(whole_file)) {}
    // The body runs before any member is destroyed, so the connection is closed while the server
    // thread and the client still exist.
    ~two_ends() { ends.client_end.close(); }
    static session::server_settings server_settings(uint32_t newest) {
        session::server_settings settings;
        settings.newest_version = newest;
        return settings;
    }
    static session::client_settings client_settings(bool whole_file) {
        session::client_settings settings;
        settings.whole_file = whole_file;
        return settings;
    }
    session_test::wire_ends ends;
    session_test::server_thread server;
    session::client peer;
};

// R19.1, R19.7, R19.8: a push as a delta, and every reason to go whole.
TEST(DeltaPush, ADeltaWhereItPaysAndTheWholeFileOtherwise) {
    const std::string old = random_bytes(1 << 20, 1);
    // Each row after the first changes one condition of the delta: the client's setting, the
    // server's version, the old file, or how much the two files share. With nothing in common a
    // delta would be all literals and save nothing, so the file goes whole.
    const struct {
        const char *what;
        std::string there;  // at the server; "-" for none
        std::string sent;
        bool whole_file;
        uint32_t server_newest;
        bool as_delta;
    } cases[] = {
        {"a few changed places", old, changed_in_places(old), false, 3, true},
        {"--whole-file", old, changed_in_places(old), true, 3, false},
        {"a version-2 server", old, changed_in_places(old), false, 2, false},
        {"no old file", "-", changed_in_places(old), false, 3, false},
        {"an old file below the least", old.substr(0, session::delta_old_min_bytes - 1), changed_in_places(old), false,
         3, false},
        {"nothing in common", old, random_bytes(1 << 20, 2), false, 3, false},
        {"the same", old, old, false, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_fs served;
        // Without a file at the server, f is created by the push.
        if (c.there != "-") served.add_file("f", c.there);
        two_ends both(served, c.server_newest, c.whole_file);
        session::client &peer = both.peer;
        ASSERT_EQ(peer.hello().text, "");
        std::vector<std::unique_ptr<session::file_system>> locals;
        locals.push_back(std::make_unique<memory_fs>());
        static_cast<memory_fs &>(*locals[0]).add_file("f", c.sent);
        std::vector<session::step> plan;
        session::client::plan_push(*locals[0], 0, {"f"}, {}, plan);
        session_test::recording_observer observer;
        session::run_tally tally;
        peer.push(locals, plan, false, observer, tally);
        // One file, so exactly one of the two counts is 1; a file that failed would leave both at
        // 0.
        EXPECT_EQ(tally.moved + tally.unchanged, 1U) << observer.notes;
        EXPECT_EQ(tally.as_delta, c.as_delta ? 1U : 0U);
        EXPECT_TRUE(served.content("f") == c.sent);
        // This has to be asked first: the row with equal files also has as_delta false, and the
        // last branch would expect its full megabyte to have moved.
        if (c.there == c.sent) {
            EXPECT_EQ(observer.ended, "f unchanged\n");
            EXPECT_EQ(observer.moved, 0U);
        } else if (c.as_delta) {
            // The 16 changed places touch two blocks each, about 32 KiB of literals, far below the
            // fifth of 1 MiB, 209715 bytes.
            EXPECT_LT(observer.moved, c.sent.size() / 5);
            EXPECT_EQ(observer.ended, "f copied as a delta\n");
        } else {
            // Exactly the file's size: a signature fetched before the client settles on the whole
            // file is not counted as moved.
            EXPECT_EQ(observer.moved, c.sent.size());
        }
    }
}

// R19.1, R19.9: a pull as a delta, and every reason to go whole.
TEST(DeltaPull, ADeltaWhereItPaysAndTheWholeFileOtherwise) {
    const std::string old = random_bytes(1 << 20, 1);
    // The roles are turned round: here is the old file at the client, served the new one at the
    // server. The text the observer gets at the end tells the three outcomes apart.
    const struct {
        const char *what;
        std::string here;  // "-" for none
        std::string served;
        bool whole_file;
        uint32_t server_newest;
        const char *ended;
    } cases[] = {
        {"a few changed places", old, changed_in_places(old), false, 3, "f copied as a delta\n"},
        {"--whole-file", old, changed_in_places(old), true, 3, "f copied\n"},
        {"a version-2 server", old, changed_in_places(old), false, 2, "f copied\n"},
        {"no copy here", "-", changed_in_places(old), false, 3, "f copied\n"},
        {"nothing in common", old, random_bytes(1 << 20, 2), false, 3, "f copied\n"},
        {"the same", old, old, false, 3, "f unchanged\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        memory_fs served;
        served.add_file("f", c.served);
        two_ends both(served, c.server_newest, c.whole_file);
        session::client &peer = both.peer;
        ASSERT_EQ(peer.hello().text, "");
        memory_fs local;
        if (c.here != "-") local.add_file("f", c.here);
        std::vector<session::step> plan;
        ASSERT_EQ(peer.plan_pull(session::names_of("f"), {}, plan).text, "");
        session_test::recording_observer observer;
        session::run_tally tally;
        peer.pull(local, plan, false, observer, tally);
        EXPECT_EQ(observer.ended, c.ended) << observer.notes;
        EXPECT_TRUE(local.content("f") == c.served);
        // The part file must be gone after each way of pulling, whether the file came whole, as a
        // delta or not at all.
        EXPECT_FALSE(local.exists(session::part_name("f")));
        // Only a delta has a bound on the bytes moved; the text checked above already settles
        // whether one was due.
        if (tally.as_delta > 0) {
            EXPECT_LT(observer.moved, c.served.size() / 5);
        }
    }
}

// A raw client at version 3 against the real server.
class DeltaServer : public session_test::raw_server_test {
protected:
    // Says hello at version 3, which SIGS, DELTA and PATCH need, and pins the server's whole
    // answer. The file must be in served before the commands that name it.
    void start3() {
        server_ = std::make_unique<session_test::server_thread>(served, ends.server_end, ends.server_end);
        ASSERT_EQ(raw.hello(1, "push", 3), "! 1 HELLO parlink-session 3 1a2b3c4d rw new 8");
    }
    // A PATCH of f to `changed` with delta, its U frames, and the reply.
    std::string patch(const std::string &changed, uint64_t old_size, const std::string &delta) {
        // The command and its upload frames share one tag, so it is taken once and kept for the
        // loop.
        const uint32_t tag = ++tag_;
        const std::string sent = "PATCH f " + std::to_string(changed.size()) + " " + session_test::crc_of(changed) +
                                 " 1700000000.000000000 0644 " + std::to_string(old_size) + " " +
                                 std::to_string(delta.size());
        const std::string first = raw.say(tag, sent);
        // Any other answer ends the exchange before a frame is sent, so a caller sees a refusal of
        // the command and a refusal of the delta in the same way.
        if (first != "! SEND") return first;
        for (size_t at = 0; at < delta.size(); at += session::frame_payload_max) {
            // The frame's position is its offset in the delta, not in the file being built. substr
            // cuts the last frame to what is left.
            raw.upload(tag, at, std::string_view(delta).substr(at, session::frame_payload_max));
        }
        return raw.reply();
    }
    bool part_left() { return served.exists(session::part_name("f")); }
};

// R19.3, R19.7, R19.8: the signature's bytes and a file built from a delta.
TEST_F(DeltaServer, SendsItsSignatureAndBuildsFromADelta) {
    const std::string old = random_bytes(300000, 3);
    served.add_file("f", old);
    start3();
    const std::string sig = signature_of(old);
    // The size and crc are those of the client's copy. When they match the served file there is
    // nothing to send; the next command gives another crc and so gets the signature.
    EXPECT_EQ(raw.say(++tag_, "SIGS f 300000 " + session_test::crc_of(old)), "! SAME");
    ASSERT_EQ(raw.say(++tag_, "SIGS f 300000 00000000"), "! SIGS 300000 " + std::to_string(sig.size()));
    std::string came;
    // The frames must join without gap or overlap, each starting where the bytes so far end, until
    // the announced 12 + 293 * 16 = 4700 bytes are there.
    while (came.size() < sig.size()) {
        const session_test::raw_end::got one = raw.next();
        ASSERT_TRUE(one);
        ASSERT_EQ(one.header.kind, session::frame_kind::download);
        ASSERT_EQ(one.header.position, came.size());
        came += one.payload;
    }
    EXPECT_TRUE(came == sig);
    const std::string changed = changed_in_places(old);
    // Only the first 7 characters are compared, as the answer goes on after DONE. The content and
    // the missing part file show that the build took f's place.
    EXPECT_EQ(patch(changed, old.size(), delta_of(old, changed)).substr(0, 7), "! DONE ");
    EXPECT_TRUE(served.content("f") == changed);
    EXPECT_FALSE(part_left());
    // A file the server does not have has no signature, and the client is told to send it whole.
    EXPECT_EQ(raw.say(++tag_, "SIGS none 10 00000000"), "! WHOLE");
}

// R19.5, R19.8: every hostile delta refused, the old file kept.
TEST_F(DeltaServer, RefusesHostileDeltasAndKeepsTheOldFile) {
    const std::string old(session::delta_old_min_bytes, 'o');
    served.add_file("f", old);
    start3();
    const std::string magic = "rs\x02\x36";
    const std::string changed(2048, 'o');
    // Deltas with zero bytes in them are built with an explicit length, since a string made from a
    // plain literal would end at the first zero. In the second row 47 has a length of four bytes,
    // 0x00001000 = 4096, against the 2048 announced. The fourth delta is just as long as the new
    // file, and a delta must be shorter.
    const struct {
        const char *what;
        std::string delta;
        uint64_t old_size;
        std::string reply;
    } cases[] = {
        // COPY from 65000, 1024 bytes.
        {"a copy past the old file", magic + std::string("\x4a\xfd\xe8\x04\x00\x00", 6), old.size(),
         "% DELTA the delta copies from past the old file's end"},
        {"more than the announced size", magic + std::string("\x47\x00\x00\x00\x10\x00\x00", 7), old.size(),
         "% DELTA the delta builds more than the announced size"},
        {"not a delta", "not a delta at all", old.size(), "% DELTA the stream is malformed"},
        {"a delta as long as the file", std::string(2048, 'x'), old.size(),
         "? LENGTH a delta is shorter than its file"},
        {"an old size the file does not have", magic + std::string(1, '\0'), old.size() + 1,
         "% CHANGED the file changed while it was read"},
    };
    // All rows run in one session, so each refusal must also leave the server ready for the next
    // command.
    for (const auto &c : cases) {
        EXPECT_EQ(patch(changed, c.old_size, c.delta), c.reply) << c.what;
        EXPECT_TRUE(served.content("f") == old) << c.what;
        EXPECT_FALSE(part_left()) << c.what;
    }
}

// R19.8: the crc32 of the whole new file catches a change under the server.
TEST_F(DeltaServer, AFileThatChangedUnderTheServerIsCaughtAndStays) {
    const std::string old = random_bytes(300000, 4);
    served.add_file("f", old);
    start3();
    const std::string changed = changed_in_places(old);
    const std::string delta = delta_of(old, changed);
    // Another writer changes the server's file after its signature went.
    std::string other = old;
    // Byte 1 is in a block the delta copies, as the first changed place starts at 5000. The size
    // stays at 300000, so the old size in PATCH still fits and only the crc of the built file can
    // show the change.
    other[1] ^= 0x55;
    served.add_file("f", other);
    const std::string answer = patch(changed, old.size(), delta);
    EXPECT_EQ(answer.substr(0, 11), "% MISMATCH ") << answer;
    // The other writer's bytes stay: the failed build must bring back neither the earlier content
    // nor a mixture.
    EXPECT_TRUE(served.content("f") == other);
    EXPECT_FALSE(part_left());
}

// R19.6: a signature past its length, or of the wrong header, refused.
TEST_F(DeltaServer, RefusesAHostileSignature) {
    const std::string served_bytes = random_bytes(300000, 6);
    served.add_file("f", served_bytes);
    start3();
    const std::string have = random_bytes(200000, 7);
    std::string sig = signature_of(have);
    // Byte 6 belongs to the block size, which becomes 2048, while 200000 bytes call for 1024.
    sig[6] = 0x08;  // a block the size does not give
    // For a pull the client sends its own copy's size and crc, then that copy's signature for the
    // server to make a delta against.
    const std::string command = "DELTA f 200000 " + session_test::crc_of(have);
    ASSERT_EQ(raw.say(++tag_, command), "! SEND");
    for (size_t at = 0; at < sig.size(); at += session::frame_payload_max) {
        raw.upload(tag_, at, std::string_view(sig).substr(at, session::frame_payload_max));
    }
    EXPECT_EQ(raw.reply(), "% DELTA the signature's header does not fit the old file's size");
    // The session goes on after the refusal, and a copy equal to the served file is answered with
    // SAME, with no signature asked for.
    EXPECT_EQ(raw.say(++tag_, "DELTA f 300000 " + session_test::crc_of(served_bytes)).substr(0, 7), "! SAME ");
}

// R19.1: no deltas at version 2.
TEST_F(DeltaServer, AVersion2SessionHasNoDeltas) {
    served.add_file("f", random_bytes(100000, 5));
    start();
    // Both commands are unknown at this version, which is not the WHOLE that version 3 answers for
    // a file it lacks. A client therefore has to go by the version agreed in the hello.
    EXPECT_EQ(raw.say(++tag_, "SIGS f 100000 00000000"), "? UNKNOWN unknown command");
    EXPECT_EQ(raw.say(++tag_, "DELTA f 100000 00000000"), "? UNKNOWN unknown command");
}

}  // namespace
