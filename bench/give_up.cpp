// The time to give up on a frozen peer: the link opened on printer port 0
// of the simulated cable, with a peer whose lines never change (attached
// or not, at rest), and one of the library's waits run to its end:
//
//   give_up busy       the wait for the peer's strobe inside a byte or a
//                      handshake (10000 fast reads, then gives up after
//                      3 s or more)
//   give_up receive    a whole receive with a time limit of 1 s (gives up
//                      after 2 s or more)
//
// Prints the milliseconds the wait took.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "parlink/parlink.h"
#include "parlink/signal/signal.h"

int main(int argc, char **argv) {
    const bool busy = argc == 2 && std::strcmp(argv[1], "busy") == 0;
    const bool receive = argc == 2 && std::strcmp(argv[1], "receive") == 0;
    if (!busy && !receive) {
        std::fprintf(stderr, "usage: give_up busy|receive\n");
        return 2;
    }
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        std::fprintf(stderr, "give_up: the link did not open\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool gave_up;
    if (busy) {
        gave_up = par_wait_busy(1) == PAR_S_TIMEOUT;
    } else {
        uint8_t buffer[PAR_FRAME_DATA_MAX];
        int16_t length = 0;
        gave_up = par_rcv_buf(buffer, &length, 1) == 0;
    }
    const auto end = std::chrono::steady_clock::now();
    par_close();
    if (!gave_up) {
        std::fprintf(stderr, "give_up: the wait was met; the peer is not frozen\n");
        return 1;
    }
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}
