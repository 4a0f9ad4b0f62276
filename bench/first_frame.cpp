// The first frame after an idle wait: a receiver waits for frames with
// par_rcv_buf while a sender, between frames, leaves the cable still for a
// while and then sends one short frame, timing each par_send_buf from its
// call to its confirmed return.  Either end can run on the library's own
// cable backend (which blocks once the lines have been still for a while
// and wakes a blocked peer) or on the benchmarks' plain end (plain_end.h),
// which spins and never wakes anyone.
//
//   first_frame recv FRAMES [--plain]
//   first_frame send FRAMES IDLE_MS [--plain]    prints one time in microseconds per frame
//
// The cable is printer port 0 in $PARLINK_CABLE_DIR.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/parlink.h"
#include "plain_end.h"

namespace {

constexpr const char *program = "first_frame";
constexpr int16_t time_limit_s = 60;
constexpr int16_t frame_bytes = 16;

// The stillness before frame i: IDLE_MS and a part of 10 ms that differs
// from frame to frame, so that the frames do not all come at the same
// moment of a receiver's 10 ms blocks.
constexpr long spread_step_us = 3700;
constexpr long spread_us = 10000;

void sleep_us(long us) {
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

int receive(long frames) {
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    for (long i = 0; i < frames; ++i) {
        int16_t length = 0;
        if (par_rcv_buf(buffer, &length, time_limit_s) != 1 || length != frame_bytes) {
            std::fprintf(stderr, "%s: frame %ld did not arrive (status %d)\n", program, i, par_get_error());
            return 1;
        }
    }
    return 0;
}

int send(long frames, long idle_ms) {
    uint8_t payload[frame_bytes];
    for (int i = 0; i < frame_bytes; ++i) payload[i] = static_cast<uint8_t>(i * 37);
    for (long i = 0; i < frames; ++i) {
        sleep_us(idle_ms * 1000 + (i * spread_step_us) % spread_us);
        const auto start = std::chrono::steady_clock::now();
        const int16_t sent = par_send_buf(payload, frame_bytes, time_limit_s);
        const auto end = std::chrono::steady_clock::now();
        if (sent != 1) {
            std::fprintf(stderr, "%s: frame %ld was not confirmed (status %d)\n", program, i, par_get_error());
            return 1;
        }
        std::printf("%.1f\n", std::chrono::duration<double, std::micro>(end - start).count());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool plain = argc > 1 && std::strcmp(argv[argc - 1], "--plain") == 0;
    if (plain) --argc;
    const bool sending = argc == 4 && std::strcmp(argv[1], "send") == 0;
    const bool receiving = argc == 3 && std::strcmp(argv[1], "recv") == 0;
    if (!sending && !receiving) {
        std::fprintf(stderr, "usage: %s recv FRAMES [--plain] | send FRAMES IDLE_MS [--plain]\n", program);
        return 2;
    }
    if (plain) plain_end::install(program);
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        std::fprintf(stderr, "%s: the link did not open\n", program);
        return 1;
    }
    const int result = sending ? send(std::atol(argv[2]), std::atol(argv[3])) : receive(std::atol(argv[2]));
    par_close();
    return result;
}
