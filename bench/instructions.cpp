// Processor cost of the library itself per payload byte: sends or receives
// a number of frames through the recording double with an instantly
// answering peer, to be run under callgrind with collection switched on
// inside par_send_buf/par_rcv_buf and off again inside the double's
// register and clock functions, so that the instructions counted are the
// library's alone (framing, handshakes, CRC and the port seam), not the
// peer's.  scripts/bench.sh gives the options.
//
//   instructions send|recv LENGTH FRAMES
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instant_peer.h"

int main(int argc, char **argv) {
    if (argc != 4 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "recv") != 0)) {
        std::fprintf(stderr, "usage: instructions send|recv LENGTH FRAMES\n");
        return 2;
    }
    const bool sending = std::strcmp(argv[1], "send") == 0;
    const auto length = static_cast<int16_t>(std::atoi(argv[2]));
    const long frames = std::atol(argv[3]);
    if (sending) {
        instant_peer::begin_sending();
    } else {
        instant_peer::begin_receiving();
    }
    for (long i = 0; i < frames; ++i) {
        bool ok;
        if (sending) {
            ok = instant_peer::send_frame(length);
        } else {
            instant_peer::queue_frame(length);
            ok = instant_peer::receive_frame(length);
        }
        if (!ok) {
            std::fprintf(stderr, "instructions: frame %ld failed\n", i);
            return 1;
        }
    }
    std::printf("%s %d bytes x %ld frames\n", argv[1], length, frames);
    return 0;
}
