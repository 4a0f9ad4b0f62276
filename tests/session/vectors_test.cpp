// The version-2 frames and messages against docs/session-v2-vectors.txt:
// every vector's bytes are cut into pieces and read as the receiving end
// reads them, and what comes out is compared with the vector's meaning;
// every vector that is a valid frame is also written again, byte for
// byte.  The vector's ID names the rule it shows.  A meaning may name
// fewer fields than the reader gives (a stale hello reply names only its
// session): its words must come out in order.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "session/blocks.h"
#include "session/commands.h"
#include "session/frames.h"

namespace {

using namespace session;

// server_tags gives the server this session, so a vector frame that carries another number is
// judged other_session. The tests further down build their own frames and hellos with it.
constexpr uint32_t our_session = 0x1a2b3c4d;

// One line of the vectors file: ID, direction, type, the byte items, then " => " and the meaning.
// answer holds the unquoted bytes after " ++ answer " and stays empty when the line has none,
// which turns its check off.
struct vector_line {
    std::string id, direction, meaning, answer;
    // The digit in the second place of the line's third item. It goes to cut_pieces as it is, and
    // for a plain chunk 1, 2 and anything else are worded as first, middle and last.
    int type = 0;
    std::vector<uint8_t> bytes;
    bool binary = false;  // its bytes start with a header written as fields
};

// Gives 0 to 15 in either case of letter ('F' - 'A' + 10 = 15) and -1 for any other character. The
// callers here use the result without testing it, so the vectors file must hold whole pairs of hex
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Items split at blanks outside quotes.
std::vector<std::string> items_of(std::string_view text) {
    std::vector<std::string> items;
    std::string item;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash and the character after it are copied together, so \" inside a text doesn't
        // end the quoting. The escape itself stays in the item; unquote resolves it later.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            item.push_back(c);
            item.push_back(text[++i]);
            continue;
        }
        // The quotes stay part of the item, which is how read_vectors tells a text from hex
        // digits.
        if (c == '"') quoted = !quoted;
        // A run of blanks ends one item and adds no empty ones. The gaps that without_notes leaves
        // behind therefore do no harm.
        if (c == ' ' && !quoted) {
            if (!item.empty()) items.push_back(item);
            item.clear();
            continue;
        }
        item.push_back(c);
    }
    if (!item.empty()) items.push_back(item);
    return items;
}

// Takes an item with its quotes on and gives the bytes it stands for: \xHH becomes one byte, a
// backslash before anything else gives that character. "\x41\"" comes out as the two bytes A and
// ". The loop starts at 1 and ends before the last character, which drops the quotes.
std::string unquote(std::string_view item) {
    std::string out;
    for (size_t i = 1; i + 1 < item.size(); ++i) {
        if (item[i] == '\\' && item[i + 1] == 'x') {
            out.push_back(static_cast<char>(hex_digit(item[i + 2]) * 16 + hex_digit(item[i + 3])));
            // The loop's own step adds the fourth, so \xHH is passed over whole.
            i += 3;
        } else if (item[i] == '\\') {
            out.push_back(item[++i]);
        } else {
            out.push_back(item[i]);
        }
    }
    return out;
}

// The meaning less its explanations in parentheses (outside quotes).
std::string without_notes(std::string_view text) {
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped quote must not flip quoted, or a parenthesis later in the text would be taken
        // for a note.
        if (c == '\\' && quoted && i + 1 < text.size()) {
            if (depth == 0) out += text.substr(i, 2);
            ++i;
            continue;
        }
        if (c == '"') quoted = !quoted;
        // The depth rises before the character is copied and falls after it, so both parentheses
        // are dropped with what they enclose. Notes may nest: from a (b (c)) d there remains a and
        // d with two blanks between them.
        if (!quoted && c == '(') ++depth;
        if (depth == 0) out.push_back(c);
        if (!quoted && c == ')') --depth;
    }
    return out;
}

// The version of the file being read: a server of that version reads its
// hellos (docs/session-v2-vectors.txt at 2, session-v3-vectors.txt at 3).
uint32_t vectors_version = 2;

std::vector<vector_line> read_vectors(const char *path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::vector<vector_line> vectors;
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        const size_t arrow = text.find(" => ");
        EXPECT_NE(arrow, std::string::npos) << text;
        vector_line v;
        std::vector<std::string> items = items_of(std::string_view(text).substr(0, arrow));
        v.id = items[0];
        v.direction = items[1];
        v.type = items[2][1] - '0';
        v.binary = items.size() > 3 && items[3] == "92" && items.size() >= 10;
        for (size_t i = 3; i < items.size(); ++i) {
            const std::string &item = items[i];
            if (item.front() == '"') {
                for (const char c : unquote(item)) v.bytes.push_back(static_cast<uint8_t>(c));
            } else {
                for (size_t k = 0; k + 1 < item.size(); k += 2) {
                    v.bytes.push_back(static_cast<uint8_t>(hex_digit(item[k]) * 16 + hex_digit(item[k + 1])));
                }
            }
        }
        std::string meaning = without_notes(text.substr(arrow + 4));
        const size_t answer = meaning.find(" ++ answer ");
        if (answer != std::string::npos) {
            v.answer = unquote(items_of(meaning.substr(answer + 11))[0]);
            meaning.erase(answer);
        }
        v.meaning = meaning;
        vectors.push_back(std::move(v));
    }
    return vectors;
}

// Writes bytes the way the vectors file quotes them: 0x20 to 0x7E as they are, a quote or
// backslash behind a backslash, the rest as \xHH with capital digits. The comparison is by
// characters, so a meaning that wrote \xc3 for \xC3 would not match.
std::string quote_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        // Where char is signed, 0xC3 is a negative number and would be printed as FFFFFFC3 without
        // this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += c == '"' ? std::string("\\\"") : c == '\\' ? std::string("\\\\") : std::string(hex);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// Lower-case digits with nothing between them, so a whole payload is one word of the meaning. An
// empty payload leaves the bare word data=.
std::string hex_of(std::string_view bytes) {
    std::string out;
    char two[4];
    for (const char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        out += two;
    }
    return out;
}

// Shows the two numbers as they are stored, not as time_text writes them: half a second before
// zero is {-1,500000000}. There is no blank inside, so it stays one word.
std::string time_item(file_time t) { return "{" + std::to_string(t.seconds) + "," + std::to_string(t.nanoseconds) + "}"; }

// Gives name=value, with the member that holds the value chosen by f.what. A text is quoted, so
// blanks in it don't split the word; a word stands bare, and a field without a value shows "-".
std::string field_item(const field &f) {
    std::string value;
    switch (f.what) {
    case field::form::text: value = quote_bytes(f.text); break;
    case field::form::number: value = std::to_string(f.number); break;
    case field::form::crc: value = crc_text(f.crc); break;
    case field::form::time: value = time_item(f.time); break;
    case field::form::mode: value = mode_text(f.mode); break;
    case field::form::none: value = "-"; break;
    case field::form::pair: value = "{" + std::to_string(f.pair.size) + "," + crc_text(f.pair.crc) + "}"; break;
    case field::form::word: value = f.text; break;
    }
    return f.name + "=" + value;
}

// Each field brings its own leading blank, so callers append the result straight after the command
// or reply word, and no fields add nothing.
std::string fields_text(const std::vector<field> &fields) {
    std::string out;
    for (const field &f : fields) out += " " + field_item(f);
    return out;
}

// The command a reply of this vector answers, from its rule.
std::string command_under_way(const std::string &id) {
    static const std::map<std::string, std::string> by_rule = {
        {"R8.1", "STAT"}, {"R8.2", "LIST"}, {"R13.1", "LIST"}, {"R8.3", "READ"}, {"R8.4", "GET"},
        {"R8.5", "PUT"}, {"R8.6", "MKDIR"}, {"R8.7", "STAMP"}, {"R8.8", "REMOVE"}, {"R8.9", "RMDIR"},
        {"R8.10", "RENAME"}, {"R8.11", "TRUNCATE"}, {"R8.12", "SPACE"}, {"R8.13", "UPLOAD"},
        {"R8.14", "WRITE"}, {"R8.15", "RESIZE"}, {"R8.16", "COMMIT"}, {"R8.17", "ABANDON"}, {"R8.18", "QUIT"}, {"R8.19", "COPY"},
        {"R8.20", "FREE"},
        {"R8.21", "CHMOD"},
        {"R7.6-mismatch-field", "PUT"}, {"R18.3", "COMPRESS"}, {"R18.8", "PUT"},
    };
    if (by_rule.count(id)) return by_rule.at(id);
    const std::string rule = id.substr(0, id.find('-'));
    if (by_rule.count(rule)) return by_rule.at(rule);
    return "STAT";
}

// The server's session for this vector (the file's header and its notes).
session_tags server_tags(const std::string &id) {
    session_tags tags;
    tags.session = our_session;
    tags.highest = tags.latest = 4;
    // These three vectors come after a second hello: command 5 was the latest, the hello had tag
    // 7, and no command has been taken since. CommandsAreTakenOnceAcrossHellos reaches the same
    // kind of state with command 2 and hello 4.
    if (id == "R6.6-repeat" || id == "R6.6-lost-first" || id == "R6.6-stale-after-hello") {
        tags.highest = tags.hello_tag = 7;
        tags.latest = 5;
        tags.first_since_hello = true;
    }
    return tags;
}

std::string entries_text(std::string_view lines);

// A compressed frame (R18.5, R18.8, R18.9) as the first of a phase at its
// position: its prefix and the block it completes (data or entries), or
// held, or refused.
std::string block_text(const piece &p, std::string_view payload) {
    data_phase phase{p.header.position, position_limit, p.header.position};
    block_taker taker(phase);
    const block_taker::step step = taker.take(p.header.kind, p.header.position, payload);
    if (step == block_taker::step::refused) return " block-refused";
    if (step == block_taker::step::broken) return " block-broken";
    const block_prefix prefix = read_block_prefix(reinterpret_cast<const uint8_t *>(payload.data()));
    std::string out = " block size=" + std::to_string(prefix.size) + " packed=" + std::to_string(prefix.packed) +
                      " offset=" + std::to_string(prefix.offset);
    if (step == block_taker::step::held) return out + " held";
    if (p.header.kind == frame_kind::listing_block) return out + entries_text(taker.bytes());
    return out + " data=" + hex_of(taker.bytes());
}

// The mark is a single character, so it's made into a string before it is joined; the text is
// quoted to stay one word.
std::string refused_text(const refusal &refused) {
    return " refuse " + std::string(1, refused.mark) + " " + refused.code + " " + quote_bytes(refused.text);
}

std::string server_reads(const vector_line &v, const piece &p, const uint8_t *bytes, std::string &answer) {
    if (p.what == piece_class::line) {
        const std::optional<hello_line> hello = parse_hello_line(p.text(bytes));
        if (!hello) return "none no-header";
        std::string out = "line hello tag=" + std::to_string(hello->tag);
        const hello_verdict verdict = judge_hello(*hello, vectors_version);
        if (hello->words.size() >= 2 && hello->words[0] == "parlink-session") out += " versions=" + hello->words[1];
        if (verdict.accepted) {
            out += " session=" + session_id_text(verdict.session) + " client=" + verdict.client;
            answer = hello_answer_text({hello->tag, verdict.session, false, false, uploads_max, verdict.version});
        } else {
            answer = verdict.refusal;
        }
        return out;
    }
    const std::string_view payload = p.text(bytes);
    std::string out = std::string("frame ") + static_cast<char>(p.header.kind) +
                      " session=" + session_id_text(p.header.session) + " tag=" + std::to_string(p.header.tag) +
                      " pos=" + std::to_string(p.header.position);
    const session_tags tags = server_tags(v.id);
    if (p.header.kind == frame_kind::upload || p.header.kind == frame_kind::upload_block) {
        out += p.header.kind == frame_kind::upload ? " data=" + hex_of(payload) : block_text(p, payload);
        switch (judge_stray_upload(tags, p.header, v.id == "R9.5-stray")) {
        case stray_verdict::other_session: return out + refused_text(code_reply("SESSION"));
        case stray_verdict::stray: return out + refused_text(code_reply("STRAY"));
        case stray_verdict::pass_over: return out;
        }
    }
    if (p.header.kind != frame_kind::command) return out;
    switch (judge_command_tag(tags, p.header)) {
    case tag_verdict::other_session: return out + refused_text(code_reply("SESSION"));
    case tag_verdict::duplicate: return out + " duplicate";
    case tag_verdict::repeat: return out + " repeat";
    case tag_verdict::fresh:
    case tag_verdict::lost_first: break;
    }
    command cmd;
    const bool read_only = v.id.rfind("R7.4", 0) == 0;
    if (const refusal refused = take_command(payload, read_only, cmd)) {
        return out + refused_text(refused);
    }
    EXPECT_EQ(command_payload(cmd), payload) << "the writer gives another form";
    return out + " " + cmd.word + fields_text(cmd.fields);
}

std::string client_reads(const vector_line &v, const piece &p, const uint8_t *bytes) {
    if (p.what == piece_class::line) {
        const hello_outcome outcome = read_hello_reply(p.text(bytes));
        const std::string tag = " tag=" + std::to_string(outcome.tag);
        switch (outcome.kind) {
        case hello_outcome::what::none: return "none no-header";
        case hello_outcome::what::malformed: return "line malformed-reply";
        case hello_outcome::what::client: return "line hello" + tag + " client=" + outcome.client;
        case hello_outcome::what::refusal:
            return "line hello-refusal" + tag +
                   (outcome.server_versions.empty() ? "" : " server-versions=" + outcome.server_versions) +
                   " text=" + quote_bytes(outcome.text);
        case hello_outcome::what::answer: {
            const hello_answer &a = outcome.answer;
            return "line hello-reply" + tag + " version=" + std::to_string(a.version) +
                   " session=" + session_id_text(a.session) +
                   " access=" + (a.read_only ? "ro" : "rw") + " state=" + (a.known ? "known" : "new") +
                   " uploads=" + std::to_string(a.uploads);
        }
        }
    }
    const std::string_view payload = p.text(bytes);
    std::string out = std::string("frame ") + static_cast<char>(p.header.kind) +
                      " session=" + session_id_text(p.header.session) + " tag=" + std::to_string(p.header.tag) +
                      " pos=" + std::to_string(p.header.position);
    if (p.header.kind == frame_kind::download) return out + " data=" + hex_of(payload);
    if (is_compressed_kind(p.header.kind)) return out + block_text(p, payload);
    if (p.header.kind == frame_kind::listing) return out + entries_text(payload);
    if (p.header.kind != frame_kind::reply) return out;
    const reply r = read_reply(command_under_way(v.id), payload);
    if (r.kind != reply::what::malformed && !(r.kind == reply::what::keep_alive && !r.done && payload != "+ WAIT")) {
        EXPECT_EQ(reply_payload(r), payload) << "the writer gives another form";
    }
    switch (r.kind) {
    case reply::what::malformed: return out + " malformed-reply";
    case reply::what::keep_alive:
        return out + (r.done ? " keepalive done=" + std::to_string(*r.done) : std::string(" keepalive no-progress"));
    case reply::what::done: {
        return out + " reply ! " + r.word + fields_text(r.fields);
    }
    case reply::what::failed:
    case reply::what::refused: {
        out += std::string(" reply ") + (r.kind == reply::what::failed ? "%" : "?") + " " + r.word + fields_text(r.fields);
        if (r.code == "IO" || r.code != r.word || r.code == "INVAL") out += " text=" + quote_bytes(r.text);
        return out;
    }
    }
    return out;
}

// A listing's lines as the vectors write them.
std::string entries_text(std::string_view lines) {
    std::optional<std::string> after;
    std::vector<listed_entry> entries;
    std::string reason;
    if (!read_entry_lines(lines, after, entries, reason)) return " broken-listing";
    std::string out = " entries=[";
    for (size_t i = 0; i < entries.size(); ++i) {
        const listed_entry &e = entries[i];
        out += (i ? "; " : "") + std::string(1, e.type) + " " + std::to_string(e.size) + " " + time_item(e.mtime) +
               " " + mode_text(e.mode) + " " + quote_bytes(e.name);
    }
    return out + "]";
}

// Whether the words of want come out of got in order.
bool words_in_order(const std::string &want, const std::string &got) {
    // Walks got once and takes the earliest match for each word of want, which leaves the most
    // room for the words after it. With got "frame ! tag=5 pos=0", "frame pos=0" is found and
    // "frame pos=0 tag=5" is not.
    const std::vector<std::string> w = items_of(want), g = items_of(got);
    size_t at = 0;
    for (const std::string &item : w) {
        while (at < g.size() && g[at] != item) ++at;
        if (at == g.size()) return false;
        // Moves past the match, so a word given twice in want must also be there twice in got.
        ++at;
    }
    // The first words must be equal, or a meaning could leave out what kind of piece it is. Empty
    // text on either side is a failure, never a match of nothing.
    return !w.empty() && !g.empty() && w[0] == g[0];
}

std::string none_text(piece_class what) {
    return std::string("none ") + piece_class_name(what);
}

// Each vector of one file means what it says, read by ends of its version.
void check_vectors(const std::vector<vector_line> &vectors) {
    for (const vector_line &v : vectors) {
        SCOPED_TRACE(v.id);
        std::vector<piece> pieces;
        cut_pieces(v.bytes.data(), v.bytes.size(), v.type, pieces);
        std::string meaning, answer;
        for (const piece &p : pieces) {
            if (!meaning.empty()) meaning += " ++ ";
            if (p.what != piece_class::frame && p.what != piece_class::line) {
                std::string none = none_text(p.what);
                if (p.what == piece_class::plain_chunk) {
                    none += v.type == 1 ? " first" : v.type == 2 ? " middle" : " last";
                }
                meaning += none;
            } else if (v.direction == "c>s") {
                meaning += server_reads(v, p, v.bytes.data(), answer);
            } else {
                meaning += client_reads(v, p, v.bytes.data());
            }
        }
        // The pieces one by one, so that one with fewer words cannot
        // borrow those of the next.
        std::vector<std::string> want_pieces, got_pieces;
        const std::string separator = " ++ ";
        auto split = [&](const std::string &text) {
            std::vector<std::string> parts;
            size_t start = 0;
            for (;;) {
                const size_t at = text.find(separator, start);
                parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
                if (at == std::string::npos) break;
                start = at + separator.size();
            }
            return parts;
        };
        want_pieces = split(v.meaning);
        got_pieces = split(meaning);
        ASSERT_EQ(want_pieces.size(), got_pieces.size()) << "want: " << v.meaning << "\ngot:  " << meaning;
        for (size_t i = 0; i < want_pieces.size(); ++i) {
            EXPECT_TRUE(words_in_order(want_pieces[i], got_pieces[i]))
                << "want: " << want_pieces[i] << "\ngot:  " << got_pieces[i];
        }
        if (!v.answer.empty()) {
            EXPECT_EQ(answer + "\r\n", v.answer);
        }
        // A valid frame comes out of the writer as it stands.
        if (pieces.size() == 1 && pieces[0].what == piece_class::frame) {
            const piece &p = pieces[0];
            const std::vector<uint8_t> again = frame_bytes(p.header, p.text(v.bytes.data()));
            EXPECT_EQ(again, v.bytes);
        }
    }
}

// Each rule a vector's id names (R7.1 and R7.2 through the replies of
// every command in section 8), at version 2; and version 3's additions.
TEST(SessionVectors, EachVectorMeansWhatTheContractSays) {
    vectors_version = 2;
    const std::vector<vector_line> two = read_vectors(PARLINK_VECTORS_PATH);
    ASSERT_GT(two.size(), 200U);
    check_vectors(two);
    vectors_version = 3;
    const std::vector<vector_line> three = read_vectors(PARLINK_V3_VECTORS_PATH);
    ASSERT_GT(three.size(), 4U);
    check_vectors(three);
}

// R3.4: a time kept as {seconds, nanoseconds} is written as its exact
// value and read back as it was; one beyond the range is written as the
// nearest inside it.
TEST(SessionFields, TimesAreWrittenAsTheirExactValue) {
    // The nanoseconds count upward from the seconds, below zero too: -1.25 is {-2, 750000000},
    // that is -2 + 0.75. The last row is the lowest time that can be written.
    const struct {
        file_time time;
        const char *text;
    } rows[] = {
        {{0, 0}, "0.000000000"},
        {{-1, 500000000}, "-0.500000000"},
        {{-2, 750000000}, "-1.250000000"},
        {{-1, 0}, "-1.000000000"},
        {{-1, 999999999}, "-0.000000001"},
        {{1766431567, 250000000}, "1766431567.250000000"},
        {{INT64_MAX, 999999999}, "9223372036854775807.999999999"},
        {{INT64_MIN, 1}, "-9223372036854775807.999999999"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(time_text(row.time), row.text);
        EXPECT_EQ(parse_time(row.text), row.time);
    }
    // The exact value, -9223372036854775808, is out of range. Only the writing is checked, because
    // the text reads back as {INT64_MIN, 1} and not as the time that went in.
    EXPECT_EQ(time_text({INT64_MIN, 0}), "-9223372036854775807.999999999");
}

// R9.4: a receiver expecting P takes a frame at P, passes over one that
// ends at or before P, and finds the phase broken at a frame after P, one
// across P, or one past the phase's end.
TEST(SessionDataPhase, EachFrameIsTakenPassedOverOrBreaksThePhase) {
    using step = data_phase::step;
    // Each row is tried on a phase that ends at 4100 and expects 2024. A frame at 0 with 2024
    // bytes ends just at 2024 and is a duplicate; one at 2020 with 8 ends at 2028 and lies across.
    // From 2024, 2076 bytes reach 4100 exactly, and 2077 go one past it.
    const struct {
        uint64_t position;
        size_t size;
        step expected;
    } rows[] = {
        {2024, 4, step::taken},     {0, 4, step::duplicate},   {0, 2024, step::duplicate},
        {4048, 4, step::broken},    {2020, 8, step::broken},   {4098, 4, step::broken},
        {2024, 2077, step::broken}, {2024, 2076, step::taken},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.position);
        data_phase phase{0, 4100, 2024};
        EXPECT_EQ(phase.take(row.position, row.size), row.expected);
        // Only a frame that is taken moves the expected position; a duplicate or a break leaves it
        // at 2024.
        EXPECT_EQ(phase.next, row.expected == step::taken ? 2024 + row.size : 2024U);
    }
    data_phase whole{0, 4100, 0};
    EXPECT_EQ(whole.take(0, 2024), step::taken);
    EXPECT_EQ(whole.take(0, 2024), step::duplicate);  // a frame delivered twice
    EXPECT_EQ(whole.take(2024, 2024), step::taken);
    EXPECT_FALSE(whole.complete());
    // 2024 + 2024 = 4048, and these 52 bytes bring the phase to its end at 4100.
    EXPECT_EQ(whole.take(4048, 52), step::taken);
    EXPECT_TRUE(whole.complete());
}

// R6.3 to R6.6: the state a server keeps of its session, and tags across hellos; a command delivered twice is carried
// out once, one whose first sending was lost is carried out after a hello.
TEST(SessionTags, CommandsAreTakenOnceAcrossHellos) {
    session_tags tags;
    const frame_header first{frame_kind::command, our_session, 2, 0};
    EXPECT_EQ(judge_command_tag(tags, first), tag_verdict::other_session);  // before any hello
    note_hello(tags, our_session, 1, 2);
    EXPECT_EQ(judge_command_tag(tags, first), tag_verdict::fresh);
    note_command(tags, tag_verdict::fresh, 2);
    EXPECT_EQ(judge_command_tag(tags, first), tag_verdict::duplicate);
    EXPECT_EQ(judge_command_tag(tags, {frame_kind::command, 0x0badf00d, 3, 0}), tag_verdict::other_session);
    // Command 3 went out but never arrived, then the client said hello (4).
    note_hello(tags, our_session, 4, 2);
    EXPECT_EQ(judge_command_tag(tags, {frame_kind::command, our_session, 3, 0}), tag_verdict::lost_first);
    // Command 2 again after the hello: the reply it had is sent again.
    EXPECT_EQ(judge_command_tag(tags, first), tag_verdict::repeat);
    note_command(tags, tag_verdict::repeat, 2);
    EXPECT_EQ(judge_command_tag(tags, first), tag_verdict::duplicate);  // only the first since the hello
    EXPECT_EQ(judge_command_tag(tags, {frame_kind::command, our_session, 5, 0}), tag_verdict::fresh);
    // A new session starts over: its hello's tag is H.
    note_hello(tags, 0x0badf00d, 1, 2);
    EXPECT_EQ(tags.highest, 1U);
    EXPECT_EQ(judge_command_tag(tags, {frame_kind::command, our_session, 9, 0}), tag_verdict::other_session);
}

// R1.3, R2.1, R2.8: frames the collision store joined are taken apart
// again, each as it was written; a line and frames mix.
TEST(SessionFrames, JoinedFramesComeApartAsTheyWereWritten) {
    std::vector<uint8_t> joined;
    std::vector<frame_header> written;
    // Replies and uploads take turns, with tags 7 to 11. The uploads are 301 and 303 bytes of
    // 0x92, the value a vector's binary header begins with, so a cutter that searched for that
    // byte instead of going by the length would cut in the wrong places.
    for (uint32_t i = 0; i < 5; ++i) {
        const frame_header header{i % 2 ? frame_kind::upload : frame_kind::reply, our_session, 7 + i,
                                  i % 2 ? uint64_t{2024} * i : 0};
        const std::string payload = i % 2 ? std::string(300 + i, static_cast<char>(0x92)) : "! WRITE " + std::to_string(i);
        const std::vector<uint8_t> bytes = frame_bytes(header, payload);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        written.push_back(header);
    }
    const std::string hello = hello_text(12, our_session, "push") + "\r\n";
    joined.insert(joined.end(), hello.begin(), hello.end());
    std::vector<piece> pieces;
    cut_pieces(joined.data(), joined.size(), 0, pieces);
    ASSERT_EQ(pieces.size(), 6U);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(pieces[i].what, piece_class::frame);
        EXPECT_EQ(pieces[i].header, written[i]);
    }
    EXPECT_EQ(pieces[5].what, piece_class::line);
    // The piece's text excludes the two bytes of the line's end.
    EXPECT_EQ(pieces[5].text(joined.data()), hello.substr(0, hello.size() - 2));
    // One byte off anywhere in a header or payload spoils that frame and
    // the rest of the link frame, never the frames before it.
    joined[frame_header_bytes + 3] ^= 1;
    cut_pieces(joined.data(), joined.size(), 0, pieces);
    // The byte changed lies in the first frame's payload, so no frame stands before it, and one
    // damaged piece takes the place of all six. The old pieces are gone, so cut_pieces replaces
    // what the vector held.
    ASSERT_EQ(pieces.size(), 1U);
    EXPECT_EQ(pieces[0].what, piece_class::damaged);
}

// R5.3: a refused hello repeats at most 64 bytes of the client's words.
TEST(SessionHello, ARefusalRepeatsAtMost64BytesOfTheWords) {
    for (const size_t extra : {45U, 46U, 47U, 200U}) {
        const std::string words = "parlink-session 9 " + std::string(extra, 'x');
        const hello_verdict verdict = judge_hello(*parse_hello_line("3 HELLO " + words));
        ASSERT_FALSE(verdict.accepted);
        const std::string start = "? 3 this server speaks parlink-session 2,3, not ";
        EXPECT_EQ(verdict.refusal, start + words.substr(0, 64) + (words.size() > 64 ? "..." : ""));
    }
    const hello_verdict good = judge_hello(*parse_hello_line(hello_text(3, our_session, "mount")));
    EXPECT_TRUE(good.accepted);
    EXPECT_EQ(good.session, our_session);
    EXPECT_EQ(good.client, "mount");
}

}  // namespace
