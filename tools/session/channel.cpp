// Frames of the session over the link interface, reply recognition, and
// the crc32 sums (see channel.h).
#include "channel.h"

#include <zlib.h>

#include <chrono>
#include <cstring>

#include "link.h"
#include "parlink/parlink.h"

namespace session {

namespace {

constexpr size_t read_block_bytes = 64 * 1024;
static_assert(sum_block_bytes % read_block_bytes == 0, "a read never crosses a block's end");
constexpr double tick_interval_s = 2.0;

// Nine digits at most keep the value at or below 999999999, so it cannot overflow uint32_t. Zero
// and leading zeros are refused, which leaves one spelling for a tag: "42" passes, "042" and "0"
// do not.
bool parse_tag(const std::string &text, uint32_t &tag) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    tag = value;
    // tag has been written by now even when the result is false, so a caller must go by the return
    // value.
    return value != 0 && text.front() != '0';
}

}  // namespace

// With size 0 crc comes back as it was, and bytes is not touched. Sums chain: passing in the crc
// of A along with B gives the crc of A followed by B, so a stream is summed from 0, block by
// block.
uint32_t crc_add(uint32_t crc, const uint8_t *bytes, size_t size) {
    // zlib takes its lengths as unsigned int; feed it in pieces.
    constexpr size_t piece_max = 1U << 30;
    while (size > 0) {
        // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const size_t piece = size < piece_max ? size : piece_max;
        crc = static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(piece)));
        bytes += piece;
        size -= piece;
    }
    return crc;
}

uint32_t crc_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
    return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(size_b)));
}

std::string frame::text() const {
    std::string line(reinterpret_cast<const char *>(bytes), size);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    return line;
}

std::string reply::rest_from(size_t word) const {
    std::string text;
    for (size_t i = word; i < words.size(); ++i) {
        if (!text.empty()) text.push_back(' ');
        text += words[i];
    }
    return text;
}

std::optional<reply> parse_reply(const std::string &text) {
    if (text.size() < 3 || text[1] != ' ') return std::nullopt;
    const char mark = text[0];
    if (mark != mark_ok && mark != mark_failed && mark != mark_refused && mark != mark_wait) {
        return std::nullopt;
    }
    const std::vector<std::string_view> words = split_words(std::string_view(text).substr(2));
    reply out;
    out.mark = mark;
    if (!parse_tag(std::string(words[0]), out.tag)) return std::nullopt;
    // The views from split_words are copied into strings here, so the reply does not depend on
    // text staying alive.
    for (size_t i = 1; i < words.size(); ++i) out.words.emplace_back(words[i]);
    return out;
}

bool channel::send_line(const std::string &line) {
    // par_send_line takes a C string, so a NUL inside would cut the line short. The length limit
    // leaves room for the line's end: 2046 + 2 = 2048.
    if (line.size() > line_max_bytes || line.find('\0') != std::string::npos) return false;
    return par_send_line(line.c_str(), timeout_s_) != 0;
}

bool channel::send_data(const uint8_t *bytes, size_t size) {
    // The link takes the length as int16_t, so size must not exceed 32767; push_file stays within
    // 2048. It also sends size 0, as the single frame of an empty file.
    return par_send_buf(bytes, static_cast<int16_t>(size), timeout_s_) != 0;
}

bool channel::receive(frame &into, int16_t timeout_s) {
    int16_t length = 0;
    if (par_rcv_buf(into.bytes, &length, timeout_s) == 0) return false;
    into.size = static_cast<size_t>(length);
    return true;
}

// Each receive starts with the full timeout, so a server that keeps sending mark_wait lines holds
// the wait open beyond one timeout. A late reply to an earlier command drops out by its tag.
std::optional<reply> channel::wait_reply(uint32_t tag) {
    frame incoming;
    for (;;) {
        if (!receive(incoming)) return std::nullopt;
        const std::optional<reply> got = parse_reply(incoming.text());
        if (!got || got->tag != tag || got->mark == mark_wait) continue;
        return got;
    }
}

std::string channel::failure_words() { return parlink_tool::status_words(par_get_error()); }

content_sum sum_content(reader &source, uint64_t prefix_bytes, void (*tick)(void *), void *context) {
    content_sum sum;
    // Static, so calls share this one buffer and must not overlap, which rules out summing from
    // inside tick.
    static uint8_t block[read_block_bytes];
    uint32_t block_crc = 0;
    auto last_tick = std::chrono::steady_clock::now();
    for (;;) {
        const int64_t got = source.read(block, sizeof block);
        if (got < 0) {
            sum.error = static_cast<int>(-got);
            return sum;
        }
        if (got == 0) break;
        const auto count = static_cast<size_t>(got);
        if (sum.size < prefix_bytes) {
            const uint64_t wanted = prefix_bytes - sum.size;
            // With prefix_bytes at 100000 and reads of 65536, the first read goes into the prefix
            // sum whole and the second with its first 34464 bytes.
            const size_t head = wanted < count ? static_cast<size_t>(wanted) : count;
            sum.prefix_crc = crc_add(sum.prefix_crc, block, head);
        }
        sum.crc = crc_add(sum.crc, block, count);
        block_crc = crc_add(block_crc, block, count);
        sum.size += count;
        // Full reads reach a multiple of 1 MiB at every 16th read, 1048576 / 65536. A shorter tail
        // at the end gets no entry in block_crcs.
        if (sum.size % sum_block_bytes == 0) {
            sum.block_crcs.push_back(block_crc);
            block_crc = 0;
        }
        if (tick != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (std::chrono::duration<double>(now - last_tick).count() >= tick_interval_s) {
                tick(context);
                last_tick = now;
            }
        }
    }
    if (sum.size <= prefix_bytes) sum.prefix_crc = sum.crc;
    return sum;
}

bool prefix_crc_of(reader &source, const content_sum &sum, uint64_t prefix_bytes, uint32_t &crc) {
    if (prefix_bytes > sum.size) return false;
    uint64_t blocks = prefix_bytes / sum_block_bytes;
    if (blocks > sum.block_crcs.size()) blocks = sum.block_crcs.size();
    uint32_t value = 0;
    // For a prefix of 2.5 MiB two block sums are joined, start is 2097152, and the last 524288
    // bytes are read from source. Joining onto the initial 0 gives the first block's own crc.
    for (uint64_t i = 0; i < blocks; ++i) value = crc_join(value, sum.block_crcs[i], sum_block_bytes);
    const uint64_t start = blocks * sum_block_bytes;
    if (source.seek(start) != 0) return false;
    static uint8_t block[read_block_bytes];
    uint64_t done = start;
    uint32_t tail = 0;
    while (done < prefix_bytes) {
        const uint64_t want = prefix_bytes - done;
        const int64_t got = source.read(block, want < sizeof block ? static_cast<size_t>(want) : sizeof block);
        // The end of the content before prefix_bytes is a failure like a read error, and crc stays
        // unwritten.
        if (got <= 0) return false;
        tail = crc_add(tail, block, static_cast<size_t>(got));
        done += static_cast<uint64_t>(got);
    }
    crc = crc_join(value, tail, prefix_bytes - start);
    return true;
}

}  // namespace session
