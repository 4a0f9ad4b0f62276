// The session's text forms: percent-encoding, the path rules and the
// field formats (see wire.h).  Each parser accepts exactly the form its
// writer makes, so a line means one thing only.
#include "session/wire.h"

#include <zlib.h>

#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace session {

namespace {

constexpr const char *hex_upper = "0123456789ABCDEF";
constexpr int hex_base = 16;
constexpr int octal_base = 8;
constexpr int decimal_base = 10;
constexpr size_t crc_digits = 8;
constexpr size_t mode_digits = 4;
// INT64_MAX has 19 digits, and even 19 nines fit in a uint64_t, so parse_size can add up the
// digits first and compare with the limit afterwards.
constexpr size_t size_digits_max = 19;

bool plain_byte(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Takes upper-case digits only, as encode_path writes them, so decode_path refuses "%c3" and
// accepts "%C3".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + decimal_base;
    return -1;
}

// Hex here means lower case, as crc_text writes it, unlike the upper case of the path escapes.
// Empty text is refused, so callers need no test of their own for it.
bool all_digits(std::string_view text, int base) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool digit = base == hex_base ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                            : (c >= '0' && c < '0' + base);
        if (!digit) return false;
    }
    return true;
}

// Returns the reason a name is refused, or an empty string for a good one. It does not look for
// '/': check_path has already split there, and check_name tests for it first. Part names are
// refused so that no ordinary file takes a name that part_name makes.
std::string name_problem(std::string_view name) {
    if (name.empty()) return "an empty name in the path";
    if (name == ".") return "\".\" inside a path";
    if (name == "..") return "\"..\" is not allowed";
    if (name.find('\0') != std::string_view::npos) return "a NUL byte in a name";
    if (name.size() > name_max_bytes) return "a name longer than 255 bytes";
    if (is_part_name(name)) return "a part file's name";
    return "";
}

}  // namespace

// Bytes outside the plain set become '%' and two upper-case digits, so "a b" becomes "a%20b" and
// '%' itself "%25". The '/' between names stays as it is.
std::string encode_path(std::string_view path) {
    std::string text;
    text.reserve(path.size());
    for (const char c : path) {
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

// Undoes encode_path and gives nullopt for any other spelling: "%41" is refused because 'A' is
// written plain, and so is a raw space. It checks the encoding only; the path rules are
// check_path's.
std::optional<std::string> decode_path(std::string_view text) {
    std::string path;
    path.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '%') {
            // Both digits must lie inside the text: "%2" at its end fails here, before text[i + 2]
            // is read.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            const auto value = static_cast<unsigned char>(high * hex_base + low);
            // An escape of a byte that goes plain would give a second form.
            if (plain_byte(value) || value == '/') return std::nullopt;
            path.push_back(static_cast<char>(value));
            // Together with the loop's own step this passes the three bytes of the escape.
            i += 2;
        } else if (plain_byte(byte) || byte == '/') {
            path.push_back(static_cast<char>(byte));
        } else {
            return std::nullopt;
        }
    }
    return path;
}

// Splits a relative path into names, "a/b" into "a" and "b". An empty reason means the path is
// good; on a failure names is empty as well, but an empty names alone is no failure, since "."
// gives that too.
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
    // Only a lone "." passes, as a path of no names, which join_path turns back into "."; inside a
    // longer path name_problem refuses it.
    if (path == ".") return result;
    size_t start = 0;
    for (;;) {
        // "a//b" and "a/" both yield an empty name here, which name_problem refuses, so a path has
        // one spelling.
        const size_t end = path.find('/', start);
        const std::string_view name =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string problem = name_problem(name);
        if (!problem.empty()) {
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

std::string check_name(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return "a '/' in a folder entry's name";
    // name_problem would refuse this too, but with words about a path.
    if (name == ".") return "\".\" as a folder entry's name";
    return name_problem(name);
}

// The reverse of check_path's split. It expects names that passed the checks: an empty first name
// would vanish without its '/'.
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
    // "0" is good but "007" is not, as size_text never writes leading zeros.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) value = value * decimal_base + static_cast<uint64_t>(c - '0');
    // 9223372036854775808 has 19 digits too and gets this far, but is one above the limit.
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value;
}

std::string crc_text(uint32_t crc) {
    char text[16];
    // Leading zeros keep the width at eight, which parse_crc demands: 255 becomes "000000ff".
    std::snprintf(text, sizeof text, "%08" PRIx32, crc);
    return text;
}

std::optional<uint32_t> parse_crc(std::string_view text) {
    if (text.size() != crc_digits || !all_digits(text, hex_base)) return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        // all_digits has let through only 0-9 and a-f, so whatever is above '9' is a letter. Eight
        // digits fill the 32 bits exactly and cannot overflow.
        const uint32_t digit = c <= '9' ? static_cast<uint32_t>(c - '0')
                                        : static_cast<uint32_t>(c - 'a' + decimal_base);
        value = value * hex_base + digit;
    }
    return value;
}

// Bits outside mode_bits are dropped here, while parse_mode refuses a text that holds any.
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

// Splits at each single space, so "a  b" gives "a", "" and "b", and an empty line gives one empty
// word. The result is thus never empty. The words are views into the line's bytes and must not
// outlive them.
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

// Accepts 1 to 999999999 without leading zeros; nine digits always fit in 32 bits. Zero is refused
// by the test of the first digit.
std::optional<uint32_t> parse_tag(std::string_view text) {
    if (text.empty() || text.size() > 9 || text.front() == '0') return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * decimal_base + static_cast<uint32_t>(c - '0');
    }
    return value;
}

namespace {
constexpr const char *part_suffix = ".parlink-part";
constexpr size_t part_kept_bytes = 232;  // 1 + 232 + 1 + 8 + 13 = 255
static_assert(1 + part_kept_bytes + 1 + crc_digits + 13 == name_max_bytes);

void escape_byte(std::string &text, unsigned char byte) {
    text += "\\x";
    text.push_back(hex_upper[byte >> 4]);
    text.push_back(hex_upper[byte & 0x0F]);
}

// The length of the valid UTF-8 sequence at text[i] for a character that
// is no control (C1 is U+0080 to U+009F), or 0.
size_t utf8_printable_length(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    // C0 and C1 could only begin overlong forms, 80 to BF only continue a character, and leads
    // above F4 would pass U+10FFFF; all of these end in the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0U) != 0x80U) return 0;
        code = (code << 6) | (next & 0x3FU);
    }
    // The smallest code that needs each length, indexed by length. It refuses overlong forms: E0
    // 80 80 decodes to 0, below 0x800. The surrogates D800 to DFFF are no characters either.
    const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if (code <= 0x9F) return 0;  // C1
    return length;
}
}  // namespace

namespace {
// The first `kept` bytes of name, `~` and the crc32 of the whole name.
std::string cut_with_crc(const std::string &name, size_t kept) {
    // The sum covers the whole name, so two long names that differ only after the cut still get
    // different results unless their crcs collide.
    const auto crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef *>(name.data()), static_cast<uInt>(name.size())));
    return name.substr(0, kept) + "~" + crc_text(crc);
}
}  // namespace

std::string part_name(const std::string &name) {
    // 255 - 1 - 13 = 241: a name of 241 bytes still fits whole, and one of 242 is cut to 232
    // bytes, '~' and eight digits.
    const size_t room = name_max_bytes - 1 - std::strlen(part_suffix);
    if (name.size() <= room) return "." + name + part_suffix;
    return "." + cut_with_crc(name, part_kept_bytes) + part_suffix;
}

bool is_part_name(std::string_view name) {
    const size_t suffix_bytes = std::strlen(part_suffix);
    // At least one byte must stand between the dot and the suffix, so ".parlink-part" alone is no
    // part name.
    return name.size() > suffix_bytes + 1 && name.front() == '.' &&
           name.compare(name.size() - suffix_bytes, suffix_bytes, part_suffix) == 0;
}

// Wraps the work's name twice, so "w" gives "..w.parlink-part.parlink-part". part_name cannot make
// this from a name that name_problem accepts, because the inner name is itself a part name. The
// longest work gives 200 + 2 * 14 = 228 bytes, within the limit for a name.
std::string work_part_name(std::string_view work) {
    // The explicit length 2 keeps the NUL in the set; without it the view would end at the '/'.
    assert(!work.empty() && work.size() <= 200 && work.find_first_of(std::string_view("/\0", 2)) == work.npos);
    std::string inner = ".";
    inner += work;
    inner += part_suffix;
    return "." + inner + part_suffix;
}

bool is_work_part_name(std::string_view name) {
    // The first test must come first: it ensures the name is long enough for the subtraction not
    // to wrap. The substr then strips the outer dot and suffix.
    return is_part_name(name) && is_part_name(name.substr(1, name.size() - 1 - std::strlen(part_suffix)));
}

// Keeps printable ASCII and well-formed UTF-8 other than controls, and writes other bytes as \x
// and two digits, so a newline becomes "\x0A". The backslash is escaped too, so that a name
// holding the text "\x0A" looks different from a real newline.
std::string shown_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        const size_t length = byte >= 0x80 ? utf8_printable_length(bytes, i) : 0;
        if (length == 0) {
            // Only one byte is given up, and the scan goes on at the next: C3 41 becomes "\xC3A",
            // keeping the 'A'.
            escape_byte(text, byte);
            ++i;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

// Stricter than shown_text: the result is pure printable ASCII, so even the valid UTF-8 pair C3 A9
// becomes "\xC3\xA9".
std::string echo_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') text.push_back(c);
        else escape_byte(text, byte);
    }
    return text;
}

}  // namespace session
