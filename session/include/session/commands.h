// The text inside version-2 session frames (docs/session.md, sections 3,
// 4, 7 and 8): the one form of every field, the commands with their
// arguments and the order a server judges them in, the replies with their
// codes, and the entry lines of a listing.  Each reader takes exactly the
// form its writer makes.  Nothing here touches the link or the file
// system.
#ifndef PARLINK_SESSION_COMMANDS_H
#define PARLINK_SESSION_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/status.h"
#include "session/wire.h"

namespace session {

inline constexpr uint64_t range_max_bytes = 1048576;  // READ and WRITE at once
inline constexpr uint64_t list_page_max = 1000;
// LIST's AFTER for the name `-`, whose own encoding `-` means none: an
// escape of a plain byte, which no name has (R8.2).
inline constexpr const char *after_dash_word = "%2D";


// One field of a command or reply, as read: its name in the contract's
// lower case ("path", "have", "mtime") and its value.
struct field {
    enum class form : uint8_t { text, number, crc, time, mode, none, pair, word } what = form::none;
    std::string name;
    std::string text;  // text: a decoded path or name; word: the word itself
    uint64_t number = 0;
    uint32_t crc = 0;
    file_time time;
    uint32_t mode = 0;
    size_crc pair;
};

// A command as a server reads it.  Path arguments are kept as sent until
// judge_command decodes and judges them.
struct command {
    std::string word;
    std::vector<field> fields;
    const field *find(std::string_view name) const;
    bool changes() const;  // a command that changes something (R6.6, R7.4)
};

// The verdict on a command: accepted, or refused with a mark, a code and
// its text.
struct refusal {
    char mark = 0;  // 0 when accepted
    std::string code;
    std::string text;
    explicit operator bool() const { return mark != 0; }
    std::string payload() const;  // "MARK CODE TEXT"
};

// Reads a C frame's payload by its form only (R3.1, R3.2); on a refusal
// the command is left empty.
refusal read_command(std::string_view payload, command &out);
// The checks after the form, in their order (R7.4): read-only, each path
// (R4.2) and the served folder itself, the range bounds.  Paths come out
// decoded.
refusal judge_command(command &cmd, bool read_only);
// Both in one.
refusal take_command(std::string_view payload, bool read_only, command &out);

// The payload of a command whose paths are decoded: the one form each
// field has, so that reading it gives the same fields back.
std::string command_payload(const command &cmd);
// A command from its word and fields given in order (names as the reader
// gives them), for the client.
command make_command(std::string_view word, std::vector<field> fields);
field text_field(std::string name, std::string decoded);
field number_field(std::string name, uint64_t value);
field crc_field(std::string name, uint32_t value);
field time_field(std::string name, std::optional<file_time> value);
field mode_field(std::string name, std::optional<uint32_t> value);
field pair_field(std::string name, std::optional<size_crc> value);
field word_field(std::string name, std::string word);
field none_field(std::string name);

// The fixed reply of a code: its mark and text.
refusal code_reply(std::string_view code);
// The reason of a path refusal as check_path gives it, in R4.2's words.
refusal path_refusal(std::string_view raw);

// A reply as a client reads it, knowing the command under way.
struct reply {
    enum class what : uint8_t { done, failed, refused, keep_alive, malformed } kind = what::malformed;
    std::string word;  // !: the reply's word (STAT, SAME, ...); % and ?: the code as sent
    std::string code;  // % and ?: the code acted on (an unknown one as IO or INVAL)
    std::string text;  // % and ?: the text; malformed: why
    std::vector<field> fields;
    std::optional<uint64_t> done;  // a keep-alive's DONE when it reports progress
    const field *find(std::string_view name) const;
};
reply read_reply(std::string_view command_word, std::string_view payload);
// A reply's payload, as read_reply reads it.
std::string reply_payload(const reply &r);

// One entry line of a listing page, less its LF: TYPE SIZE MTIME MODE NAME.
struct listed_entry {
    char type = 'f';
    uint64_t size = 0;
    file_time mtime;
    uint32_t mode = 0;
    std::string name;  // decoded
    bool operator==(const listed_entry &) const = default;
};
std::string entry_text(const listed_entry &entry);
// The lines of one L payload, or a reason; names must sort after
// `after` (none for the start of a page) and after each other.
bool read_entry_lines(std::string_view payload, std::optional<std::string> &after,
                      std::vector<listed_entry> &out, std::string &reason);
// The sort order of names: by unsigned bytes, shorter first.
bool name_before(std::string_view a, std::string_view b);

}  // namespace session

#endif
