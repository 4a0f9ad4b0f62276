// Tests of the soak's judging: a received file laid against the sent one
// (a chunk twice, a chunk missing, other damage), how a process's end is
// read, and the outcome a transfer's facts come to.
#include "outcome.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace soak {
namespace {

// A file of 16 + 3 * 2048 + 100 bytes, every byte telling its place.
bytes sample_file(size_t length) {
    bytes b(length);
    // 2048 * 7 is a multiple of 256, so i * 7 alone would make all full middle chunks identical,
    // and a repeated or lost one could not be told by its place. The i / 251 term breaks that:
    // byte 16 is 112, while byte 2064, the same place one chunk later, is 14448 + 8 = 14456, which
    // masks to 120.
    for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return b;
}

// Chunk i of `file` (sizes from chunk_sizes).
bytes chunk(const bytes &file, size_t index) {
    // The index must be below the number of chunks; nothing here checks it. For an empty last
    // chunk both iterators below land on the end of the file, so the result is empty.
    const std::vector<size_t> sizes = chunk_sizes(file.size());
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i) offset += sizes[i];
    return bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + sizes[index]));
}

// The file made of these chunks of `file`, in this order.
bytes of_chunks(const bytes &file, std::initializer_list<size_t> indexes) {
    bytes out;
    for (size_t i : indexes) {
        const bytes c = chunk(file, i);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

TEST(SoakChunks, SizesFollowTheFileLayout) {
    EXPECT_TRUE(chunk_sizes(16).empty());
    // The first chunk takes 16 bytes and the rest follows, so 17 bytes is the shortest file with
    // any chunks.
    EXPECT_EQ(chunk_sizes(17), (std::vector<size_t>{16, 1}));
    // A file that ends exactly on a chunk edge still gets a last chunk, of 0 bytes. The edge cases
    // of the compare test below rest on this.
    EXPECT_EQ(chunk_sizes(16 + 2048), (std::vector<size_t>{16, 2048, 0}));
    EXPECT_EQ(chunk_sizes(16 + 2 * 2048 + 100), (std::vector<size_t>{16, 2048, 2048, 100}));
}

// One row of the compare test. Where whole_chunks_only is false, the rows expect both counts to be
// 0: the damage is not put down to chunks at all.
struct compare_case {
    const char *name;
    size_t length;  // of the sent file
    std::vector<size_t> received;  // chunk indexes making up the received file
    int extra_byte;                // -1: none; else one more byte appended
    bool equal;
    int twice;
    int missing;
    bool whole_chunks_only;
};

TEST(SoakCompare, TellsChunksTwiceAndMissingFromDamage) {
    const size_t four = 16 + 3 * 2048 + 100;  // chunks 0..4, the last of 100 bytes
    const size_t edge = 16 + 2 * 2048;        // chunks 0..3, the last empty
    // Single chunks repeated or lost are counted even when both happen: {0, 1, 1, 3, 4} has chunk
    // 1 twice and chunk 2 missing. Two neighbours lost together are plain damage, which is also
    // why "cut short" (3 and 4 gone) has no count. In the edge file chunk 3 has no bytes, so {0,
    // 1} lacks only chunk 2, and {0, 1, 2} is already the whole file.
    const compare_case cases[] = {
        {"whole", four, {0, 1, 2, 3, 4}, -1, true, 0, 0, true},
        {"a middle chunk twice", four, {0, 1, 2, 2, 3, 4}, -1, false, 1, 0, true},
        {"the first chunk twice", four, {0, 0, 1, 2, 3, 4}, -1, false, 1, 0, true},
        {"the last chunk twice", four, {0, 1, 2, 3, 4, 4}, -1, false, 1, 0, true},
        {"two chunks twice", four, {0, 1, 1, 2, 3, 3, 4}, -1, false, 2, 0, true},
        {"a middle chunk missing", four, {0, 1, 3, 4}, -1, false, 0, 1, true},
        {"the last middle chunk missing before an empty end", edge, {0, 1}, -1, false, 0, 1, true},
        {"two chunks missing in a row", four, {0, 3, 4}, -1, false, 0, 0, false},
        {"missing and twice", four, {0, 1, 1, 3, 4}, -1, false, 1, 1, true},
        {"cut short", four, {0, 1, 2}, -1, false, 0, 0, false},
        {"the head missing", four, {2, 3, 4}, -1, false, 0, 0, false},
        {"a broken-off start, then the whole file", four, {0, 1, 0, 1, 2, 3, 4}, -1, false, 0, 0, false},
        {"one byte more", four, {0, 1, 2, 3, 4}, 0x55, false, 0, 0, false},
        {"an empty last chunk is not seen twice", edge, {0, 1, 2}, -1, true, 0, 0, true},
    };
    for (const compare_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes sent = sample_file(c.length);
        bytes received;
        for (size_t i : c.received) {
            // The indexes are only known at run time and an initializer_list cannot be built from
            // a vector, so the file is put together one chunk per call.
            const bytes part = of_chunks(sent, {i});
            received.insert(received.end(), part.begin(), part.end());
        }
        if (c.extra_byte >= 0) received.push_back(static_cast<uint8_t>(c.extra_byte));
        // The sent file goes first. The order matters because a chunk twice in one file is, seen
        // from the other side, a chunk missing.
        const comparison r = compare(sent, received);
        EXPECT_EQ(r.equal, c.equal);
        EXPECT_EQ(r.twice, c.twice);
        EXPECT_EQ(r.missing, c.missing);
        EXPECT_EQ(r.whole_chunks_only, c.whole_chunks_only);
    }
}

TEST(SoakCompare, ABrokenByteIsDamage) {
    const bytes sent = sample_file(16 + 2048 + 5);
    bytes received = sent;
    // Offset 100 lies inside chunk 1 (bytes 16 to 2063). Turning 188 into 189 keeps the length as
    // it was, so only the content can give the damage away.
    received[100] ^= 0x01;
    const comparison r = compare(sent, received);
    EXPECT_FALSE(r.equal);
    EXPECT_FALSE(r.whole_chunks_only);
}

// ending_of gets a raw wait status, then the facts an end_run keeps: killed by the watchdog, wrote
// a message, and the signal sent on purpose (0 for none). The statuses are built by hand: an exit
// code sits in the second byte, so exit 1 is 256, and a death by signal is the bare signal number.
TEST(SoakEnding, ReadsExitStatusesAndSignals) {
    const int exited_0 = 0;
    const int exited_1 = 1 << 8;
    const int exited_130 = 130 << 8;
    // Must stay the same number as SANITIZER_EXIT in process.cpp, which is set as the exit code of
    // sanitizer reports.
    const int exited_86 = 86 << 8;
    const int by_sigkill = SIGKILL;
    const int by_sigsegv = SIGSEGV;
    EXPECT_EQ(ending_of(exited_0, false, false, 0), ending::done);
    EXPECT_EQ(ending_of(exited_1, false, true, 0), ending::failed);
    EXPECT_EQ(ending_of(exited_1, false, false, 0), ending::crashed);  // no message: not the tool's failure
    EXPECT_EQ(ending_of(exited_86, false, true, 0), ending::crashed);  // a sanitizer's report
    EXPECT_EQ(ending_of(by_sigsegv, false, false, 0), ending::crashed);
    // This row and the next have the same SIGKILL status; only the watchdog flag and the signal
    // sent tell a hang from a planned interruption.
    EXPECT_EQ(ending_of(by_sigkill, true, false, 0), ending::hung);
    EXPECT_EQ(ending_of(by_sigkill, false, false, SIGKILL), ending::interrupted);
    EXPECT_EQ(ending_of(exited_130, false, true, SIGINT), ending::interrupted);
    // 130 is 128 + SIGINT (2). After a SIGTERM (15) the matching status would be 143, so 130 is
    // not taken for the interruption that was asked for.
    EXPECT_EQ(ending_of(exited_130, false, true, SIGTERM), ending::crashed);
    EXPECT_EQ(ending_of(by_sigsegv, false, false, SIGINT), ending::crashed);
    EXPECT_EQ(ending_of(exited_1, false, true, SIGTERM), ending::failed);  // it failed on its own first
}

struct classify_case {
    const char *name;
    facts f;
    outcome expected;
};

// Builds the facts of one sender and one receiver. The other fields keep their defaults, so a case
// sets only what makes it differ.
facts pair(ending sender, ending receiver, comparison files) {
    facts f;
    f.senders = {sender};
    f.receiver = receiver;
    f.files = files;
    return f;
}

TEST(SoakClassify, JudgesByWhatEachEndSaidAndTheFileThenByTheShapeOfTheDamage) {
    const comparison equal{true, 0, 0, true};
    const comparison one_twice{false, 1, 0, true};
    const comparison one_missing{false, 0, 1, true};
    const comparison two_twice{false, 2, 0, true};
    const comparison damaged{false, 0, 0, false};
    // Both ends say done and the files are equal, yet the crash flag must win over that and over
    // the hang flag set with it.
    facts crashed = pair(ending::done, ending::done, equal);
    crashed.any_crashed = true;
    crashed.any_hung = true;
    facts hung = pair(ending::failed, ending::hung, damaged);
    hung.any_hung = true;
    facts failed_file_changed = pair(ending::failed, ending::failed, damaged);
    failed_file_changed.file_as_before = false;
    // With two senders there is no receiver and no file comparison is set, so the outcome must
    // come from the senders' endings and collision_named alone.
    facts collision_both_failed;
    collision_both_failed.has_receiver = false;
    collision_both_failed.senders = {ending::failed, ending::failed};
    facts collision_one_done = collision_both_failed;
    collision_one_done.senders = {ending::failed, ending::done};
    facts collision_one_done_named = collision_one_done;
    collision_one_done_named.collision_named = true;
    // Only a count of exactly one gets an outcome of its own; two chunks twice falls under other
    // damage. The wrong_done outcomes need the sender to have said done too; a failed or
    // interrupted sender leads to the wrong_receiver_done ones.
    const classify_case cases[] = {
        {"a crash counts first", crashed, outcome::crashed},
        {"then a hang", hung, outcome::hung},
        {"intact", pair(ending::done, ending::done, equal), outcome::intact},
        {"intact, sender failed", pair(ending::failed, ending::done, equal), outcome::intact_sender_said_failed},
        {"receiver failed, FILE as it was", pair(ending::done, ending::failed, damaged), outcome::failed_said_so},
        {"receiver failed, FILE changed", failed_file_changed, outcome::failed_file_changed},
        {"both done, one chunk twice", pair(ending::done, ending::done, one_twice), outcome::wrong_done_chunk_twice},
        {"both done, one chunk missing", pair(ending::done, ending::done, one_missing),
         outcome::wrong_done_chunk_missing},
        {"both done, two chunks twice is other damage", pair(ending::done, ending::done, two_twice),
         outcome::wrong_done_other},
        {"both done, damage", pair(ending::done, ending::done, damaged), outcome::wrong_done_other},
        {"sender failed, one chunk twice", pair(ending::failed, ending::done, one_twice),
         outcome::wrong_receiver_done_chunk_twice},
        {"sender interrupted, one chunk missing", pair(ending::interrupted, ending::done, one_missing),
         outcome::wrong_receiver_done_chunk_missing},
        {"sender failed, damage", pair(ending::failed, ending::done, damaged), outcome::wrong_receiver_done_other},
        {"collision, both failed", collision_both_failed, outcome::failed_said_so},
        {"collision, a sender said done", collision_one_done, outcome::sent_nobody_named},
        {"collision, a sender said done, the other named what it took in", collision_one_done_named,
         outcome::collision_named},
    };
    for (const classify_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.f), c.expected);
    }
}

// A run fails on every file wrong while its receiver said done, but for a
// single whole chunk twice or missing (which the frame format cannot
// tell), and on a failed receive that changed FILE, a word nobody backs, a
// hang or a crash.
TEST(SoakClassify, TroubleIsEveryWrongWordButOneWholeChunkTwiceOrMissing) {
    const outcome trouble[] = {outcome::failed_file_changed, outcome::wrong_receiver_done_other,
                               outcome::wrong_done_other,    outcome::sent_nobody_named,
                               outcome::hung,                outcome::crashed};
    // Relies on the outcomes being numbered from 0 without gaps, with count last. An outcome added
    // before count is tested here at once, and is expected to be no trouble unless it is listed
    // above.
    for (int i = 0; i < static_cast<int>(outcome::count); ++i) {
        const auto o = static_cast<outcome>(i);
        SCOPED_TRACE(outcome_name(o));
        EXPECT_EQ(is_trouble(o), std::find(std::begin(trouble), std::end(trouble), o) != std::end(trouble));
    }
}

}  // namespace
}  // namespace soak
