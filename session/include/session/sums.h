// The crc32 sums of the session: zlib's crc32 and its joining, and the
// sum of a whole file as a reader gives it, with the crc32 of each MiB
// kept so that the sum of any prefix needs at most one MiB read again.
#ifndef PARLINK_SESSION_SUMS_H
#define PARLINK_SESSION_SUMS_H

#include <cstdint>
#include <vector>

#include "session/fs.h"

namespace session {

// zlib's crc32 of bytes, continued from crc.
uint32_t crc_add(uint32_t crc, const uint8_t *bytes, size_t size);
// The crc32 of A followed by B, from crc(A), crc(B) and B's length.
uint32_t crc_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);
// The crc32 of the bytes of crc followed by count zero bytes, without a
// pass over them.
uint32_t crc_add_zeros(uint32_t crc, uint64_t count);

// Told of the bytes summed so far after every block read; false stops
// the sum (its error is then ECANCELED).
class sum_watcher {
public:
    virtual ~sum_watcher() = default;
    virtual bool summed(uint64_t done_bytes) = 0;
};

// A reader's whole content: its size, its crc32, and the crc32 of its
// first prefix_bytes bytes (all of it when it is shorter).
struct content_sum {
    uint64_t size = 0;
    uint32_t crc = 0;
    uint32_t prefix_crc = 0;
    int error = 0;  // errno of a failed read, ECANCELED when stopped
    std::vector<uint32_t> block_crcs;  // of each whole sum_block_bytes
};
inline constexpr uint64_t sum_block_bytes = 1024 * 1024;
content_sum sum_content(reader &source, uint64_t prefix_bytes, sum_watcher *watcher);
// The crc32 of source's first prefix_bytes bytes, from sum's blocks and
// one read of the rest; false when the read fails or comes short.
bool prefix_crc_of(reader &source, const content_sum &sum, uint64_t prefix_bytes, uint32_t &crc);

}  // namespace session

#endif
