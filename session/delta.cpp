// Signatures, deltas and patches over librsync (see delta.h).
#include "session/delta.h"

#include <librsync.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "session/sums.h"

namespace session {

namespace {

constexpr size_t piece_bytes = 64 * 1024;

// librsync writes what it finds wrong to stderr unless told otherwise;
// the session says it in its own words.
void quiet_trace(rs_loglevel, char const *) {}
void quiet_librsync() {
    static std::once_flag once;
    std::call_once(once, [] { rs_trace_to(quiet_trace); });
}

void put_be32(std::vector<uint8_t> &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

delta_result fault(delta_fault what, int error = 0) { return {what, error}; }

delta_result from_rs(rs_result result) {
    if (result == RS_DONE || result == RS_BLOCKED) return {};
    if (result == RS_INPUT_ENDED) return fault(delta_fault::too_short);
    return fault(delta_fault::corrupt);
}

// Runs a job that turns input into output: every byte of in is taken,
// and what comes out goes to sink in pieces.  done tells the job ended.
delta_result drive(rs_job *job, const uint8_t *in, size_t size, bool last, byte_sink &sink, bool &done) {
    std::vector<char> out(piece_bytes);
    rs_buffers_t buffers{};
    buffers.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    buffers.avail_in = size;
    buffers.eof_in = last ? 1 : 0;
    for (;;) {
        buffers.next_out = out.data();
        buffers.avail_out = out.size();
        const size_t in_before = buffers.avail_in;
        const rs_result result = rs_job_iter(job, &buffers);
        const size_t made = out.size() - buffers.avail_out;
        if (made > 0) {
            if (const int error = sink.put(reinterpret_cast<const uint8_t *>(out.data()), made); error != 0) {
                return fault(delta_fault::sink_failed, error);
            }
        }
        if (result == RS_DONE) {
            done = true;
            // Bytes after the stream's end are not part of it.
            return buffers.avail_in == 0 ? delta_result{} : fault(delta_fault::too_long);
        }
        if (result != RS_BLOCKED) return from_rs(result);
        // Blocked: on input when all of it is taken, on output otherwise.
        if (buffers.avail_in == 0 && made == 0 && !last) return {};
        if (buffers.avail_in == 0 && made == 0 && last) return fault(delta_fault::too_short);
        // Input left that the job neither takes nor turns into output: no
        // call would ever take it.
        if (made == 0 && buffers.avail_in == in_before) return fault(delta_fault::corrupt);
    }
}

// Reads all of source through a job into sink.
delta_result drive_reader(rs_job *job, reader &source, uint64_t expected, bool sized, byte_sink &sink) {
    std::vector<uint8_t> piece(piece_bytes);
    uint64_t read_so_far = 0;
    bool done = false;
    while (!done) {
        size_t want = piece.size();
        if (sized && expected - read_so_far < want) want = static_cast<size_t>(expected - read_so_far);
        int64_t got = want == 0 ? 0 : source.read(piece.data(), want);
        if (got < 0) return fault(delta_fault::read_failed, static_cast<int>(-got));
        // A file that shrank under us reads short: the signature would
        // not be the one its announced size gives.
        if (got == 0 && sized && read_so_far < expected) return fault(delta_fault::read_failed, EIO);
        read_so_far += static_cast<uint64_t>(got);
        const delta_result r = drive(job, piece.data(), static_cast<size_t>(got), got == 0, sink, done);
        if (!r) return r;
        if (got == 0 && !done) return fault(delta_fault::corrupt);
    }
    return {};
}

// Counts what is made, and keeps it while it stays within the bound.
class keeping_sink final : public byte_sink {
public:
    explicit keeping_sink(std::vector<uint8_t> &kept) : kept_(kept) { kept_.clear(); }
    int put(const uint8_t *bytes, size_t size) override {
        count += size;
        if (count > delta_kept_max_bytes) {
            std::vector<uint8_t>().swap(kept_);
        } else {
            kept_.insert(kept_.end(), bytes, bytes + size);
        }
        return 0;
    }
    uint64_t count = 0;

private:
    std::vector<uint8_t> &kept_;
};

}  // namespace

uint32_t delta_block_bytes(uint64_t old_size) {
    if (old_size < delta_old_min_bytes) return 0;
    for (uint64_t block = delta_block_min_bytes; block <= delta_block_max_bytes; block *= 2) {
        if ((old_size + block - 1) / block <= delta_blocks_max) return static_cast<uint32_t>(block);
    }
    return 0;
}

uint64_t signature_bytes(uint64_t old_size) {
    const uint32_t block = delta_block_bytes(old_size);
    if (block == 0) return 0;
    return signature_header_bytes + (old_size + block - 1) / block * signature_entry_bytes;
}

std::vector<uint8_t> signature_header(uint64_t old_size) {
    std::vector<uint8_t> header;
    put_be32(header, RS_RK_BLAKE2_SIG_MAGIC);
    put_be32(header, delta_block_bytes(old_size));
    put_be32(header, delta_strong_bytes);
    return header;
}

std::string delta_words(const delta_result &result) {
    switch (result.fault) {
        case delta_fault::none: return "done";
        case delta_fault::read_failed: return std::string("a file could not be read: ") + std::strerror(result.error);
        case delta_fault::sink_failed: return std::string("the delta could not go on: ") + std::strerror(result.error);
        case delta_fault::bad_header: return "the signature's header does not fit the old file's size";
        case delta_fault::too_long: return "more bytes than announced";
        case delta_fault::too_short: return "the stream ended early";
        case delta_fault::past_old: return "the delta copies from past the old file's end";
        case delta_fault::past_size: return "the delta builds more than the announced size";
        case delta_fault::short_build: return "the delta built less than the announced size";
        case delta_fault::corrupt: return "the stream is malformed";
    }
    return "the stream is malformed";
}

delta_result make_signature(reader &old, uint64_t old_size, byte_sink &out) {
    assert(delta_block_bytes(old_size) != 0);
    quiet_librsync();
    rs_job *job = rs_sig_begin(delta_block_bytes(old_size), delta_strong_bytes, RS_RK_BLAKE2_SIG_MAGIC);
    if (job == nullptr) return fault(delta_fault::corrupt);
    const delta_result r = drive_reader(job, old, old_size, true, out);
    rs_job_free(job);
    return r;
}

signature_in::signature_in(uint64_t old_size)
    : old_size_(old_size), expected_(signature_bytes(old_size)), header_(signature_header(old_size)) {
    quiet_librsync();
    job_ = rs_loadsig_begin(&sig_);
}

signature_in::~signature_in() {
    if (job_ != nullptr) rs_job_free(job_);
    if (sig_ != nullptr) rs_free_sumset(sig_);
}

delta_result signature_in::feed(const uint8_t *bytes, size_t size, bool last) {
    class no_output final : public byte_sink {
        int put(const uint8_t *, size_t) override { return EPROTO; }
    } none;
    bool done = false;
    delta_result r = drive(job_, bytes, size, last, none, done);
    if (r && last && !done) r = fault(delta_fault::too_short);
    return r;
}

delta_result signature_in::take(const uint8_t *bytes, size_t size) {
    if (failed_ && (expected_ == 0 || ready_ || size > expected_ - taken_)) failed_ = fault(delta_fault::too_long);
    if (!failed_) return failed_;
    // The header is checked before librsync sees it: a block or sum length
    // of the peer's choosing never reaches the library.
    for (size_t i = 0; i < size && taken_ + i < signature_header_bytes; ++i) {
        if (bytes[i] != header_[static_cast<size_t>(taken_) + i]) return failed_ = fault(delta_fault::bad_header);
    }
    taken_ += size;
    failed_ = feed(bytes, size, false);
    return failed_;
}

delta_result signature_in::finish() {
    if (!failed_) return failed_;
    if (ready_) return {};
    if (taken_ < expected_) return failed_ = fault(delta_fault::too_short);
    failed_ = feed(nullptr, 0, true);
    if (!failed_) return failed_;
    if (rs_build_hash_table(sig_) != RS_DONE) return failed_ = fault(delta_fault::corrupt);
    ready_ = true;
    return {};
}

delta_result make_delta(signature_in &sig, reader &source, byte_sink &out) {
    assert(sig.ready_);
    quiet_librsync();
    rs_job *job = rs_delta_begin(sig.sig_);
    if (job == nullptr) return fault(delta_fault::corrupt);
    const delta_result r = drive_reader(job, source, 0, false, out);
    rs_job_free(job);
    return r;
}

delta_result measure_delta(signature_in &sig, reader &source, uint64_t &delta_size, std::vector<uint8_t> &kept) {
    keeping_sink counter(kept);
    const delta_result r = make_delta(sig, source, counter);
    delta_size = counter.count;
    return r;
}

struct patch_calls {
    static rs_result copy(void *self, rs_long_t pos, size_t *len, void **buf) {
        if (pos < 0) return RS_CORRUPT;
        const int r =
            static_cast<patch_in *>(self)->copy_old(static_cast<uint64_t>(pos), *len, static_cast<uint8_t *>(*buf));
        return r == 0 ? RS_DONE : RS_IO_ERROR;
    }
};

patch_in::patch_in(reader &old, uint64_t old_size, uint64_t new_size, uint64_t delta_size, writer &out)
    : old_(old),
      old_size_(old_size),
      new_size_(new_size),
      delta_size_(delta_size),
      out_(out),
      out_buffer_(piece_bytes) {
    quiet_librsync();
    job_ = rs_patch_begin(patch_calls::copy, this);
}

patch_in::~patch_in() {
    if (job_ != nullptr) rs_job_free(job_);
}

int patch_in::copy_old(uint64_t pos, size_t &len, uint8_t *buf) {
    if (pos > old_size_ || len > old_size_ - pos) {
        failed_ = fault(delta_fault::past_old);
        return -1;
    }
    if (old_at_ != pos) {
        if (const int error = old_.seek(pos); error != 0) {
            failed_ = fault(delta_fault::read_failed, error);
            return -1;
        }
    }
    size_t done = 0;
    while (done < len) {
        const int64_t got = old_.read(buf + done, len - done);
        if (got <= 0) {
            failed_ = fault(delta_fault::read_failed, got < 0 ? static_cast<int>(-got) : EIO);
            old_at_ = UINT64_MAX;
            return -1;
        }
        done += static_cast<size_t>(got);
    }
    old_at_ = pos + len;
    return 0;
}

delta_result patch_in::run(const uint8_t *bytes, size_t size, bool last) {
    class to_file final : public byte_sink {
    public:
        explicit to_file(patch_in &p) : p_(p) {}
        int put(const uint8_t *b, size_t n) override {
            if (n > p_.new_size_ - p_.built_) {
                p_.failed_ = fault(delta_fault::past_size);
                return EFBIG;
            }
            p_.crc_ = crc_add(p_.crc_, b, n);
            p_.built_ += n;
            return p_.out_.write(b, n);
        }

    private:
        patch_in &p_;
    } sink(*this);
    delta_result r = drive(job_, bytes, size, last, sink, done_);
    // A fault the callback or the sink saw says more than librsync's.
    if (!r && failed_.fault != delta_fault::none) return failed_;
    if (r && last && !done_) r = fault(delta_fault::too_short);
    return failed_ = r;
}

delta_result patch_in::take(const uint8_t *bytes, size_t size) {
    if (!failed_) return failed_;
    if ((done_ && size > 0) || size > delta_size_ - taken_) return failed_ = fault(delta_fault::too_long);
    taken_ += size;
    return run(bytes, size, false);
}

delta_result patch_in::finish() {
    if (!failed_) return failed_;
    if (taken_ < delta_size_) return failed_ = fault(delta_fault::too_short);
    if (!done_) {
        const delta_result r = run(nullptr, 0, true);
        if (!r) return r;
    }
    if (built_ != new_size_) return failed_ = fault(delta_fault::short_build);
    return {};
}

}  // namespace session
