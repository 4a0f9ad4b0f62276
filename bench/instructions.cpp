// Processor cost of the library itself per payload byte: sends or receives
// a number of frames with an instantly answering peer, to be run under
// callgrind with collection switched on inside par_send_buf/par_rcv_buf and
// off again inside the peer's functions, so that the instructions counted
// are the library's alone (framing, handshakes, CRC and the port seam),
// not the peer's.  scripts/bench.sh gives the options.
//
//   instructions [--cable] send|recv LENGTH FRAMES
//
// Without --cable the library's accesses go to the recording double, whose
// functions are left out of the count.  With --cable they go to the
// simulated cable backend (counted, as the library's own), and the peer
// runs beside it: after every access, peer_after_in/peer_after_out (left
// out of the count) let the double's reactive peer answer and copy its
// lines into the other end's data register on the cable file, so that the
// cable's next status read sees the answer at once.  The forwarding
// functions cable_in_then_peer/cable_out_then_peer are the benchmark's,
// and scripts/bench.sh subtracts their own instructions.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instant_peer.h"
#include "parlink/port/cable.h"
#include "testing/double.h"
#include "parlink/port/port.h"

namespace {

const par_port_backend *peer_backend = nullptr;  // the double, with the reactive peer
const par_port_backend *cable = nullptr;
uint8_t *peer_data = nullptr;  // the other end's data register on the cable file

[[gnu::noinline]] void copy_peer_lines() {
    std::atomic_ref<uint8_t>(*peer_data).store(par_double::peer(), std::memory_order_release);
}

[[gnu::noinline]] void peer_after_in(uint16_t address) {
    peer_backend->in(address);
    copy_peer_lines();
}

[[gnu::noinline]] void peer_after_out(uint16_t address, uint8_t value) {
    peer_backend->out(address, value);
    copy_peer_lines();
}

[[gnu::noinline]] uint16_t cable_in_then_peer(uint16_t address) {
    const uint16_t value = cable->in(address);
    peer_after_in(address);
    return value;
}

[[gnu::noinline]] void cable_out_then_peer(uint16_t address, uint8_t value) {
    cable->out(address, value);
    peer_after_out(address, value);
}

uint32_t peer_clock() { return peer_backend->clock(); }

const par_port_backend cable_with_peer = {.name = "cable with an instant peer", .in = cable_in_then_peer, .out = cable_out_then_peer, .clock = peer_clock};

// Puts the cable between the library and the double's peer.
void use_cable() {
    peer_backend = port_backend();
    cable = port_cable_backend();
    cable->out(PAR_LPT1_BASE + PAR_REG_DATA, 0x00);  // attaches
    const int end = port_cable_end(0);
    const char *folder = std::getenv("PARLINK_CABLE_DIR");
    char path[4096];
    std::snprintf(path, sizeof path, "%s/lpt1", folder != nullptr ? folder : "");
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    void *mapping = fd < 0 ? MAP_FAILED : mmap(nullptr, PAR_CABLE_SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (end < 0 || mapping == MAP_FAILED) {
        std::fprintf(stderr, "instructions: cannot attach to the cable %s (set PARLINK_CABLE_DIR)\n", path);
        std::exit(1);
    }
    peer_data = static_cast<uint8_t *>(mapping) + (end == 0 ? PAR_CABLE_END1_OFFSET : PAR_CABLE_END0_OFFSET) +
                PAR_CABLE_REG_DATA;
    copy_peer_lines();
    port_use_backend(&cable_with_peer);
}

}  // namespace

int main(int argc, char **argv) {
    const bool on_cable = argc > 1 && std::strcmp(argv[1], "--cable") == 0;
    if (on_cable) {
        --argc;
        ++argv;
    }
    if (argc != 4 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "recv") != 0)) {
        std::fprintf(stderr, "usage: instructions [--cable] send|recv LENGTH FRAMES\n");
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
    if (on_cable) use_cable();
    for (long i = 0; i < frames; ++i) {
        bool ok;
        if (sending) {
            ok = instant_peer::send_frame(length);
        } else {
            instant_peer::queue_frame(length);
            if (on_cable) copy_peer_lines();  // the peer calls at once
            ok = instant_peer::receive_frame(length);
        }
        if (!ok) {
            std::fprintf(stderr, "instructions: frame %ld failed\n", i);
            return 1;
        }
    }
    std::printf("%s %d bytes x %ld frames%s\n", argv[1], length, frames, on_cable ? " on the cable" : "");
    return 0;
}
