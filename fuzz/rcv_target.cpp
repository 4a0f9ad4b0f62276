// The fuzz target: the peer's lines come from the fuzz input and play
// against one receiving operation through the test double, and every
// outcome is checked against what a receiver may do whatever the peer
// sends: results and the last-status word stay within their value sets,
// no byte lands outside a 2048-byte buffer, an accepted frame really has a
// matching CRC, and this side's lines are back at rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/peers.h"

namespace {

[[noreturn]] void fail(const char *what, int line) {
    std::fprintf(stderr, "parlink fuzz: check failed at line %d: %s\n", line, what);
    std::abort();
}

#define CHECK(cond) ((cond) ? (void)0 : fail(#cond, __LINE__))

constexpr uint8_t buffer_fill = 0xA5;
constexpr uint8_t canary = 0x5A;

// The caller's buffer of par_rcv_data: exactly 2048 bytes on the heap, so
// that AddressSanitizer sees the first byte past it.
uint8_t *caller_buffer() {
    static uint8_t *buffer = static_cast<uint8_t *>(std::malloc(fuzz::buffer_bytes));
    return buffer;
}

std::FILE *null_stream() {
    static std::FILE *stream = std::fopen("/dev/null", "wb");
    return stream;
}

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool is_count(int16_t v) { return in_range(v, 0, PAR_FRAME_DATA_MAX); }

bool is_receive_code(int16_t v) {
    return v == PAR_ERR_TIME_LIMIT || v == PAR_ERR_BROKE_OFF || v == PAR_ERR_ARGUMENT || v == PAR_ERR_BAD_FRAMES ||
           v == PAR_ERR_NOT_OPEN;
}

// The progress callback of par_rcv_file: called after a chunk was written,
// while the last-status word still holds that chunk's byte count.
int progress_calls = 0;
void progress(int32_t, int32_t count) {
    ++progress_calls;
    CHECK(in_range(count, 0, PAR_FRAME_DATA_MAX));
    CHECK(count == par_get_error());
}

// The CRC that the frame just received carried matches its header and data.
void check_frame_crc(const uint8_t *data, int16_t count) {
    std::vector<uint8_t> bytes;
    for (int16_t word : par_rcv_hdr) {
        CHECK(in_range(word, 0, 0xFF));
        bytes.push_back(static_cast<uint8_t>(word));
    }
    CHECK(((par_rcv_hdr[PAR_HDR_LENGTH_HIGH] << 8) | par_rcv_hdr[PAR_HDR_LENGTH_LOW]) == count);
    bytes.insert(bytes.end(), data, data + count);
    const uint16_t carried = static_cast<uint16_t>(((par_rcv_crc[0] & 0xFF) << 8) | (par_rcv_crc[1] & 0xFF));
    CHECK(peers::crc16(bytes) == carried);
}

// The first reply mark of the frame in par_xfer_buf, or 0.
uint8_t first_mark(int16_t count, const char *marks) {
    for (int16_t i = 0; i < count; ++i) {
        if (std::strchr(marks, par_xfer_buf[i]) != nullptr && par_xfer_buf[i] != 0) return par_xfer_buf[i];
    }
    return 0;
}

void check_ring() {
    CHECK(in_range(par_ring_used, 0, PAR_RING_BYTES));
    CHECK(in_range(par_ring_head, 0, PAR_RING_BYTES - 1));
    CHECK(in_range(par_ring_tail, 0, PAR_RING_BYTES - 1));
    CHECK((par_ring_tail + par_ring_used) % PAR_RING_BYTES == par_ring_head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::input in = fuzz::parse(data, size);
    const fuzz::options &o = in.opt;
    fuzz::prepare(in);

    uint8_t *buffer = caller_buffer();
    std::memset(buffer, buffer_fill, fuzz::buffer_bytes);
    std::memset(par_xfer_buf + PAR_FRAME_DATA_MAX, canary, PAR_XFER_BUF_BYTES - PAR_FRAME_DATA_MAX);
    progress_calls = 0;

    static uint8_t small[fuzz::small_stream_bytes];
    std::FILE *stream = null_stream();
    if (o.op == fuzz::operation::rcv_file && o.small_stream) {
        stream = fmemopen(small, sizeof small, "wb");
        CHECK(stream != nullptr);
        std::setvbuf(stream, nullptr, _IONBF, 0);  // a write past the room fails at once
    }
    std::clearerr(stream);

    const int16_t held = static_cast<int16_t>(in.held.size());
    const int16_t limit = fuzz::time_limits[o.limit_index];
    const bool refused = o.closed || limit > PAR_TIME_LIMIT_MAX_S;
    const uint64_t writes_before = par_double::writes();
    fuzz::outcome out;
    {
        const fuzz::line_player peer(in);
        out = fuzz::run(o, buffer, stream, progress);
    }
    const int16_t status = par_get_error();

    // Nothing written past the largest frame in the transfer buffer.
    for (int i = PAR_FRAME_DATA_MAX; i < PAR_XFER_BUF_BYTES; ++i) CHECK(par_xfer_buf[i] == canary);
    check_ring();
    if (o.closed) {
        CHECK((o.op == fuzz::operation::rcv_data ? out.result : status) == PAR_ERR_NOT_OPEN);
    } else {
        // Every receive leaves this side's lines at rest, and a refused one
        // never touches them.
        CHECK(par_double::register_value(par_data_port) == 0x00);
        if (refused) {
            CHECK((o.op == fuzz::operation::rcv_data ? out.result : status) == PAR_ERR_ARGUMENT);
            CHECK(par_double::writes() == writes_before);
        }
    }
    // Held bytes are delivered by the first receive, or stay held when it
    // is refused.
    CHECK(par_ring_used == (refused ? held : 0));

    switch (o.op) {
        case fuzz::operation::rcv_data:
            CHECK(is_count(out.result) || is_receive_code(out.result));
            CHECK(out.type == -1 || in_range(out.type, 0, 0xFF));
            CHECK(status == 0);  // the framing layer never writes the last-status word
            if (!refused && held > 0) {
                CHECK(out.result == held && out.type == -1);
                CHECK(std::equal(in.held.begin(), in.held.end(), buffer));
            } else if (out.result >= 0) {
                CHECK(out.type == par_rcv_hdr[PAR_HDR_TYPE]);
                check_frame_crc(buffer, out.result);
            }
            break;
        case fuzz::operation::rcv_file:
            CHECK(out.result == 0 || out.result == 1);
            CHECK(is_count(status) || is_receive_code(status) || status == PAR_ERR_FILE_WRITE);
            CHECK((out.result == 1) == (status >= 0));
            if (status == PAR_ERR_FILE_WRITE) CHECK(o.small_stream);
            if (out.result == 1) {
                // Only a frame of type 0 or 3 ends a file; held bytes never do.
                CHECK(par_rcv_hdr[PAR_HDR_TYPE] == 0 || par_rcv_hdr[PAR_HDR_TYPE] == 3);
                check_frame_crc(par_xfer_buf, status);
                CHECK(progress_calls > 0);
            }
            break;
        case fuzz::operation::wait_reply:
            CHECK(out.result == 0 || out.result == 1);
            CHECK(is_count(status) || is_receive_code(status) || status == PAR_ERR_REPLY_PERCENT ||
                  status == PAR_ERR_REPLY_QUESTION);
            if (out.result == 1) CHECK(status > 0 && first_mark(status, "!%?") == '!');
            if (out.result == 0) CHECK(status < 0);
            // The frame that decided starts at byte 0 and holds its first
            // mark before any stale byte behind it.
            if (status == PAR_ERR_REPLY_PERCENT) CHECK(first_mark(PAR_FRAME_DATA_MAX, "!%?") == '%');
            if (status == PAR_ERR_REPLY_QUESTION) CHECK(first_mark(PAR_FRAME_DATA_MAX, "!%?") == '?');
            break;
        case fuzz::operation::wait_prompt:
            CHECK(out.result == 0 || out.result == 1);
            CHECK(is_count(status) || is_receive_code(status));
            CHECK((out.result == 1) == (status > 0));
            if (out.result == 1) CHECK(first_mark(status, ">") == '>');
            break;
    }

    if (stream != null_stream()) std::fclose(stream);
    return 0;
}
