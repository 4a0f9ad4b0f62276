// What one soak transfer is: its file (or two, for a collision), the fault
// seed of each end, and where and how an interruption falls, all derived
// from the run's seed, the kind, the noise level and the transfer's number
// alone, so that any transfer can be planned again on its own.
#ifndef PARLINK_SOAK_PLAN_H
#define PARLINK_SOAK_PLAN_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "outcome.h"

namespace soak {

// How a kind picks its file sizes.
enum class sizes : uint8_t {
    any,      // 0 to 100 KiB: mostly any size, a tenth tiny (0 to 40 bytes), a tenth on a chunk edge
    long_,    // 128 KiB to 1 MiB, long enough to be interrupted in the middle
    sendable  // 17 to 100 KiB, a quarter of them 2100 bytes or fewer
};

inline constexpr int END_SEEDS = 4;

struct plan {
    std::string kind;
    std::string noise;
    int number = 0;
    bytes content;        // the file sent (in a collision: end A's)
    bytes other_content;  // end B's file in a collision, else empty
    uint64_t end_seeds[END_SEEDS] = {};
    double moment = 0;      // 0 to 1: where in the transfer an interruption falls
    int kill_signal = 0;    // the signal that ends an interrupted end
};

plan make_plan(uint64_t seed, const std::string &kind, sizes rule, bool two_files, const std::string &noise,
               int number);

// A seed from the clock and the process, for a run without --seed.
uint64_t fresh_seed();

}  // namespace soak

#endif
