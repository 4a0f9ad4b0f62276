// File transfer against peers played on the recording double: the
// refusals of par_send_file and where they leave the stream, a stream
// positioned past the start, files of 2 GiB and more, an error indicator
// set before the call, a read error part way, and par_rcv_file's handling
// of each frame type, of held bytes, of a transfer that does not begin
// with its first chunk and of streams that cannot be written or flushed.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "api/api_fixture.h"
#include "testing/peers.h"

namespace api_test {
namespace {

// What is still to be read on the stream.
size_t left_to_read(std::FILE *stream) {
    size_t n = 0;
    while (std::fgetc(stream) != EOF) ++n;
    return n;
}

std::FILE *pipe_holding(const bytes &contents) {
    int ends[2];
    if (pipe(ends) != 0) return nullptr;
    const ssize_t written = write(ends[1], contents.data(), contents.size());
    close(ends[1]);
    if (written != static_cast<ssize_t>(contents.size())) return nullptr;
    return fdopen(ends[0], "rb");
}

class FileSend : public fixture {};

TEST_F(FileSend, RefusalsLeaveTheStatusAndTheStreamWhereTheyStopped) {
    const struct {
        const char *name;
        size_t size;
        long start;
        bool pipe;
        bool open;
        int16_t time_limit;
        int16_t status;
        int16_t error_number;
        size_t consumed;  // bytes the call read from the stream
    } rows[] = {
        {"16 bytes", 16, 0, false, true, 5, -20, 10, 0},
        {"0 bytes", 0, 0, false, true, 5, -20, 10, 0},
        {"a pipe", 40, 0, true, true, 5, -20, 10, 0},
        {"16 bytes, link closed", 16, 0, false, false, 5, -20, 10, 0},
        // These refusals are known only once the first chunk has been read.
        {"17 bytes, link closed", 17, 0, false, false, 5, -99, -2, 16},
        {"17 bytes, time limit -1", 17, 0, false, true, -1, -4, -1, 16},
        {"17 bytes, time limit 61", 17, 0, false, true, 61, -4, -1, 16},
        {"17 bytes from position 10", 17, 10, false, true, 5, -21, 11, 7},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        if (!r.open) par_close();
        par_double::clear_log();
        const bytes contents = pattern(r.size);
        std::FILE *stream = r.pipe ? pipe_holding(contents) : temp_file(contents);
        ASSERT_NE(stream, nullptr);
        if (!r.pipe) {
            ASSERT_EQ(std::fseek(stream, r.start, SEEK_SET), 0);
        }
        EXPECT_EQ(par_send_file(stream, record, r.time_limit), 0);
        EXPECT_EQ(par_get_error(), r.status);
        EXPECT_EQ(par_error_code(), r.error_number);
        EXPECT_TRUE(par_double::log().empty()) << par_double::log().size() << " accesses";
        EXPECT_TRUE(recorded().empty());
        EXPECT_EQ(left_to_read(stream), r.size - r.consumed - static_cast<size_t>(r.start));
        std::fclose(stream);
    }
}

// The total is the whole file's length; the chunks start where the stream
// stands.  Without a progress function the same frames go out.
TEST_F(FileSend, AStreamPastTheStartSendsFromThereWithTheWholeLengthAsTotal) {
    const bytes contents = pattern(50 + 16 + 2048, 5);
    const par_progress_fn progress_fns[] = {record, nullptr};
    for (par_progress_fn progress : progress_fns) {
        SCOPED_TRACE(progress != nullptr ? "with progress" : "without progress");
        open_link();
        peers::receiver peer;
        peer.install();
        std::FILE *stream = temp_file(contents);
        ASSERT_EQ(std::fseek(stream, 50, SEEK_SET), 0);
        EXPECT_EQ(par_send_file(stream, progress, 5), 1);
        EXPECT_EQ(par_get_error(), 0);
        std::fclose(stream);
        ASSERT_EQ(peer.frames.size(), 3u);
        const bytes first(contents.begin() + 50, contents.begin() + 66);
        const bytes middle(contents.begin() + 66, contents.end());
        EXPECT_EQ(peer.frames[0].bytes, peers::wire_frame(1, first));
        EXPECT_EQ(peer.frames[1].bytes, peers::wire_frame(2, middle));
        EXPECT_EQ(peer.frames[2].bytes, peers::wire_frame(3, {}));
        if (progress != nullptr) {
            EXPECT_EQ(recorded(), (calls{{2114, 16}, {0, 2048}, {0, 0}}));
        } else {
            EXPECT_TRUE(recorded().empty());
        }
    }
}

// Sparse files: only the refusal and the first total matter, so the peer
// takes the first chunk and then falls silent.
TEST_F(FileSend, AFileOf2GiBOrMoreIsSentWithItsTotalClampedToInt32Max) {
    const int64_t lengths[] = {(int64_t{1} << 31) + 100, (int64_t{1} << 32) + 10};
    for (int64_t length : lengths) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        open_link();
        std::FILE *stream = std::tmpfile();
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(ftruncate(fileno(stream), length), 0);
        peers::receiver peer;
        par_double::set_reactor([&peer](const par_double::access &a) {
            if (peer.frames.empty()) peer.on_access(a);
        });
        EXPECT_EQ(par_send_file(stream, record, 0), 0);
        EXPECT_EQ(par_get_error(), -2);
        EXPECT_EQ(recorded(), (calls{{INT32_MAX, 16}}));
        ASSERT_EQ(peer.frames.size(), 1u);
        EXPECT_EQ(peer.frames[0].bytes, peers::wire_frame(1, bytes(16, 0)));
        std::fclose(stream);
    }
}

TEST_F(FileSend, AnErrorIndicatorSetBeforeTheCallFailsAfterTheFirstChunk) {
    std::FILE *file = temp_file(pattern(17));
    std::FILE *stream = fdopen(dup(fileno(file)), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fputc('x', stream), EOF);  // a read-only stream: sets the error indicator
    ASSERT_NE(std::ferror(stream), 0);
    peers::receiver peer;
    peer.install();
    EXPECT_EQ(par_send_file(stream, record, 5), 0);
    EXPECT_EQ(par_get_error(), -21);
    EXPECT_EQ(par_error_code(), 11);
    EXPECT_EQ(recorded(), (calls{{17, 16}}));
    ASSERT_EQ(peer.frames.size(), 1u);
    EXPECT_EQ(type_of(peer.frames[0].bytes), 1);
    std::fclose(stream);
    std::fclose(file);
}

// After the first chunk the stream's descriptor is swapped for one that
// cannot be read, so that the read of a later chunk comes up short with
// the error indicator set.
std::FILE *breaking_stream = nullptr;

void record_then_break_reads(int32_t total, int32_t count) {
    record(total, count);
    if (recorded().size() != 1) return;
    const int unreadable = open("/dev/null", O_WRONLY);
    if (unreadable < 0) return;
    dup2(unreadable, fileno(breaking_stream));
    close(unreadable);
}

TEST_F(FileSend, AReadErrorPartWaySendsNothingMore) {
    const bytes contents = pattern(16 + 2 * 2048 + 100, 4);
    static char stream_buffer[3000];  // first chunk and one middle chunk read before the error
    breaking_stream = temp_file(contents);
    ASSERT_NE(breaking_stream, nullptr);
    std::setvbuf(breaking_stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    peers::receiver peer;
    peer.install();
    EXPECT_EQ(par_send_file(breaking_stream, record_then_break_reads, 5), 0);
    EXPECT_EQ(par_get_error(), -21);
    EXPECT_EQ(recorded(), (calls{{static_cast<int32_t>(contents.size()), 16}, {0, 2048}}));
    ASSERT_EQ(peer.frames.size(), 2u) << "the bytes read before the error went out as a last chunk";
    EXPECT_EQ(type_of(peer.frames[1].bytes), 2);
    EXPECT_EQ(par_double::own_data(), 0x00);
    std::fclose(breaking_stream);
}

class FileReceive : public fixture {};

struct frame {
    uint8_t type;
    bytes data;
};

bytes with_total(bytes data, uint32_t total) {
    for (int k = 0; k < 4; ++k) data.at(4 + static_cast<size_t>(k)) = static_cast<uint8_t>(total >> (8 * k));
    return data;
}

TEST_F(FileReceive, EachFrameTypeIsAppendedAndTotalledOrEndsTheFileByItsTable) {
    const struct {
        const char *name;
        bytes held;  // in the collision ring before the call
        std::vector<frame> frames;
        calls progress;
        int16_t status;
    } rows[] = {
        {"a whole file in one type-0 frame", {}, {{0, with_total(pattern(20), 20)}}, {{20, 20}}, 20},
        {"a type-0 frame shorter than 8 bytes", {}, {{0, pattern(5)}}, {{5, 5}}, 5},
        {"a first chunk's total, little-endian and signed",
         {},
         {{1, with_total(pattern(16), 0x80000001u)}, {3, {}}},
         {{-2147483647, 16}, {0, 0}},
         0},
        {"a first chunk shorter than 8 bytes", {}, {{1, pattern(3)}, {3, pattern(4)}}, {{3, 3}, {0, 4}}, 4},
        {"middle and unknown types neither total nor end",
         {},
         {{1, with_total(pattern(16), 7)},
          {2, with_total(pattern(10), 99)},
          {7, with_total(pattern(10), 99)},
          {3, pattern(1)}},
         {{7, 16}, {0, 10}, {0, 10}, {0, 1}},
         1},
        {"an unknown type first is taken as before", {}, {{7, pattern(10)}, {3, pattern(1)}}, {{0, 10}, {0, 1}}, 1},
        {"held bytes count as a middle chunk",
         with_total(pattern(12, 1), 99),
         {{3, pattern(5)}},
         {{0, 12}, {0, 5}},
         5},
        {"held bytes begin the transfer",
         with_total(pattern(16, 1), 99),
         {{2, pattern(2048)}, {3, pattern(5)}},
         {{0, 16}, {0, 2048}, {0, 5}},
         5},
    };
    const par_progress_fn progress_fns[] = {record, nullptr};
    for (const auto &r : rows) {
        for (par_progress_fn progress : progress_fns) {
            SCOPED_TRACE(testing::Message() << r.name << (progress != nullptr ? "" : ", without progress"));
            open_link();
            bytes expected = r.held;
            for (uint8_t b : r.held) ASSERT_EQ(par_ring_put(b), 1);
            peers::sender peer;
            for (const frame &f : r.frames) {
                peer.queue_frame(f.type, f.data);
                expected.insert(expected.end(), f.data.begin(), f.data.end());
            }
            peer.install();
            std::FILE *stream = temp_file({});
            EXPECT_EQ(par_rcv_file(stream, progress, 5), 1);
            EXPECT_EQ(par_get_error(), r.status);
            EXPECT_EQ(contents_of(stream), expected);
            EXPECT_EQ(recorded(), progress != nullptr ? r.progress : calls{});
            EXPECT_EQ(peer.verdicts, std::vector<int>(r.frames.size(), 1));
            std::fclose(stream);
        }
    }
}

TEST_F(FileReceive, AStreamThatCannotBeWrittenFailsAfterItsFirstWrite) {
    char path[] = "/tmp/parlink-api-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct {
        const char *name;
        std::function<std::FILE *()> open;
        size_t kept;  // bytes in the file afterwards (SIZE_MAX: not read back)
    } rows[] = {
        {"/dev/full, unbuffered",
         [] {
             std::FILE *s = std::fopen("/dev/full", "wb");
             if (s != nullptr) std::setvbuf(s, nullptr, _IONBF, 0);
             return s;
         },
         SIZE_MAX},
        {"an error indicator set before the call",
         [&path] {
             std::FILE *s = std::fopen(path, "wb");
             if (s != nullptr) std::fgetc(s);  // a write-only stream: sets the error indicator
             return s;
         },
         16},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        peers::sender peer;
        peer.queue_frame(1, pattern(16));
        peer.queue_frame(3, pattern(1));
        peer.install();
        std::FILE *stream = r.open();
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(par_rcv_file(stream, record, 5), 0);
        EXPECT_EQ(par_get_error(), -22);
        EXPECT_EQ(par_error_code(), 12);
        EXPECT_TRUE(recorded().empty());
        EXPECT_EQ(peer.verdicts, std::vector<int>{1});  // the last chunk was not taken
        std::fclose(stream);
        if (r.kept != SIZE_MAX) {
            std::FILE *check = std::fopen(path, "rb");
            ASSERT_NE(check, nullptr);
            EXPECT_EQ(contents_of(check), pattern(r.kept));
            std::fclose(check);
        }
    }
    unlink(path);
}

// A transfer begins with its first chunk: a receiver that joins a transfer
// under way, or sees a new one (a first chunk or a whole-file frame) begin
// over a broken one, fails at once and writes nothing of that frame.  Every frame was taken good on the line.
TEST_F(FileReceive, ATransferThatDoesNotBeginWithItsFirstChunkBreaksOff) {
    const struct {
        const char *name;
        bytes held;
        std::vector<frame> frames;
        bytes kept;
        calls progress;
    } rows[] = {
        {"a middle chunk first", {}, {{2, pattern(2048)}, {3, pattern(5)}}, {}, {}},
        {"a last chunk first", {}, {{3, pattern(5)}}, {}, {}},
        {"a first chunk after the first chunk",
         {},
         {{1, with_total(pattern(16), 40)}, {2, pattern(2048, 1)}, {1, pattern(16, 2)}, {3, pattern(5)}},
         [] {
             bytes b = with_total(pattern(16), 40);
             const bytes middle = pattern(2048, 1);
             b.insert(b.end(), middle.begin(), middle.end());
             return b;
         }(),
         {{40, 16}, {0, 2048}}},
        {"a first chunk after held bytes", pattern(12, 3), {{1, pattern(16)}, {3, pattern(5)}}, pattern(12, 3), {{0, 12}}},
        // A whole file in one frame (a tiny send, a put) that comes while a
        // broken-off transfer is being received is no end of that file.
        {"a whole-file frame after the first chunk",
         {},
         {{1, with_total(pattern(16), 40)}, {2, pattern(2048, 1)}, {0, pattern(8, 4)}},
         [] {
             bytes b = with_total(pattern(16), 40);
             const bytes middle = pattern(2048, 1);
             b.insert(b.end(), middle.begin(), middle.end());
             return b;
         }(),
         {{40, 16}, {0, 2048}}},
        {"a whole-file frame after held bytes", pattern(12, 3), {{0, pattern(3)}}, pattern(12, 3), {{0, 12}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        open_link();
        for (uint8_t b : r.held) ASSERT_EQ(par_ring_put(b), 1);
        peers::sender peer;
        for (const frame &f : r.frames) peer.queue_frame(f.type, f.data);
        peer.install();
        std::FILE *stream = temp_file({});
        EXPECT_EQ(par_rcv_file(stream, record, 5), 0);
        EXPECT_EQ(par_get_error(), -3);
        EXPECT_EQ(contents_of(stream), r.kept);
        EXPECT_EQ(recorded(), r.progress);
        EXPECT_EQ(par_double::own_data(), 0x00);
        std::fclose(stream);
    }
}

// A buffered stream on a full device takes every write and fails only
// when its buffer goes out.
TEST_F(FileReceive, AWriteErrorThatShowsOnlyWhenTheStreamIsFlushedFails) {
    std::FILE *full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    peers::sender peer;
    peer.queue_frame(1, with_total(pattern(16), 30));
    peer.queue_frame(3, pattern(14));
    peer.install();
    EXPECT_EQ(par_rcv_file(full, record, 5), 0);
    EXPECT_EQ(par_get_error(), -22);
    EXPECT_EQ(par_error_code(), 12);
    EXPECT_EQ(peer.verdicts, (std::vector<int>{1, 1}));
    EXPECT_EQ(recorded(), (calls{{30, 16}})) << "the last chunk is reported only once it is out";
    std::fclose(full);
}

}  // namespace
}  // namespace api_test
