// The compressed blocks of version-3 data phases (see blocks.h).
#include "session/blocks.h"

#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <ctime>

namespace session {

namespace {

// Each byte is widened to uint32_t before it is shifted. Left as int, a first byte of 0x80 or more
// would be shifted into the sign bit. The bytes 00 01 00 02 give 65538.
uint32_t read_be32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

void write_be32(uint8_t *out, uint32_t value) {
    // The shift runs 24, 16, 8, 0, so the high byte comes first and read_be32 gets the same value
    // back on a machine of either byte order.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The processor time of this thread, in ms: what a compression costs,
// whatever else the machine does.
double thread_ms() {
    // The zero start makes a failed clock call read as 0 ms instead of leftover memory.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

// A kind without a compressed form comes back unchanged. raw_kind_of does the same the other way
// round, and is_compressed_kind rests on that: a kind counts as compressed exactly when
// raw_kind_of changes it.
frame_kind compressed_kind_of(frame_kind raw) {
    switch (raw) {
    case frame_kind::upload: return frame_kind::upload_block;
    case frame_kind::download: return frame_kind::download_block;
    case frame_kind::listing: return frame_kind::listing_block;
    default: return raw;
    }
}

frame_kind raw_kind_of(frame_kind kind) {
    switch (kind) {
    case frame_kind::upload_block: return frame_kind::upload;
    case frame_kind::download_block: return frame_kind::download;
    case frame_kind::listing_block: return frame_kind::listing;
    default: return kind;
    }
}

bool is_compressed_kind(frame_kind kind) { return raw_kind_of(kind) != kind; }

std::optional<compression> parse_compression(std::string_view text) {
    if (text == "auto") return compression{};
    if (text == "off") return compression{compression::how::off, 0};
    // At most two digits and no leading zero: "", "0", "07" and "100" are refused here. The sum
    // below therefore stays under 100 and cannot overflow.
    if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
    int level = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // For "12" the level goes 0, 1, 12.
        level = level * 10 + (c - '0');
    }
    if (level < level_min || level > level_max) return std::nullopt;
    return compression{compression::how::level, level};
}

std::string compression_text(const compression &setting) {
    switch (setting.mode) {
    case compression::how::automatic: return "auto";
    case compression::how::off: return "off";
    case compression::how::level: break;
    }
    return std::to_string(setting.level);
}

// Three big-endian 32-bit numbers at bytes 0, 4 and 8, so out needs room for 12 bytes.
// read_block_prefix reads them in the same order, and the two must change together.
void write_block_prefix(const block_prefix &prefix, uint8_t *out) {
    write_be32(out, prefix.size);
    write_be32(out + 4, prefix.packed);
    write_be32(out + 8, prefix.offset);
}

block_prefix read_block_prefix(const uint8_t *in) { return {read_be32(in), read_be32(in + 4), read_be32(in + 8)}; }

block_encoder::block_encoder(const compression &setting) : setting_(setting) {
    // In the other modes level_ keeps its initial value; for auto that is where link_took starts
    // to adjust it.
    if (setting_.mode == compression::how::level) level_ = setting_.level;
}

// The context may still be null when no block was ever tried; ZSTD_freeCCtx accepts that.
block_encoder::~block_encoder() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx *>(context_)); }

// True leaves the compressed block in packed_ for piece() to cut up. False tells the caller to
// send the data raw, whether compression is off, is being skipped, failed or saved too little.
bool block_encoder::encode(const uint8_t *data, size_t size) {
    assert(size >= 1 && size <= block_max);
    // Zero means that this call compressed nothing, so link_took leaves the level alone after a
    // block that was skipped.
    last_size_ = 0;
    if (setting_.mode == compression::how::off) return false;
    // After a block that did not shrink, the next ones go raw untried,
    // twice as many each time (up to 64): compressed data costs next to
    // nothing to pass through (R18.6).
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    if (context_ == nullptr) context_ = ZSTD_createCCtx();
    if (context_ == nullptr) return false;
    const double began = thread_ms();
    // With this much room ZSTD_compressCCtx cannot fail because the output is too small, even for
    // data that grows.
    packed_.resize(ZSTD_compressBound(size));
    const size_t got =
        ZSTD_compressCCtx(static_cast<ZSTD_CCtx *>(context_), packed_.data(), packed_.size(), data, size, level_);
    last_compress_ms_ = thread_ms() - began;
    // Set before the result is judged: a block that was tried and then goes raw still cost its
    // compression time, and auto's level has to answer for it.
    last_size_ = size;
    // The saving is a whole-number division and comes to 0 for a block smaller than the fraction;
    // the last test then still demands at least one byte less.
    const bool shrinks = !ZSTD_isError(got) && got <= size - size / block_saving_fraction && got < size;
    if (!shrinks) {
        // Blocks that fail one after another, each tried once its pause has run out, set pauses of
        // 1, 2, 4 and so on to 64 blocks. One block that shrinks sets the series back to its
        // start.
        skip_next_ = skip_next_ == 0 ? 1 : std::min(skip_next_ * 2, 64U);
        skip_ = skip_next_;
        return false;
    }
    skip_next_ = 0;
    packed_.resize(got);
    return true;
}

// The result counts the prefix as well, so a caller that steps through the block must take
// block_prefix_bytes off before it moves its offset. size is the block's uncompressed size, which
// the prefix of each piece repeats.
size_t block_encoder::piece(size_t size, size_t offset, uint8_t *out) const {
    assert(offset < packed_.size());
    const size_t length = std::min(block_piece_max, packed_.size() - offset);
    write_block_prefix({static_cast<uint32_t>(size), static_cast<uint32_t>(packed_.size()),
                        static_cast<uint32_t>(offset)},
                       out);
    std::copy_n(packed_.data() + offset, length, out + block_prefix_bytes);
    return block_prefix_bytes + length;
}

// Auto's level (R18.7): compressing and sending take turns, so the
// compression of a block may cost an eighth of the time the link takes to
// carry it at most; the level goes down one step when it took more, up
// one when it took less than a thirty-second.
void block_encoder::link_took(double ms, size_t cable_bytes) {
    if (setting_.mode != compression::how::automatic || last_size_ == 0 || cable_bytes == 0) return;
    // With 10 ms on the link, a compression of 2 ms lowers the level (16 > 10), one of 0.2 ms
    // raises it (6.4 < 10), and one of 1 ms leaves it (8 and 32 lie on either side of 10).
    if (last_compress_ms_ * 8 > ms && level_ > level_min) {
        --level_;
    } else if (last_compress_ms_ * 32 < ms && level_ < level_max) {
        ++level_;
    }
}

namespace {

// Unlike thread_ms this clock also runs while the thread waits for the link, and setting the
// system time does not move it.
double wall_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

// The pieces of a compressed block all carry the block's own position, while raw frames carry the
// position of their first byte. A send that returns false ends the block at once, with neither the
// counts nor the level touched.
bool send_block(block_encoder &encoder, frame_kind raw, uint64_t position, const uint8_t *data, size_t size,
                const frame_sender &send, const raw_cutter &raw_cut) {
    assert(size >= 1 && size <= block_max);
    const bool packed = encoder.encode(data, size);
    // Taken after encode, so that the link's time does not include the compression it is compared
    // with.
    const double began = wall_ms();
    size_t cable = 0;
    if (packed) {
        uint8_t payload[frame_payload_max];
        for (size_t at = 0; at < encoder.packed().size();) {
            const size_t length = encoder.piece(size, at, payload);
            if (!send(compressed_kind_of(raw), position,
                      std::string_view(reinterpret_cast<const char *>(payload), length))) {
                return false;
            }
            at += length - block_prefix_bytes;
            cable += frame_header_bytes + length;
        }
        ++encoder.counts.compressed_blocks;
    } else {
        for (size_t at = 0; at < size;) {
            // A raw_cut may end frames where the caller needs it, but must return at least 1 byte
            // and no more than the rest or a frame holds. Without one the frames are filled.
            const size_t length = raw_cut ? raw_cut(data + at, size - at) : std::min(frame_payload_max, size - at);
            assert(length >= 1 && length <= frame_payload_max && length <= size - at);
            if (!send(raw, position + at, std::string_view(reinterpret_cast<const char *>(data + at), length))) {
                return false;
            }
            at += length;
            cable += frame_header_bytes + length;
        }
        ++encoder.counts.raw_blocks;
    }
    encoder.counts.bytes += size;
    encoder.counts.cable += cable;
    encoder.link_took(wall_ms() - began, cable);
    return true;
}

// The phase belongs to the caller and must outlive the taker: take() moves it on, and the caller
// reads its progress there.
block_taker::block_taker(data_phase &phase) : phase_(phase) {}

block_taker::~block_taker() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx *>(context_)); }

block_taker::step block_taker::take(frame_kind kind, uint64_t position, std::string_view payload) {
    if (!is_compressed_kind(kind)) {
        // A raw frame while a block is under way: that block's pieces are
        // missing.
        if (block_.size != 0 && position + payload.size() > phase_.next) return step::broken;
        const data_phase::step got = phase_.take(position, payload.size());
        if (got == data_phase::step::duplicate) return step::duplicate;
        if (got == data_phase::step::broken) return step::broken;
        cable_bytes += frame_header_bytes + payload.size();
        bytes_ = payload;
        position_ = position;
        return step::taken;
    }
    return take_piece(position, payload);
}

// R18.9: a piece of the block at P is held when it is the next one; a
// block that ends at or before P is a duplicate; anything else breaks
// the phase.  The prefix's own bounds (R18.8) are checked first.
block_taker::step block_taker::take_piece(uint64_t position, std::string_view payload) {
    // This also guarantees that the prefix can be read in full.
    if (payload.size() <= block_prefix_bytes) {
        reason_ = "a compressed frame holds no piece";
        return step::refused;
    }
    const block_prefix prefix = read_block_prefix(reinterpret_cast<const uint8_t *>(payload.data()));
    const size_t length = payload.size() - block_prefix_bytes;
    // The order matters: once offset < packed is known, packed - offset cannot wrap. With packed
    // 1000 and offset 900, a piece of 100 bytes passes and one of 101 is refused.
    if (prefix.size == 0 || prefix.size > block_max || prefix.packed == 0 || prefix.packed > prefix.size ||
        prefix.offset >= prefix.packed || length > prefix.packed - prefix.offset) {
        reason_ = "a compressed frame's prefix is out of its bounds (size " + std::to_string(prefix.size) +
                  ", packed " + std::to_string(prefix.packed) + ", offset " + std::to_string(prefix.offset) + ")";
        return step::refused;
    }
    if (position + prefix.size <= phase_.next) return step::duplicate;
    if (position != phase_.next || position + prefix.size > phase_.end) return step::broken;
    // A size of 0 stands for no block under way, which works because a prefix of size 0 was
    // refused above. The first piece's prefix becomes the measure for the later ones.
    if (block_.size == 0) {
        if (prefix.offset != 0) return step::broken;
        block_ = prefix;
        packed_.clear();
    } else if (prefix.size != block_.size || prefix.packed != block_.packed) {
        return step::broken;
    }
    // With 500 bytes held, offset 300 and length 200 is a duplicate, length 201 would overlap the
    // end and breaks the phase, and offset 501 leaves a gap and breaks it too.
    if (prefix.offset < packed_.size()) {
        if (prefix.offset + length <= packed_.size()) return step::duplicate;
        return step::broken;
    }
    if (prefix.offset > packed_.size()) return step::broken;
    packed_.append(payload.substr(block_prefix_bytes));
    cable_bytes += frame_header_bytes + payload.size();
    if (packed_.size() < block_.packed) return step::held;
    return unpack();
}

// R18.8: the zstd frame declares exactly the block's size, is one frame
// of exactly M bytes, needs no window beyond 2^17 and gives exactly N
// bytes; only then are they taken.
block_taker::step block_taker::unpack() {
    const block_prefix block = block_;
    // Cleared before the checks, so that no block counts as under way however they end.
    block_ = {};
    const unsigned long long declared = ZSTD_getFrameContentSize(packed_.data(), packed_.size());
    // zstd's two special results, unknown and error, are huge numbers and cannot equal a size
    // within block_max, so one comparison catches them too.
    if (declared != block.size) {
        reason_ = "a compressed block declares " +
                  (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR
                       ? std::string("no size")
                       : std::to_string(declared) + " bytes") +
                  " where its frames announce " + std::to_string(block.size);
        return step::refused;
    }
    // Bytes after the frame, or a second frame, make the sizes differ; so does zstd's error
    // result.
    if (ZSTD_findFrameCompressedSize(packed_.data(), packed_.size()) != packed_.size()) {
        reason_ = "a compressed block is not one zstd frame of its " + std::to_string(block.packed) + " bytes";
        return step::refused;
    }
    if (context_ == nullptr) {
        context_ = ZSTD_createDCtx();
        if (context_ == nullptr) {
            reason_ = "no memory to decompress a block";
            return step::refused;
        }
        ZSTD_DCtx_setParameter(static_cast<ZSTD_DCtx *>(context_), ZSTD_d_windowLogMax, block_window_log);
    }
    // The size was held to block_max when the prefix came in, so the peer's numbers cannot ask for
    // more memory than that.
    unpacked_.resize(block.size);
    const size_t got = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx *>(context_), unpacked_.data(), unpacked_.size(),
                                           packed_.data(), packed_.size());
    if (ZSTD_isError(got) || got != block.size) {
        reason_ = std::string("a compressed block does not decompress to its ") + std::to_string(block.size) +
                  " bytes: " + (ZSTD_isError(got) ? ZSTD_getErrorName(got) : "it ends short");
        return step::refused;
    }
    const uint64_t at = phase_.next;
    // The result needs no look: take_piece saw that the block begins at next and ends within the
    // phase, and next cannot have moved while the pieces were gathered.
    phase_.take(at, block.size);
    ++compressed_blocks;
    position_ = at;
    bytes_ = unpacked_;
    return step::taken;
}

}  // namespace session
