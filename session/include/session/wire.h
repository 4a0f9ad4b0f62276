// The text of the file-copy session's lines: the percent-encoding of
// names, the rules a path must follow to stay inside the served folder,
// and the fields (sizes, checksums, times, modes) in their one written
// form.  Nothing here touches the link or the file system, so both ends
// and the tests share it as it is.
#ifndef PARLINK_SESSION_WIRE_H
#define PARLINK_SESSION_WIRE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {

// The protocol's name, as the hello carries it.
inline constexpr const char *protocol_name = "parlink-session";

// Longest name of one folder entry and longest path, in bytes after
// decoding.
inline constexpr size_t name_max_bytes = 255;
inline constexpr size_t path_max_bytes = 4095;

// Reply marks and the keep-alive line's first character.
inline constexpr char mark_ok = '!';
inline constexpr char mark_failed = '%';
inline constexpr char mark_refused = '?';
inline constexpr char mark_wait = '+';

// Every byte but A-Z a-z 0-9 - . _ ~ and, in a path, '/' becomes %XX
// (upper-case hex).  Encoded text holds no blank, no mark and no control.
std::string encode_path(std::string_view path);
// The bytes of an encoded path, or nothing when the text is not one that
// encode_path could have made (a stray byte, a bad or lower-case escape).
std::optional<std::string> decode_path(std::string_view text);

// A relative path inside the served folder, split into its names: "." is
// the top folder itself (no names).  On a refusal, reason says why.
struct path_check {
    std::vector<std::string> names;
    std::string reason;  // empty when the path is good
    bool ok() const { return reason.empty(); }
};
path_check check_path(std::string_view path);
// One name of a folder entry as the other end sent it: the same rules
// for a single name, and no '/'.  Empty when good, else the reason.
std::string check_name(std::string_view name);
// The names joined by '/', "." for none.
std::string join_path(const std::vector<std::string> &names);

// The fields, each in one form: decimal sizes, crc32 as 8 lower-case hex
// digits, times as their exact decimal value in seconds ([-]S.NNNNNNNNN:
// {-1, 500000000} is -0.500000000), modes as 4 octal digits of the
// permission bits 0777.
std::string size_text(uint64_t size);
std::optional<uint64_t> parse_size(std::string_view text);
std::string crc_text(uint32_t crc);
std::optional<uint32_t> parse_crc(std::string_view text);
struct file_time {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    bool operator==(const file_time &) const = default;
};
std::string time_text(file_time time);
std::optional<file_time> parse_time(std::string_view text);
inline constexpr uint32_t mode_bits = 0777;
std::string mode_text(uint32_t mode);
std::optional<uint32_t> parse_mode(std::string_view text);

// A size and crc32 pair, or none ("- -") where the protocol allows it.
struct size_crc {
    uint64_t size = 0;
    uint32_t crc = 0;
    bool operator==(const size_crc &) const = default;
};

// A line split at single blanks.
std::vector<std::string_view> split_words(std::string_view line);

// A tag: decimal, 1 to 999999999, no leading zero.
std::optional<uint32_t> parse_tag(std::string_view text);

// The name of the part file of a file called name, in the same folder:
// ".NAME.parlink-part", with a long name shortened and marked with the
// crc32 of the whole name so that it still fits in 255 bytes.
std::string part_name(const std::string &name);
// Whether a name is that of a part file.
bool is_part_name(std::string_view name);
// The name of a part file the server makes for work of its own (an
// upload, a TRUNCATE's new content, a plain transfer):
// "..WORK.parlink-part.parlink-part".  The name inside the outer dot and
// suffix is itself a part file's name, which no command may name, so no
// PUT's part file (part_name of a name a command gave) is ever called so.
// work: 1 to 200 bytes, without '/' or NUL.
std::string work_part_name(std::string_view work);
// Whether a name is that of such a part file.
bool is_work_part_name(std::string_view name);

// Text for a terminal: valid UTF-8 stays, every C0 and C1 control, DEL,
// backslash and every byte of invalid UTF-8 becomes \xHH.
std::string shown_text(std::string_view bytes);
// Text for a reply line: printable ASCII and blanks stay, every other
// byte becomes \xHH (and a backslash \x5C).
std::string echo_text(std::string_view bytes);

}  // namespace session

#endif
