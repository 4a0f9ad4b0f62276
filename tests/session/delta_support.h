// What the delta tests share: files as strings for the delta section's
// readers and sinks, and the signature and delta of one string against
// another.
#ifndef PARLINK_TESTS_SESSION_DELTA_SUPPORT_H
#define PARLINK_TESTS_SESSION_DELTA_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "session/delta.h"

namespace delta_support {

using namespace session;

// Each read moves at_ on and only seek moves it back, so a reader that was read through gives
// nothing more until it is sought. The string is held by reference and must outlive the reader.
class string_reader final : public reader {
public:
    explicit string_reader(const std::string &bytes) : bytes_(bytes) {}
    int64_t read(uint8_t *bytes, size_t size) override {
        // The inner min keeps the unsigned subtraction from wrapping after a seek past the end:
        // with 10 bytes and at_ at 12 it gives 10 - 10, a read of 0.
        const size_t count = std::min(size, bytes_.size() - std::min(at_, bytes_.size()));
        std::memcpy(bytes, bytes_.data() + at_, count);
        at_ += count;
        return static_cast<int64_t>(count);
    }
    int seek(uint64_t offset) override {
        at_ = static_cast<size_t>(offset);
        return 0;
    }

private:
    const std::string &bytes_;
    size_t at_ = 0;
};

// put and write append to the same string, so one sink fits wherever either base is asked for.
class string_sink final : public byte_sink, public writer {
public:
    int put(const uint8_t *b, size_t n) override {
        bytes.append(reinterpret_cast<const char *>(b), n);
        return 0;
    }
    int write(const uint8_t *b, size_t n) override { return put(b, n); }
    int finish() override { return 0; }
    std::string bytes;
};

// The standard fixes mt19937's output, so a size and a seed give the same bytes on every run.
inline std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 draw(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes) c = static_cast<char>(draw());
    return bytes;
}

inline std::string signature_of(const std::string &old) {
    string_reader source(old);
    string_sink out;
    EXPECT_TRUE(make_signature(source, old.size(), out));
    return out.bytes;
}

// Feeds bytes to an end in pieces of `piece` bytes; the first fault.
template <typename End>
delta_result feed(End &end, const std::string &bytes, size_t piece) {
    // Empty bytes go straight to finish(), which then judges a stream of nothing. A piece of 0
    // would never move at.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const delta_result r =
            end.take(reinterpret_cast<const uint8_t *>(bytes.data()) + at, std::min(piece, bytes.size() - at));
        if (!r) return r;
    }
    return end.finish();
}

inline std::string delta_of(const std::string &old, const std::string &changed) {
    signature_in sig(old.size());
    // 4093 is no multiple of the 16-byte entry, so a longer signature is cut inside its entries.
    EXPECT_TRUE(feed(sig, signature_of(old), 4093));
    string_reader source(changed);
    string_sink out;
    EXPECT_TRUE(make_delta(sig, source, out));
    return out.bytes;
}

}  // namespace delta_support

#endif
