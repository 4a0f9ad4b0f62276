// The session's frames and hello lines (see frames.h).
#include "session/frames.h"

#include <zlib.h>

#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "session/wire.h"

namespace session {

namespace {

// Byte 0 holds the magic. Each offset below is the previous one plus its field's width: kind 1
// byte, session 4, tag 4, position 8, length 2, check 4. write_frame and cut_pieces both go by
// these offsets, so a change here alters both directions at once.
constexpr size_t kind_at = 1;
constexpr size_t session_at = 2;
constexpr size_t tag_at = 6;
constexpr size_t position_at = 10;
constexpr size_t length_at = 18;
constexpr size_t check_at = 20;
// The check is the header's last field, so the payload follows it directly; a field added or
// widened without changing frame_header_bytes stops the build here.
static_assert(check_at + 4 == frame_header_bytes);

constexpr const char *hello_word = "HELLO";
constexpr const char *speaks_start = "this server speaks parlink-session ";
constexpr size_t echo_max_bytes = 64;
constexpr size_t client_max_chars = 16;
constexpr size_t session_digits = 8;

// Big-endian: the bytes 01 02 give 0x0102, 258. A count above 8 would push the first bytes out of
// the value.
uint64_t read_be(const uint8_t *bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Fills from the last byte backwards, taking the low byte each time. Bits that do not fit in count
// bytes are dropped without a sign, so callers keep their values within the field.
void write_be(uint8_t *bytes, uint64_t value, size_t count) {
    for (size_t i = count; i > 0; --i) {
        bytes[i - 1] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// Covers the 20 header bytes before the check field, then the payload, as one running CRC. Those
// header bytes must be final before the call; the check field itself is left out, so sender and
// receiver compute the same value.
uint32_t frame_check(const uint8_t *header, const uint8_t *payload, size_t size) {
    uLong crc = crc32(0, header, static_cast<uInt>(check_at));
    crc = crc32(crc, payload, static_cast<uInt>(size));
    return static_cast<uint32_t>(crc);
}

// Zero is left out of the digits because parse_frame_tag refuses a leading zero, so no command
// line can start with it.
bool line_start(uint8_t byte) {
    return (byte >= '1' && byte <= '9') || byte == '!' || byte == '%' || byte == '?' || byte == '+';
}

// Whether a line piece's text is a command line (TAG WORD ...) or a
// reply line (MARK TAG ...) of version 1's grammar.
bool line_form(std::string_view text) {
    if (!line_grammar(text)) return false;
    const std::vector<std::string_view> words = split_words(text);
    if (words.size() < 2) return false;
    const std::string_view first = words[0];
    // A mark shifts the tag to the second word; without one the line must open with the tag
    // itself.
    if (first == "!" || first == "%" || first == "?" || first == "+") {
        return parse_frame_tag(words[1]).has_value();
    }
    return parse_frame_tag(first).has_value();
}

// No space is allowed, so the name stays a single word and the hello keeps its word count.
bool client_form(std::string_view word) {
    if (word.empty() || word.size() > client_max_chars) return false;
    for (const char c : word) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

// VERSIONS: decimal numbers without leading zeros, strictly ascending,
// joined by ','.
std::optional<std::vector<uint32_t>> parse_versions(std::string_view text) {
    std::vector<uint32_t> versions;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Each item goes through parse_frame_tag, so an empty item, as in "2,,3" or "2,", fails
        // the whole list, and a returned list has at least one version.
        const std::optional<uint32_t> version = parse_frame_tag(item);
        // The comparison refuses equal neighbours too: "2,3" passes, "3,2" and "2,2" do not.
        // judge_hello relies on this order.
        if (!version || (!versions.empty() && *version <= versions.back())) return std::nullopt;
        versions.push_back(*version);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return versions;
}

std::string join_words(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) {
        if (!text.empty()) text.push_back(' ');
        text += word;
    }
    return text;
}

}  // namespace

bool known_kind(uint8_t byte) {
    return byte == 'C' || byte == 'R' || byte == 'U' || byte == 'D' || byte == 'L' || byte == 'u' || byte == 'd' ||
           byte == 'l';
}

// Kinds not named here, replies included, count as the server's; refuse_session_frame picks its
// reason by this.
bool sent_by_client(frame_kind kind) {
    return kind == frame_kind::command || kind == frame_kind::upload || kind == frame_kind::upload_block;
}

// The caller provides frame_header_bytes + size bytes at out. The asserts match what cut_pieces
// demands of a good frame, with one rule more for the caller: a command or reply must have
// position 0, or the receiver calls it malformed.
size_t write_frame(const frame_header &header, const uint8_t *payload, size_t size, uint8_t *out) {
    assert(size >= 1 && size <= frame_payload_max);
    assert(header.session != 0 && header.tag >= 1 && header.tag <= tag_max);
    assert(header.position < position_limit);
    out[0] = frame_magic;
    out[kind_at] = static_cast<uint8_t>(header.kind);
    write_be(out + session_at, header.session, 4);
    write_be(out + tag_at, header.tag, 4);
    write_be(out + position_at, header.position, 8);
    write_be(out + length_at, size, 2);
    for (size_t i = 0; i < size; ++i) out[frame_header_bytes + i] = payload[i];
    // Written last, since the check is computed over the header bytes already placed in out.
    write_be(out + check_at, frame_check(out, payload, size), 4);
    return frame_header_bytes + size;
}

std::vector<uint8_t> frame_bytes(const frame_header &header, std::string_view payload) {
    std::vector<uint8_t> out(frame_header_bytes + payload.size());
    write_frame(header, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), out.data());
    return out;
}

const char *piece_class_name(piece_class what) {
    switch (what) {
    case piece_class::frame: return "frame";
    case piece_class::line: return "line";
    case piece_class::plain_chunk: return "plain-chunk";
    case piece_class::empty: return "empty";
    case piece_class::no_header: return "no-header";
    case piece_class::damaged: return "damaged";
    case piece_class::truncated: return "truncated";
    case piece_class::malformed: return "malformed";
    case piece_class::other_version: return "other-version";
    }
    // Reached only by a value outside the enumerators, as the switch returns for each case it
    // names.
    return "no-header";
}

// bytes must be the start of the same buffer that cut_pieces was given, because the offsets count
// from there. The result is a view into that buffer and lasts no longer than it.
std::string_view piece::text(const uint8_t *bytes) const {
    const char *start = reinterpret_cast<const char *>(bytes);
    if (what == piece_class::frame) return {start + payload_offset, payload_size};
    // The size of a line piece counts its CR LF; the text leaves those two bytes out.
    if (what == piece_class::line) return {start + offset, size - 2};
    return {start + offset, size};
}

// Replaces the contents of out with at least one piece, in buffer order and without gaps: an empty
// message gives one empty piece, and a nonzero type gives one chunk that is not looked into.
void cut_pieces(const uint8_t *bytes, size_t size, int type, std::vector<piece> &out) {
    out.clear();
    if (type != 0) {
        out.push_back({piece_class::plain_chunk, {}, 0, size, 0, 0});
        return;
    }
    if (size == 0) {
        out.push_back({piece_class::empty, {}, 0, 0, 0, 0});
        return;
    }
    size_t at = 0;
    // Each turn takes at least one byte, so the loop ends. A piece whose end cannot be found takes
    // all that is left and is therefore the last.
    while (at < size) {
        const size_t left = size - at;
        const uint8_t first = bytes[at];
        piece next;
        next.offset = at;
        next.size = left;  // the rest, unless the piece can be delimited
        if (first == frame_magic) {
            const uint8_t *head = bytes + at;
            // The length and check fields can be read only when a whole header is there; this test
            // also keeps the subtraction of the header size below from wrapping.
            if (left < frame_header_bytes) {
                next.what = piece_class::truncated;
            } else {
                const auto length = static_cast<size_t>(read_be(head + length_at, 2));
                // The length is tested against the limit and the bytes left before the CRC runs
                // over that many bytes. Up to the CRC match it cannot be relied on to find the
                // next piece, so these failures keep the rest of the buffer as their size.
                if (length > frame_payload_max) {
                    next.what = piece_class::malformed;
                } else if (length > left - frame_header_bytes) {
                    next.what = piece_class::truncated;
                } else if (static_cast<uint32_t>(read_be(head + check_at, 4)) !=
                           frame_check(head, head + frame_header_bytes, length)) {
                    next.what = piece_class::damaged;
                } else {
                    // With the CRC matched, the length delimits the piece even if a field turns
                    // out bad, and cutting goes on behind it. A frame at 0 with length 100 has its
                    // payload at 24 and the next piece at 124.
                    next.size = frame_header_bytes + length;
                    next.payload_offset = at + frame_header_bytes;
                    next.payload_size = length;
                    const uint8_t kind = head[kind_at];
                    // The cast comes before the kind is tested, so in a malformed piece the header
                    // may hold a value that is no enumerator.
                    next.header.kind = static_cast<frame_kind>(kind);
                    next.header.session = static_cast<uint32_t>(read_be(head + session_at, 4));
                    next.header.tag = static_cast<uint32_t>(read_be(head + tag_at, 4));
                    next.header.position = read_be(head + position_at, 8);
                    // Commands and replies have no place in a data stream, so their position must
                    // be 0; the other kinds may use the whole range below position_limit.
                    const bool at_zero = next.header.kind == frame_kind::command ||
                                         next.header.kind == frame_kind::reply;
                    const bool good = known_kind(kind) && next.header.session != 0 &&
                                      next.header.tag >= 1 && next.header.tag <= tag_max &&
                                      (at_zero ? next.header.position == 0
                                               : next.header.position < position_limit) &&
                                      length >= 1;
                    next.what = good ? piece_class::frame : piece_class::malformed;
                }
            }
        } else if (first >= other_version_low && first <= other_version_high) {
            next.what = piece_class::other_version;
        } else if (line_start(first)) {
            // Looks for CR LF, with end + 1 < size guarding the peek at the second byte. For "1
            // LS" and its CR LF, end stops at 4 and the piece is 6 bytes long.
            size_t end = at;
            while (end + 1 < size && !(bytes[end] == '\r' && bytes[end + 1] == '\n')) ++end;
            if (end + 1 < size) {
                next.size = end + 2 - at;
                const std::string_view text(reinterpret_cast<const char *>(bytes + at), end - at);
                // A line with its CR LF but a wrong form still has a known size, so the pieces
                // after it are cut as usual.
                next.what = line_form(text) ? piece_class::line : piece_class::no_header;
            } else {
                next.what = piece_class::no_header;  // a line without its CR LF
            }
        } else {
            next.what = piece_class::no_header;
        }
        out.push_back(next);
        at += next.size;
    }
}

bool line_grammar(std::string_view text) {
    // With the test for doubled spaces below, this makes every space a separator between two
    // non-empty words. Tabs, control bytes and bytes above 0x7E fail the range test.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
    char before = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ') {
            if (before == ' ') return false;
        } else if (byte < 0x21 || byte > 0x7E) {
            return false;
        }
        before = c;
    }
    return true;
}

std::optional<uint32_t> parse_frame_tag(std::string_view text) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the loop needs no overflow test.
    // Refusing a leading zero also refuses 0 itself, so a result is at least 1 and has just one
    // spelling.
    if (text.empty() || text.size() > 9 || text.front() == '0') return std::nullopt;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

std::optional<uint32_t> parse_session_id(std::string_view text) {
    if (text.size() != session_digits) return std::nullopt;
    const std::optional<uint32_t> value = parse_crc(text);
    // Session 0 stands for no session in session_tags, so it is not accepted as an id.
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::string session_id_text(uint32_t session) { return crc_text(session); }

// Checks only the tag, the word HELLO and that something follows. The remaining words are kept
// unjudged, so that judge_hello can still answer a bad hello under its tag.
std::optional<hello_line> parse_hello_line(std::string_view text) {
    if (!line_grammar(text)) return std::nullopt;
    const std::vector<std::string_view> words = split_words(text);
    // A hello names at least what it speaks: "TAG HELLO" alone is no hello.
    if (words.size() < 3 || words[1] != hello_word) return std::nullopt;
    const std::optional<uint32_t> tag = parse_frame_tag(words[0]);
    if (!tag) return std::nullopt;
    hello_line hello;
    hello.tag = *tag;
    for (size_t i = 2; i < words.size(); ++i) hello.words.emplace_back(words[i]);
    return hello;
}

void session_version::agree(uint32_t version) {
    assert(version >= version_oldest && version <= version_newest);
    version_ = version;
}

namespace {

// `2` or `2,3`: the versions from version_oldest to newest.
std::string versions_text(uint32_t newest) {
    assert(newest >= version_oldest && newest <= version_newest);
    std::string text = std::to_string(version_oldest);
    for (uint32_t v = version_oldest + 1; v <= newest; ++v) text += "," + std::to_string(v);
    return text;
}

}  // namespace

// After HELLO come exactly four words, the count and order that judge_hello expects.
std::string hello_text(uint32_t tag, uint32_t session, std::string_view client, uint32_t newest) {
    assert(client_form(client));
    return std::to_string(tag) + " HELLO " + protocol_name + " " + versions_text(newest) + " " +
           session_id_text(session) + " " + std::string(client);
}

// Versions are judged before the other words, so a client with no common version is told which
// ones are spoken here even if the rest of its hello differs. A malformed hello can leave version
// set, so callers go by accepted.
hello_verdict judge_hello(const hello_line &hello, uint32_t newest) {
    hello_verdict verdict;
    const std::string prefix = "? " + std::to_string(hello.tag) + " ";
    std::optional<std::vector<uint32_t>> versions;
    if (hello.words.size() >= 2 && hello.words[0] == protocol_name) versions = parse_versions(hello.words[1]);
    if (versions) {
        for (const uint32_t version : *versions) {
            // The list ascends, so the last match is the highest common version: an offer of 2,3,4
            // against a range of 2 to 3 ends with 3.
            if (version >= version_oldest && version <= newest) verdict.version = version;
        }
    }
    // Still 0 when the protocol name is wrong, the list does not parse or no version is shared;
    // all three get the same refusal.
    if (verdict.version == 0) {
        const std::string offered = join_words(hello.words);
        // The cut is made before echo_text, and the dots below depend on the length before the
        // cut.
        std::string echo = echo_text(offered.substr(0, echo_max_bytes));
        if (offered.size() > echo_max_bytes) echo += "...";
        verdict.refusal = prefix + speaks_start + versions_text(newest) + ", not " + echo;
        return verdict;
    }
    std::optional<uint32_t> session;
    if (hello.words.size() == 4) session = parse_session_id(hello.words[2]);
    // words[3] is read only when session is set, which needs exactly four words; the order of the
    // two tests keeps the index in range.
    if (!session || !client_form(hello.words[3])) {
        verdict.refusal = prefix + "the hello is malformed: HELLO takes parlink-session VERSIONS SESSION CLIENT";
        return verdict;
    }
    verdict.accepted = true;
    verdict.session = *session;
    verdict.client = hello.words[3];
    return verdict;
}

// Writes nine words, which read_hello_reply takes apart by index; the two must change together.
std::string hello_answer_text(const hello_answer &answer) {
    assert(answer.uploads >= 1 && answer.uploads <= uploads_max);
    assert(answer.version >= version_oldest && answer.version <= version_newest);
    return "! " + std::to_string(answer.tag) + " HELLO " + protocol_name + " " + std::to_string(answer.version) + " " +
           session_id_text(answer.session) + (answer.read_only ? " ro " : " rw ") +
           (answer.known ? "known " : "new ") + std::to_string(answer.uploads);
}

hello_outcome read_hello_reply(std::string_view text) {
    hello_outcome outcome;
    if (!line_grammar(text)) return outcome;
    const std::vector<std::string_view> words = split_words(text);
    if (words.size() < 2) return outcome;
    // A client's hello starts with a tag and not a mark, so it is tried first; otherwise its
    // second word, HELLO, would fail as a tag below.
    if (const std::optional<hello_line> hello = parse_hello_line(text)) {
        outcome.kind = hello_outcome::what::client;
        outcome.tag = hello->tag;
        const hello_verdict verdict = judge_hello(*hello);
        // refuse_session_frame compares with this exact fallback text, so both places must keep
        // the same wording.
        outcome.client = verdict.accepted ? verdict.client : std::string("a session client");
        return outcome;
    }
    const std::string_view mark = words[0];
    const std::optional<uint32_t> tag = parse_frame_tag(words[1]);
    if (!tag) return outcome;
    outcome.tag = *tag;
    if (mark == "?" || mark == "%") {
        if (words.size() < 3) return outcome;
        outcome.kind = hello_outcome::what::refusal;
        // The words are views into text, so the pointer difference is the third word's index, and
        // the refusal keeps everything from there on. In "? 7 no such file" it is 4.
        outcome.text = std::string(text.substr(static_cast<size_t>(words[2].data() - text.data())));
        const std::string_view rest(outcome.text);
        if (rest.substr(0, std::string_view(speaks_start).size()) == speaks_start) {
            const std::string_view after = rest.substr(std::string_view(speaks_start).size());
            // Searching for the whole ", not " passes over the commas within the list: "2,3, not
            // x" gives "2,3". The versions are stored only if they parse.
            const size_t comma = after.find(", not ");
            if (comma != std::string_view::npos && parse_versions(after.substr(0, comma))) {
                outcome.server_versions = std::string(after.substr(0, comma));
            }
        }
        return outcome;
    }
    if (mark != "!" || words.size() < 3 || words[2] != hello_word) return outcome;
    // Set before the checks, so each early return from here on reports a malformed answer.
    outcome.kind = hello_outcome::what::malformed;
    const std::optional<uint32_t> version = words.size() > 4 ? parse_frame_tag(words[4]) : std::nullopt;
    const bool spoken = version && *version >= version_oldest && *version <= version_newest;
    if (words.size() != 9 || words[3] != protocol_name || !spoken) return outcome;
    const std::optional<uint32_t> session = parse_session_id(words[5]);
    const bool access = words[6] == "rw" || words[6] == "ro";
    const bool state = words[7] == "new" || words[7] == "known";
    const std::optional<uint32_t> uploads = parse_frame_tag(words[8]);
    // Only the upper limit of uploads needs a test, as parse_frame_tag returns nothing below 1.
    if (!session || !access || !state || !uploads || *uploads > uploads_max) return outcome;
    outcome.kind = hello_outcome::what::answer;
    outcome.answer = {*tag, *session, words[6] == "ro", words[7] == "known", *uploads, *version};
    return outcome;
}


// Example: latest is 5 and a new hello of the same session has tag 8, so highest is 8. As the
// first command after it, tag 9 is fresh, 6 is lost_first (sent before the hello but never noted),
// 5 is a repeat and 4 a duplicate.
tag_verdict judge_command_tag(const session_tags &tags, const frame_header &header) {
    if (tags.session == 0 || header.session != tags.session) return tag_verdict::other_session;
    if (header.tag > tags.highest) return tag_verdict::fresh;
    if (tags.first_since_hello && header.tag < tags.hello_tag) {
        if (header.tag > tags.latest) return tag_verdict::lost_first;
        if (header.tag == tags.latest) return tag_verdict::repeat;
    }
    return tag_verdict::duplicate;
}

// lost_first and repeat leave highest alone, as their tags lie below it. Clearing
// first_since_hello ends the exception: from then until the next hello, a tag up to highest is a
// duplicate. Other verdicts change nothing.
void note_command(session_tags &tags, tag_verdict verdict, uint32_t tag) {
    if (verdict == tag_verdict::fresh) tags.highest = tag;
    if (verdict == tag_verdict::fresh || verdict == tag_verdict::lost_first || verdict == tag_verdict::repeat) {
        tags.latest = tag;
        tags.first_since_hello = false;
    }
}

void note_hello(session_tags &tags, uint32_t session, uint32_t tag, uint32_t version) {
    // Another session starts from empty tags. The same session keeps latest and highest, which is
    // how a command sent again after a reconnect is recognised.
    if (session != tags.session) {
        tags = {};
        tags.session = session;
    }
    // Must follow the reset above, which would wipe the agreed version.
    tags.agreed.agree(version);
    // A hello's tag counts as used, but a lower one never brings highest down.
    tags.highest = tag > tags.highest ? tag : tags.highest;
    tags.hello_tag = tag;
    tags.first_since_hello = true;
}

stray_verdict judge_stray_upload(const session_tags &tags, const frame_header &header, bool highest_dropped) {
    if (tags.session == 0 || header.session != tags.session) return stray_verdict::other_session;
    // Data for a tag not yet seen is stray, and so is data for the highest tag when the caller
    // says that command was dropped; data for older tags is passed over.
    if (header.tag > tags.highest || (header.tag == tags.highest && highest_dropped)) return stray_verdict::stray;
    return stray_verdict::pass_over;
}

// With next 100 and end 300, bytes 0 to 100 are a duplicate and 100 to 150 are taken, moving next
// to 150. From 100 again, a piece 50 to 150 is broken, since an overlap is not trimmed, and so is
// one starting at 120, which leaves a gap. Only a taken piece changes next.
data_phase::step data_phase::take(uint64_t position, size_t size) {
    const uint64_t stop = position + size;
    if (stop <= next) return step::duplicate;
    if (position != next || stop > end) return step::broken;
    next = stop;
    return step::taken;
}

std::optional<plain_refusal> refuse_session_frame(const uint8_t *bytes, size_t size, int type,
                                                  std::string_view receiver) {
    static constexpr const char *client_reason =
        "the other end is running a session client (parlink push, pull, ls or mount); run parlink serve here";
    static constexpr const char *server_reason =
        "the other end is running parlink serve; run parlink ls, push or pull here";
    std::vector<piece> pieces;
    cut_pieces(bytes, size, type, pieces);
    for (const piece &item : pieces) {
        if (item.what == piece_class::frame) {
            // The kind alone tells which end sent the frame. The second field stays empty; only a
            // client's hello gets a line to send back.
            return plain_refusal{sent_by_client(item.header.kind) ? client_reason : server_reason, {}};
        }
        if (item.what != piece_class::line) continue;
        const hello_outcome seen = read_hello_reply(item.text(bytes));
        if (seen.kind == hello_outcome::what::client) {
            // The fallback text names no program, so it goes without the "parlink " in front.
            const std::string who = seen.client == "a session client" ? seen.client : "parlink " + seen.client;
            return plain_refusal{"the other end is running " + who + ", a session client; run parlink serve here",
                                 "? " + std::to_string(seen.tag) + " the other end runs parlink " +
                                     std::string(receiver) + ", not parlink serve"};
        }
        // An answer, a refusal or a malformed answer all point to a server; a line of kind none
        // proves nothing, and the search goes on to the next piece.
        if (seen.kind != hello_outcome::what::none) return plain_refusal{server_reason, {}};
    }
    return std::nullopt;
}

}  // namespace session
