// The session's messages in their text forms (see messages.h).
#include "session/messages.h"

namespace session {

namespace {

// An absent pair still fills two words, so the words after it keep their places.
const std::string none_pair = "- -";

std::string pair_text(const size_crc &pair) { return size_text(pair.size) + " " + crc_text(pair.crc); }

std::string optional_pair_text(const std::optional<size_crc> &pair) {
    return pair ? pair_text(*pair) : none_pair;
}

// out is written only when both words are good, so a bad CRC does not leave a new size beside an
// old checksum.
bool read_pair(std::string_view size, std::string_view crc, size_crc &out) {
    const std::optional<uint64_t> s = parse_size(size);
    const std::optional<uint32_t> c = parse_crc(crc);
    if (!s || !c) return false;
    out = size_crc{*s, *c};
    return true;
}

bool read_optional_pair(std::string_view size, std::string_view crc, std::optional<size_crc> &out) {
    // Only two dashes together mean that there is no pair; a single dash is passed on to read_pair
    // like any other word.
    if (size == "-" && crc == "-") {
        out.reset();
        return true;
    }
    size_crc pair;
    if (!read_pair(size, crc, pair)) return false;
    out = pair;
    return true;
}

// On failure, reason is replaced by one about the path and out is unchanged. Callers that have set
// a general reason before get this more exact one.
bool read_path(const std::string &text, std::string &out, std::string &reason) {
    std::optional<std::string> path = decode_path(text);
    if (!path) {
        reason = "the path is not percent-encoded as it must be";
        return false;
    }
    out = std::move(*path);
    return true;
}

// A word that goes out as it is: printable ASCII, no backslash.
bool plain_word(const std::string &word) {
    for (const char c : word) {
        // Holds for signed and unsigned char alike: a byte from 0x80 up is either negative and
        // below 0x21, or above 0x7E.
        if (c < 0x21 || c > 0x7E || c == '\\') return false;
    }
    return !word.empty();
}

// A reply of mark and first word with count words in all.
bool is_reply(const reply_line &line, char mark, const char *word, size_t count) {
    // The count is compared before the first word is touched, so a reply without words is refused
    // and not read.
    return line.mark == mark && line.words.size() == count && line.words[0] == word;
}

}  // namespace

// Splits "7 LIST a" into tag 7, the word LIST and one argument. The word is not checked against
// the known commands here, and the arguments stay in their encoded form for parse_args.
std::optional<command_line> parse_command_line(std::string_view text) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.size() < 2) return std::nullopt;
    const std::optional<uint32_t> tag = parse_tag(words[0]);
    if (!tag) return std::nullopt;
    command_line line;
    line.tag = *tag;
    line.word = words[1];
    for (size_t i = 2; i < words.size(); ++i) line.args.emplace_back(words[i]);
    return line;
}

// Joins the words from the given index on with single spaces; an index past the last word gives an
// empty string.
std::string reply_line::rest_from(size_t word) const {
    std::string text;
    for (size_t i = word; i < words.size(); ++i) {
        if (!text.empty()) text.push_back(' ');
        text += words[i];
    }
    return text;
}

std::optional<reply_line> parse_reply_line(std::string_view text) {
    // The shortest reply is a mark, a space and one character of tag.
    if (text.size() < 3 || text[1] != ' ') return std::nullopt;
    const char mark = text[0];
    if (mark != mark_ok && mark != mark_failed && mark != mark_refused && mark != mark_wait) {
        return std::nullopt;
    }
    const std::vector<std::string_view> words = split_words(text.substr(2));
    const std::optional<uint32_t> tag = parse_tag(words[0]);
    if (!tag) return std::nullopt;
    reply_line out;
    out.mark = mark;
    out.tag = *tag;
    // A reply with a tag and no words passes here; is_reply and the WAIT parser refuse it later.
    for (size_t i = 1; i < words.size(); ++i) out.words.emplace_back(words[i]);
    return out;
}

std::string reply_text(char mark, uint32_t tag, std::string_view details) {
    std::string line(1, mark);
    line += ' ';
    line += std::to_string(tag);
    // Without details the line ends after the tag, with no space left over.
    if (!details.empty()) {
        line += ' ';
        line += echo_text(details);
    }
    return line;
}

// Commands.

std::string words_of(const hello_command &c) { return "HELLO " + echo_text(c.protocol) + " " + echo_text(c.version); }
std::string words_of(const list_command &c) { return "LIST " + encode_path(c.path); }
std::string words_of(const mkdir_command &c) { return "MKDIR " + encode_path(c.path); }
std::string words_of(const stamp_command &c) {
    return "STAMP " + encode_path(c.path) + " " + time_text(c.mtime) + " " + mode_text(c.mode);
}
// The order of the words is the one parse_args reads by index: path 0, size 1, CRC 2, time 3, mode
// 4, keep 5. A change here needs the same change there.
std::string words_of(const put_command &c) {
    return "PUT " + encode_path(c.path) + " " + pair_text(c.whole) + " " + time_text(c.mtime) + " " +
           mode_text(c.mode) + (c.keep ? " 1" : " 0");
}
std::string words_of(const data_command &c) { return "DATA " + size_text(c.from); }
// Five arguments go out in every case. With neither pair present, the path is followed by four
// dashes.
std::string words_of(const get_command &c) {
    return "GET " + encode_path(c.path) + " " + optional_pair_text(c.have) + " " + optional_pair_text(c.part);
}
std::string words_of(const quit_command &) { return "QUIT"; }

// The type of out picks the parser, so the caller matches line.word to a command first; these
// functions do not look at it. A false result comes with a reason that can be shown to the sender.
bool parse_args(const command_line &line, hello_command &out, std::string &reason) {
    if (line.args.size() != 2 || !plain_word(line.args[0]) || !plain_word(line.args[1])) {
        reason = "HELLO takes PROTOCOL VERSION";
        return false;
    }
    out.protocol = line.args[0];
    out.version = line.args[1];
    return true;
}

bool parse_args(const command_line &line, list_command &out, std::string &reason) {
    if (line.args.size() != 1) {
        reason = "LIST takes PATH";
        return false;
    }
    return read_path(line.args[0], out.path, reason);
}

bool parse_args(const command_line &line, mkdir_command &out, std::string &reason) {
    if (line.args.size() != 1) {
        reason = "MKDIR takes PATH";
        return false;
    }
    return read_path(line.args[0], out.path, reason);
}

bool parse_args(const command_line &line, stamp_command &out, std::string &reason) {
    // Set before the checks, so each early return has its text. It stays set on success too, and
    // means something only when the result is false.
    reason = "STAMP takes PATH MTIME MODE";
    if (line.args.size() != 3) return false;
    const std::optional<file_time> mtime = parse_time(line.args[1]);
    const std::optional<uint32_t> mode = parse_mode(line.args[2]);
    if (!mtime || !mode) return false;
    out.mtime = *mtime;
    out.mode = *mode;
    // The path comes last so that read_path can put its own reason in place of the general one. By
    // then mtime and mode are stored, so out is of use only when the result is true.
    return read_path(line.args[0], out.path, reason);
}

bool parse_args(const command_line &line, put_command &out, std::string &reason) {
    reason = "PUT takes PATH SIZE CRC MTIME MODE KEEP";
    // The count is tested first, which makes the indexes below valid. The keep flag must be
    // exactly "0" or "1", so no other word is taken for false.
    if (line.args.size() != 6 || (line.args[5] != "0" && line.args[5] != "1")) return false;
    const std::optional<file_time> mtime = parse_time(line.args[3]);
    const std::optional<uint32_t> mode = parse_mode(line.args[4]);
    // The pair goes straight into out.whole, which can therefore be changed even when the time or
    // mode turns out bad.
    if (!read_pair(line.args[1], line.args[2], out.whole) || !mtime || !mode) return false;
    out.mtime = *mtime;
    out.mode = *mode;
    out.keep = line.args[5] == "1";
    return read_path(line.args[0], out.path, reason);
}

bool parse_args(const command_line &line, data_command &out, std::string &reason) {
    reason = "DATA takes FROM";
    if (line.args.size() != 1) return false;
    const std::optional<uint64_t> from = parse_size(line.args[0]);
    if (!from) return false;
    out.from = *from;
    return true;
}

bool parse_args(const command_line &line, get_command &out, std::string &reason) {
    reason = "GET takes PATH HAVE-SIZE HAVE-CRC PART-SIZE PART-CRC";
    if (line.args.size() != 5) return false;
    // The pairs are read independently: a request can give the whole file, a part, both or
    // neither.
    if (!read_optional_pair(line.args[1], line.args[2], out.have) ||
        !read_optional_pair(line.args[3], line.args[4], out.part)) {
        return false;
    }
    return read_path(line.args[0], out.path, reason);
}

bool parse_args(const command_line &line, quit_command &, std::string &reason) {
    reason = "QUIT takes nothing";
    return line.args.empty();
}

// Replies.

char mark_of(const hello_reply &) { return mark_ok; }
char mark_of(const list_reply &) { return mark_ok; }
char mark_of(const mkdir_reply &) { return mark_ok; }
char mark_of(const stamp_reply &) { return mark_ok; }
char mark_of(const put_same_reply &) { return mark_ok; }
char mark_of(const put_kept_reply &) { return mark_ok; }
char mark_of(const put_send_reply &) { return mark_ok; }
char mark_of(const put_resume_reply &) { return mark_ok; }
char mark_of(const put_done_reply &) { return mark_ok; }
// A mismatch is an answer to the upload with the failed mark, and its parser expects that mark as
// well.
char mark_of(const put_mismatch_reply &) { return mark_failed; }
char mark_of(const get_same_reply &) { return mark_ok; }
char mark_of(const get_send_reply &) { return mark_ok; }
char mark_of(const bye_reply &) { return mark_ok; }
// The wait mark sets this apart from final answers, so a reader can tell it by the mark alone.
char mark_of(const keep_alive_reply &) { return mark_wait; }

std::string words_of(const hello_reply &r) {
    return "HELLO " + echo_text(r.protocol) + " " + echo_text(r.version) + (r.read_only ? " ro" : " rw");
}
std::string words_of(const list_reply &r) {
    // The first piece has to be a std::string: adding the single character kind to a plain literal
    // would move a pointer and not append.
    return std::string("LIST ") + r.kind + " " + size_text(r.count) + " " + time_text(r.mtime) + " " +
           mode_text(r.mode);
}
std::string words_of(const mkdir_reply &) { return "MKDIR"; }
std::string words_of(const stamp_reply &) { return "STAMP"; }
std::string words_of(const put_same_reply &) { return "SAME"; }
std::string words_of(const put_kept_reply &) { return "KEPT"; }
std::string words_of(const put_send_reply &) { return "SEND"; }
std::string words_of(const put_resume_reply &r) { return "RESUME " + pair_text(r.part); }
std::string words_of(const put_done_reply &) { return "DONE"; }
std::string words_of(const put_mismatch_reply &r) { return "MISMATCH " + pair_text(r.got); }
// Shares its first word with the answer to PUT, but has five words where that one has a single
// word. The parsers tell them apart by count, as they do for SEND with six words or one.
std::string words_of(const get_same_reply &r) {
    return "SAME " + pair_text(r.whole) + " " + time_text(r.mtime) + " " + mode_text(r.mode);
}
std::string words_of(const get_send_reply &r) {
    return "SEND " + pair_text(r.whole) + " " + time_text(r.mtime) + " " + mode_text(r.mode) + " " +
           size_text(r.from);
}
std::string words_of(const bye_reply &) { return "BYE"; }
// The number is left out when there is none to report, which is different from reporting 0.
std::string words_of(const keep_alive_reply &r) { return r.done ? "WAIT " + size_text(*r.done) : "WAIT"; }

bool parse_reply(const reply_line &line, hello_reply &out) {
    // The count of four includes the first word, so the last index is 3. Access must be exactly
    // "rw" or "ro"; anything else is refused and not taken for one of them.
    if (!is_reply(line, mark_ok, "HELLO", 4) || (line.words[3] != "rw" && line.words[3] != "ro")) return false;
    if (!plain_word(line.words[1]) || !plain_word(line.words[2])) return false;
    out.protocol = line.words[1];
    out.version = line.words[2];
    out.read_only = line.words[3] == "ro";
    return true;
}

bool parse_reply(const reply_line &line, list_reply &out) {
    if (!is_reply(line, mark_ok, "LIST", 5) || (line.words[1] != "d" && line.words[1] != "f")) return false;
    const std::optional<uint64_t> count = parse_size(line.words[2]);
    const std::optional<file_time> mtime = parse_time(line.words[3]);
    const std::optional<uint32_t> mode = parse_mode(line.words[4]);
    if (!count || !mtime || !mode) return false;
    // Filled in one go after every word has been read, so a failure leaves out as it was.
    out = list_reply{line.words[1][0], *count, *mtime, *mode};
    return true;
}

// Replies without data need the exact mark, word and count; an extra word makes the parse fail.
bool parse_reply(const reply_line &line, mkdir_reply &) { return is_reply(line, mark_ok, "MKDIR", 1); }
bool parse_reply(const reply_line &line, stamp_reply &) { return is_reply(line, mark_ok, "STAMP", 1); }
bool parse_reply(const reply_line &line, put_same_reply &) { return is_reply(line, mark_ok, "SAME", 1); }
bool parse_reply(const reply_line &line, put_kept_reply &) { return is_reply(line, mark_ok, "KEPT", 1); }
bool parse_reply(const reply_line &line, put_send_reply &) { return is_reply(line, mark_ok, "SEND", 1); }
bool parse_reply(const reply_line &line, put_resume_reply &out) {
    // The pair is read only after the count is known to be three, so both indexes exist.
    return is_reply(line, mark_ok, "RESUME", 3) && read_pair(line.words[1], line.words[2], out.part);
}
bool parse_reply(const reply_line &line, put_done_reply &) { return is_reply(line, mark_ok, "DONE", 1); }
bool parse_reply(const reply_line &line, put_mismatch_reply &out) {
    // The same words under the ok mark are refused.
    return is_reply(line, mark_failed, "MISMATCH", 3) && read_pair(line.words[1], line.words[2], out.got);
}

bool parse_reply(const reply_line &line, get_same_reply &out) {
    // The pair is stored before the time and mode are checked, so after a failure out.whole may
    // already be new.
    if (!is_reply(line, mark_ok, "SAME", 5) || !read_pair(line.words[1], line.words[2], out.whole)) return false;
    const std::optional<file_time> mtime = parse_time(line.words[3]);
    const std::optional<uint32_t> mode = parse_mode(line.words[4]);
    if (!mtime || !mode) return false;
    out.mtime = *mtime;
    out.mode = *mode;
    return true;
}

bool parse_reply(const reply_line &line, get_send_reply &out) {
    if (!is_reply(line, mark_ok, "SEND", 6) || !read_pair(line.words[1], line.words[2], out.whole)) return false;
    const std::optional<file_time> mtime = parse_time(line.words[3]);
    const std::optional<uint32_t> mode = parse_mode(line.words[4]);
    const std::optional<uint64_t> from = parse_size(line.words[5]);
    // The start may equal the size but not pass it: for 100 bytes, 100 means that nothing is left
    // to send and 101 is refused. A receiver can therefore subtract from and size without
    // wrapping.
    if (!mtime || !mode || !from || *from > out.whole.size) return false;
    out.mtime = *mtime;
    out.mode = *mode;
    out.from = *from;
    return true;
}

bool parse_reply(const reply_line &line, bye_reply &) { return is_reply(line, mark_ok, "BYE", 1); }

bool parse_reply(const reply_line &line, keep_alive_reply &out) {
    // is_reply wants one fixed count, and this reply has one word or two, so the checks are
    // written out. The empty list is ruled out before the first word is read.
    if (line.mark != mark_wait || line.words.empty() || line.words[0] != "WAIT" || line.words.size() > 2) {
        return false;
    }
    // Clears a number from an earlier reply, since the caller may use the same object again and a
    // bare WAIT carries none.
    out.done.reset();
    if (line.words.size() == 2) {
        out.done = parse_size(line.words[1]);
        if (!out.done) return false;
    }
    return true;
}

// Entry lines.

std::string text_of(const entry_line &line) {
    // Writes the five words that parse_entry_line expects, the name last. The type is a single
    // character, so it is made a string before anything is added to it.
    return std::string(1, line.type) + " " + size_text(line.size) + " " + time_text(line.mtime) + " " +
           mode_text(line.mode) + " " + encode_path(line.name);
}

bool parse_entry_line(std::string_view text, entry_line &out, std::string &reason) {
    const std::vector<std::string_view> words = split_words(text);
    // The general reason, replaced below where a more exact one is known.
    reason = "a malformed entry line";
    // Exactly one character is needed for the type, as only the first is looked at below and
    // "file" would otherwise pass as 'f'.
    if (words.size() != 5 || words[0].size() != 1) return false;
    const char type = words[0][0];
    if (type != 'f' && type != 'd' && type != 'l' && type != 'o') {
        reason = "an entry of unknown type";
        return false;
    }
    const std::optional<uint64_t> size = parse_size(words[1]);
    const std::optional<file_time> mtime = parse_time(words[2]);
    const std::optional<uint32_t> mode = parse_mode(words[3]);
    std::optional<std::string> name = decode_path(words[4]);
    if (!size || !mtime || !mode || !name) return false;
    // The check runs on the decoded name, because percent-encoding can hide a character: "a%2Fb"
    // shows its slash only after decoding.
    const std::string bad = check_name(*name);
    if (!bad.empty()) {
        reason = "the server sent a name that is refused here: " + bad;
        return false;
    }
    // Assigned after all checks, so a refused line leaves out unchanged.
    out = entry_line{type, *size, *mtime, *mode, std::move(*name)};
    return true;
}

}  // namespace session
