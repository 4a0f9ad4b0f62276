// The session's messages: one type for each command and each reply, each
// with its text form (the line less its tag) and its parser, which takes
// exactly the form its writer makes.  A line is first split into its tag
// and words (command_line, reply_line); the typed parsers read those
// words.  Nothing here touches the link or the file system.
#ifndef PARLINK_SESSION_MESSAGES_H
#define PARLINK_SESSION_MESSAGES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/wire.h"

namespace session {

// A command line: TAG WORD ARG ...
struct command_line {
    uint32_t tag = 0;
    std::string word;
    std::vector<std::string> args;
};
// Nothing when the text is no command (no tag, fewer than two words).
std::optional<command_line> parse_command_line(std::string_view text);

// A reply line: MARK TAG DETAIL ...
struct reply_line {
    char mark = 0;
    uint32_t tag = 0;
    std::vector<std::string> words;
    std::string rest_from(size_t word) const;  // those words joined again
};
std::optional<reply_line> parse_reply_line(std::string_view text);
// The line for a reply; every byte of details that is not printable
// ASCII is escaped (echo_text), so a reply never carries a control byte.
std::string reply_text(char mark, uint32_t tag, std::string_view details);

// Commands.  Paths are held decoded; their text form encodes them.
struct hello_command {
    std::string protocol = protocol_name;
    std::string version = std::to_string(protocol_version);
    bool operator==(const hello_command &) const = default;
};
struct list_command {
    std::string path;
    bool operator==(const list_command &) const = default;
};
struct mkdir_command {
    std::string path;
    bool operator==(const mkdir_command &) const = default;
};
struct stamp_command {
    std::string path;
    file_time mtime;
    uint32_t mode = 0;
    bool operator==(const stamp_command &) const = default;
};
struct put_command {
    std::string path;
    size_crc whole;
    file_time mtime;
    uint32_t mode = 0;
    bool keep = false;
    bool operator==(const put_command &) const = default;
};
struct data_command {  // after RESUME, under the PUT's tag
    uint64_t from = 0;
    bool operator==(const data_command &) const = default;
};
struct get_command {
    std::string path;
    std::optional<size_crc> have;
    std::optional<size_crc> part;
    bool operator==(const get_command &) const = default;
};
struct quit_command {
    bool operator==(const quit_command &) const = default;
};

// "WORD ARG ..." of each command; "TAG " in front makes the line.
std::string words_of(const hello_command &command);
std::string words_of(const list_command &command);
std::string words_of(const mkdir_command &command);
std::string words_of(const stamp_command &command);
std::string words_of(const put_command &command);
std::string words_of(const data_command &command);
std::string words_of(const get_command &command);
std::string words_of(const quit_command &command);
template <typename Command>
std::string line_of(uint32_t tag, const Command &command) {
    return std::to_string(tag) + " " + words_of(command);
}

// The arguments of a command whose word matched.  On false, reason says
// what is wrong ("PUT takes PATH SIZE CRC MTIME MODE KEEP", or a path's
// encoding).  Paths are only decoded here; check_path judges them.
bool parse_args(const command_line &line, hello_command &out, std::string &reason);
bool parse_args(const command_line &line, list_command &out, std::string &reason);
bool parse_args(const command_line &line, mkdir_command &out, std::string &reason);
bool parse_args(const command_line &line, stamp_command &out, std::string &reason);
bool parse_args(const command_line &line, put_command &out, std::string &reason);
bool parse_args(const command_line &line, data_command &out, std::string &reason);
bool parse_args(const command_line &line, get_command &out, std::string &reason);
bool parse_args(const command_line &line, quit_command &out, std::string &reason);

// Replies after "MARK TAG".  Each knows its mark.
struct hello_reply {
    std::string protocol = protocol_name;
    std::string version = std::to_string(protocol_version);
    bool read_only = false;
    bool operator==(const hello_reply &) const = default;
};
struct list_reply {
    char kind = 'd';  // 'd' a folder, 'f' a file
    uint64_t count = 0;
    file_time mtime;
    uint32_t mode = 0;
    bool operator==(const list_reply &) const = default;
};
struct mkdir_reply {
    bool operator==(const mkdir_reply &) const = default;
};
struct stamp_reply {
    bool operator==(const stamp_reply &) const = default;
};
struct put_same_reply {
    bool operator==(const put_same_reply &) const = default;
};
struct put_kept_reply {
    bool operator==(const put_kept_reply &) const = default;
};
struct put_send_reply {
    bool operator==(const put_send_reply &) const = default;
};
struct put_resume_reply {
    size_crc part;
    bool operator==(const put_resume_reply &) const = default;
};
struct put_done_reply {
    bool operator==(const put_done_reply &) const = default;
};
struct put_mismatch_reply {  // mark '%'
    size_crc got;
    bool operator==(const put_mismatch_reply &) const = default;
};
struct get_same_reply {
    size_crc whole;
    file_time mtime;
    uint32_t mode = 0;
    bool operator==(const get_same_reply &) const = default;
};
struct get_send_reply {
    size_crc whole;
    file_time mtime;
    uint32_t mode = 0;
    uint64_t from = 0;
    bool operator==(const get_send_reply &) const = default;
};
struct bye_reply {
    bool operator==(const bye_reply &) const = default;
};
// The keep-alive (mark '+'): DONE is how many bytes the work has got
// through so far; a bare "WAIT" (no count) reports no progress.
struct keep_alive_reply {
    std::optional<uint64_t> done;
    bool operator==(const keep_alive_reply &) const = default;
};

char mark_of(const hello_reply &);
char mark_of(const list_reply &);
char mark_of(const mkdir_reply &);
char mark_of(const stamp_reply &);
char mark_of(const put_same_reply &);
char mark_of(const put_kept_reply &);
char mark_of(const put_send_reply &);
char mark_of(const put_resume_reply &);
char mark_of(const put_done_reply &);
char mark_of(const put_mismatch_reply &);
char mark_of(const get_same_reply &);
char mark_of(const get_send_reply &);
char mark_of(const bye_reply &);
char mark_of(const keep_alive_reply &);

std::string words_of(const hello_reply &reply);
std::string words_of(const list_reply &reply);
std::string words_of(const mkdir_reply &reply);
std::string words_of(const stamp_reply &reply);
std::string words_of(const put_same_reply &reply);
std::string words_of(const put_kept_reply &reply);
std::string words_of(const put_send_reply &reply);
std::string words_of(const put_resume_reply &reply);
std::string words_of(const put_done_reply &reply);
std::string words_of(const put_mismatch_reply &reply);
std::string words_of(const get_same_reply &reply);
std::string words_of(const get_send_reply &reply);
std::string words_of(const bye_reply &reply);
std::string words_of(const keep_alive_reply &reply);

// True when the reply line is this reply (its mark and words).
bool parse_reply(const reply_line &line, hello_reply &out);
bool parse_reply(const reply_line &line, list_reply &out);
bool parse_reply(const reply_line &line, mkdir_reply &out);
bool parse_reply(const reply_line &line, stamp_reply &out);
bool parse_reply(const reply_line &line, put_same_reply &out);
bool parse_reply(const reply_line &line, put_kept_reply &out);
bool parse_reply(const reply_line &line, put_send_reply &out);
bool parse_reply(const reply_line &line, put_resume_reply &out);
bool parse_reply(const reply_line &line, put_done_reply &out);
bool parse_reply(const reply_line &line, put_mismatch_reply &out);
bool parse_reply(const reply_line &line, get_same_reply &out);
bool parse_reply(const reply_line &line, get_send_reply &out);
bool parse_reply(const reply_line &line, bye_reply &out);
bool parse_reply(const reply_line &line, keep_alive_reply &out);

template <typename Reply>
bool reply_is(const reply_line &line) {
    Reply reply;
    return parse_reply(line, reply);
}

template <typename Reply>
std::string reply_of(uint32_t tag, const Reply &reply) {
    return reply_text(mark_of(reply), tag, words_of(reply));
}

// One entry line of a listing, without its line feed: TYPE SIZE MTIME
// MODE NAME.
struct entry_line {
    char type = 'f';
    uint64_t size = 0;
    file_time mtime;
    uint32_t mode = 0;
    std::string name;  // decoded
    bool operator==(const entry_line &) const = default;
};
std::string text_of(const entry_line &line);
// False with the reason when the line is malformed or its name is one
// that check_name refuses.
bool parse_entry_line(std::string_view text, entry_line &out, std::string &reason);

}  // namespace session

#endif
