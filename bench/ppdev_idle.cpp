// The processor time of a receive that waits on the ppdev backend for a
// peer that never calls: the backend's device calls go to a scripted
// device (a status register that always reads a peer at rest), the receive
// runs with a time limit of SECONDS - 1 (so it gives up after SECONDS s or
// a little more), and the program prints its own user and system time and
// the wall time, in seconds.
//
//   ppdev_idle SECONDS    prints "USER SYSTEM WALL"
//
// With --first-frame, the scripted device calls (code 5, strobe raised)
// FRAMES times, each after STILL_MS of stillness and a part of 10 ms that
// differs from call to call, and the program prints, for each call, the
// microseconds from the moment its status begins to read the call to the
// receiver's answer (code 3 raised).  The device then drops its strobe and
// shows a wrong second call, so the receiver gives up the attempt at once
// and waits again.
//
//   ppdev_idle --first-frame FRAMES STILL_MS    prints one line per call
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/parlink.h"
#include "parlink/port/port.h"
#include "parlink/port/ppdev.h"

namespace {

constexpr int device_fd = 100;
constexpr unsigned char status_at_rest = 0x87;

int scripted_open(const char *, int) { return device_fd; }

int scripted_ioctl(int, unsigned long request, void *argument) {
    if (request == PPRSTATUS || request == PPRDATA || request == PPRCONTROL) {
        *static_cast<unsigned char *>(argument) = request == PPRSTATUS ? status_at_rest : 0;
    }
    return 0;
}

int scripted_close(int) { return 0; }

const par_ppdev_calls scripted = {scripted_open, scripted_ioctl, scripted_close};

// ---- The calling device ----------------------------------------------------

using clock_type = std::chrono::steady_clock;

constexpr unsigned char status_calling = 0x2F;   // code 5, strobe raised
constexpr unsigned char status_wrong = 0x3F;     // code 7, strobe raised: no second call
constexpr unsigned char answer_raised = 0x13;    // the receiver's code 3, strobe raised

enum class stage { still, calling, dropped, wrong };

struct calling_device {
    long frames = 0;
    long still_ms = 0;
    long done = 0;
    stage now = stage::still;
    clock_type::time_point call_at{};
};

calling_device device;

void schedule_call() {
    const long jitter_us = (device.done * 3677) % 10000;  // spreads the calls over a 10 ms sleep
    device.call_at = clock_type::now() + std::chrono::milliseconds(device.still_ms) + std::chrono::microseconds(jitter_us);
    device.now = stage::still;
}

int calling_ioctl(int, unsigned long request, void *argument) {
    auto *byte = static_cast<unsigned char *>(argument);
    if (request == PPRSTATUS) {
        if (device.now == stage::still && clock_type::now() >= device.call_at) device.now = stage::calling;
        switch (device.now) {
            case stage::still:
            case stage::dropped: *byte = status_at_rest; break;
            case stage::calling: *byte = status_calling; break;
            case stage::wrong: *byte = status_wrong; break;
        }
    } else if (request == PPRDATA || request == PPRCONTROL) {
        *byte = 0;
    } else if (request == PPWDATA) {
        if (device.now == stage::calling && *byte == answer_raised) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - device.call_at);
            std::printf("%lld\n", static_cast<long long>(us.count()));
            std::fflush(stdout);
            if (++device.done == device.frames) _exit(0);
            device.now = stage::dropped;
        } else if (device.now == stage::dropped && *byte == 0x00) {
            device.now = stage::wrong;
        } else if (device.now == stage::wrong) {
            schedule_call();
        }
    }
    return 0;
}

const par_ppdev_calls calling = {scripted_open, calling_ioctl, scripted_close};

int first_frames(long frames, long still_ms) {
    device.frames = frames;
    device.still_ms = still_ms;
    schedule_call();
    port_ppdev_use_calls(&calling);
    port_use_backend(port_ppdev_backend());
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        std::fprintf(stderr, "ppdev_idle: the link did not open\n");
        return 1;
    }
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    int16_t length = 0;
    for (;;) par_rcv_buf(buffer, &length, 60);  // ends in calling_ioctl once every call was answered
}

double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--first-frame") == 0) {
        const long frames = std::atol(argv[2]);
        const long still_ms = std::atol(argv[3]);
        if (frames < 1 || still_ms < 0) {
            std::fprintf(stderr, "usage: ppdev_idle --first-frame FRAMES STILL_MS\n");
            return 2;
        }
        return first_frames(frames, still_ms);
    }
    const long seconds = argc == 2 ? std::atol(argv[1]) : 0;
    if (seconds < 1 || seconds > 61) {
        std::fprintf(stderr, "usage: ppdev_idle SECONDS (1 to 61)\n");
        return 2;
    }
    port_ppdev_use_calls(&scripted);
    port_use_backend(port_ppdev_backend());
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        std::fprintf(stderr, "ppdev_idle: the link did not open\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    int16_t length = 0;
    const int16_t received = par_rcv_buf(buffer, &length, static_cast<int16_t>(seconds - 1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    par_close();
    if (received != 0) {
        std::fprintf(stderr, "ppdev_idle: a frame arrived from a device that never calls\n");
        return 1;
    }
    std::printf("%.6f %.6f %.3f\n", seconds_of(usage.ru_utime), seconds_of(usage.ru_stime), wall);
    return 0;
}
