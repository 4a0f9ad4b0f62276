// Whole-file reads and writes and word counts for the tests; see files.h.
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace support {

// Moves whole files through binary streams, so that bytes come back unchanged, and counts words by
// plain search.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

size_t count_of(const std::string &text, const std::string &word) {
    // An empty word is found again at the same place, so the loop below would not end.
    if (word.empty()) return 0;
    size_t count = 0;
    // "aa" in "aaaa" counts 2, at 0 and 2.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

}  // namespace support
