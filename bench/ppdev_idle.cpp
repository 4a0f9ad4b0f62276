// The processor time of a receive that waits on the ppdev backend for a
// peer that never calls: the backend's device calls go to a scripted
// device (a status register that always reads a peer at rest), the receive
// runs with a time limit of SECONDS - 1 (so it gives up after SECONDS s or
// a little more), and the program prints its own user and system time and
// the wall time, in seconds.
//
//   ppdev_idle SECONDS    prints "USER SYSTEM WALL"
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <linux/parport.h>
#include <linux/ppdev.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

double seconds_of(const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char **argv) {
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
