// A cable end for the benchmarks' own programs, written from the published
// layout of a cable file rather than taken from the library, as any
// program at the other end of the cable would have it: attach to lpt1 in
// $PARLINK_CABLE_DIR, claim a free end, and touch its registers directly.
// These ends know nothing of the sleeping words: they never block and
// never wake anyone.
#ifndef PARLINK_BENCH_BENCH_CABLE_H
#define PARLINK_BENCH_BENCH_CABLE_H

#include <atomic>
#include <cstdint>

namespace bench_cable {

// Offsets within one end's registers.
inline constexpr int reg_data = 0;
inline constexpr int reg_control = 1;

struct end {
    uint8_t *own;   // this end's registers
    uint8_t *peer;  // the other end's registers
};

// Attaches to $PARLINK_CABLE_DIR/lpt1 as the layout prescribes (header
// checked, or written into an empty file, under the lock on byte 0; a free
// end claimed by its lock; own data register at rest).  Exits with a
// message when that fails.
end attach(const char *program);

inline uint8_t load(const uint8_t *byte) {
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(byte)).load(std::memory_order_acquire);
}

// Sequentially consistent (xchg on x86), as the library stores its lines.
inline void store(uint8_t *byte, uint8_t value) {
    std::atomic_ref<uint8_t>(*byte).store(value, std::memory_order_seq_cst);
}

// The status byte for the peer's data lines: the crossed wiring.
inline uint8_t status_for(uint8_t peer_data) {
    return static_cast<uint8_t>(0x07 | ((peer_data & 0x0F) << 3) | ((peer_data & 0x10) != 0 ? 0 : 0x80));
}

}  // namespace bench_cable

#endif
