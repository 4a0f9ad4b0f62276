// The text inside version-2 session frames (see commands.h).
#include "session/commands.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "session/blocks.h"
#include "session/frames.h"
#include "session/operations.h"

namespace session {

namespace {

constexpr int64_t nanoseconds_per_second = 1000000000;
constexpr size_t nanosecond_digits = 9;

// One row ties a refusal's code to its mark, the fields sent between code and text, and the text
// itself. code_reply writes from these rows and read_reply reads by them, so both directions
// change together when a row does.
struct code_form {
    char mark;
    const char *code;
    // One read_field letter per field, matched by position with the blank-separated words in
    // names: for MISMATCH, S reads got-size and C reads got-crc.
    const char *fields;  // S sizes, C crcs
    const char *names;
    const char *text;    // nullptr: the text varies (SYNTAX, PATH, IO)
};

constexpr code_form code_forms[] = {
    {'?', "SYNTAX", "", "", nullptr},
    {'?', "UNKNOWN", "", "", "unknown command"},
    {'?', "SESSION", "", "", "no such session; say HELLO first"},
    {'?', "READONLY", "", "", "the served folder is read-only"},
    {'?', "PATH", "", "", nullptr},
    {'?', "ROOT", "", "", "the served folder itself is not changed"},
    {'?', "LINK", "", "", "the path goes through a symbolic link"},
    {'?', "NOENT", "", "", "no such file or folder"},
    {'?', "EXIST", "", "", "an entry of that name is there"},
    {'?', "NOTDIR", "", "", "not a folder"},
    {'?', "ISDIR", "", "", "a folder"},
    {'?', "NOTEMPTY", "", "", "the folder is not empty"},
    {'?', "DEVICE", "", "", "not a regular file (a device, FIFO or socket)"},
    {'?', "MLINK", "", "", "a file with more than one link, or of another owner, is not used"},
    {'?', "ACCESS", "", "", "permission denied"},
    {'?', "XDEV", "", "", "FROM and TO are on different file systems"},
    {'?', "INVAL", "", "", "not possible for this entry"},
    {'?', "NAME", "", "", "the server's file system cannot hold this name"},
    {'?', "BUSY", "", "", "an upload of this path, or below it, is open"},
    {'?', "HANDLE", "", "", "no such upload"},
    {'?', "UPLOADS", "", "", "as many uploads are open as this server keeps"},
    {'?', "LENGTH", "", "", "at most 1048576 bytes at once"},
    {'%', "TOOBIG", "SS", "needed avail", "not enough free space"},
    {'%', "NOSPACE", "", "", "no space left on the server's disk"},
    {'%', "MISMATCH", "SC", "got-size got-crc", "the data differs from what was announced"},
    {'%', "GAP", "S", "offset", "a data frame did not arrive"},
    {'%', "STRAY", "", "", "no data is being taken under this tag"},
    {'%', "CHANGED", "", "", "the file changed while it was read"},
    {'%', "BLOCK", "S", "offset", "a compressed block breaks its bounds"},
    {'%', "IO", "", "", nullptr},
    {'%', "DELTA", "", "", nullptr},
};
// A row added or dropped must be matched by a new count here, or the build stops.
static_assert(std::size(code_forms) == 31);

// The pointer is into the constant table, so callers may keep it; nullptr means the code has no
// row.
const code_form *code_of(std::string_view code) {
    for (const code_form &form : code_forms) {
        if (code == form.code) return &form;
    }
    return nullptr;
}

}  // namespace

// Turns a refusal's code into an errno value. A code without a row here, such as GAP or MISMATCH,
// comes out as EIO, the same as one that is quite unknown. Different codes may share a value:
// TOOBIG and NOSPACE both give ENOSPC, so the code itself must be kept where the difference
// matters.
int error_of_code(std::string_view code) {
    struct code_error {
        const char *code;
        int error;
    };
    static constexpr code_error by_code[] = {
        {"NOENT", ENOENT},   {"EXIST", EEXIST},   {"NOTEMPTY", ENOTEMPTY}, {"ACCESS", EACCES},
        {"READONLY", EROFS}, {"NOSPACE", ENOSPC}, {"TOOBIG", ENOSPC},      {"NOTDIR", ENOTDIR},
        {"ISDIR", EISDIR},   {"INVAL", EINVAL},   {"NAME", ENAMETOOLONG},  {"PATH", EINVAL},
        {"SYNTAX", EINVAL},  {"UNKNOWN", EINVAL}, {"LENGTH", EINVAL},      {"LINK", ELOOP},
        {"DEVICE", EINVAL},  {"MLINK", EPERM},    {"ROOT", EPERM},         {"XDEV", EXDEV},
        {"BUSY", EBUSY},     {"HANDLE", EBADF},   {"UPLOADS", EMFILE},     {"SESSION", ENOTCONN},
    };
    for (const code_error &one : by_code) {
        if (code == one.code) return one.error;
    }
    return EIO;
}

namespace {

std::vector<std::string> split_names(const char *names) {
    std::vector<std::string> out;
    for (const std::string_view name : split_words(names)) out.emplace_back(name);
    return out;
}

// Reads one field of the given form letter; `at` moves past its words.
bool read_field(char form, const std::vector<std::string_view> &words, size_t &at, field &out) {
    if (at >= words.size()) return false;
    const std::string_view word = words[at];
    const bool none = word == "-";
    // The step comes before the word is judged, so at has moved even when the field is refused.
    // The optional forms below depend on this when they step back.
    ++at;
    switch (form) {
    case 'P':
    case 'A':
        // Only form A reads a lone dash as no value; under P the same dash is an ordinary path
        // text.
        out.what = form == 'A' && none ? field::form::none : field::form::text;
        out.text = std::string(word);  // decoded by judge_command
        return true;
    case 'S':
    case 'N': {
        const std::optional<uint64_t> value = parse_size(word);
        // N differs from S only in its upper bound: a count above list_page_max is refused, one
        // equal to it passes.
        if (!value || (form == 'N' && *value > list_page_max)) return false;
        out.what = field::form::number;
        out.number = *value;
        return true;
    }
    case 's':
    case 'c':
    case 't':
    case 'm':
        // The lower-case letters are the optional forms of S, C, T and M: a dash gives none,
        // anything else is read by the capital letter.
        if (none) {
            out.what = field::form::none;
            return true;
        }
        // 's' - 'a' + 'A' gives 'S'. The --at goes back to the word already taken, since the inner
        // call takes it again; without it the value would be skipped.
        return read_field(static_cast<char>(form - 'a' + 'A'), words, --at, out);
    case 'H': {
        const std::optional<uint32_t> value = parse_frame_tag(word);
        if (!value) return false;
        out.what = field::form::number;
        out.number = *value;
        return true;
    }
    case 'C': {
        const std::optional<uint32_t> value = parse_crc(word);
        if (!value) return false;
        out.what = field::form::crc;
        out.crc = *value;
        return true;
    }
    case 'T': {
        const std::optional<file_time> value = parse_time(word);
        if (!value) return false;
        out.what = field::form::time;
        out.time = *value;
        return true;
    }
    case 'M': {
        const std::optional<uint32_t> value = parse_mode(word);
        if (!value) return false;
        out.what = field::form::mode;
        out.mode = *value;
        return true;
    }
    case 'K':
    case 'F':
        if (word != "0" && word != "1") return false;
        out.what = field::form::number;
        out.number = word == "1" ? 1 : 0;
        return true;
    case 'E':
    case 'Y':
    case 'D':
    case 'B': {
        // E here is the choice between empty and copy. In a reply, read_fields handles E itself as
        // a folder entry and does not come here with it.
        const char *choices = form == 'E' ? "empty copy" : form == 'Y' ? "f d l o" : form == 'D' ? "f d" : "made there";
        for (const std::string_view choice : split_words(choices)) {
            if (word == choice) {
                out.what = field::form::word;
                out.text = std::string(word);
                return true;
            }
        }
        return false;
    }
    case 'Z':
        // The name is only checked here; the field keeps the word itself and not the parsed
        // compression.
        if (!parse_compression(word)) return false;
        out.what = field::form::word;
        out.text = std::string(word);
        return true;
    case 'p': {
        // A pair is two words, size then crc, and the test at the top covered only the first. It
        // reads as none when both words are dashes.
        if (at >= words.size()) return false;
        const std::string_view second = words[at++];
        if (none && second == "-") {
            out.what = field::form::none;
            return true;
        }
        const std::optional<uint64_t> size = parse_size(word);
        const std::optional<uint32_t> crc = parse_crc(second);
        if (!size || !crc) return false;
        out.what = field::form::pair;
        out.pair = {*size, *crc};
        return true;
    }
    default:
        return false;
    }
}

// Reads fields by their letters; an E letter of a reply stands for the
// four fields of an entry.
bool read_fields(const char *forms, const char *names, const std::vector<std::string_view> &words,
                 size_t at, bool reply_entry, std::vector<field> &out, size_t *end = nullptr) {
    // Names go with letters by position. On failure the fields read so far stay in out, so callers
    // must drop them: read_command works on a local command, and read_reply clears its list.
    const std::vector<std::string> field_names = split_names(names);
    size_t name_at = 0;
    for (const char *f = forms; *f != 0; ++f) {
        // In a reply, one E takes four words and yields the fields type, size, mtime and mode,
        // under these fixed names. It still uses up one place in names, which is why name_at moves
        // once after the loop, keeping later letters in step with their names.
        if (reply_entry && *f == 'E') {
            const char entry_forms[] = {'Y', 'S', 'T', 'M'};
            const char *entry_names[] = {"type", "size", "mtime", "mode"};
            for (size_t i = 0; i < 4; ++i) {
                field one;
                one.name = entry_names[i];
                if (!read_field(entry_forms[i], words, at, one)) return false;
                out.push_back(std::move(one));
            }
            ++name_at;
            continue;
        }
        field one;
        one.name = name_at < field_names.size() ? field_names[name_at] : "";
        ++name_at;
        if (!read_field(reply_entry && *f == 'B' ? 'B' : *f, words, at, one)) return false;
        out.push_back(std::move(one));
    }
    // With end given, leftover words are allowed and end tells where they start; read_reply finds
    // a refusal's text this way. Without it, a single word too many fails the whole reading.
    if (end != nullptr) {
        *end = at;
        return true;
    }
    return at == words.size();
}

refusal make_refusal(char mark, std::string code, std::string text) {
    return {mark, std::move(code), std::move(text)};
}

bool printable_words(std::string_view text) { return line_grammar(text) && text.size() <= frame_payload_max; }

}  // namespace

// A file_time before zero holds its seconds rounded down and its nanoseconds counted upward, while
// the text is a sign and a plain magnitude. So seconds -2 with 500000000 nanoseconds is written
// -1.500000000. parse_time does the reverse.
std::string time_text(file_time time) {
    // The smallest second with no nanoseconds would need the magnitude 9223372036854775808, one
    // more than int64_t holds. Moved by one nanosecond it is written
    // -9223372036854775807.999999999.
    if (time.seconds == INT64_MIN && time.nanoseconds == 0) time.nanoseconds = 1;  // nearest inside
    char text[48];
    if (time.seconds >= 0 || time.nanoseconds == 0) {
        // Adding 1 before negating keeps the signed arithmetic in range, and the 1 is given back
        // as unsigned: -3 becomes 2, then 3.
        const uint64_t magnitude = time.seconds >= 0 ? static_cast<uint64_t>(time.seconds)
                                                     : static_cast<uint64_t>(-(time.seconds + 1)) + 1;
        std::snprintf(text, sizeof text, "%s%" PRIu64 ".%09" PRId32, time.seconds < 0 ? "-" : "", magnitude,
                      time.nanoseconds);
    } else {
        // The part second is counted from the next whole second toward zero, so the magnitude is
        // one less than that of the stored seconds: -2 gives 1, and -1 gives 0, written with its
        // sign as -0.
        const uint64_t magnitude = static_cast<uint64_t>(-(time.seconds + 1));
        std::snprintf(text, sizeof text, "-%" PRIu64 ".%09" PRId64, magnitude,
                      nanoseconds_per_second - time.nanoseconds);
    }
    return text;
}

// Takes just the form time_text writes: an optional minus, whole seconds, a dot and exactly nine
// digits. A shorter fraction is refused and not padded, so 1.5 is no time.
std::optional<file_time> parse_time(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> whole = parse_size(text.substr(0, dot));
    const std::string_view fraction = text.substr(dot + 1);
    if (!whole || fraction.size() != nanosecond_digits) return std::nullopt;
    int64_t nanoseconds = 0;
    for (const char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
        nanoseconds = nanoseconds * 10 + (c - '0');
    }
    const auto seconds = static_cast<int64_t>(*whole);
    if (!negative) return file_time{seconds, static_cast<int32_t>(nanoseconds)};
    if (*whole == 0 && nanoseconds == 0) return std::nullopt;  // -0 has no second form
    if (nanoseconds == 0) return file_time{-seconds, 0};
    // Back to seconds rounded down: -1.500000000 becomes seconds -2 with 500000000 nanoseconds,
    // and -0.250000000 becomes -1 with 750000000.
    return file_time{-seconds - 1, static_cast<int32_t>(nanoseconds_per_second - nanoseconds)};
}

// The pointer is into fields and lasts only while that list is unchanged. A name that is absent
// gives nullptr; where a command's form is known to hold the field, as in judge_command's length
// check, the result is used untested.
const field *command::find(std::string_view name) const {
    for (const field &one : fields) {
        if (one.name == name) return &one;
    }
    return nullptr;
}

// The answer comes from the operation table by word; a word that is not in it counts as changing
// nothing.
bool command::changes() const {
    const operation *op = operation_of(word);
    return op != nullptr && op->changes;
}

// The client uses results such as old-size and length without a test. That rests on read_reply
// calling a reply done only after all the fields of its form were read, and on the names in
// reply_forms staying as the client spells them.
const field *reply::find(std::string_view name) const {
    for (const field &one : fields) {
        if (one.name == name) return &one;
    }
    return nullptr;
}

std::string refusal::payload() const { return std::string(1, mark) + " " + code + " " + text; }

// A code without a row, or whose text varies, cannot be answered from the table and goes out as an
// IO failure with the code as its text: PATH given here becomes "% IO PATH". Such refusals need
// make_refusal with their own words.
refusal code_reply(std::string_view code) {
    const code_form *form = code_of(code);
    if (form == nullptr || form->text == nullptr) return make_refusal('%', "IO", std::string(code));
    return make_refusal(form->mark, form->code, form->text);
}

// Reads the form of a command only: paths in out are still percent-encoded and unjudged until
// judge_command has run. An empty refusal means success, and on a refusal out is left empty
// because the fields are gathered in a local command first.
refusal read_command(std::string_view payload, command &out) {
    out = {};
    if (!printable_words(payload)) {
        return make_refusal('?', "SYNTAX", "a command is words of printable ASCII with single blanks");
    }
    const std::vector<std::string_view> words = split_words(payload);
    const operation *form = operation_of(words[0]);
    if (form == nullptr) return code_reply("UNKNOWN");
    command cmd;
    cmd.word = form->word;
    // Reading starts at 1, past the command word, and has no end pointer, so extra words are
    // refused as well as missing or malformed ones.
    if (!read_fields(form->forms, form->names, words, 1, false, cmd.fields)) {
        return make_refusal('?', "SYNTAX", std::string(form->word) + " takes " + form->syntax);
    }
    out = std::move(cmd);
    return {};
}

namespace {

// The writing side of read_field, with the blank put before each field so that it can follow the
// command or reply word directly.
void append_field(std::string &out, const field &one) {
    out.push_back(' ');
    switch (one.what) {
    case field::form::text:
        // The name `-` as AFTER has a form of its own: `-` means none (R8.2).
        out += one.name == "after" && one.text == "-" ? after_dash_word : encode_path(one.text);
        break;
    case field::form::number: out += size_text(one.number); break;
    case field::form::crc: out += crc_text(one.crc); break;
    case field::form::time: out += time_text(one.time); break;
    case field::form::mode: out += mode_text(one.mode); break;
    // have and part are pairs, which read_field takes as two words, so their absence needs two
    // dashes. A new pair field under another name must be added here, or it would be written as
    // one dash and the words after it would shift.
    case field::form::none: out += one.name == "have" || one.name == "part" ? "- -" : "-"; break;
    case field::form::pair: out += size_text(one.pair.size) + " " + crc_text(one.pair.crc); break;
    case field::form::word: out += one.text; break;
    }
}

}  // namespace

std::string command_payload(const command &cmd) {
    std::string out = cmd.word;
    for (const field &one : cmd.fields) append_field(out, one);
    return out;
}

// A refusal's fields go between its code and its text, where read_reply looks for them. The code
// is taken from word, not from code. A malformed reply has no written form and gives an empty
// string.
std::string reply_payload(const reply &r) {
    std::string out;
    switch (r.kind) {
    case reply::what::done: out = "! " + r.word; break;
    case reply::what::failed: out = "% " + r.word; break;
    case reply::what::refused: out = "? " + r.word; break;
    case reply::what::keep_alive: return r.done ? "+ WAIT " + size_text(*r.done) : std::string("+ WAIT");
    case reply::what::malformed: return "";
    }
    for (const field &one : r.fields) append_field(out, one);
    if (r.kind != reply::what::done) out += " " + r.text;
    return out;
}

command make_command(std::string_view word, std::vector<field> fields) {
    command cmd;
    cmd.word = std::string(word);
    cmd.fields = std::move(fields);
    return cmd;
}

// The text is held decoded, because append_field encodes it on the way out. A command fresh from
// read_command holds encoded text instead, and must pass judge_command before command_payload can
// write it properly.
field text_field(std::string name, std::string decoded) {
    field one;
    one.name = std::move(name);
    one.what = field::form::text;
    one.text = std::move(decoded);
    return one;
}

field number_field(std::string name, uint64_t value) {
    field one;
    one.name = std::move(name);
    one.what = field::form::number;
    one.number = value;
    return one;
}

field crc_field(std::string name, uint32_t value) {
    field one;
    one.name = std::move(name);
    one.what = field::form::crc;
    one.crc = value;
    return one;
}

// Without a value the field keeps the form a new field starts with, the same one none_field
// leaves, and is written as a dash.
field time_field(std::string name, std::optional<file_time> value) {
    field one;
    one.name = std::move(name);
    if (value) {
        one.what = field::form::time;
        one.time = *value;
    }
    return one;
}

field mode_field(std::string name, std::optional<uint32_t> value) {
    field one;
    one.name = std::move(name);
    if (value) {
        one.what = field::form::mode;
        one.mode = *value;
    }
    return one;
}

field pair_field(std::string name, std::optional<size_crc> value) {
    field one;
    one.name = std::move(name);
    if (value) {
        one.what = field::form::pair;
        one.pair = *value;
    }
    return one;
}

field none_field(std::string name) {
    field one;
    one.name = std::move(name);
    return one;
}

field word_field(std::string name, std::string word) {
    field one;
    one.name = std::move(name);
    one.what = field::form::word;
    one.text = std::move(word);
    return one;
}

// An empty refusal also tells that raw can be decoded, which judge_command counts on when it
// decodes the same text again.
refusal path_refusal(std::string_view raw) {
    const std::optional<std::string> decoded = decode_path(raw);
    if (!decoded) return make_refusal('?', "PATH", "the path is not percent-encoded as it must be");
    const path_check check = check_path(*decoded);
    if (!check.ok()) return make_refusal('?', "PATH", check.reason);
    return {};
}

// Decodes the text fields in place, so it must run just once on a command; a second run would
// decode names that are already plain. After a refusal some fields may be decoded and others not,
// and the command is not to be used.
refusal judge_command(command &cmd, bool read_only) {
    // QUIT is let through on a read-only folder even if the operation table counts it as a change.
    if (read_only && cmd.changes() && cmd.word != "QUIT") return code_reply("READONLY");
    for (field &one : cmd.fields) {
        if (one.what != field::form::text) continue;
        if (one.name == "after") {
            // A place among the names, judged by its encoding only; `%2D`,
            // which no name has, is the name `-` (R8.2).
            std::optional<std::string> name;
            if (one.text == after_dash_word) name = "-";
            else if (one.text.find('/') == std::string::npos) name = decode_path(one.text);
            // A name with a slash was never decoded and so arrives here without a value, getting
            // the same refusal as a badly encoded one.
            if (!name || name->empty()) {
                return make_refusal('?', "PATH", "the path is not percent-encoded as it must be");
            }
            one.text = *name;
            continue;
        }
        if (refusal refused = path_refusal(one.text)) return refused;
        one.text = *decode_path(one.text);
    }
    // This loop runs after the decoding, so the comparison is with the plain name. A place given
    // as after names no entry to be changed and is passed over.
    if (cmd.changes()) {
        for (const field &one : cmd.fields) {
            if (one.what == field::form::text && one.name != "after" && one.text == ".") return code_reply("ROOT");
        }
    }
    if (cmd.word == "READ" || cmd.word == "WRITE") {
        // A length equal to range_max_bytes passes. The text of LENGTH in code_forms spells its
        // limit out as a number and does not follow this constant by itself.
        if (cmd.find("length")->number > range_max_bytes) return code_reply("LENGTH");
    }
    return {};
}

refusal take_command(std::string_view payload, bool read_only, command &out) {
    if (refusal refused = read_command(payload, out)) return refused;
    return judge_command(out, read_only);
}

// The kind starts as malformed and is changed only once a reply has been understood, so an early
// return leaves it malformed with the reason in text. The command word is needed because the forms
// of a done reply depend on what was asked.
reply read_reply(std::string_view command_word, std::string_view payload) {
    reply out;
    out.kind = reply::what::malformed;
    if (!printable_words(payload)) {
        out.text = "a reply is words of printable ASCII with single blanks";
        return out;
    }
    const std::vector<std::string_view> words = split_words(payload);
    const std::string_view mark = words[0];
    // Whatever follows the plus, the reply counts as a sign of life. Only "+ WAIT" with one
    // readable number also fills done; otherwise done stays unset.
    if (mark == "+") {
        out.kind = reply::what::keep_alive;
        if (words.size() == 3 && words[1] == "WAIT") {
            if (const std::optional<uint64_t> done = parse_size(words[2])) out.done = *done;
        }
        return out;
    }
    if (mark == "%" || mark == "?") {
        if (words.size() < 3) {
            out.text = "a refusal without its code and text";
            return out;
        }
        const char mark_char = mark[0];
        // word keeps the code as it was sent, while code below is the one to act on: the same when
        // known, a general one when not.
        out.word = std::string(words[1]);
        const code_form *form = code_of(words[1]);
        size_t at = 2;
        // A known code under the other mark is treated as unknown, since the mark decides whether
        // the reply is failed or refused.
        if (form != nullptr && form->mark == mark_char) {
            out.code = form->code;
            if (!read_fields(form->fields, form->names, words, 2, false, out.fields, &at)) {
                out.fields.clear();
                out.text = "the fields of " + out.word;
                return out;
            }
            // The fields may have used up the last word: "% GAP 512" passes the count of three
            // above, yet leaves at equal to 3 with no text to take.
            if (at >= words.size()) {
                out.fields.clear();
                out.text = "a refusal without its text";
                return out;
            }
        } else {
            // at stays 2 here, so whatever an unknown code carries becomes part of the text.
            // Through error_of_code these two stand for EIO and EINVAL.
            out.code = mark_char == '%' ? "IO" : "INVAL";
        }
        out.kind = mark_char == '%' ? reply::what::failed : reply::what::refused;
        // The words are views into payload, so the distance between the pointers is the text's
        // offset. In "% GAP 512 a data frame did not arrive" at is 3 and the offset 10, and the
        // rest is taken with its blanks.
        out.text = std::string(payload.substr(static_cast<size_t>(words[at].data() - payload.data())));
        return out;
    }
    if (mark != "!" || words.size() < 2) {
        out.text = "an unknown mark";
        return out;
    }
    for (const reply_form &form : reply_forms) {
        // The same reply word can belong to several commands, as SEND does for PATCH and DELTA, so
        // both must match. The first matching row settles it: if its fields cannot be read, the
        // reply is malformed and no later row is tried.
        if (command_word != form.command || words[1] != form.word) continue;
        out.word = form.word;
        if (!read_fields(form.forms, form.names, words, 2, true, out.fields)) {
            out.fields.clear();
            out.text = "the words of " + out.word;
            return out;
        }
        // An empty page has no last name from which the next page could be asked for, so a claim
        // of more entries beside it is refused.
        if (out.word == "LIST" && out.find("more")->number == 1 && out.find("count")->number == 0) {
            out.fields.clear();
            out.text = "MORE with no entries";
            return out;
        }
        out.kind = reply::what::done;
        return out;
    }
    out.text = "not a reply to " + std::string(command_word);
    return out;
}

// Orders names by their bytes as unsigned values, without regard to locale: B comes before a, and
// a name comes before a longer one that begins with it. Equal names give false, which lets
// read_entry_lines refuse a repeated name along with a misplaced one.
bool name_before(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    const int order = std::memcmp(a.data(), b.data(), common);
    if (order != 0) return order < 0;
    return a.size() < b.size();
}

// Writes the five words in the order read_entry_lines expects. The line feed that reader needs
// after each line is not included.
std::string entry_text(const listed_entry &entry) {
    return std::string(1, entry.type) + " " + size_text(entry.size) + " " + time_text(entry.mtime) + " " +
           mode_text(entry.mode) + " " + encode_path(entry.name);
}

// after carries the last accepted name from one payload to the next, so the order is checked
// across them. On failure the entries before the bad line are already in out and after has moved
// with them. A line may not be split between payloads.
bool read_entry_lines(std::string_view payload, std::optional<std::string> &after,
                      std::vector<listed_entry> &out, std::string &reason) {
    while (!payload.empty()) {
        const size_t end = payload.find('\n');
        if (end == std::string_view::npos) {
            reason = "a listing line without its line feed";
            return false;
        }
        const std::string_view line = payload.substr(0, end);
        payload.remove_prefix(end + 1);
        // A line that breaks the grammar becomes an empty word list, so the count below refuses it
        // together with lines of the wrong length.
        const std::vector<std::string_view> words = line_grammar(line) ? split_words(line) : std::vector<std::string_view>{};
        if (words.size() != 5) {
            reason = "a malformed listing line";
            return false;
        }
        std::vector<field> fields;
        if (!read_fields("YSTM", "type size mtime mode", std::vector<std::string_view>(words.begin(), words.begin() + 4), 0, false, fields)) {
            reason = "a malformed listing line";
            return false;
        }
        // The slash is looked for in the text as sent, before decoding, because an entry is a
        // single name and not a path.
        const std::optional<std::string> name = words[4].find('/') == std::string_view::npos ? decode_path(words[4]) : std::nullopt;
        if (!name || !check_name(*name).empty() || name->empty()) {
            reason = "the server sent the name " + shown_text(name ? *name : std::string(words[4])) +
                     ", which no folder entry can have";
            return false;
        }
        // The first name of a listing has nothing to be compared with when after comes in empty;
        // from then on each name must come strictly later than the one before.
        if (after && !name_before(*after, *name)) {
            reason = "the server sent names out of order";
            return false;
        }
        // The indexes follow the letters YSTM above. Y accepts only the single letters f, d, l and
        // o, so the first character is the whole type.
        listed_entry entry{fields[0].text[0], fields[1].number, fields[2].time, fields[3].mode, *name};
        after = *name;
        out.push_back(std::move(entry));
    }
    return true;
}

}  // namespace session
