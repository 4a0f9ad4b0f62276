// Planning a soak transfer from the run's seed (see plan.h).
#include "plan.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace soak {

namespace {

constexpr size_t KIB = 1024;
constexpr size_t MAX_FILE = 100 * KIB;
constexpr size_t TINY_FILE_MAX = 40;
constexpr size_t LONG_FILE_MIN = 128 * KIB;
constexpr size_t LONG_FILE_MAX = 1024 * KIB;
// Leaves room for the first chunk, one full middle chunk (together 2064 bytes) and up to 36 bytes
// more.
constexpr size_t SHORT_SENDABLE_MAX = 2100;

// The SplitMix64 step: neighbouring inputs give unrelated outputs, and no two inputs share one.
// The unsigned arithmetic is meant to wrap.
uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t hash_text(const std::string &text) {
    uint64_t h = 0xCBF29CE484222325ULL;
    // FNV-1a. The cast keeps bytes above 0x7F from being sign-extended where char is signed, which
    // would change the hash between platforms.
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    return h;
}

class random_stream {
public:
    explicit random_stream(uint64_t seed) : state_(seed) {}
    uint64_t next() { return mix(state_++); }
    // n must not be 0. between() includes both of its ends, and unit() stays below 1 because it
    // divides a 53-bit number by 2^53.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    size_t between(size_t low, size_t high) { return low + below(high - low + 1); }
    double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }

private:
    uint64_t state_;
};

size_t pick_size(random_stream &r, sizes rule) {
    switch (rule) {
        case sizes::any:
            // Some tiny files (the sender refuses 16 bytes or fewer) and
            // some on the edges of a chunk (16 + k * 2048, +-1).
            switch (r.below(10)) {
                case 0: return r.below(TINY_FILE_MAX + 1);
                case 1: {
                    // k runs from 0 to 49, since (102400 - 16) / 2048 is 49. The smallest edge is
                    // 16, so taking 1 off below cannot wrap below zero; k = 0 gives 15, 16 or 17
                    // bytes.
                    const size_t edge = FIRST_CHUNK + MIDDLE_CHUNK * r.below((MAX_FILE - FIRST_CHUNK) / MIDDLE_CHUNK + 1);
                    return std::min(MAX_FILE, edge + r.below(3) - 1);
                }
                default: return r.below(MAX_FILE + 1);
            }
        case sizes::long_: return r.between(LONG_FILE_MIN, LONG_FILE_MAX);
        case sizes::sendable:
            return r.below(4) == 0 ? r.between(FIRST_CHUNK + 1, SHORT_SENDABLE_MAX) : r.between(FIRST_CHUNK + 1, MAX_FILE);
    }
    return 0;
}

bytes random_bytes(random_stream &r, size_t size) {
    bytes b(size);
    for (uint8_t &byte : b) byte = static_cast<uint8_t>(r.next() >> 56);
    return b;
}

}  // namespace

plan make_plan(uint64_t seed, const std::string &kind, sizes rule, bool two_files, const std::string &noise,
               int number) {
    // The number is mixed before it goes in: the stream merely counts its state up, so plain
    // neighbouring numbers could start transfers one step apart on the same sequence. The draws
    // below must keep their order, or a known seed would plan different transfers. The second file
    // is drawn last, so asking for it changes nothing before it.
    random_stream r(mix(seed ^ hash_text(kind) ^ mix(hash_text(noise))) ^ mix(static_cast<uint64_t>(number)));
    plan p;
    p.kind = kind;
    p.noise = noise;
    p.number = number;
    for (uint64_t &s : p.end_seeds) s = r.next();
    p.moment = r.unit();
    static constexpr int kill_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    p.kill_signal = kill_signals[r.below(std::size(kill_signals))];
    p.content = random_bytes(r, pick_size(r, rule));
    if (two_files) p.other_content = random_bytes(r, pick_size(r, rule));
    return p;
}

uint64_t fresh_seed() {
    return mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(getpid()));
}

}  // namespace soak
