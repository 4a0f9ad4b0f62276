// The shared pieces of the link interface tests (see api_fixture.h).
#include "api/api_fixture.h"

namespace api_test {

// One list serves the whole process, so a case must clear it before it counts calls.
calls &recorded() {
    static calls kept;
    return kept;
}

void record(int32_t total, int32_t count) { recorded().push_back({total, count}); }

void open_link() {
    recorded().clear();
    support::open_fresh_link();
}

bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    // The odd factor 11 makes each run of 256 bytes hold every value once, and i / 256 shifts each
    // run by one so that neighbouring runs differ.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 11 + seed + i / 256);
    return out;
}

// Needs a length of at least 16. The last call is there even when nothing is left: 2064 bytes give
// {total, 16}, {0, 2048}, {0, 0}.
calls chunk_calls(int64_t length, int32_t total) {
    calls out{{total, 16}};
    int64_t left = length - 16;
    for (; left >= 2048; left -= 2048) out.push_back({0, 2048});
    out.push_back({0, static_cast<int32_t>(left)});
    return out;
}

int32_t total_in(const bytes &first_chunk) {
    const uint32_t value = static_cast<uint32_t>(first_chunk.at(4)) | (static_cast<uint32_t>(first_chunk.at(5)) << 8) |
                           (static_cast<uint32_t>(first_chunk.at(6)) << 16) |
                           (static_cast<uint32_t>(first_chunk.at(7)) << 24);
    return static_cast<int32_t>(value);
}

uint8_t type_of(const bytes &wire) { return wire.at(0); }

bytes data_of(const bytes &wire) {
    // Eight header bytes and two of CRC enclose the data.
    if (wire.size() < 10) return {};
    return bytes(wire.begin() + 8, wire.end() - 2);
}

std::FILE *temp_file(const bytes &contents) {
    std::FILE *stream = std::tmpfile();
    if (stream == nullptr) return nullptr;
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), stream) != contents.size()) {
        std::fclose(stream);
        return nullptr;
    }
    // Bytes still in the buffer would be missed by a test reading through a duplicated descriptor.
    std::fflush(stream);
    std::rewind(stream);
    return stream;
}

bytes contents_of(std::FILE *stream) {
    std::fflush(stream);
    std::rewind(stream);
    bytes out;
    // An int keeps byte 0xFF distinct from EOF.
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) out.push_back(static_cast<uint8_t>(c));
    return out;
}

}  // namespace api_test
