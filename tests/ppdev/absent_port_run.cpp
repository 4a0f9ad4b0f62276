// A small client of the public header, run by the ppdev tests with
// PARLINK_BACKEND=ppdev on a machine without /dev/parport0: it opens the
// link, reads the lines, tries one send with the shortest time limit and
// closes, printing each result on one line, so that the test sees how a
// program on a port that does not answer goes on.
#include <stdio.h>

#include "parlink/parlink.h"

namespace {
constexpr int16_t SHORTEST_TIME_LIMIT_S = 0;
}

int main() {
    printf("open %d\n", par_open(PAR_INTERFACE_PRINTER, 0));
    uint8_t status = 0;
    for (int reading = 0; reading < 2; ++reading) {
        int16_t result = par_get_status(&status);
        printf("status %d 0x%02X\n", result, status);
    }
    printf("busy %d\n", par_check_busy());
    const uint8_t command[] = {'F'};
    int16_t sent = par_send_buf(command, sizeof command, SHORTEST_TIME_LIMIT_S);
    printf("send %d %d\n", sent, par_get_error());
    printf("close %d\n", par_close());
    return 0;
}
