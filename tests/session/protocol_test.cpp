// The session protocol in one process, over the memory channel and file
// systems: files pushed and pulled whole, resumed at every offset around a
// frame's edge, through every reply lost once and every data frame sent
// twice, dropped or spoiled, and a server that cannot read a file on.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "in_memory.h"

namespace {

using session::memory_fs;
using session::path_names;
using session_test::fault;

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

constexpr size_t frame = session::frame_payload_max;

// A server on its own thread, a client on the test's, faults at both.
class Protocol : public session_test::two_ends_test {
protected:
    void SetUp() override { start(); }

    session::run_tally push(const std::string &name, bool no_clobber = false) {
        std::vector<std::unique_ptr<session::file_system>> locals;
        locals.push_back(std::make_unique<memory_fs>());
        auto &source = static_cast<memory_fs &>(*locals[0]);
        source.add_file(name, local.content(name));
        source.find(name)->mode = local.find(name)->mode;
        source.find(name)->mtime = local.find(name)->mtime;
        session::client peer(client_link, settings());
        std::string problem;
        session::run_tally tally;
        if (!(problem = peer.hello().text).empty()) {
            ADD_FAILURE() << problem;
            return tally;
        }
        std::vector<session::step> plan;
        session::client::plan_push(source, 0, {name}, {}, plan);
        peer.push(locals, plan, no_clobber, observer, tally);
        return tally;
    }

    session::run_tally pull(const std::string &name) {
        session::client peer(client_link, settings());
        std::string problem;
        session::run_tally tally;
        std::vector<session::step> plan;
        if (!(problem = peer.hello().text).empty() ||
            !(problem = peer.plan_pull(session::names_of(name), {}, plan).text).empty()) {
            ADD_FAILURE() << problem;
            return tally;
        }
        peer.pull(local, plan, false, observer, tally);
        return tally;
    }
};

// R8.4, R8.5, R9.8
TEST_F(Protocol, AFileGoesAndComesBackWholeWithItsTimeAndMode) {
    const std::string bytes = random_bytes(5 * frame + 7, 1);
    local.add_file("file.bin", bytes).mode = 0640;
    local.find("file.bin")->mtime = session::file_time{1234567890, 123456789};
    const session::run_tally pushed = push("file.bin");
    EXPECT_EQ(pushed.moved, 1U) << observer.notes;
    ASSERT_TRUE(served.content("file.bin") == bytes);
    EXPECT_EQ(served.find("file.bin")->mode, 0640U);
    EXPECT_EQ(served.find("file.bin")->mtime, (session::file_time{1234567890, 123456789}));
    EXPECT_EQ(push("file.bin").unchanged, 1U);

    local.find("file.bin")->data->assign("old");
    EXPECT_EQ(pull("file.bin").moved, 1U) << observer.notes;
    EXPECT_TRUE(local.content("file.bin") == bytes);
    EXPECT_EQ(local.find("file.bin")->mode, 0640U);
    EXPECT_FALSE(local.exists(session::part_name("file.bin")));
}

// R1.1, R2.9, R9.1: every frame either end sends is one link frame of at
// most 2048 bytes (a channel sends type 0 only; layering_test checks that
// the session calls no other sending function); a full data frame
// carries 2024 file bytes of its 2048; and one exchange goes at a time:
// the client sends no command between a command and its final reply.
TEST_F(Protocol, OneExchangeAtATimeInLinkFramesWhoseFullDataFramesCarry2024Bytes) {
    std::mutex mutex;
    std::string order;  // the client's frames, and 'r' for the server's final replies
    std::map<char, std::vector<size_t>> sizes;
    client_link.on_send = [&](char kind, size_t bytes) {
        const std::lock_guard<std::mutex> hold(mutex);
        order += kind;
        sizes[kind].push_back(bytes);
    };
    server_link.on_send = [&](char kind, size_t bytes) {
        const std::lock_guard<std::mutex> hold(mutex);
        if (kind == 'R') order += 'r';
        sizes[kind].push_back(bytes);
    };
    local.add_file("up", random_bytes(5 * frame + 7, 3));
    served.add_file("down", random_bytes(5 * frame + 7, 4));
    EXPECT_EQ(push("up").moved, 1U) << observer.notes;
    EXPECT_EQ(pull("down").moved, 1U) << observer.notes;
    const std::lock_guard<std::mutex> hold(mutex);
    const std::vector<size_t> data = {2048, 2048, 2048, 2048, 2048, 24 + 7};
    EXPECT_EQ(sizes['U'], data);
    EXPECT_EQ(sizes['D'], data);
    for (const auto &[kind, all] : sizes) {
        for (const size_t bytes : all) EXPECT_LE(bytes, session::link_frame_bytes) << kind;
    }
    bool under_way = false;
    for (const char kind : order) {
        if (kind == 'C') {
            EXPECT_FALSE(under_way) << order;
            under_way = true;
        }
        if (kind == 'r') under_way = false;
    }
    EXPECT_FALSE(under_way) << order;
}

// R8.4, R8.5, R9.3: a part file of OFFSET good bytes at the receiving end:
// the transfer goes on from there, and the file is whole.
TEST_F(Protocol, ATransferResumesAtEveryOffsetAroundAFrameEdge) {
    const std::string bytes = random_bytes(3 * frame + 5, 2);
    local.add_file("file.bin", bytes);
    served.add_file("pulled.bin", bytes);
    for (const size_t offset : {size_t{1}, frame - 1, frame, frame + 1, 2 * frame, 3 * frame, bytes.size() - 1,
                                bytes.size()}) {
        SCOPED_TRACE(offset);
        served.add_file(session::part_name("file.bin"), bytes.substr(0, offset)).mode = 0600;
        if (served.exists("file.bin")) served.find(".")->children.erase("file.bin");
        observer = {};
        const session::run_tally pushed = push("file.bin");
        EXPECT_EQ(pushed.moved, 1U) << observer.notes;
        // A whole part file is completed at once (R8.5): nothing is resumed.
        EXPECT_EQ(pushed.resumed, offset < bytes.size() ? 1U : 0U);
        EXPECT_TRUE(served.content("file.bin") == bytes);
        // What the resume kept is told apart from what moved: together the
        // file.  A whole part file is not resumed, and nothing moves.
        const bool resumes = offset < bytes.size();
        EXPECT_EQ(observer.kept, resumes ? offset : 0U);
        EXPECT_EQ(observer.moved, bytes.size() - offset);
        EXPECT_EQ(observer.ended, resumes ? "file.bin resumed\n" : "file.bin copied\n");

        local.add_file(session::part_name("pulled.bin"), bytes.substr(0, offset)).mode = 0600;
        if (local.exists("pulled.bin")) local.find(".")->children.erase("pulled.bin");
        observer = {};
        const session::run_tally pulled = pull("pulled.bin");
        EXPECT_EQ(pulled.moved, 1U) << observer.notes;
        EXPECT_EQ(pulled.resumed, 1U);
        EXPECT_TRUE(local.content("pulled.bin") == bytes);
        EXPECT_EQ(observer.kept, offset);
        EXPECT_EQ(observer.moved, bytes.size() - offset);
    }
}

// A part file whose bytes are not the file's start is not resumed into.
TEST_F(Protocol, APartFileOfOtherBytesIsWrittenAfresh) {
    const std::string bytes = random_bytes(2 * frame + 9, 3);
    local.add_file("file.bin", bytes);
    served.add_file(session::part_name("file.bin"), "not the start").mode = 0600;
    const session::run_tally pushed = push("file.bin");
    EXPECT_EQ(pushed.moved, 1U) << observer.notes;
    EXPECT_EQ(pushed.resumed, 0U);
    EXPECT_TRUE(served.content("file.bin") == bytes);
}

// R6.6, R10.3: each reply the server sends is lost once in its own run:
// the client starts the session again and the file arrives all the same.
TEST_F(Protocol, EveryReplyLostOnceIsSurvived) {
    const std::string bytes = random_bytes(2 * frame + 3, 4);
    local.add_file("file.bin", bytes);
    served.add_file("pulled.bin", bytes);
    for (const bool pushing : {true, false}) {
        for (uint64_t lost = 1;; ++lost) {
            SCOPED_TRACE(std::to_string(lost) + (pushing ? " push" : " pull"));
            served.find(".")->children.erase("file.bin");
            local.find(".")->children.erase("pulled.bin");
            server_link.counts.clear();
            observer.notes.clear();
            bool dropped = false;
            server_link.choose = [&](char kind, uint64_t number) {
                if (kind != 'R' || number != lost) return fault::pass;
                dropped = true;
                return fault::drop;
            };
            const session::run_tally tally = pushing ? push("file.bin") : pull("pulled.bin");
            server_link.choose = nullptr;
            if (!dropped) break;
            // A lost DONE leaves the file there: the repeated PUT finds it SAME.
            EXPECT_EQ(tally.moved + tally.unchanged, 1U) << observer.notes;
            EXPECT_EQ(tally.failed, 0U) << observer.notes;
            EXPECT_TRUE((pushing ? served.content("file.bin") : local.content("pulled.bin")) == bytes);
        }
    }
}

// Every data frame of a push and of a pull is sent twice, dropped or
// spoiled in turn (R9.4, R9.6, R10.6): a doubled frame is passed over, a missing or
// spoiled one is found at the next frame or by the time limit, and the
// transfer goes on from what came.
TEST_F(Protocol, EveryDataFrameDoubledDroppedOrSpoiledIsCaught) {
    const std::string bytes = random_bytes(3 * frame + 100, 5);
    local.add_file("file.bin", bytes);
    served.add_file("pulled.bin", bytes);
    const uint64_t frames = (bytes.size() + frame - 1) / frame;
    for (const fault kind : {fault::twice, fault::drop, fault::spoil}) {
        for (const bool pushing : {true, false}) {
            for (uint64_t number = 1; number <= frames; ++number) {
                SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (pushing ? " push " : " pull ") +
                             std::to_string(number));
                served.find(".")->children.erase("file.bin");
                local.find(".")->children.erase("pulled.bin");
                session_test::faulty_channel &sender = pushing ? client_link : server_link;
                sender.counts.clear();
                observer.notes.clear();
                const char data_kind = pushing ? 'U' : 'D';
                sender.choose = [&](char what, uint64_t at) {
                    return what == data_kind && at == number ? kind : fault::pass;
                };
                const session::run_tally tally = pushing ? push("file.bin") : pull("pulled.bin");
                sender.choose = nullptr;
                EXPECT_EQ(tally.moved, 1U) << observer.notes;
                EXPECT_EQ(tally.failed, 0U) << observer.notes;
                EXPECT_TRUE((pushing ? served.content("file.bin") : local.content("pulled.bin")) == bytes);
            }
        }
    }
}

// R8.4, R9.7: the disk fails under the server part-way through a GET's
// data: it says so at once in band, and the next attempt resumes after what came.
TEST_F(Protocol, AServerThatCannotReadOnSaysSoAtOnceAndThePullResumes) {
    const std::string bytes = random_bytes(session::block_max + 10000, 10);
    served.add_file("file.bin", bytes);
    bool failed = false;
    served.before_read = [&](const std::string &path, uint64_t offset, size_t) {
        // The sum reads from 0 on in blocks of its own; the first read of
        // the data's second block (R18.4) fails.
        if (path != "file.bin" || offset != session::block_max || failed) return 0;
        failed = true;
        return EIO;
    };
    const uint64_t started = ends.client_end.now_ms();
    const session::run_tally tally = pull("file.bin");
    served.before_read = nullptr;
    EXPECT_EQ(tally.moved, 1U) << observer.notes;
    EXPECT_EQ(tally.resumed, 1U);
    EXPECT_TRUE(local.content("file.bin") == bytes);
    EXPECT_NE(observer.notes.find("file.bin: the server could not read it: Input/output error; the part file "
                                  "stays; fetching it again"),
              std::string::npos)
        << observer.notes;
    // In band: no time limit passed.
    EXPECT_LT(ends.client_end.now_ms() - started, 1000U);
}

}  // namespace
