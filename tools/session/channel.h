// The session's use of the link: command lines and replies as frames
// (the control channel), file data as buffer frames of up to 2048 bytes
// (the data channel), and the crc32 of what passes.  Only the public link
// interface (parlink.h) is used, so the protocol above it carries over to
// any platform that has the library.
#ifndef PARLINK_TOOLS_SESSION_CHANNEL_H
#define PARLINK_TOOLS_SESSION_CHANNEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs.h"

namespace session {

inline constexpr size_t data_frame_bytes = 2048;
inline constexpr size_t line_max_bytes = 2046;  // CR LF make up the frame

// zlib's crc32 of bytes, continued from crc.
uint32_t crc_add(uint32_t crc, const uint8_t *bytes, size_t size);
// The crc32 of A followed by B, from crc(A), crc(B) and B's length.
uint32_t crc_join(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

// One received frame.
struct frame {
    uint8_t bytes[data_frame_bytes];
    size_t size = 0;
    std::string text() const;  // the bytes less a closing CR LF
};

// A reply: its mark, the tag of the command it answers and its words
// after the tag.
struct reply {
    char mark = 0;
    uint32_t tag = 0;
    std::vector<std::string> words;
    std::string rest_from(size_t word) const;  // those words joined again
};
std::optional<reply> parse_reply(const std::string &text);

class channel {
public:
    explicit channel(int16_t timeout_s) : timeout_s_(timeout_s) {}
    int16_t timeout_s() const { return timeout_s_; }

    // Each is true when the frame went out (or came in); else the
    // library's last-status word says why.
    bool send_line(const std::string &line);
    bool send_data(const uint8_t *bytes, size_t size);
    bool receive(frame &into, int16_t timeout_s);
    bool receive(frame &into) { return receive(into, timeout_s_); }

    // Receive until a reply to tag comes: frames whose first byte is no
    // mark, keep-alive lines and replies to other tags are passed over.
    // Nothing when a receive failed.
    std::optional<reply> wait_reply(uint32_t tag);

    // The library's last status in words.
    static std::string failure_words();

private:
    int16_t timeout_s_;
};

// A reader's whole content: its size, its crc32, and the crc32 of its
// first prefix_bytes bytes (all of it when it is shorter).  tick, when
// set, is called about every two seconds of reading.
struct content_sum {
    uint64_t size = 0;
    uint32_t crc = 0;
    uint32_t prefix_crc = 0;
    int error = 0;  // errno of a failed read
    // The crc32 of each whole block of sum_block_bytes, in order, so that
    // the crc32 of any prefix needs at most one block read again.
    std::vector<uint32_t> block_crcs;
};
inline constexpr uint64_t sum_block_bytes = 1024 * 1024;
// The crc32 of source's first prefix_bytes bytes, from sum's blocks and
// one read of the rest; false when the read fails or comes short.
bool prefix_crc_of(reader &source, const content_sum &sum, uint64_t prefix_bytes, uint32_t &crc);
content_sum sum_content(reader &source, uint64_t prefix_bytes, void (*tick)(void *), void *context);

}  // namespace session

#endif
