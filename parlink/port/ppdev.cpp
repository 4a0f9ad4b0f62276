// Real parallel ports through Linux's ppdev interface (/dev/parportN).
// Until this backend is built, choosing it gives a port that does not
// answer, with one message saying so.
#include "parlink/port/port.h"

#include <cstdio>

namespace {
bool told = false;

uint16_t ppdev_in(uint16_t) {
    if (!told) {
        told = true;
        std::fprintf(stderr, "parlink: the ppdev backend is not available in this build; the port does not answer\n");
    }
    return 0xFF;
}
void ppdev_out(uint16_t, uint8_t) {}

const par_port_backend ppdev = {"ppdev", ppdev_in, ppdev_out, port_monotonic_ms};
}  // namespace

const par_port_backend *port_ppdev_backend() { return &ppdev; }
