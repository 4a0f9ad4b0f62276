// `peer` against the sample program's sequence, played by the test with
// the library: the whole exchange in both directions, a long command frame
// that must not overrun anything, and command frames that are not "F".
#include <gtest/gtest.h>

#include <cstdio>

#include "parlink/parlink.h"
#include "tool_runner.h"

namespace {

using tool_test::library_peer;
using tool_test::read_file;
using tool_test::scratch_dir;
using tool_test::tool_process;
using tool_test::write_file;

using tool_test::exit_ok;
using tool_test::exit_failed;
// Time limit in seconds for each library call on the sample's side. The peer gets no --timeout
// option here, so it runs on its own default.
constexpr int16_t sample_timeout_s = 10;

// True when the frame went across. An empty string is a valid argument and goes out as a frame of
// length 0, which the refusal test relies on.
bool send_frame(const std::string &bytes) {
    return par_send_buf(reinterpret_cast<const uint8_t *>(bytes.data()),
                        static_cast<int16_t>(bytes.size()), sample_timeout_s) != 0;
}

// Stricter than the peer is with its command: the frame must be exactly one byte long, so "OK"
// would not pass for 'O'.
bool receive_letter(char letter) {
    uint8_t frame[PAR_FRAME_DATA_MAX];
    int16_t length = 0;
    return par_rcv_buf(frame, &length, sample_timeout_s) != 0 && length == 1 &&
           frame[0] == static_cast<uint8_t>(letter);
}

bool send_file(const std::filesystem::path &path) {
    FILE *stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) return false;
    const bool sent = par_send_file(stream, nullptr, sample_timeout_s) != 0;
    std::fclose(stream);
    return sent;
}

bool receive_file(const std::filesystem::path &path) {
    FILE *stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr) return false;
    const bool received = par_rcv_file(stream, nullptr, sample_timeout_s) != 0;
    // fclose stands first so that the stream is closed even after a failed receive, and so that
    // buffered bytes that cannot be written out count as a failure.
    return std::fclose(stream) == 0 && received;
}

// Each byte is seed + 7 * i, cut to 8 bits: from 'a' (97) come 97, 104, 111, and at i = 23 the sum
// 258 wraps to 2. Two seeds less than 256 apart differ at every index, so files sent the wrong way
// round cannot compare equal.
std::string pattern_bytes(size_t size_bytes, char seed) {
    std::string bytes(size_bytes, '\0');
    for (size_t i = 0; i < size_bytes; ++i) bytes[i] = static_cast<char>(static_cast<size_t>(seed) + i * 7);
    return bytes;
}

TEST(ToolPeer, PlaysTheSamplesOtherEndInBothDirections) {
    // The sample sends "F" alone; a longer frame that begins with "F" is
    // taken as the command too, and must not overrun the peer's buffer.
    const std::string commands[] = {"F", "F" + std::string(PAR_FRAME_DATA_MAX - 1, 'x')};
    for (const std::string &command : commands) {
        // Both ends read SAMPLE.D91 and write SAMPLE.DAT, so each needs its own folder, or one
        // end's files would stand in for the other's.
        scratch_dir cable;
        scratch_dir peer_dir;
        scratch_dir sample_dir;
        const std::string to_peer = pattern_bytes(5000, 'a');
        const std::string from_peer = pattern_bytes(3000, 'b');
        write_file(sample_dir.path() / "SAMPLE.D91", to_peer);
        write_file(peer_dir.path() / "SAMPLE.D91", from_peer);

        tool_process peer({"peer"}, cable.path(), peer_dir.path());
        // The order is the protocol, and && stops at the first step that fails, which makes the
        // wait below return nonzero.
        library_peer sample(cable.path(), [&] {
            return send_frame(command) && receive_letter('O') &&
                   send_file(sample_dir.path() / "SAMPLE.D91") && receive_letter('F') &&
                   send_frame("O") && receive_file(sample_dir.path() / "SAMPLE.DAT");
        });
        // Both ends must have finished before the files are compared.
        const int sample_status = sample.wait();
        const auto result = peer.wait();

        EXPECT_EQ(sample_status, 0) << command.size();
        EXPECT_EQ(result.exit_status, exit_ok) << result.err;
        EXPECT_EQ(result.out,
                  "received 5000 bytes into SAMPLE.DAT\nsent 3000 bytes from SAMPLE.D91\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(peer_dir.path() / "SAMPLE.DAT") == to_peer);
        EXPECT_TRUE(read_file(sample_dir.path() / "SAMPLE.DAT") == from_peer);
    }
}

TEST(ToolPeer, AFrameThatIsNotTheCommandEndsThePeerBeforeItAnswers) {
    struct row {
        std::string frame;
        const char *line;
    };
    const row rows[] = {
        // An empty frame has no first byte: it is not "F".
        {"", "parlink: waiting for \"F\" failed: an empty frame came (status 0, error 0)\n"},
        {"XF",
         "parlink: waiting for \"F\" failed: a frame of 2 bytes beginning with 0x58 came "
         "(status 2, error 999)\n"},
    };
    for (const row &r : rows) {
        scratch_dir cable;
        scratch_dir peer_dir;
        tool_process peer({"peer"}, cable.path(), peer_dir.path());
        // The sample succeeds once its frame has crossed; the refusal shows only in the peer's
        // result.
        library_peer sample(cable.path(), [&] { return send_frame(r.frame); });
        EXPECT_EQ(sample.wait(), 0);
        const auto result = peer.wait();
        EXPECT_EQ(result.exit_status, exit_failed);
        EXPECT_EQ(result.err, r.line);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(peer_dir.empty()) << "SAMPLE.DAT was made";
    }
}

}  // namespace
