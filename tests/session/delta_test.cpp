// The delta section on its own: the block rule, a round trip fed in odd
// pieces, the contract's exact bytes, and every refusal of a hostile
// signature or delta.
#include <gtest/gtest.h>


#include "delta_support.h"
#include "session/sums.h"

namespace {

using namespace session;
using namespace delta_support;

// Spaces only group the digits for the reader: "4a fde8" gives the three bytes 4a, fd and e8. An
// odd digit at the end is dropped.
std::string hex_bytes(const std::string &hex) {
    std::string bytes;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ') digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

struct built {
    delta_result result;
    std::string bytes;
};
// The delta is announced at its true length, so a too_long from here means bytes after the end
// command, not a broken announcement. On a fault, bytes holds what was written before it.
built patch(const std::string &old, const std::string &delta, uint64_t new_size, size_t piece = 1000) {
    string_reader source(old);
    string_sink out;
    patch_in in(source, old.size(), new_size, delta.size(), out);
    built b;
    b.result = feed(in, delta, piece);
    b.bytes = out.bytes;
    // built_crc() is held against the bytes that reached the sink, and only after a whole build; a
    // refused delta leaves a partial file.
    if (b.result) {
        EXPECT_EQ(in.built_crc(), crc_add(0, reinterpret_cast<const uint8_t *>(out.bytes.data()), out.bytes.size()));
    }
    return b;
}

// R19.2, R19.3: the block and the signature's length from the old size.
TEST(Delta, BlockFromTheOldSizeKeepsTheSignatureBounded) {
    // A block size of 0 means no delta for that old size. In the other rows the entries, 16 bytes
    // each after a 12-byte header, never pass 16384. One byte over 16 MiB would need 16385 blocks
    // of 1024, so the block doubles and 8193 entries are left, the last for a single byte.
    const struct {
        uint64_t old_size;
        uint32_t block;
        uint64_t signature;
    } cases[] = {
        {delta_old_min_bytes - 1, 0, 0},         {delta_old_min_bytes, 1024, 12 + 64 * 16},
        {16ULL << 20, 1024, 12 + 16384 * 16},    {(16ULL << 20) + 1, 2048, 12 + 8193 * 16},
        {64ULL << 20, 4096, 12 + 16384 * 16},    {1ULL << 30, 65536, 12 + 16384 * 16},
        {1ULL << 40, 1U << 26, 12 + 16384 * 16}, {(1ULL << 40) + 1, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(delta_block_bytes(c.old_size), c.block) << c.old_size;
        EXPECT_EQ(signature_bytes(c.old_size), c.signature) << c.old_size;
    }
}

TEST(Delta, RoundTripInOddPiecesSendsOnlyTheChanges) {
    const std::string old = random_bytes(1 << 20, 1);
    std::string changed = old;
    // Eleven places, from 1000 to 1001000. None starts on a multiple of 1024, so each spoils two
    // old blocks and costs about 2 KiB of literal, not 1.
    for (size_t at = 1000; at + 1024 < changed.size(); at += 100000)
        changed.replace(at, 1024, random_bytes(1024, static_cast<uint32_t>(at)));
    // These 42 bytes move what follows off the 1024-byte grid, so its blocks are found only if
    // matching tries every byte offset and not just whole blocks.
    changed.insert(300000, "inserted bytes that shift all that follows");
    changed.erase(700000, 5000);
    changed += random_bytes(3000, 9);
    const std::string sig = signature_of(old);
    EXPECT_EQ(sig.size(), signature_bytes(old.size()));
    // Pieces of 1 cut every multi-byte field apart; 65536 takes the whole signature, 12 + 1024 *
    // 16 = 16396 bytes, in one call.
    for (const size_t piece : {size_t{1}, size_t{333}, size_t{65536}}) {
        signature_in in(old.size());
        ASSERT_TRUE(feed(in, sig, piece)) << piece;
        string_reader source(changed);
        uint64_t measured = 0;
        std::vector<uint8_t> kept;
        // Measuring has to agree with make_delta to the byte, both in the length it reports and in
        // the bytes it keeps.
        ASSERT_TRUE(measure_delta(in, source, measured, kept));
        const std::string delta = delta_of(old, changed);
        EXPECT_EQ(measured, delta.size());
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == delta);
        EXPECT_LT(delta.size(), changed.size() / 20);
        const built b = patch(old, delta, changed.size(), piece);
        ASSERT_TRUE(b.result) << delta_words(b.result);
        // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both strings of a megabyte on
        // a failure.
        EXPECT_TRUE(b.bytes == changed);
    }
}

TEST(Delta, TheContractsExactBytes) {
    // R19.3: the signature of 64 KiB of zero bytes: its header, then 64
    // entries of the weak and the strong sum of a block of 1024 zero bytes.
    const std::string zeros(delta_old_min_bytes, '\0');
    const std::string entry = hex_bytes("66a07001347ebd71659fe9f2bc7c182f");
    std::string expected = hex_bytes("72730147000004000000000c");
    for (int i = 0; i < 64; ++i) expected += entry;
    EXPECT_TRUE(signature_of(zeros) == expected);
    // R19.4: "hello", the old file's first 1024 bytes twice, 301 new bytes.
    const std::string tail = "x" + std::string(300, 'a');
    const std::string changed = "hello" + std::string(2048, '\0') + tail;
    // After the magic: 05 and the five letters; twice 46 00 0400, a copy from position 0 of 0x0400
    // = 1024 bytes; 42 012d, a literal of 0x012d = 301 bytes, which is the tail; and 00 for the
    // end. All blocks of the old file are alike, and both copies name the first one.
    const std::string delta = hex_bytes(
                                  "727302360568656c6c6f46000400460004004201"
                                  "2d") +
                              tail + std::string(1, '\0');
    EXPECT_TRUE(delta_of(zeros, changed) == delta);
    EXPECT_TRUE(patch(zeros, delta, changed.size()).bytes == changed);
}

// R19.6
TEST(Delta, HostileSignaturesAreRefused) {
    const std::string old = random_bytes(200000, 2);
    const std::string sig = signature_of(old);
    std::string other_block = sig;
    // Bytes 4 to 7 hold the block size, highest byte first: 00 00 04 00 becomes 00 00 08 00.
    other_block[6] = 0x08;  // a block of 2048 in place of 1024
    std::string other_magic = sig;
    other_magic[3] = 0x37;  // MD4's rollsum
    const struct {
        const char *what;
        std::string bytes;
        delta_fault fault;
    } cases[] = {
        {"another block", other_block, delta_fault::bad_header},
        {"another kind of sum", other_magic, delta_fault::bad_header},
        {"one byte more", sig + "x", delta_fault::too_long},
        {"a stream that never ends", sig + std::string(1 << 20, 'n'), delta_fault::too_long},
        {"one byte short", sig.substr(0, sig.size() - 1), delta_fault::too_short},
        {"nothing", "", delta_fault::too_short},
    };
    // The true signature is 12 + 196 * 16 = 3148 bytes, so one piece of 4096 holds it. The two
    // short rows pass take and fail only in finish(). The endless stream already fails at its
    // first piece, and feed sends no more.
    for (const auto &c : cases) {
        signature_in in(old.size());
        EXPECT_EQ(feed(in, c.bytes, 4096).fault, c.fault) << c.what;
    }
    // An old size below the least has a signature of 0 bytes, so even a well-formed header is too
    // much.
    signature_in too_small(delta_old_min_bytes - 1);
    EXPECT_EQ(feed(too_small, sig.substr(0, 12), 12).fault, delta_fault::too_long);
}

// R19.4, R19.5
TEST(Delta, HostileDeltasAreRefusedWithinTheirBounds) {
    const std::string old(delta_old_min_bytes, 'o');
    const std::string magic = hex_bytes("72730236");
    // The command byte also sets the width of its numbers: 46 has a position of one byte and a
    // length of two, 4a a position of two, 52 a position of eight. The huge position plus 1024 no
    // longer fits a signed 64-bit number, so the bound has to hold there too.
    const struct {
        const char *what;
        std::string delta;
        uint64_t new_size;
        delta_fault fault;
    } cases[] = {
        // COPY from 65000, 1024 bytes: past the old file's end.
        {"a copy past the old file", magic + hex_bytes("4a fde8 0400 00"), 1024, delta_fault::past_old},
        {"a copy from a huge position", magic + hex_bytes("52 7fffffffffffffff 0400 00"), 1024, delta_fault::past_old},
        {"more than the announced size", magic + hex_bytes("46 00 0400 00"), 1000, delta_fault::past_size},
        {"a literal past the size", magic + hex_bytes("05") + "hello" + hex_bytes("00"), 4, delta_fault::past_size},
        {"less than the announced size", magic + hex_bytes("46 00 0400 00"), 2000, delta_fault::short_build},
        {"bytes after the end", magic + hex_bytes("46 00 0400 00 00"), 1024, delta_fault::too_long},
        {"no end", magic + hex_bytes("46 00 0400"), 1024, delta_fault::too_short},
        {"not a delta", hex_bytes("72730137 46 00 0400 00"), 1024, delta_fault::corrupt},
        {"an unknown command", magic + hex_bytes("ff 00"), 1024, delta_fault::corrupt},
        {"a copy of nothing", magic + hex_bytes("45 00 00 00"), 1024, delta_fault::corrupt},
    };
    for (const auto &c : cases) {
        // Pieces of 3 split the 4-byte magic and the longer commands, so the refusals must not
        // depend on a command arriving whole.
        const built b = patch(old, c.delta, c.new_size, 3);
        EXPECT_EQ(b.result.fault, c.fault) << c.what << ": " << delta_words(b.result);
        EXPECT_LE(b.bytes.size(), c.new_size) << c.what;
    }
    // A delta longer than it was announced stops at the announced length.
    string_reader source(old);
    string_sink out;
    // Announced as 4 bytes, the magic alone; the 8 bytes that come hold a copy that would be valid
    // by itself.
    patch_in in(source, old.size(), 1024, 4, out);
    const std::string delta = magic + hex_bytes("46 00 0400");
    EXPECT_EQ(in.take(reinterpret_cast<const uint8_t *>(delta.data()), delta.size()).fault, delta_fault::too_long);
}

TEST(Delta, AnOldFileThatChangedBuildsAnotherCrc) {
    const std::string old = random_bytes(300000, 3);
    std::string changed = old;
    changed.replace(150000, 10, "0123456789");
    const std::string delta = delta_of(old, changed);
    std::string old_changed = old;
    // Byte 5 lies in the first block, which the delta copies. The build still succeeds with the
    // wrong byte in it, because a delta carries no sum of the old file; only the crc of the result
    // tells.
    old_changed[5] ^= 1;
    const built b = patch(old_changed, delta, changed.size());
    ASSERT_TRUE(b.result);
    EXPECT_NE(crc_add(0, reinterpret_cast<const uint8_t *>(b.bytes.data()), b.bytes.size()),
              crc_add(0, reinterpret_cast<const uint8_t *>(changed.data()), changed.size()));
    // Copies that reach beyond the 100000 bytes left are refused outright, with no need of the
    // crc.
    const built shrunk = patch(old.substr(0, 100000), delta, changed.size());
    EXPECT_EQ(shrunk.result.fault, delta_fault::past_old);
}

}  // namespace
