// What the link interface tests share: the link fixture of tests/support
// (the link opened on the first printer port over the recording double
// with an empty access log), temporary files with given contents, and a
// recorder of progress calls.
#ifndef PARLINK_TESTS_API_API_FIXTURE_H
#define PARLINK_TESTS_API_API_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "parlink/api/api.h"
#include "support/link_fixture.h"
#include "testing/double.h"

namespace api_test {

using bytes = std::vector<uint8_t>;

// One progress call: (total, count).
struct call {
    int32_t total;
    int32_t count;
    bool operator==(const call &) const = default;
};
using calls = std::vector<call>;
inline std::ostream &operator<<(std::ostream &out, const call &c) {
    return out << "(" << c.total << ", " << c.count << ")";
}

// The progress calls made since the last clear.
calls &recorded();
void record(int32_t total, int32_t count);

// Library at its program-start state, link open, log and recorder empty.
void open_link();

// n bytes in which every value 0..255 turns up (for n >= 256).
bytes pattern(size_t n, uint8_t seed = 0);

// The progress calls of a file of `length` bytes crossing in chunks, the
// first one carrying `total`.
calls chunk_calls(int64_t length, int32_t total);

// Bytes 4 to 7 of a first chunk, read as a little-endian signed number.
int32_t total_in(const bytes &first_chunk);

// A temporary regular file holding `contents`, open for reading and
// writing and positioned at its start; it goes when it is closed.
std::FILE *temp_file(const bytes &contents);

// Everything in the file open on stream, from its start.
bytes contents_of(std::FILE *stream);

// The frame type and the data bytes of a frame as the double's receiver
// peer took it in (header, data, CRC).
uint8_t type_of(const bytes &wire);
bytes data_of(const bytes &wire);

class fixture : public support::link_fixture {
protected:
    void SetUp() override { open_link(); }
};

}  // namespace api_test

#endif
