// The frames of version 2 of the file-copy session (docs/session.md,
// sections 1, 2 and 5): the binary header every frame after the hello
// carries, the cutting of one received link frame into its pieces, and
// the hello lines that both versions can read.  Nothing here touches the
// link, the clock or the file system.
#ifndef PARLINK_SESSION_FRAMES_H
#define PARLINK_SESSION_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace session {

// The header's form is version 2's in every version spoken here (R2.2):
// a version-3 session differs in its data phases, not in its frames.
inline constexpr uint8_t frame_magic = 0x92;  // 0x90 + 2
inline constexpr uint8_t other_version_low = 0x90;
inline constexpr uint8_t other_version_high = 0x9F;
inline constexpr size_t frame_header_bytes = 24;
inline constexpr size_t link_frame_bytes = 2048;
inline constexpr size_t frame_payload_max = link_frame_bytes - frame_header_bytes;
static_assert(frame_payload_max == 2024);
inline constexpr uint32_t tag_max = 999999999;
inline constexpr uint64_t position_limit = uint64_t{1} << 63;  // positions stay below

// What a session frame is, and which end sends it.
enum class frame_kind : uint8_t {
    command = 'C',   // client
    reply = 'R',     // server
    upload = 'U',    // client: file bytes of a PUT or WRITE
    download = 'D',  // server: file bytes of a GET or READ
    listing = 'L',   // server: entry lines of a LIST page
    // Version 3 (R18.5): the same data as one compressed block's pieces.
    upload_block = 'u',    // client: of a PUT or WRITE
    download_block = 'd',  // server: of a GET or READ
    listing_block = 'l',   // server: of a LIST page
};
bool known_kind(uint8_t byte);
bool sent_by_client(frame_kind kind);

struct frame_header {
    frame_kind kind = frame_kind::command;
    uint32_t session = 0;
    uint32_t tag = 0;
    uint64_t position = 0;
    bool operator==(const frame_header &) const = default;
};

// A whole session frame (header and payload) into out, which holds at
// least frame_header_bytes + size bytes; returns its length.  The payload
// is 1 to frame_payload_max bytes and the header's fields are in range.
size_t write_frame(const frame_header &header, const uint8_t *payload, size_t size, uint8_t *out);
std::vector<uint8_t> frame_bytes(const frame_header &header, std::string_view payload);

// What a piece of a received link frame is.  Every class but frame and
// line is no session frame; the names are those the log and the counts
// use.
enum class piece_class : uint8_t {
    frame,          // a binary session frame: header and payload below
    line,           // a line piece with its CR LF (text less the CR LF)
    plain_chunk,    // a file transfer's chunk (link frame types 1 to 3)
    empty,          // an empty link frame
    no_header,      // bytes that start neither a frame nor a line
    damaged,        // a header whose check does not match
    truncated,      // cut short by the end of the link frame
    malformed,      // a header that checks but breaks a rule of its fields
    other_version,  // a frame of another version of this protocol
};
const char *piece_class_name(piece_class what);

struct piece {
    piece_class what = piece_class::no_header;
    frame_header header;           // frame only
    size_t offset = 0, size = 0;   // the piece's bytes in the link frame
    size_t payload_offset = 0;     // frame: where its payload starts
    size_t payload_size = 0;
    std::string_view text(const uint8_t *bytes) const;  // line: less CR LF; frame: payload
};

// Cuts one link frame of the given type into its pieces, in order.
void cut_pieces(const uint8_t *bytes, size_t size, int type, std::vector<piece> &out);

// A line's grammar: printable ASCII words, one blank between them, none
// at either end.
bool line_grammar(std::string_view text);
// A tag's one form: decimal 1 to 999999999, no leading zero.
std::optional<uint32_t> parse_frame_tag(std::string_view text);
// A session identifier: 8 lower-case hex digits, not all zero.
std::optional<uint32_t> parse_session_id(std::string_view text);
std::string session_id_text(uint32_t session);

// The versions spoken here (R5.1): version 3 is version 2 with
// compressed data phases (section 18).
inline constexpr uint32_t version_oldest = 2;
inline constexpr uint32_t version_newest = 3;

// The version a session speaks, agreed at its latest hello (R5.2): kept
// by the server in its session_tags and by the client, and asked by both
// ends through version() wherever the two versions differ.
class session_version {
public:
    uint32_t version() const { return version_; }
    // Data phases may carry compressed blocks (section 18).
    bool compressed_data() const { return version_ >= 3; }
    void agree(uint32_t version);

private:
    uint32_t version_ = version_oldest;
};

// The client's hello: TAG HELLO parlink-session VERSIONS SESSION CLIENT.
struct hello_line {
    uint32_t tag = 0;
    std::vector<std::string> words;  // the words after HELLO
};
std::optional<hello_line> parse_hello_line(std::string_view text);
// It offers the versions from version_oldest to newest (`2` or `2,3`).
std::string hello_text(uint32_t tag, uint32_t session, std::string_view client,
                       uint32_t newest = version_newest);

// What a server makes of a hello: accepted with the client's session and
// command, or refused with the line to answer.
struct hello_verdict {
    bool accepted = false;
    uint32_t session = 0;
    std::string client;
    uint32_t version = 0;  // the highest version both speak
    std::string refusal;  // the whole refusal line less CR LF
};
// By a server that speaks version_oldest to newest.
hello_verdict judge_hello(const hello_line &hello, uint32_t newest = version_newest);

// The server's answer: ! TAG HELLO parlink-session VERSION SESSION ACCESS STATE UPLOADS.
struct hello_answer {
    uint32_t tag = 0;
    uint32_t session = 0;
    bool read_only = false;
    bool known = false;  // STATE known, else new
    uint32_t uploads = 0;
    uint32_t version = version_oldest;  // the version the session speaks
    bool operator==(const hello_answer &) const = default;
};
inline constexpr uint32_t uploads_max = 8;
std::string hello_answer_text(const hello_answer &answer);

// What a client makes of a reply line to its hello.
struct hello_outcome {
    enum class what : uint8_t {
        none,       // not a reply line to a hello: passed over
        answer,     // R5.2's reply; answer holds it
        malformed,  // a ! HELLO line under the tag that is not R5.2's reply
        refusal,    // a ? or % line: text, and versions when R5.7's form
        client,     // a hello line: the other end is a client too
    } kind = what::none;
    uint32_t tag = 0;
    hello_answer answer;
    std::string text;
    std::string server_versions;  // "1" for a version-1 server
    std::string client;           // the other client's command
};
hello_outcome read_hello_reply(std::string_view text);

// What a plain receiving end (`parlink recv` or `parlink get`, named by
// receiver) makes of a link frame it took: nothing when the frame holds no
// session frame; else the reason it refuses the frame, and for a hello
// line the line it answers with (less CR LF), which the client shows.
struct plain_refusal {
    std::string reason;
    std::string answer;  // empty: no answer
};
std::optional<plain_refusal> refuse_session_frame(const uint8_t *bytes, size_t size, int type,
                                                  std::string_view receiver);


// What a server keeps of its current session (R6.3) to judge the tag of
// a command frame (R6.6).
struct session_tags {
    uint32_t session = 0;          // 0 before the first hello
    uint32_t highest = 0;          // H
    uint32_t latest = 0;           // L, 0 before the first command
    uint32_t hello_tag = 0;        // the latest hello's tag
    bool first_since_hello = false;  // no command taken since that hello
    session_version agreed;          // what the latest good hello agreed
};
enum class tag_verdict : uint8_t {
    fresh,          // a new command: carry it out
    lost_first,     // its first sending never arrived: carry it out
    repeat,         // L again after a hello: its stored reply, or anew
    duplicate,      // passed over
    other_session,  // answered ? SESSION (R6.7)
};
tag_verdict judge_command_tag(const session_tags &tags, const frame_header &header);
// Takes the command into the state (for fresh, lost_first and repeat).
void note_command(session_tags &tags, tag_verdict verdict, uint32_t tag);
// A hello of the current session (known) or of a new one, at the version
// its answer names.
void note_hello(session_tags &tags, uint32_t session, uint32_t tag, uint32_t version);

// An upload frame with no data phase open under its tag (R6.7, R9.5):
// answered ? SESSION, answered % STRAY (its command never arrived, or was
// dropped on the time limit without a reply), or passed over.
enum class stray_verdict : uint8_t { other_session, stray, pass_over };
stray_verdict judge_stray_upload(const session_tags &tags, const frame_header &header, bool highest_dropped);

// The receiving side of one data phase (R9.3, R9.4): frames from start to
// end, next the position expected.
struct data_phase {
    uint64_t start = 0, end = 0, next = 0;
    enum class step : uint8_t { taken, duplicate, broken };
    step take(uint64_t position, size_t size);
    bool complete() const { return next == end; }
};

}  // namespace session

#endif
