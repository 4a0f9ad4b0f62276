// Whole files made and read back in one call, and counting a word in a
// text: the small helpers that nearly every test of files and messages
// needs.
#ifndef PARLINK_TESTS_SUPPORT_FILES_H
#define PARLINK_TESTS_SUPPORT_FILES_H

#include <cstddef>
#include <filesystem>
#include <string>

namespace support {

// The whole file, "" when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// Replaces the file's contents with bytes.
void write_file(const std::filesystem::path &path, const std::string &bytes);

// How many times word stands in text, not counting overlaps.
size_t count_of(const std::string &text, const std::string &word);

}  // namespace support

#endif
