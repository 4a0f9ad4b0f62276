// The compressed blocks of version-3 data phases (docs/session.md,
// section 18): a data phase's bytes go in blocks of at most block_max
// bytes, each either raw (the U, D or L frames of version 2) or one zstd
// frame cut into the pieces of u, d or l frames.  Positions count the
// bytes before compression, so that resume, % GAP and duplicates work as
// they do at version 2.  The encoder chooses the level from the measured
// speed of the compression against that of the link; the taker checks
// each block's declared size before it gives any byte out.
#ifndef PARLINK_SESSION_BLOCKS_H
#define PARLINK_SESSION_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/frames.h"

namespace session {

// R18.4: a block holds at most 64 full frames' bytes, so that a raw block
// is 64 full frames; a compressed frame's payload starts with 12 bytes
// that say which block it belongs to and where its piece goes (R18.5).
inline constexpr size_t block_max = 64 * frame_payload_max;  // 129536
inline constexpr size_t block_prefix_bytes = 12;
inline constexpr size_t block_piece_max = frame_payload_max - block_prefix_bytes;  // 2012
// R18.6: a block goes compressed only when its zstd frame saves at least
// one sixteenth of its bytes.
inline constexpr size_t block_saving_fraction = 16;
// R18.8: the decoder's window: 2^17 bytes, the smallest power of two
// that holds a whole block.
inline constexpr int block_window_log = 17;
static_assert(block_max <= (size_t{1} << block_window_log));

// The compressed kind of a raw data kind (U u, D d, L l) and back; a kind
// that is no data kind stays as it is.
frame_kind compressed_kind_of(frame_kind raw);
frame_kind raw_kind_of(frame_kind kind);
bool is_compressed_kind(frame_kind kind);

// --compress and the COMPRESS command (R18.3): auto, off or a level.
struct compression {
    enum class how : uint8_t { automatic, off, level } mode = how::automatic;
    int level = 0;  // 1 to 19 for how::level
    bool operator==(const compression &) const = default;
};
inline constexpr int level_min = 1;
inline constexpr int level_max = 19;
inline constexpr int level_start = 3;  // auto's first level (R18.7)
std::optional<compression> parse_compression(std::string_view text);
std::string compression_text(const compression &setting);

// The 12 bytes at the start of a compressed frame's payload (R18.5).
struct block_prefix {
    uint32_t size = 0;    // N: the block's bytes before compression
    uint32_t packed = 0;  // M: its zstd frame's bytes
    uint32_t offset = 0;  // where this frame's piece starts in the M bytes
};
void write_block_prefix(const block_prefix &prefix, uint8_t *out);
block_prefix read_block_prefix(const uint8_t *in);

// What a sender's data went as: file bytes, bytes on the cable (headers
// and prefixes included), and its blocks of each form.
struct block_counts {
    uint64_t bytes = 0;
    uint64_t cable = 0;
    uint64_t compressed_blocks = 0;
    uint64_t raw_blocks = 0;
};

// One data phase's sending side: compresses a block when the setting
// allows and it saves enough, and keeps auto's level.  Not thread-safe.
class block_encoder {
public:
    explicit block_encoder(const compression &setting);
    ~block_encoder();
    block_encoder(const block_encoder &) = delete;
    block_encoder &operator=(const block_encoder &) = delete;

    // Tries to compress the block; true when packed() then holds its
    // zstd frame, false when it goes raw.
    bool encode(const uint8_t *data, size_t size);
    // A new data phase (another file, or a listing): what the last one
    // was like says nothing of it, so every block is tried again.
    void phase_begins() { skip_ = skip_next_ = 0; }
    const std::string &packed() const { return packed_; }
    // The payload of the piece at offset of the last packed block (size
    // its bytes before compression) into out (frame_payload_max bytes);
    // its length.
    size_t piece(size_t size, size_t offset, uint8_t *out) const;
    // How long the link took to carry the block's frames (ms of the
    // wall clock), for auto's next choice (R18.7).
    void link_took(double ms, size_t cable_bytes);
    int level() const { return level_; }
    block_counts counts;

private:
    compression setting_;
    void *context_ = nullptr;  // ZSTD_CCtx
    std::string packed_;
    int level_ = level_start;
    double last_compress_ms_ = 0;
    size_t last_size_ = 0;
    unsigned skip_ = 0, skip_next_ = 0;  // raw blocks to send without trying
};

// Sends the bytes [data, data + size) at position as one block: raw in
// frames of kind raw (at most frame_payload_max bytes each, or as cut by
// raw_cut when given, for L frames of whole lines), compressed in frames
// of raw's compressed kind.  send(kind, position, payload) sends one
// frame; false from it ends the block and is returned.
using frame_sender = std::function<bool(frame_kind kind, uint64_t position, std::string_view payload)>;
using raw_cutter = std::function<size_t(const uint8_t *data, size_t size)>;
bool send_block(block_encoder &encoder, frame_kind raw, uint64_t position, const uint8_t *data, size_t size,
                const frame_sender &send, const raw_cutter &raw_cut = {});

// One data phase's receiving side, over its data_phase (R9.4, R18.9):
// raw frames are taken as at version 2; a compressed frame's piece is
// held until its block is whole, then the block is decompressed, checked
// against its declared size and taken whole.
class block_taker {
public:
    explicit block_taker(data_phase &phase);
    ~block_taker();
    block_taker(const block_taker &) = delete;
    block_taker &operator=(const block_taker &) = delete;

    enum class step : uint8_t {
        taken,      // bytes() are the bytes at position(), in order
        held,       // a piece of a block not yet whole
        duplicate,  // passed over
        broken,     // the phase is broken at the phase's next
        refused,    // a block that breaks R18.8: reason() says how
    };
    // A frame of the phase, of a raw or a compressed data kind.
    step take(frame_kind kind, uint64_t position, std::string_view payload);
    std::string_view bytes() const { return bytes_; }
    uint64_t position() const { return position_; }
    const std::string &reason() const { return reason_; }
    // What the frames taken or held carried over the cable, headers
    // included, and the blocks that came compressed.
    uint64_t cable_bytes = 0;
    uint64_t compressed_blocks = 0;

private:
    step take_piece(uint64_t position, std::string_view payload);
    step unpack();
    data_phase &phase_;
    void *context_ = nullptr;  // ZSTD_DCtx
    block_prefix block_{};     // the block under way (size 0: none)
    std::string packed_;
    std::string unpacked_;
    std::string_view bytes_;
    uint64_t position_ = 0;
    std::string reason_;
};

}  // namespace session

#endif
