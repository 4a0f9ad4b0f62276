// The session's text forms: percent-encoding, the path rules and the
// field formats (see wire.h).  Each parser accepts exactly the form its
// writer makes, so a line means one thing only.
#include "wire.h"

#include <cinttypes>
#include <cstdio>

namespace session {

namespace {

// Upper-case digits for the path escapes. hex_value reads no others, so encode_path and
// decode_path agree on one spelling; the CRC fields use lower case instead.
constexpr const char *hex_upper = "0123456789ABCDEF";
constexpr int hex_base = 16;
constexpr int octal_base = 8;
constexpr int decimal_base = 10;
constexpr size_t crc_digits = 8;
constexpr size_t mode_digits = 4;
constexpr size_t nanosecond_digits = 9;
constexpr int32_t nanoseconds_per_second = 1000000000;
// INT64_MAX has 19 decimal digits. Any number of 19 digits also fits in a uint64_t, so parse_size
// can add up the digits first and compare with the limit afterwards.
constexpr size_t size_digits_max = 19;

// The bytes that stand for themselves in a path, '/' aside. Writer and reader both ask this
// function; a change here changes the form on both sides at once.
bool plain_byte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Lower-case letters give -1, so "%c3" is refused while "%C3" is read.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + decimal_base;
    return -1;
}

// Empty text is false, so no number field may be blank. Base 16 takes lower-case letters alone;
// the other bases take the digits below the base, '0' to '7' for octal.
bool all_digits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool digit = base == hex_base ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                            : (c >= '0' && c < '0' + base);
        if (!digit) return false;
    }
    return true;
}

// The rules for one name, shared by check_path and check_name. The answer is the reason for
// refusal, and an empty string means the name is good. '/' is not tested here: check_path has
// already split at it, and check_name tests it first.
std::string name_problem(std::string_view name) {
    if (name.empty()) return "an empty name in the path";
    if (name == ".") return "\".\" inside a path";
    if (name == "..") return "\"..\" is not allowed";
    if (name.find('\0') != std::string_view::npos) return "a NUL byte in a name";
    if (name.size() > name_max_bytes) return "a name longer than 255 bytes";
    return "";
}

}  // namespace

std::string encode_path(std::string_view path) {
    std::string text;
    text.reserve(path.size());
    for (const char c : path) {
        // char may be signed, and a negative value shifted right would index outside the digit
        // table. Byte 0xC3 becomes "%C3", from the digits at 12 and 3.
        const auto byte = static_cast<unsigned char>(c);
        if (plain_byte(byte) || byte == '/') {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(hex_upper[byte >> 4]);
            text.push_back(hex_upper[byte & 0x0F]);
        }
    }
    return text;
}

std::optional<std::string> decode_path(std::string_view text) {
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '%') {
            // Both digits must lie inside the text: in "a%4" the escape begins at 1, 1 + 2 reaches
            // the size 3, and the text is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            const auto value = static_cast<unsigned char>(high * hex_base + low);
            // An escape of a byte that goes plain would give a second form.
            if (plain_byte(value) || value == '/') return std::nullopt;
            path.push_back(static_cast<char>(value));
            i += 2;
        } else if (plain_byte(byte) || byte == '/') {
            path.push_back(static_cast<char>(byte));
        } else {
            return std::nullopt;
        }
    }
    return path;
}

// Success is an empty reason with the names filled in; a refusal has a reason and no names.
path_check check_path(std::string_view path) {
    path_check result;
    if (path.empty()) {
        result.reason = "an empty path";
        return result;
    }
    if (path.size() > path_max_bytes) {
        result.reason = "a path longer than 4095 bytes";
        return result;
    }
    if (path.find('\0') != std::string_view::npos) {
        result.reason = "a NUL byte in the path";
        return result;
    }
    if (path.front() == '/') {
        result.reason = "an absolute path";
        return result;
    }
    // The folder at the root is written "." and becomes an empty list of names, which join_path
    // turns back into ".".
    if (path == ".") return result;
    size_t start = 0;
    // Every piece between slashes must be a good name, so "a//b" and "a/" are both refused for an
    // empty name rather than tidied up.
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string problem = name_problem(name);
        if (!problem.empty()) {
            // Names taken before the bad one are dropped, so a caller that reads names alone does
            // not get half a path.
            result.names.clear();
            result.reason = std::move(problem);
            return result;
        }
        result.names.emplace_back(name);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

// Checks a name that should be a single entry of a folder. A '/' would make it a path into another
// folder, so it is refused before the common rules.
std::string check_name(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return "a '/' in a folder entry's name";
    if (name == ".") return "\".\" as a folder entry's name";
    return name_problem(name);
}

std::string join_path(const std::vector<std::string> &names) {
    if (names.empty()) return ".";
    std::string path;
    for (const std::string &name : names) {
        if (!path.empty()) path.push_back('/');
        path += name;
    }
    return path;
}

std::string size_text(uint64_t size) { return std::to_string(size); }

std::optional<uint64_t> parse_size(std::string_view text) {
    if (!all_digits(text, decimal_base) || text.size() > size_digits_max) return std::nullopt;
    // "007" would be a second form of "7"; a single "0" remains valid.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) value = value * decimal_base + static_cast<uint64_t>(c - '0');
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value;
}

std::string crc_text(uint32_t crc) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, crc);
    return text;
}

// Exactly eight digits: 31 is written "0000001f", and "1f" or "0000001F" is refused.
std::optional<uint32_t> parse_crc(std::string_view text) {
    if (text.size() != crc_digits || !all_digits(text, hex_base)) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        const uint32_t digit = c <= '9' ? static_cast<uint32_t>(c - '0')
                                        : static_cast<uint32_t>(c - 'a' + decimal_base);
        value = value * hex_base + digit;
    }
    return value;
}

// The sign belongs to the seconds, and the fraction is written as it is: seconds -1 with
// nanoseconds 500000000 gives "-1.500000000", and parse_time returns the same pair.
std::string time_text(file_time time) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId32, time.seconds, time.nanoseconds);
    return text;
}

std::optional<file_time> parse_time(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.size() != nanosecond_digits || !all_digits(fraction, decimal_base)) {
        return std::nullopt;
    }
    // The minus sign is already off, so parse_size applies its own rules to the whole part: no
    // second sign, no leading zero, nothing above INT64_MAX. The negation therefore cannot
    // overflow.
    const std::optional<uint64_t> seconds = parse_size(whole);
    if (!seconds) return std::nullopt;
    file_time time;
    time.seconds = negative ? -static_cast<int64_t>(*seconds) : static_cast<int64_t>(*seconds);
    int32_t nanoseconds = 0;
    for (const char c : fraction) nanoseconds = nanoseconds * decimal_base + (c - '0');
    if (nanoseconds >= nanoseconds_per_second) return std::nullopt;
    time.nanoseconds = nanoseconds;
    return time;
}

// Bits outside mode_bits are cut off here, whereas parse_mode refuses a text that has them.
std::string mode_text(uint32_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04" PRIo32, mode & mode_bits);
    return text;
}

std::optional<uint32_t> parse_mode(std::string_view text) {
    if (text.size() != mode_digits || !all_digits(text, octal_base)) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) value = value * octal_base + static_cast<uint32_t>(c - '0');
    if ((value & ~mode_bits) != 0) return std::nullopt;
    return value;
}

// Splits at every single space, so two spaces in a row give an empty word between them and an
// empty line gives one empty word. The words are views into the line and must not outlive it.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            words.push_back(line.substr(start));
            return words;
        }
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace session
