// The session's crc32 sums (see sums.h).
#include "session/sums.h"

#include <zlib.h>

#include <cerrno>

namespace session {

namespace {
constexpr size_t read_block_bytes = 64 * 1024;
static_assert(sum_block_bytes % read_block_bytes == 0, "a read never crosses a block's end");
}  // namespace

// Carries a running crc on over more bytes; a fresh sum starts at 0. For a size of 0 the loop
// never runs and crc comes back unchanged, where zlib itself, handed a null pointer, would give
// back 0.
uint32_t crc_add(uint32_t crc, const uint8_t *bytes, size_t size) {
    // zlib takes its lengths as unsigned int; feed it in pieces.
    constexpr size_t piece_max = 1U << 30;
    while (size > 0) {
        const size_t piece = size < piece_max ? size : piece_max;
        crc = static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(piece)));
        bytes += piece;
        size -= piece;
    }
    return crc;
}

// From the crc of A and the crc of B, each begun at 0, gives the crc of A followed by B without
// their bytes. The order counts, and size_b is the length of B.
uint32_t crc_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
    return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(size_b)));
}

// Splits the count into powers of two blocks plus a remainder. For 3 * 65536 + 5 zeros, blocks is
// 3 (binary 11): it joins 65536 zeros, then 131072, and adds the last 5 directly. The bits may be
// taken lowest first because all the bytes are alike.
uint32_t crc_add_zeros(uint32_t crc, uint64_t count) {
    // The crc32 of 2^k blocks of zeros doubles into that of 2^(k+1): a
    // count of any size costs about 64 joins, not a pass over its bytes.
    static const std::vector<uint8_t> zeros(read_block_bytes, 0);
    uint32_t power = crc_add(0, zeros.data(), zeros.size());
    uint64_t power_bytes = read_block_bytes;
    for (uint64_t blocks = count / read_block_bytes; blocks > 0; blocks >>= 1) {
        if ((blocks & 1) != 0) crc = crc_join(crc, power, power_bytes);
        // After the top bit no larger power is needed, so the last doubling is left out.
        if (blocks > 1) {
            power = crc_join(power, power, power_bytes);
            power_bytes *= 2;
        }
    }
    return crc_add(crc, zeros.data(), static_cast<size_t>(count % read_block_bytes));
}

// Takes the crc of the whole, of the prefix and of each full block in one pass from where the
// source stands. On a read error or a stop by the watcher, error is set and the other fields cover
// only what was read so far.
content_sum sum_content(reader &source, uint64_t prefix_bytes, sum_watcher *watcher) {
    content_sum sum;
    std::vector<uint8_t> block(read_block_bytes);
    uint32_t block_crc = 0;
    for (;;) {
        const int64_t got = source.read(block.data(), block.size());
        if (got < 0) {
            sum.error = static_cast<int>(-got);
            return sum;
        }
        if (got == 0) break;
        const auto count = static_cast<size_t>(got);
        if (sum.size < prefix_bytes) {
            // Only the part of this read inside the prefix counts: with a prefix of 100000 bytes
            // and full reads, the first gives 65536 bytes and the second 34464.
            const uint64_t wanted = prefix_bytes - sum.size;
            const size_t head = wanted < count ? static_cast<size_t>(wanted) : count;
            sum.prefix_crc = crc_add(sum.prefix_crc, block.data(), head);
        }
        sum.crc = crc_add(sum.crc, block.data(), count);
        block_crc = crc_add(block_crc, block.data(), count);
        sum.size += count;
        // A last block that is not full gets no entry; prefix_crc_of reads such a rest from the
        // source again.
        if (sum.size % sum_block_bytes == 0) {
            sum.block_crcs.push_back(block_crc);
            block_crc = 0;
        }
        if (watcher != nullptr && !watcher->summed(sum.size)) {
            sum.error = ECANCELED;
            return sum;
        }
    }
    if (sum.size <= prefix_bytes) sum.prefix_crc = sum.crc;
    return sum;
}

// Joins the kept crcs of the prefix's full blocks and reads only what lies beyond them, so a
// prefix of two and a half blocks costs half a block of reading. crc is written only on success,
// and the source's position is moved.
bool prefix_crc_of(reader &source, const content_sum &sum, uint64_t prefix_bytes, uint32_t &crc) {
    if (prefix_bytes > sum.size) return false;
    uint64_t blocks = prefix_bytes / sum_block_bytes;
    if (blocks > sum.block_crcs.size()) blocks = sum.block_crcs.size();
    uint32_t value = 0;
    for (uint64_t i = 0; i < blocks; ++i) value = crc_join(value, sum.block_crcs[i], sum_block_bytes);
    const uint64_t start = blocks * sum_block_bytes;
    if (source.seek(start) != 0) return false;
    std::vector<uint8_t> block(read_block_bytes);
    uint64_t done = start;
    uint32_t tail = 0;
    while (done < prefix_bytes) {
        const uint64_t want = prefix_bytes - done;
        const int64_t got = source.read(block.data(), want < block.size() ? static_cast<size_t>(want) : block.size());
        // An end of the source before the prefix is complete counts as a failure, just like a read
        // error.
        if (got <= 0) return false;
        tail = crc_add(tail, block.data(), static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    crc = crc_join(value, tail, prefix_bytes - start);
    return true;
}

}  // namespace session
