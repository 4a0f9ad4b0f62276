// The serving end of the session protocol, version 2 (docs/session.md):
// every received link frame is cut into its pieces, each judged by its
// session and tag; hellos are lines, everything else binary frames of the
// current session.  This file is the session loop and the dispatch of a
// command to its handler by the table of operations; the handlers are in
// server_reads.cpp, server_files.cpp, server_uploads.cpp and
// server_plain.cpp.  The data phases of PUT and WRITE take upload frames
// by their positions, those of GET, READ and LIST send theirs and look
// for an incoming frame before each one.  A client that goes silent only
// ends its command: the server is back waiting within its time limit, and
// a broken PUT leaves its part file for a later resume.
#include "session/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server_work.h"
#include "session/operations.h"

namespace session {

namespace serving {

namespace {

// /proc/sys/fs/protected_hardlinks: its value, or -errno.
int protected_hardlinks_now() {
    const int fd = ::open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    const int error = errno;
    ::close(fd);
    if (got < 0) return -error;
    if (got == 0 || text[0] < '0' || text[0] > '9') return -EINVAL;
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

}  // namespace

// The reply code of an errno value from the seam.
std::string code_of_error(int error) {
    // Besides real failures, the handlers send values of their own choice through here: EISDIR,
    // ELOOP or EINVAL for an entry of the wrong type. EAGAIN has no case and would become IO, so
    // callers that give it a meaning of their own test for it before they call refuse_error.
    switch (error) {
    case ELOOP: return "LINK";
    case ENOENT: return "NOENT";
    case EEXIST: return "EXIST";
    case ENOTDIR: return "NOTDIR";
    case EISDIR: return "ISDIR";
    case ENOTEMPTY: return "NOTEMPTY";
    case EINVAL: return "DEVICE";
    case EMLINK: return "MLINK";
    case EACCES:
    case EPERM: return "ACCESS";
    case EXDEV: return "XDEV";
    case ENAMETOOLONG: return "NAME";
    case EROFS: return "READONLY";
    case ENOSPC:
    case EDQUOT: return "NOSPACE";
    case EBUSY: return "ROOT";
    default: return "IO";
    }
}

bool session_loop::run() {
    judge_linked_reads();
    for (;;) {
        if (stop_asked()) {
            flush_passed_over(true);
            end_serving();
            return false;
        }
        flush_passed_over(false);
        between_commands();
        // The line for a burst passed over comes 1 s after its last frame
        // (R11.4): the wait for the next frame ends then.
        if (held_.empty() && !pass_counts_.empty()) {
            const uint64_t due = std::min(pass_last_ms_ + burst_gap_ms, pass_first_ms_ + burst_log_ms);
            const uint64_t now = link_.now_ms();
            if (due > now && !link_.wait_for_call(due - now)) continue;
        }
        incoming item;
        if (!next(item, idle_receive_s)) {
            watch_for_a_second_server();
            continue;
        }
        if (!handle(item)) {
            flush_passed_over(true);
            end_serving();
            return true;
        }
    }
}

// The next piece: one held, or one received within timeout_s.
bool session_loop::next(incoming &out, int16_t timeout_s) {
    if (held_.empty() && !receive(timeout_s)) return false;
    out = std::move(held_.front());
    held_.pop_front();
    return true;
}

bool session_loop::receive(int16_t timeout_s) {
    if (!link_.receive_within(frame_, timeout_s)) return false;
    last_heard_ms_ = link_.now_ms();
    std::vector<piece> pieces;
    cut_pieces(frame_.bytes, frame_.size, frame_.type, pieces);
    for (const piece &p : pieces) {
        incoming item;
        item.what = p.what;
        item.header = p.header;
        item.type = frame_.type;
        item.bytes = p.size;
        const std::string_view text = p.what == piece_class::empty ? std::string_view() : p.text(frame_.bytes);
        item.payload.assign(text.data(), text.size());
        // A client that floods the server while it works cannot take
        // its memory: beyond the bound only what ends the work is kept.
        if (held_.size() >= held_pieces_max && (interrupted() || !interrupts(item))) {
            passed_over("frames beyond the 64 held while the server worked", item.bytes);
            continue;
        }
        held_.push_back(std::move(item));
    }
    return true;
}

// A server at the other end waits as this one does, with its lines at
// rest, so nothing comes from it: a program that has held the other end
// for the time limit and sent nothing since it came is taken for one, and
// said once in the log (again for a later holder).
void session_loop::watch_for_a_second_server() {
    const int held_s = link_.peer_held_s();
    if (held_s < held_s_) told_second_server_ = false;  // gone, or another holder
    held_s_ = held_s;
    if (held_s < 0) return;
    const uint64_t now = link_.now_ms();
    const uint64_t held_ms = static_cast<uint64_t>(held_s) * 1000;
    // held_s is whole seconds: the holder came up to a second before.
    const bool heard_since = last_heard_ms_.has_value() && now - *last_heard_ms_ < held_ms + 1000;
    if (told_second_server_ || heard_since || held_s < link_.timeout_s()) return;
    told_second_server_ = true;
    log("the other end has been held for " + std::to_string(held_s) +
        " s and has sent nothing: it may be a server too (parlink serve at both ends); "
        "the clients belong at the other end");
}

bool session_loop::interrupts(const incoming &item) const {
    if (item.what == piece_class::line) return parse_hello_line(item.payload).has_value();
    return item.what == piece_class::frame && item.header.kind == frame_kind::command &&
           item.header.session == tags_.session && item.header.tag > tags_.highest;
}

// Whether a held piece asks the work under way to stop: a hello, or a
// new command of the current session (R10.5).
bool session_loop::interrupted() const {
    for (const incoming &item : held_) {
        if (interrupts(item)) return true;
    }
    return false;
}

// A look for an incoming frame (time limit 0); true when the work is
// to stop.
bool session_loop::look() {
    last_look_ms_ = link_.now_ms();
    while (receive(0)) {
    }
    flush_passed_over(false);  // a burst's line comes while the work goes on (R11.4)
    if (stop_asked()) {
        log("the work is dropped: the server is asked to stop");
        return true;
    }
    return interrupted();
}

bool session_loop::send_frame(frame_kind kind, uint64_t position, std::string_view payload) {
    uint8_t bytes[link_frame_bytes];
    const size_t size = write_frame({kind, tags_.session, tag_, position},
                                    reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), bytes);
    last_sent_ms_ = link_.now_ms();
    if (link_.send_data(bytes, size)) return true;
    log("a frame could not be sent: " + link_.failure_words());
    return false;
}

// A reply to the command under way; a final one is kept for a repeat
// (R6.6).
bool session_loop::reply(const std::string &payload, bool final) {
    if (final && tag_ == tags_.latest) {
        final_reply_ = payload;
        has_final_reply_ = true;
    }
    return send_frame(frame_kind::reply, 0, payload);
}

namespace {

// The log's words for a refusal: its text, with the sizes of a
// TOOBIG said as what they are.
std::string refusal_words(const refusal &refused) {
    const std::string head = refused.mark == '?' ? "refused: " : "failed: ";
    if (refused.code == "TOOBIG") {
        const size_t first = refused.text.find(' ');
        const size_t second = refused.text.find(' ', first + 1);
        if (first != std::string::npos && second != std::string::npos) {
            return head + refused.text.substr(second + 1) + ": " + refused.text.substr(0, first) +
                   " bytes needed, " + refused.text.substr(first + 1, second - first - 1) + " free";
        }
    }
    return head + refused.text;
}

}  // namespace

bool session_loop::refuse(const std::string &what, const refusal &refused) {
    log(what + ": " + refusal_words(refused));
    return reply(refused.payload());
}

bool session_loop::refuse_error(const std::string &what, int error) {
    refusal refused = code_reply(code_of_error(error));
    if (refused.code == "IO") refused.text = echo_text(fs_.error_words(error));
    return refuse(what, refused);
}

void session_loop::passed_over(const std::string &kind, size_t bytes) {
    const uint64_t now = link_.now_ms();
    pass_counts_[kind].first += 1;
    pass_counts_[kind].second += bytes;
    if (pass_first_ms_ == 0) pass_first_ms_ = now;
    pass_last_ms_ = now;
    flush_passed_over(false);
}

void session_loop::flush_passed_over(bool now_anyway) {
    if (pass_counts_.empty()) return;
    const uint64_t now = link_.now_ms();
    if (!now_anyway && now - pass_last_ms_ < burst_gap_ms && now - pass_first_ms_ < burst_log_ms) return;
    for (const auto &[kind, count] : pass_counts_) {
        log("passed over " + std::to_string(count.first) + " frames (" + std::to_string(count.second) +
            " bytes) that are no session frames: " + kind);
    }
    pass_counts_.clear();
    pass_first_ms_ = 0;
}

// One answer at the start of a burst of frames of one session and
// tag, then at most one a second while it lasts (R6.7, R9.5).
void session_loop::answer_stray(const frame_header &header, const std::string &code) {
    const uint64_t now = link_.now_ms();
    const uint64_t key = (uint64_t{header.session} << 32) | header.tag;
    auto [at, fresh] = strays_.try_emplace(key, std::pair<uint64_t, uint64_t>{now, now});
    auto &[last_seen, last_answer] = at->second;
    const bool answer = fresh || now - last_seen >= burst_gap_ms || now - last_answer >= burst_gap_ms;
    last_seen = now;
    if (strays_.size() > 64) strays_.erase(strays_.begin());
    if (!answer) return;
    last_answer = now;
    uint8_t bytes[link_frame_bytes];
    const std::string payload = code_reply(code).payload();
    const size_t size = write_frame({frame_kind::reply, header.session, header.tag, 0},
                                    reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), bytes);
    link_.send_data(bytes, size);
}

// False after QUIT.
bool session_loop::handle(incoming &item) {
    switch (item.what) {
    case piece_class::line:
        if (const std::optional<hello_line> hello = parse_hello_line(item.payload)) {
            take_hello(*hello, item.bytes);
        } else {
            passed_over("no-header", item.bytes);
        }
        return true;
    case piece_class::frame: break;
    case piece_class::plain_chunk:
        plain_transfer(item);
        return true;
    default:
        passed_over(piece_class_name(item.what), item.bytes);
        return true;
    }
    const frame_header &header = item.header;
    // A u frame of a version-2 session is no frame of that version (R18.2).
    if (header.kind == frame_kind::upload_block && header.session == tags_.session && !agreed().compressed_data()) {
        passed_over("frames of a later version", item.bytes);
        return true;
    }
    if (header.kind == frame_kind::upload || header.kind == frame_kind::upload_block) {
        switch (judge_stray_upload(tags_, header, dropped_ == header.tag)) {
        case stray_verdict::other_session: answer_stray(header, "SESSION"); break;
        case stray_verdict::stray: answer_stray(header, "STRAY"); break;
        case stray_verdict::pass_over: passed_over("stale data", item.bytes); break;
        }
        return true;
    }
    if (header.kind != frame_kind::command) {
        passed_over("frames a client does not send", item.bytes);
        return true;
    }
    const tag_verdict verdict = judge_command_tag(tags_, header);
    switch (verdict) {
    case tag_verdict::other_session: answer_stray(header, "SESSION"); return true;
    case tag_verdict::duplicate: passed_over("duplicates", item.bytes); return true;
    case tag_verdict::repeat: {
        // Only the same command is a repeat: another one under tag L is
        // carried out (R6.6).
        const bool stored = has_final_reply_ && last_changes_ && item.payload == latest_payload_;
        note_command(tags_, verdict, header.tag);
        tag_ = header.tag;
        if (stored) {
            log("a repeated command: its reply again");
            send_frame(frame_kind::reply, 0, final_reply_);
            return !last_was_quit_;
        }
        break;
    }
    case tag_verdict::fresh:
    case tag_verdict::lost_first: note_command(tags_, verdict, header.tag); break;
    }
    tag_ = header.tag;
    has_final_reply_ = false;
    dropped_ = 0;
    work_done_ = 0;
    return carry_out(item.payload);
}

bool session_loop::carry_out(const std::string &payload) {
    flush_passed_over(true);
    command cmd;
    last_changes_ = false;
    last_was_quit_ = false;
    latest_payload_ = payload;
    if (const refusal refused = take_command(payload, settings_.read_only, cmd)) {
        refuse(command_subject(payload, cmd), refused);
        return true;
    }
    last_changes_ = cmd.changes();
    perform(cmd);
    return !last_was_quit_;
}

// What the log names a refused command by: its word and its first path
// as it came, never its other fields; a command that could not be read
// by what it began with.
std::string session_loop::command_subject(const std::string &payload, const command &cmd) {
    if (cmd.word.empty()) {
        const std::string word = payload.substr(0, payload.find(' '));
        if (operation_of(word) == nullptr) return "a command of no known word (" + echo_text(word.substr(0, 16)) + ")";
        return "a " + word + " that could not be read";
    }
    for (const field &one : cmd.fields) {
        if (one.what == field::form::text && one.name != "after") return cmd.word + " " + encode_path(one.text);
    }
    return cmd.word;
}

void session_loop::take_hello(const hello_line &hello, size_t bytes) {
    flush_passed_over(true);  // a burst ends where a session begins
    const hello_verdict verdict = judge_hello(hello, settings_.newest_version);
    if (!verdict.accepted) {
        // The log has the refusal's words, not its mark and tag.
        const std::string prefix = "? " + std::to_string(hello.tag) + " ";
        const bool marked = verdict.refusal.rfind(prefix, 0) == 0;
        log("a hello refused: " + verdict.refusal.substr(marked ? prefix.size() : 0));
        link_.send_line(verdict.refusal);
        return;
    }
    const bool known = tags_.session != 0 && verdict.session == tags_.session;
    if (known && hello.tag <= tags_.highest) {
        passed_over("duplicates", bytes);
        return;
    }
    if (!known) {
        const size_t open = new_session();
        if (open > 0) {
            log("a new session began; the last one's " + std::to_string(open) +
                (open == 1 ? " open upload is" : " open uploads are") + " dropped");
        }
        has_final_reply_ = false;
        dropped_ = 0;
        log("parlink " + verdict.client + " began a session");
    }
    note_hello(tags_, verdict.session, hello.tag, verdict.version);
    hello_answer answer;
    answer.version = agreed().version();
    answer.tag = hello.tag;
    answer.session = verdict.session;
    answer.read_only = settings_.read_only;
    answer.known = known;
    answer.uploads = uploads_max;
    link_.send_line(hello_answer_text(answer));
}

bool session_loop::working(uint64_t done) {
    const uint64_t now = link_.now_ms();
    if (done > work_done_) work_done_ = done;
    if (now - last_look_ms_ >= look_interval_ms && look()) {
        log("the work is dropped: a new command came");
        return false;
    }
    return now - last_sent_ms_ < keep_alive_interval_ms || keep_alive_now();
}

bool session_loop::keep_alive_now() {
    if (send_frame(frame_kind::reply, 0, "+ WAIT " + size_text(work_done_))) return true;
    log("the client has gone; the work is dropped");
    return false;
}

// A file with more than one link is read only where the kernel keeps
// local users from linking files they may not read (R12.5).
void session_loop::judge_linked_reads() {
    const int setting = settings_.protected_hardlinks ? settings_.protected_hardlinks() : protected_hardlinks_now();
    fs_.set_linked_reads(setting == 1);
    if (setting == 1) return;
    const std::string why = setting < 0 ? "/proc/sys/fs/protected_hardlinks cannot be read (" +
                                              std::string(std::strerror(-setting)) + ")"
                                        : "fs.protected_hardlinks is " + std::to_string(setting);
    log("files with more than one link are not read: " + why +
        ", so a local user may have linked into the served folder a file they may not read");
}

void session_loop::start_work() {
    last_sent_ms_ = last_look_ms_ = link_.now_ms();
    work_base_ = 0;
}

// A D or L frame, after a look for incoming frames (R9.6).
bool session_loop::send_data_frame(frame_kind kind, uint64_t position, std::string_view payload) {
    if (look()) {
        log("the data phase ended: a new command came");
        return false;
    }
    return send_frame(kind, position, payload);
}

// QUIT: its reply, and the serving ends.
void server::quit(const command &) {
    last_was_quit_ = true;
    reply("! BYE");
    log("QUIT: the client ended the server");
}

// The handler of the command's row of the table of operations.
void server::perform(const command &cmd) {
    const operation *op = operation_of(cmd.word);
    assert(op != nullptr);  // take_command takes only the words of the table
    if (op == nullptr) return;
    switch (op->handler) {
#define PARLINK_SESSION_HANDLER_CASE(word, forms, names, syntax, changes, handler) \
    case operation::id::handler: return handler(cmd);
        PARLINK_SESSION_OPERATIONS(PARLINK_SESSION_HANDLER_CASE)
#undef PARLINK_SESSION_HANDLER_CASE
    }
}

}  // namespace serving

bool serve(file_system &fs, channel &link, const server_settings &settings) {
    serving::server one(fs, link, settings);
    return one.run();
}

}  // namespace session
