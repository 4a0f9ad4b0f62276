// The speed limit of the simulated cable for the nibble byte transfer: a
// program that moves a file's bytes with exactly the line changes of the
// link's byte transfer (high nibble with the strobe raised, acknowledge,
// low nibble with the strobe dropped, acknowledge dropped, and the
// receiver's second status reading of each nibble) over a cable file of
// the same layout, with sequentially consistent stores, but with the cable
// mapped directly and no frames, no handshakes, no CRC and no time limits.
// The throughput benchmark runs it beside `parlink send`/`parlink recv`.
//
//   reference_nibble [--yield-every-wait] send FILE          sends FILE's bytes
//   reference_nibble [--yield-every-wait] recv FILE LENGTH   receives LENGTH bytes
//
// By default it never gives up the processor and spins with a `pause`
// between reads: the ceiling of the medium when each end has a processor
// of its own.  --yield-every-wait gives up the processor at every status
// read that saw no change: the cost of the switches between two ends that
// share one processor, the ceiling there.
//
// The cable is $PARLINK_CABLE_DIR/lpt1 (the folder must be set and exist).
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_cable.h"

namespace {

constexpr const char *program = "reference_nibble";

// Lines and status bits of the byte transfer.
constexpr uint8_t strobe = 0x10;
constexpr uint8_t code_mask = 0x0F;
constexpr uint8_t status_strobe_dropped = 0x80;
constexpr uint8_t rest = 0x00;

constexpr size_t chunk_bytes = 2048;

bool yield_every_wait = false;
bench_cable::end cable{};

void put(uint8_t value) { bench_cable::store(cable.own + bench_cable::reg_data, value); }

uint8_t status() { return bench_cable::status_for(bench_cable::load(cable.peer + bench_cable::reg_data)); }

// Between two reads that saw no change: a pause, or the processor given up.
void idle_step() {
    if (yield_every_wait) {
        sched_yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

uint8_t wait_raised() {
    uint8_t s;
    while (((s = status()) & status_strobe_dropped) != 0) idle_step();
    return s;
}

uint8_t wait_dropped() {
    uint8_t s;
    while (((s = status()) & status_strobe_dropped) == 0) idle_step();
    return s;
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
    std::exit(1);
}

int send(const char *path) {
    std::FILE *in = std::fopen(path, "rb");
    if (in == nullptr) die(path);
    cable = bench_cable::attach(program);
    static uint8_t chunk[chunk_bytes];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        for (size_t i = 0; i < count; ++i) {
            wait_dropped();
            put(static_cast<uint8_t>((chunk[i] >> 4) | strobe));
            wait_raised();
            put(static_cast<uint8_t>(chunk[i] & code_mask));
        }
    }
    wait_dropped();  // the last low nibble has been taken
    put(rest);
    std::fclose(in);
    return 0;
}

int receive(const char *path, long long length) {
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) die(path);
    cable = bench_cable::attach(program);
    static uint8_t chunk[chunk_bytes];
    while (length > 0) {
        const size_t count = length < static_cast<long long>(chunk_bytes) ? static_cast<size_t>(length) : chunk_bytes;
        for (size_t i = 0; i < count; ++i) {
            wait_raised();
            const uint8_t first = status();
            put(strobe);
            wait_dropped();
            const uint8_t second = status();
            put(rest);
            chunk[i] = static_cast<uint8_t>(((first << 1) & 0xF0) | ((second >> 3) & code_mask));
        }
        if (std::fwrite(chunk, 1, count, out) != count) die(path);
        length -= static_cast<long long>(count);
    }
    if (std::fclose(out) != 0) die(path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--yield-every-wait") == 0) {
        yield_every_wait = true;
        --argc;
        ++argv;
    }
    if (argc == 3 && std::strcmp(argv[1], "send") == 0) return send(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "recv") == 0) return receive(argv[2], std::atoll(argv[3]));
    std::fprintf(stderr, "usage: %s [--yield-every-wait] send FILE | recv FILE LENGTH\n", program);
    return 2;
}
