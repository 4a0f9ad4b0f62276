// Compressed data phases of version 3 (docs/session.md section 18): the
// blocks on their own (round trip, raw blocks, every refusal of a hostile
// peer's block), and whole sessions in one process: pushes and pulls of
// text and random bytes, resumes at block edges, frames lost or doubled
// inside a block, a hostile end's block, COMPRESS, and version 2 against
// version 3.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "in_memory.h"
#include "session/blocks.h"

namespace {

using session::block_max;
using session::block_taker;
using session::compression;
using session::data_phase;
using session::frame_kind;
using session::memory_fs;
using session_test::fault;

std::string text_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) out += "#define NAME_" + std::to_string(random() % 5000) + " (1 << " + std::to_string(random() % 31) + ")\n";
    out.resize(size);
    return out;
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char &c : out) c = static_cast<char>(random());
    return out;
}

struct sent_frame {
    frame_kind kind;
    uint64_t position;
    std::string payload;
};

// The frames of one block as send_block makes them.
std::vector<sent_frame> frames_of(session::block_encoder &encoder, uint64_t position, const std::string &bytes) {
    std::vector<sent_frame> out;
    session::send_block(encoder, frame_kind::download, position, reinterpret_cast<const uint8_t *>(bytes.data()),
                        bytes.size(), [&](frame_kind kind, uint64_t at, std::string_view payload) {
                            out.push_back({kind, at, std::string(payload)});
                            return true;
                        });
    return out;
}

// Every frame of a block taken in order: the bytes that come out.
std::string taken(block_taker &taker, const std::vector<sent_frame> &frames) {
    std::string out;
    for (const sent_frame &f : frames) {
        const block_taker::step step = taker.take(f.kind, f.position, f.payload);
        EXPECT_TRUE(step == block_taker::step::taken || step == block_taker::step::held) << taker.reason();
        if (step == block_taker::step::taken) out += taker.bytes();
    }
    return out;
}

// R18.4 to R18.6: text goes compressed and comes back whole; random bytes
// and a block that saves less than a sixteenth go raw, in full frames;
// off and version 2 send raw.
TEST(SessionBlocks, BlocksGoCompressedOnlyWhenTheySaveASixteenth) {
    const std::string text = text_bytes(block_max, 1);
    const std::string noise = random_bytes(block_max, 2);
    // A block whose saving is just under a sixteenth: noise with a run of
    // zeros a little shorter than that.
    std::string almost = random_bytes(block_max, 3);
    std::fill_n(almost.begin(), block_max / 16 - 600, '\0');
    const struct {
        const char *what;
        const std::string &bytes;
        compression setting;
        bool compressed;
    } rows[] = {
        {"text, auto", text, {}, true},
        {"text, level 19", text, {compression::how::level, 19}, true},
        {"text, off", text, {compression::how::off, 0}, false},
        {"random, auto", noise, {}, false},
        {"saving under a sixteenth", almost, {compression::how::level, 1}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        session::block_encoder encoder(row.setting);
        const std::vector<sent_frame> frames = frames_of(encoder, 4048, row.bytes);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].kind, row.compressed ? frame_kind::download_block : frame_kind::download);
        if (!row.compressed) {
            EXPECT_EQ(frames.size(), 64U);  // 64 full frames: a raw block costs nothing
            for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].position, 4048 + i * session::frame_payload_max);
        } else {
            for (const sent_frame &f : frames) EXPECT_EQ(f.position, 4048U);  // every piece at the block's start
        }
        data_phase phase{4048, 4048 + block_max, 4048};
        block_taker taker(phase);
        EXPECT_TRUE(taken(taker, frames) == row.bytes);
        EXPECT_TRUE(phase.complete());
    }
}

// R18.7: auto starts at level 3 and steps down one while compressing a
// block takes more than an eighth of the link's time for it, up one while
// it takes less than a thirty-second, within 1 to 19; a level given stays.
TEST(SessionBlocks, AutosLevelFollowsTheLinksTimeWithinItsRange) {
    const std::string text = text_bytes(block_max, 7);
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    session::block_encoder automatic({});
    EXPECT_EQ(automatic.level(), session::level_start);
    for (int i = 0; i < 2 * session::level_max; ++i) {
        ASSERT_TRUE(automatic.encode(bytes, text.size()));
        automatic.link_took(0.0, 1000);  // a link faster than any compression
    }
    EXPECT_EQ(automatic.level(), session::level_min);
    for (int i = 0; i < 2 * session::level_max; ++i) {
        ASSERT_TRUE(automatic.encode(bytes, text.size()));
        automatic.link_took(1e9, 1000);  // a link slower than any compression
    }
    EXPECT_EQ(automatic.level(), session::level_max);
    session::block_encoder given({compression::how::level, 5});
    ASSERT_TRUE(given.encode(bytes, text.size()));
    given.link_took(0.0, 1000);
    EXPECT_EQ(given.level(), 5);
}

// R18.6: after a block that did not shrink, the next ones go raw untried.
TEST(SessionBlocks, CompressedDataIsNotTriedAgainAtEveryBlock) {
    session::block_encoder encoder({});
    const std::string noise = random_bytes(block_max, 4);
    const auto *bytes = reinterpret_cast<const uint8_t *>(noise.data());
    EXPECT_FALSE(encoder.encode(bytes, noise.size()));
    const std::string text = text_bytes(block_max, 5);
    // The next block is text, but goes raw untried; then it is tried.
    EXPECT_FALSE(encoder.encode(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    EXPECT_TRUE(encoder.encode(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// A zstd frame of bytes, with or without its size in its header.
std::string zstd_of(const std::string &bytes, bool with_size = true) {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_size ? 1 : 0);
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const size_t got = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
    ZSTD_freeCCtx(context);
    out.resize(got);
    return out;
}

// A compressed frame of the block at position: prefix (N, M, offset) and piece.
std::string piece_of(uint32_t size, uint32_t packed, uint32_t offset, std::string_view piece) {
    std::string out(session::block_prefix_bytes, '\0');
    session::write_block_prefix({size, packed, offset}, reinterpret_cast<uint8_t *>(out.data()));
    return out + std::string(piece);
}

// R18.8: every block a hostile sender can make that breaks a bound is
// refused before a byte of it is taken, and the phase does not move.
TEST(SessionBlocks, AHostileBlockIsRefusedBeforeAnyByteIsTaken) {
    const std::string zeros(block_max, '\0');
    const std::string small = zstd_of(std::string(1000, 'a'));
    // A frame whose header says 1000 bytes where it holds 2000: the
    // content-size field patched (its last byte, single-segment frame).
    std::string lying = zstd_of(std::string(2000, 'b'));
    const std::string huge = zstd_of(std::string(4 * block_max, 'c'));
    const struct {
        const char *what;
        std::string payload;
    } rows[] = {
        {"a bomb: 4 blocks' worth declared as one block", piece_of(block_max, static_cast<uint32_t>(huge.size()), 0, huge)},
        {"a block over the bound", piece_of(block_max + 1, 100, 0, std::string(100, 'x'))},
        {"packed larger than the block", piece_of(1000, 1001, 0, std::string(1001, 'x'))},
        {"a piece past the packed bytes", piece_of(1000, 10, 0, std::string(11, 'x'))},
        {"an offset past the packed bytes", piece_of(1000, 10, 10, "x")},
        {"no piece", piece_of(1000, 10, 0, "")},
        {"a declared size other than the prefix's", piece_of(999, static_cast<uint32_t>(small.size()), 0, small)},
        {"no declared size", [] {
             const std::string unsized = zstd_of(std::string(1000, 'a'), false);
             return piece_of(1000, static_cast<uint32_t>(unsized.size()), 0, unsized);
         }()},
        {"two frames in one block", piece_of(1000, static_cast<uint32_t>(small.size() * 2), 0, small + small)},
        {"garbage", piece_of(1000, 50, 0, std::string(50, '\x7f'))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        data_phase phase{0, 10 * block_max, 0};
        block_taker taker(phase);
        const block_taker::step step = taker.take(frame_kind::upload_block, 0, row.payload);
        EXPECT_TRUE(step == block_taker::step::refused || step == block_taker::step::broken);
        if (step == block_taker::step::refused) {
            EXPECT_FALSE(taker.reason().empty());
        }
        EXPECT_EQ(phase.next, 0U);
    }
    // A block that grows past what it declared: the header says 1000
    // where the frame holds 2000 bytes.
    // The frame's header: 4 bytes of magic, its descriptor (a single
    // segment, a two-byte size field: 0x60 with no checksum), then the
    // size less 256.
    ASSERT_EQ(ZSTD_getFrameContentSize(lying.data(), lying.size()), 2000U);
    ASSERT_EQ(static_cast<unsigned char>(lying[4]) & 0xE0, 0x60);
    ASSERT_EQ(static_cast<unsigned char>(lying[5]) | static_cast<unsigned char>(lying[6]) << 8, 2000 - 256);
    lying[5] = static_cast<char>((1000 - 256) & 0xff);
    lying[6] = static_cast<char>((1000 - 256) >> 8);
    ASSERT_EQ(ZSTD_getFrameContentSize(lying.data(), lying.size()), 1000U);
    data_phase phase{0, block_max, 0};
    block_taker taker(phase);
    EXPECT_EQ(taker.take(frame_kind::upload_block, 0, piece_of(1000, static_cast<uint32_t>(lying.size()), 0, lying)),
              block_taker::step::refused);
    EXPECT_EQ(phase.next, 0U);
}

// R18.9: pieces of a block doubled are passed over, one missing or out of
// order breaks the phase at the block's start, a raw frame inside a block
// breaks it, a block past the phase's end breaks it, and a whole block
// again is a duplicate.
TEST(SessionBlocks, PiecesOutOfOrderBreakThePhaseAtTheBlocksStart) {
    session::block_encoder encoder({compression::how::level, 1});
    const std::string text = text_bytes(block_max, 6);
    const std::vector<sent_frame> frames = frames_of(encoder, 0, text);
    ASSERT_GE(frames.size(), 3U);
    ASSERT_EQ(frames[0].kind, frame_kind::download_block);
    using step = block_taker::step;
    const auto run = [&](const std::vector<size_t> &order, uint64_t end) {
        data_phase phase{0, end, 0};
        block_taker taker(phase);
        std::vector<step> steps;
        for (const size_t i : order) {
            const sent_frame &f = i < frames.size() ? frames[i] : sent_frame{frame_kind::download, 0, "raw"};
            steps.push_back(taker.take(f.kind, f.position, f.payload));
        }
        return steps;
    };
    const size_t last = frames.size() - 1;
    std::vector<size_t> doubled{0, 0, 1, 1};
    for (size_t i = 2; i <= last; ++i) doubled.push_back(i);
    doubled.push_back(0);
    std::vector<step> got = run(doubled, block_max);
    EXPECT_EQ(got[1], step::duplicate);
    EXPECT_EQ(got[3], step::duplicate);
    EXPECT_EQ(got[got.size() - 2], step::taken);
    EXPECT_EQ(got.back(), step::duplicate);  // the whole block again
    EXPECT_EQ(run({0, 2}, block_max).back(), step::broken);                 // a piece missing
    EXPECT_EQ(run({1}, block_max).back(), step::broken);                    // the first missing
    EXPECT_EQ(run({0, frames.size()}, block_max).back(), step::broken);     // raw inside a block
    EXPECT_EQ(run({0}, block_max - 1).back(), step::broken);                // past the end
}

// In-process sessions, the server on its own thread.
class Compressed : public session_test::two_ends_test {
protected:
    session::client_settings settings(compression how = {}) {
        session::client_settings out = two_ends_test::settings();
        out.compress = how;
        return out;
    }
    session::run_tally push(const std::string &name, const std::string &bytes, compression how = {}) {
        std::vector<std::unique_ptr<session::file_system>> locals;
        locals.push_back(std::make_unique<memory_fs>());
        static_cast<memory_fs &>(*locals[0]).add_file(name, bytes);
        session::client peer(client_link, settings(how));
        session::run_tally tally;
        if (const session::status said = peer.hello(); !said) {
            ADD_FAILURE() << said.text;
            return tally;
        }
        std::vector<session::step> plan;
        session::client::plan_push(*locals[0], 0, {name}, {}, plan);
        peer.push(locals, plan, false, observer, tally);
        return tally;
    }
    session::run_tally pull(const std::string &name, compression how = {}) {
        session::client peer(client_link, settings(how));
        session::run_tally tally;
        std::vector<session::step> plan;
        if (const session::status said = peer.hello(); !said) {
            ADD_FAILURE() << said.text;
            return tally;
        }
        EXPECT_EQ(peer.plan_pull(session::names_of(name), {}, plan).text, "");
        peer.pull(local, plan, false, observer, tally);
        return tally;
    }
};

// The frames of a kind a channel sent (its counts by kind).
uint64_t frames_of_kind(const session_test::faulty_channel &link, char kind) {
    const auto found = link.counts.find(kind);
    return found == link.counts.end() ? 0 : found->second;
}

// R18.4, R18.5, R9.8: text pushed and pulled goes in u and d frames, far
// fewer than its raw frames; random bytes go in U and D frames; each
// file arrives whole.
TEST_F(Compressed, TextGoesCompressedAndRandomBytesRawBothWays) {
    start();
    const std::string text = text_bytes(3 * block_max + 777, 7);
    const std::string noise = random_bytes(block_max + 5, 8);
    ASSERT_EQ(push("text.h", text).moved, 1U) << observer.notes;
    EXPECT_TRUE(served.content("text.h") == text);
    EXPECT_GT(frames_of_kind(client_link, 'u'), 0U);
    EXPECT_LT(frames_of_kind(client_link, 'u'), text.size() / session::frame_payload_max / 2);
    EXPECT_EQ(frames_of_kind(client_link, 'U'), 0U);
    ASSERT_EQ(push("noise.bin", noise).moved, 1U) << observer.notes;
    EXPECT_TRUE(served.content("noise.bin") == noise);
    EXPECT_EQ(frames_of_kind(client_link, 'U'), (noise.size() + session::frame_payload_max - 1) / session::frame_payload_max);

    served.add_file("back.h", text);
    ASSERT_EQ(pull("back.h").moved, 1U) << observer.notes;
    EXPECT_TRUE(local.content("back.h") == text);
    EXPECT_GT(frames_of_kind(server_link, 'd'), 0U);
    EXPECT_EQ(frames_of_kind(server_link, 'D'), 0U);
}

// R18.3: COMPRESS off makes the server send raw; a level is kept; a
// version-2 session knows no COMPRESS and sends raw.
TEST_F(Compressed, CompressOffSendsRawFramesEitherWay) {
    start();
    const std::string text = text_bytes(block_max, 9);
    served.add_file("a.h", text);
    ASSERT_EQ(pull("a.h", {compression::how::off, 0}).moved, 1U) << observer.notes;
    EXPECT_TRUE(local.content("a.h") == text);
    EXPECT_EQ(frames_of_kind(server_link, 'd'), 0U);
    EXPECT_EQ(frames_of_kind(server_link, 'D'), 64U);
    ASSERT_EQ(push("b.h", text, {compression::how::off, 0}).moved, 1U) << observer.notes;
    EXPECT_EQ(frames_of_kind(client_link, 'u'), 0U);
    session_test::raw_end raw(ends.client_end, 0x999);
    ASSERT_EQ(raw.hello(1, "ls", 3), "! 1 HELLO parlink-session 3 00000999 rw new 8");
    raw.command(2, "COMPRESS 7");
    EXPECT_EQ(raw.next().payload, "! COMPRESS 7");
    raw.command(3, "COMPRESS 20");
    EXPECT_EQ(raw.next().payload.substr(0, 8), "? SYNTAX");
    ASSERT_EQ(raw.hello(4, "ls", 2), "! 4 HELLO parlink-session 2 00000999 rw known 8");
    raw.command(5, "COMPRESS auto");
    EXPECT_EQ(raw.next().payload, "? UNKNOWN unknown command");
}

// R18.9, R9.4, R8.4, R8.5: a resume of a compressed PUT and GET at and
// around a block's edge: the part file's bytes stay, the rest comes in
// blocks from there, the file is whole.
TEST_F(Compressed, APushAndAPullResumeAtBlockEdges) {
    start();
    const std::string text = text_bytes(2 * block_max + 100, 10);
    for (const size_t kept : {block_max - 1, block_max, block_max + 1, 2 * block_max}) {
        SCOPED_TRACE(kept);
        served.add_file(session::part_name("up.h"), text.substr(0, kept)).mode = 0600;
        const session::run_tally up = push("up.h", text);
        EXPECT_EQ(up.moved, 1U) << observer.notes;
        EXPECT_EQ(up.resumed, 1U);
        EXPECT_TRUE(served.content("up.h") == text);
        served.find(".")->children.erase("up.h");

        served.add_file("down.h", text);
        local.add_file(session::part_name("down.h"), text.substr(0, kept)).mode = 0600;
        const session::run_tally down = pull("down.h");
        EXPECT_EQ(down.moved, 1U) << observer.notes;
        EXPECT_EQ(down.resumed, 1U);
        EXPECT_TRUE(local.content("down.h") == text);
        local.find(".")->children.erase("down.h");
    }
}

// R9.4, R18.9: every data frame of a compressed push and pull lost,
// doubled or spoiled once: the phase breaks or passes it over, and the
// file arrives whole all the same.
TEST_F(Compressed, EveryPieceLostDoubledOrSpoiledIsSurvived) {
    start();
    const std::string text = text_bytes(2 * block_max, 11);
    for (const fault what : {fault::drop, fault::twice, fault::spoil}) {
        for (const uint64_t number : {1U, 2U, 5U}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(what)) + " at " + std::to_string(number));
            client_link.counts.clear();
            server_link.counts.clear();
            client_link.choose = [&](char kind, uint64_t n) { return kind == 'u' && n == number ? what : fault::pass; };
            EXPECT_EQ(push("f.h", text).moved, 1U) << observer.notes;
            EXPECT_TRUE(served.content("f.h") == text);
            client_link.choose = nullptr;
            served.find(".")->children.erase("f.h");
            served.add_file("g.h", text);
            server_link.choose = [&](char kind, uint64_t n) { return kind == 'd' && n == number ? what : fault::pass; };
            EXPECT_EQ(pull("g.h").moved, 1U) << observer.notes;
            EXPECT_TRUE(local.content("g.h") == text);
            server_link.choose = nullptr;
            local.find(".")->children.erase("g.h");
        }
    }
}

// R18.8: a hostile client's bomb in a PUT gets % BLOCK and leaves no file;
// a hostile server's bomb in a GET fails the file at the client, nothing
// written in its place.
TEST_F(Compressed, AHostileBombIsRefusedAtEitherEnd) {
    start();
    const std::string huge = zstd_of(std::string(8 * block_max, 'z'));
    session_test::raw_end raw(ends.client_end, 0x777);
    ASSERT_EQ(raw.hello(1, "push", 3), "! 1 HELLO parlink-session 3 00000777 rw new 8");
    const std::string whole = std::string(1000, 'z');
    raw.command(2, "PUT bomb 1000 " + session::crc_text(session::crc_add(0, reinterpret_cast<const uint8_t *>(whole.data()), whole.size())) +
                       " 0.000000000 0644 0");
    EXPECT_EQ(raw.next().payload, "! SEND");
    raw.send(frame_kind::upload_block, 2, 0, piece_of(1000, static_cast<uint32_t>(huge.size()), 0, huge.substr(0, 2000)));
    EXPECT_EQ(raw.next().payload, "% BLOCK 0 a compressed block breaks its bounds");
    EXPECT_FALSE(served.exists("bomb"));
    ends.client_end.close();
    server_.reset();

    // The server's side: a fake server answers GET with a bomb.
    session_test::wire_ends other;
    std::thread fake([&other, &huge] {
        session_test::raw_end end(other.server_end, 0x301);
        std::string hello = end.next_line();
        other.server_end.send_line("! " + hello.substr(0, hello.find(' ')) + " HELLO parlink-session 3 00000301 rw new 8");
        session_test::raw_end::got cmd = end.next();
        end.send(frame_kind::reply, cmd.header.tag, 0, "! LIST f 0.000000000 0644 1 0");
        end.send(frame_kind::listing, cmd.header.tag, 0, "f 1000 0.000000000 0644 bomb\n");
        cmd = end.next();
        end.send(frame_kind::reply, cmd.header.tag, 0, "! SEND 1000 00000000 0.000000000 0644 0");
        end.send(frame_kind::download_block, cmd.header.tag, 0,
                 piece_of(1000, static_cast<uint32_t>(huge.size()), 0, huge.substr(0, 2000)));
        // The client stops the phase with a hello; then every command is
        // refused until it goes.
        hello = end.next_line();
        if (!hello.empty()) {
            other.server_end.send_line("! " + hello.substr(0, hello.find(' ')) +
                                       " HELLO parlink-session 3 00000301 rw known 8");
        }
        while (!other.server_end.peer_closed()) {
            if (const session_test::raw_end::got next = end.next()) {
                end.send(frame_kind::reply, next.header.tag, 0, "? NOENT no such file or folder");
            }
        }
    });
    session::client_settings s;
    s.draw_session = [] { return uint32_t{0x301}; };
    session::client peer(other.client_end, s);
    ASSERT_EQ(peer.hello().text, "");
    std::vector<session::step> plan;
    ASSERT_EQ(peer.plan_pull(session::names_of("bomb"), {}, plan).text, "");
    session::run_tally tally;
    peer.pull(local, plan, false, observer, tally);
    EXPECT_EQ(tally.failed, 1U);
    EXPECT_NE(observer.notes.find("a broken block"), std::string::npos) << observer.notes;
    EXPECT_FALSE(local.exists("bomb"));
    other.client_end.close();
    fake.join();
}

// R18.4: a listing's page compressed: its lines come out as they went.
TEST_F(Compressed, AListingOfThousandsOfNamesComesCompressedAndWhole) {
    start();
    served.add_folder("d");
    for (int i = 0; i < 2500; ++i) served.add_file("d/header_number_" + std::to_string(i) + ".h", "x");
    session::client peer(client_link, settings());
    ASSERT_EQ(peer.hello().text, "");
    session::client::listing got;
    ASSERT_EQ(peer.list(session::names_of("d"), got).text, "");
    ASSERT_EQ(got.entries.size(), 2500U);
    EXPECT_GT(frames_of_kind(server_link, 'l'), 0U);
    EXPECT_EQ(frames_of_kind(server_link, 'L'), 0U);
}

// R8.3, R8.14 at version 3: READ and WRITE, the mount's ranges, go in
// blocks; a WRITE of a megabyte of text as u frames.
TEST_F(Compressed, RangesReadAndWrittenGoCompressed) {
    start();
    const std::string text = text_bytes(1 << 20, 12);
    served.add_file("r.h", text);
    session::client peer(client_link, settings());
    ASSERT_EQ(peer.hello().text, "");
    std::vector<uint8_t> back;
    session::entry facts;
    ASSERT_EQ(peer.read(session::names_of("r.h"), 1000, 1 << 20, back, facts).text, "");
    EXPECT_TRUE(std::string(back.begin(), back.end()) == text.substr(1000));
    EXPECT_GT(frames_of_kind(server_link, 'd'), 0U);
    uint32_t handle = 0;
    ASSERT_EQ(peer.upload_open(session::names_of("w.h"), false, handle).text, "");
    ASSERT_EQ(peer.upload_write(handle, 0, reinterpret_cast<const uint8_t *>(text.data()), text.size()).text, "");
    ASSERT_EQ(peer.upload_commit(handle, std::nullopt).text, "");
    EXPECT_TRUE(served.content("w.h") == text);
    EXPECT_GT(frames_of_kind(client_link, 'u'), 0U);
    EXPECT_EQ(frames_of_kind(client_link, 'U'), 0U);
}

}  // namespace
