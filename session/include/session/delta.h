// Changed-parts-only transfers: the signature of a file the receiving end
// already has, the delta of the new file against it, and the new file
// built from the old one and the delta (librsync's forms, docs/session.md
// "Deltas").  Everything is streamed: the signature and the delta go out
// through a byte_sink in pieces as they are made, and come in by take()
// in whatever pieces the frames bring, so that no end holds a whole file.
// Every bound a hostile peer could push on is kept here: the signature's
// exact length and header follow from the old file's size alone, a delta
// may not read past the old file, nor build more than the announced size.
#ifndef PARLINK_SESSION_DELTA_H
#define PARLINK_SESSION_DELTA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/fs.h"

struct rs_signature;
struct rs_job;

namespace session {

// An old file below this goes whole: its signature and round trip cost
// more than a delta could save.
inline constexpr uint64_t delta_old_min_bytes = 64 * 1024;
// The smallest and largest signature block, and the most blocks a
// signature has: the block is the smallest power of two from the
// smallest up that keeps the count within the most.
inline constexpr uint32_t delta_block_min_bytes = 1024;
inline constexpr uint32_t delta_block_max_bytes = 64U * 1024 * 1024;
inline constexpr uint64_t delta_blocks_max = 16384;
// The strong sum kept of each block (BLAKE2, cut to this length).
inline constexpr uint32_t delta_strong_bytes = 12;
inline constexpr uint32_t signature_header_bytes = 12;
inline constexpr uint32_t signature_entry_bytes = 4 + delta_strong_bytes;

// The block of an old file's signature, or 0 when the file is too small
// or too large for a delta.
uint32_t delta_block_bytes(uint64_t old_size);
// The exact length of the signature of an old file of old_size bytes.
uint64_t signature_bytes(uint64_t old_size);
// The signature's 12 bytes of header for an old file of old_size bytes:
// the magic "rs\x01G", the block and the strong sum's length, each 4
// bytes, most significant first.
std::vector<uint8_t> signature_header(uint64_t old_size);

// Where made bytes go: 0, or an errno value that stops the work.
class byte_sink {
public:
    virtual ~byte_sink() = default;
    virtual int put(const uint8_t *bytes, size_t size) = 0;
};

// How a piece of work ended.
enum class delta_fault {
    none,
    read_failed,  // the old or new file could not be read (errno)
    sink_failed,  // the sink said no (errno)
    bad_header,   // the signature's header is not the one its size gives
    too_long,     // more signature or delta bytes than announced
    too_short,    // the stream ended before its end
    past_old,     // the delta copies from past the old file's end
    past_size,    // the delta builds more than the announced size
    short_build,  // the delta ended with less than the announced size
    corrupt,      // librsync found the stream malformed
};
struct delta_result {
    delta_fault fault = delta_fault::none;
    int error = 0;  // errno for read_failed and sink_failed
    explicit operator bool() const { return fault == delta_fault::none; }
};
// The result in words, for a reply or the user.
std::string delta_words(const delta_result &result);

// The signature of old (read from its start, old_size bytes) into out.
delta_result make_signature(reader &old, uint64_t old_size, byte_sink &out);

// A signature as it comes in, checked against the old size it was
// announced for: its header, and not one byte more than its length.
class signature_in {
public:
    explicit signature_in(uint64_t old_size);
    ~signature_in();
    signature_in(const signature_in &) = delete;
    signature_in &operator=(const signature_in &) = delete;
    delta_result take(const uint8_t *bytes, size_t size);
    // Every byte came and the signature is indexed; false when it is short
    // or a take() failed.
    delta_result finish();
    uint64_t old_size() const { return old_size_; }

private:
    friend delta_result make_delta(signature_in &sig, reader &source, byte_sink &out);
    delta_result feed(const uint8_t *bytes, size_t size, bool last);
    uint64_t old_size_;
    uint64_t expected_;
    uint64_t taken_ = 0;
    std::vector<uint8_t> header_;
    rs_signature *sig_ = nullptr;
    rs_job *job_ = nullptr;
    delta_result failed_;
    bool ready_ = false;
};

// The delta of source (read from its start to its end) against a
// finished signature, into out.
delta_result make_delta(signature_in &sig, reader &source, byte_sink &out);
// The length of that delta, made and counted; kept whole in `kept` when
// it is no longer than delta_kept_max_bytes (else kept is left empty).
// A delta sent from what was kept goes out at the link's pace: one made
// anew may be held back while librsync passes over a long run of blocks
// that match, longer than the receiver waits for a frame.
inline constexpr uint64_t delta_kept_max_bytes = 16 * 1024 * 1024;
delta_result measure_delta(signature_in &sig, reader &source, uint64_t &delta_size, std::vector<uint8_t> &kept);

// The new file built from the old one and a delta as it comes in, into a
// part file's writer: new_size bytes, of which none may come from past
// old_size, from a delta of delta_size bytes.
class patch_in {
public:
    patch_in(reader &old, uint64_t old_size, uint64_t new_size, uint64_t delta_size, writer &out);
    ~patch_in();
    patch_in(const patch_in &) = delete;
    patch_in &operator=(const patch_in &) = delete;
    delta_result take(const uint8_t *bytes, size_t size);
    // The whole delta came and built exactly new_size bytes.
    delta_result finish();
    uint64_t built() const { return built_; }
    uint32_t built_crc() const { return crc_; }

private:
    friend struct patch_calls;
    int copy_old(uint64_t pos, size_t &len, uint8_t *buf);
    delta_result run(const uint8_t *bytes, size_t size, bool last);
    reader &old_;
    uint64_t old_size_;
    uint64_t new_size_;
    uint64_t delta_size_;
    writer &out_;
    rs_job *job_ = nullptr;
    uint64_t taken_ = 0;
    uint64_t built_ = 0;
    uint32_t crc_ = 0;
    uint64_t old_at_ = UINT64_MAX;  // where the old file's reader stands
    std::vector<uint8_t> out_buffer_;
    delta_result failed_;
    bool done_ = false;
};

}  // namespace session

#endif
