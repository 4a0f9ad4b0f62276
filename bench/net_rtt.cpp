// The link's own times that parlink net's goals are measured against:
// the round trip of a 64-byte frame and the one-way time of a full frame
// (2048 data bytes), with the library's public calls only.
//
//   net_rtt pong FRAMES            answers each 64-byte frame with itself
//   net_rtt ping FRAMES SPACING_MS prints the median and mean round trip (us)
//   net_rtt sink FRAMES            takes full frames
//   net_rtt stream FRAMES          prints the mean time of one full frame (us)
//
// The cable is printer port 1 in $PARLINK_CABLE_DIR, so that it can run
// beside two ends of parlink net on port 0.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "parlink/parlink.h"

namespace {

constexpr const char *program = "net_rtt";
constexpr int16_t time_limit_s = 60;
constexpr int16_t small_bytes = 64;

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

bool fail(const char *what, long i) {
    std::fprintf(stderr, "%s: %s of frame %ld failed (status %d)\n", program, what, i, par_get_error());
    return false;
}

bool pong(long frames) {
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    for (long i = 0; i < frames; ++i) {
        int16_t length = 0;
        if (par_rcv_buf(buffer, &length, time_limit_s) != 1) return fail("the receive", i);
        if (par_send_buf(buffer, length, time_limit_s) != 1) return fail("the answer", i);
    }
    return true;
}

bool ping(long frames, long spacing_ms) {
    uint8_t out[small_bytes], in[PAR_FRAME_DATA_MAX];
    for (int i = 0; i < small_bytes; ++i) out[i] = static_cast<uint8_t>(i * 7);
    std::vector<double> times;
    for (long i = 0; i < frames; ++i) {
        const timespec pause{spacing_ms / 1000, (spacing_ms % 1000) * 1000000};
        nanosleep(&pause, nullptr);
        const auto start = std::chrono::steady_clock::now();
        int16_t length = 0;
        if (par_send_buf(out, small_bytes, time_limit_s) != 1) return fail("the send", i);
        if (par_rcv_buf(in, &length, time_limit_s) != 1 || length != small_bytes) return fail("the answer", i);
        times.push_back(since_us(start));
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (const double t : times) sum += t;
    std::printf("%.1f %.1f\n", times[times.size() / 2], sum / static_cast<double>(times.size()));
    return true;
}

bool stream(long frames, bool sending) {
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    for (int i = 0; i < PAR_FRAME_DATA_MAX; ++i) buffer[i] = static_cast<uint8_t>(i * 13);
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < frames; ++i) {
        int16_t length = 0;
        if (sending ? par_send_buf(buffer, PAR_FRAME_DATA_MAX, time_limit_s) != 1
                    : par_rcv_buf(buffer, &length, time_limit_s) != 1) {
            return fail(sending ? "the send" : "the receive", i);
        }
    }
    if (sending) std::printf("%.1f\n", since_us(start) / static_cast<double>(frames));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s pong|ping|sink|stream FRAMES [SPACING_MS]\n", program);
        return 2;
    }
    const long frames = std::atol(argv[2]);
    constexpr int16_t port = 1;
    if (par_open_printer(port) != 1) {
        std::fprintf(stderr, "%s: the link did not open\n", program);
        return 1;
    }
    bool ok = false;
    if (std::strcmp(argv[1], "pong") == 0) ok = pong(frames);
    if (std::strcmp(argv[1], "ping") == 0) ok = ping(frames, argc > 3 ? std::atol(argv[3]) : 0);
    if (std::strcmp(argv[1], "sink") == 0) ok = stream(frames, false);
    if (std::strcmp(argv[1], "stream") == 0) ok = stream(frames, true);
    par_close_printer();
    return ok ? 0 : 1;
}
