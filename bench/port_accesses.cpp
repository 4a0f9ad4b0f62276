// Port accesses per payload byte: frames of 16 and 2048 bytes sent and
// received through the recording double with an instantly answering peer,
// handshakes and framing included.  On real hardware every access costs
// about a microsecond, and each end's next access waits for the other's
// write, so a byte costs the sum of the two ends' counts in microseconds;
// scripts/bench.sh adds them.  Google Benchmark runs the frames; the
// counts are exact and repeatable, the times are those of the library and
// the double together.  `system_call` times one ioctl that the kernel
// refuses at once: the least a ppdev access (one ioctl) can cost here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "instant_peer.h"

namespace {

constexpr double microseconds_per_access = 1.0;

void report(benchmark::State &state, uint64_t reads, uint64_t writes) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
    const double accesses_per_byte = static_cast<double>(reads + writes) / bytes;
    state.counters["reads_per_byte"] = static_cast<double>(reads) / bytes;
    state.counters["writes_per_byte"] = static_cast<double>(writes) / bytes;
    state.counters["accesses_per_byte"] = accesses_per_byte;
    state.counters["projected_bytes_per_s_at_1us"] = 1e6 / (accesses_per_byte * microseconds_per_access);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void send_frames(benchmark::State &state) {
    const auto length = static_cast<int16_t>(state.range(0));
    instant_peer::begin_sending();
    const uint64_t reads = instant_peer::reads();
    const uint64_t writes = instant_peer::writes();
    for (auto _ : state) {
        if (!instant_peer::send_frame(length)) {
            state.SkipWithError("the frame was not confirmed");
            return;
        }
    }
    report(state, instant_peer::reads() - reads, instant_peer::writes() - writes);
}

void receive_frames(benchmark::State &state) {
    const auto length = static_cast<int16_t>(state.range(0));
    instant_peer::begin_receiving();
    uint64_t reads = 0;
    uint64_t writes = 0;
    for (auto _ : state) {
        instant_peer::queue_frame(length);  // the peer calls at once; no access is made here
        const uint64_t reads_before = instant_peer::reads();
        const uint64_t writes_before = instant_peer::writes();
        if (!instant_peer::receive_frame(length)) {
            state.SkipWithError("the frame did not arrive whole");
            return;
        }
        reads += instant_peer::reads() - reads_before;
        writes += instant_peer::writes() - writes_before;
    }
    report(state, reads, writes);
}

void system_call(benchmark::State &state) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    unsigned char value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ioctl(fd, PPRSTATUS, &value));
    }
    close(fd);
}

}  // namespace

BENCHMARK(send_frames)->Name("send")->Arg(16)->Arg(2048);
BENCHMARK(receive_frames)->Name("recv")->Arg(16)->Arg(2048);
BENCHMARK(system_call)->Name("system_call");

BENCHMARK_MAIN();
