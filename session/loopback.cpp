// The loopback: the real server and client in one process, with faults
// at the channel and file-system seams.
#include "session/loopback.h"

#include <cassert>
#include <algorithm>
#include <cerrno>

#include "session/blocks.h"
#include "session/commands.h"
#include "session/frames.h"

namespace session {

// ---- The client's channel ----------------------------------------------

void fault_channel::use(channel &inner) { inner_ = &inner; }

// The lock is let go before the notify, so that woken senders can take it at once. Both send paths
// wait on this; receiving does not.
void fault_channel::set_hang(bool hang) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        hang_ = hang;
    }
    released_.notify_all();
}

// The predicate is checked again under the lock at each wake-up, so a spurious one, or a hang set
// anew before the thread runs, keeps the sender waiting.
void fault_channel::wait_while_hung() {
    std::unique_lock<std::mutex> hold(mutex_);
    released_.wait(hold, [this] { return !hang_; });
}

// A word never sent reads as 0, since the map adds a zero entry for it. HELLO is counted by
// send_line, the other words by note_sent.
uint64_t fault_channel::sent(const std::string &word) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_[word];
}

namespace {

// The file bytes a data frame carries: its payload when raw; a compressed
// block's whole size at its first piece (R18.5).
size_t file_bytes_of(const piece &p, std::string_view payload) {
    if (!is_compressed_kind(p.header.kind)) return payload.size();
    // A payload with nothing after the prefix counts as no file bytes; this check also keeps the
    // prefix from being read out of too short a payload.
    if (payload.size() <= block_prefix_bytes) return 0;
    const block_prefix prefix = read_block_prefix(reinterpret_cast<const uint8_t *>(payload.data()));
    // A 65536-byte block sent in three pieces counts 65536 at the piece with offset 0 and nothing
    // at the other two, so the sum is in file bytes and not in compressed ones.
    return prefix.offset == 0 ? prefix.size : 0;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> fault_channel::transfers() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return transfers_;
}

// Runs before send_data looks at down_ or answers a command itself, so commands and bytes that
// never reach the server are counted too. One send may hold several frames, and each is looked at.
void fault_channel::note_sent(const uint8_t *bytes, size_t size) {
    std::vector<piece> pieces;
    cut_pieces(bytes, size, 0, pieces);
    for (const piece &p : pieces) {
        if (p.what != piece_class::frame) continue;
        const std::string_view payload = p.text(bytes);
        if (p.header.kind == frame_kind::command) {
            // A command without a blank is its own word: find gives npos and substr then takes the
            // whole payload.
            const std::string word(payload.substr(0, payload.find(' ')));
            const std::lock_guard<std::mutex> hold(mutex_);
            ++sent_[word];
            // Each command opens its own entry at 0; upload and download bytes are added to it
            // until the next command is sent.
            transfers_.emplace_back(word, 0);
        } else if (raw_kind_of(p.header.kind) == frame_kind::upload) {
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                // Bytes go to the newest command, whatever tag the frame carries; those that come
                // before any command are not counted.
                if (!transfers_.empty()) transfers_.back().second += file_bytes_of(p, payload);
            }
            // Called without the lock, which is not recursive, so that the hook may call sent or
            // set_hang on this channel. It is told the payload's size as carried, compressed or
            // not, unlike transfers_.
            if (on_data) on_data('U', payload.size());
        }
    }
}

void fault_channel::set_unknown(const std::string &word, bool unknown) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (unknown) {
        unknown_.insert(word);
    } else {
        unknown_.erase(word);
    }
}

// 0 turns the endless listing off again. Each call starts the names from the first.
void fault_channel::set_endless_listing(uint64_t names_max) {
    const std::lock_guard<std::mutex> hold(mutex_);
    endless_max_ = names_max;
    endless_given_ = 0;
}

// One page of the endless listing (under the lock): its reply, then its
// entry lines in L frames as full as they go.
void fault_channel::answer_endless_page(const frame_header &command) {
    constexpr uint64_t page = 1000;
    // The inner min keeps the subtraction from wrapping below zero. With a maximum of 2500 the
    // pages hold 1000, 1000 and 500 names, and a further one 0.
    const uint64_t count = std::min(page, endless_max_ - std::min(endless_max_, endless_given_));
    endless_given_ += count;
    // The answer carries the command's own session and tag, so that the client can match it to
    // what it asked.
    const auto queue = [&](frame_kind kind, uint64_t position, const std::string &payload) {
        frame answer;
        answer.size = write_frame({kind, command.session, command.tag, position},
                                  reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), answer.bytes);
        answers_.push_back(answer);
    };
    // The last word is 1 while names remain after this page: for 2500 names the three replies end
    // in 1, 1 and 0.
    queue(frame_kind::reply, 0,
          "! LIST d 1.000000000 0755 " + std::to_string(count) + (endless_given_ < endless_max_ ? " 1" : " 0"));
    std::string lines;
    uint64_t position = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // endless_given_ already includes this page, hence the subtraction: the second page starts
        // at 2000 - 1000 + 0, which is n10000001000. The large base gives the numbers equal
        // length, so their order as text is their order as numbers.
        const std::string line =
            "f 0 1.000000000 0644 n" + std::to_string(10000000000 + endless_given_ - count + i) + "\n";
        // A line that would not fit starts a new frame, so no line is split between two. position
        // is the offset of a frame's first byte in the text of the whole page.
        if (lines.size() + line.size() > frame_payload_max) {
            queue(frame_kind::listing, position, lines);
            position += lines.size();
            lines.clear();
        }
        lines += line;
    }
    if (!lines.empty()) queue(frame_kind::listing, position, lines);
}

// True when an answer was queued and the server must not see the command. Only a send of exactly
// one command frame is taken; one that holds more goes on to the server whole.
bool fault_channel::answered_here(const uint8_t *bytes, size_t size) {
    std::vector<piece> pieces;
    cut_pieces(bytes, size, 0, pieces);
    if (pieces.size() != 1 || pieces[0].what != piece_class::frame || pieces[0].header.kind != frame_kind::command) {
        return false;
    }
    const std::string_view payload = pieces[0].text(bytes);
    const std::string word(payload.substr(0, payload.find(' ')));
    const std::lock_guard<std::mutex> hold(mutex_);
    // Looked at before unknown_, so an endless listing answers LIST even when that word is set
    // unknown.
    if (word == "LIST" && endless_max_ != 0) {
        answer_endless_page(pieces[0].header);
        return true;
    }
    if (unknown_.count(word) == 0) return false;
    const std::string refusal = code_reply("UNKNOWN").payload();
    frame answer;
    answer.size = write_frame({frame_kind::reply, pieces[0].header.session, pieces[0].header.tag, 0},
                              reinterpret_cast<const uint8_t *>(refusal.data()), refusal.size(), answer.bytes);
    answers_.push_back(answer);
    return true;
}

// Uses up one planned collision for each line: with collisions_ at 2, two calls of send_line fail
// and the third goes through. collided_ keeps the outcome of the last line for failure_words.
bool fault_channel::collides() {
    collided_ = collisions_ > 0;
    if (!collided_) return false;
    --collisions_;
    inner_.load()->wait_for_call(limit_ms(inner_.load()->timeout_s()));
    return true;
}

std::string fault_channel::failure_words() {
    return collided_ ? "the other end called at the same moment" : inner_.load()->failure_words();
}

bool fault_channel::send_line(const std::string &line) {
    wait_while_hung();
    if (collides()) return false;
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Counted after the collision check: a line that collided is not counted, one lost on a
        // link that is down is.
        ++sent_["HELLO"];
    }
    if (down_) return true;  // gone on the way
    return inner_.load()->send_line(line);
}

bool fault_channel::send_data(const uint8_t *bytes, size_t size) {
    assert(bytes != nullptr || size == 0);
    wait_while_hung();
    note_sent(bytes, size);
    // down_ is tested first, so that a link that is down queues no answer of its own. The sender
    // is told true either way, as the loss is not seen at the sending end.
    if (down_ || answered_here(bytes, size)) return true;
    return inner_.load()->send_data(bytes, size);
}

bool fault_channel::receive_within(frame &into, int16_t timeout_s) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        // Answers made here come out first, in the order they were queued and without waiting,
        // ahead of whatever the server has sent.
        if (!answers_.empty()) {
            into = answers_.front();
            answers_.pop_front();
            return true;
        }
    }
    if (!inner_.load()->receive_within(into, timeout_s)) return false;
    std::vector<piece> pieces;
    cut_pieces(into.bytes, into.size, into.type, pieces);
    for (const piece &p : pieces) {
        if (p.what != piece_class::frame || raw_kind_of(p.header.kind) != frame_kind::download) continue;
        const std::string_view payload = p.text(into.bytes);
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!transfers_.empty()) transfers_.back().second += file_bytes_of(p, payload);
        }
        if (on_data) on_data('D', payload.size());
    }
    return true;
}

// ---- The served file system ----------------------------------------------

void fault_fs::fail_next(const std::string &call, int error) {
    // An error of 0 would be used up by fault without failing anything, as 0 there means that the
    // call goes on.
    assert(error != 0);
    const std::lock_guard<std::mutex> hold(mutex_);
    // Holds for one call only; a second error set for the same name before that call replaces the
    // first.
    fail_next_[call] = error;
}

void fault_fs::set_read_only(bool read_only) {
    const std::lock_guard<std::mutex> hold(mutex_);
    read_only_ = read_only;
}

void fault_fs::set_page_max(size_t entries) {
    assert(entries > 0);
    const std::lock_guard<std::mutex> hold(mutex_);
    page_max_ = entries;
}

uint64_t fault_fs::calls(const std::string &call) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_[call];
}

// The caller holds mutex_. The call is counted even when it then fails. A planned error comes
// before the read-only check, so on a read-only tree the first call gets that error and the next
// one EROFS.
int fault_fs::fault(const char *call, bool changes) {
    ++calls_[call];
    const auto failing = fail_next_.find(call);
    if (failing != fail_next_.end()) {
        const int error = failing->second;
        fail_next_.erase(failing);
        return error;
    }
    return changes && read_only_ ? EROFS : 0;
}

// Each call: the lock, the fault, then the memory file system.
#define PARLINK_FAULT_CALL(name, changes, ...)                        \
    const std::lock_guard<std::mutex> hold(faults_.mutex_);           \
    if (const int error = faults_.fault(#name, changes)) return error; \
    return faults_.inner_.name(__VA_ARGS__)

// The lock is held through the inner call, so callbacks such as reading and each_name must not
// call fault_fs's own functions, which take the same lock.
class fault_fs::faulty_seam final : public file_system {
public:
    explicit faulty_seam(fault_fs &faults) : faults_(faults) {}

    int stat(const path_names &p, entry &out) override { PARLINK_FAULT_CALL(stat, false, p, out); }
    int list_page(const path_names &p, const std::string &after, size_t count, uint64_t names_max,
                  const reading_fn &reading, folder_page &out) override {
        const std::lock_guard<std::mutex> hold(faults_.mutex_);
        if (const int error = faults_.fault("list_page", false)) return error;
        return faults_.inner_.list_page(p, after, std::min(count, faults_.page_max_), names_max, reading, out);
    }
    // A folder read with smaller pages is read a page at a time: its
    // names are not given whole (the server then lists it page by page).
    int read_names(const path_names &p, uint64_t names_max, const name_fn &each_name) override {
        const std::lock_guard<std::mutex> hold(faults_.mutex_);
        // Counted and failed under the name list_page, so a planned fault hits whichever way the
        // folder is read first. With small pages, the attempt refused here adds one to that count.
        if (const int error = faults_.fault("list_page", false)) return error;
        if (faults_.page_max_ != SIZE_MAX) return ENOTSUP;
        return faults_.inner_.read_names(p, names_max, each_name);
    }
    int make_folder(const path_names &p) override { PARLINK_FAULT_CALL(make_folder, true, p); }
    int set_stamp(const path_names &p, file_time mtime, uint32_t mode) override {
        PARLINK_FAULT_CALL(set_stamp, true, p, mtime, mode);
    }
    // Only the opening can be made to fail; reads on the reader handed out do not pass through
    // fault.
    int open_read(const path_names &p, bool part, std::unique_ptr<reader> &out) override {
        PARLINK_FAULT_CALL(open_read, false, p, part, out);
    }
    int part_size(const path_names &p, uint64_t &size) override { PARLINK_FAULT_CALL(part_size, false, p, size); }
    int open_part(const path_names &p, uint64_t keep_bytes, std::unique_ptr<writer> &out) override {
        PARLINK_FAULT_CALL(open_part, true, p, keep_bytes, out);
    }
    int commit_part(const path_names &p, file_time mtime, uint32_t mode) override {
        PARLINK_FAULT_CALL(commit_part, true, p, mtime, mode);
    }
    // Not marked as a change, so it still works while read_only_ is set, as do sweep_parts and
    // drop_upload.
    int drop_part(const path_names &p) override { PARLINK_FAULT_CALL(drop_part, false, p); }
    int sweep_parts(const path_names &p, const part_limits &limits, const std::vector<std::string> &keep) override {
        PARLINK_FAULT_CALL(sweep_parts, false, p, limits, keep);
    }
    int free_bytes(const path_names &p, uint64_t &bytes) override { PARLINK_FAULT_CALL(free_bytes, false, p, bytes); }
    int space(const path_names &p, uint64_t &avail, uint64_t &total) override {
        PARLINK_FAULT_CALL(space, false, p, avail, total);
    }
    int space_free(const path_names &p, uint64_t &free) override { PARLINK_FAULT_CALL(space_free, false, p, free); }
    int remove(const path_names &p) override { PARLINK_FAULT_CALL(remove, true, p); }
    int remove_folder(const path_names &p) override { PARLINK_FAULT_CALL(remove_folder, true, p); }
    int rename(const path_names &from, const path_names &to, bool replace) override {
        PARLINK_FAULT_CALL(rename, true, from, to, replace);
    }
    int open_upload(const path_names &p, const std::string &part, std::unique_ptr<ranged_file> &out) override {
        PARLINK_FAULT_CALL(open_upload, true, p, part, out);
    }
    int commit_upload(const path_names &p, const std::string &part, ranged_file &file, file_time mtime,
                      uint32_t mode, bool replace) override {
        PARLINK_FAULT_CALL(commit_upload, true, p, part, file, mtime, mode, replace);
    }
    int drop_upload(const path_names &p, const std::string &part) override {
        PARLINK_FAULT_CALL(drop_upload, false, p, part);
    }
    // Marked as a change though it only asks, so that a read-only tree answers EROFS here as well.
    int may_write_in(const path_names &p) override { PARLINK_FAULT_CALL(may_write_in, true, p); }
    std::string error_words(int error) override { return faults_.inner_.error_words(error); }
    void set_linked_reads(bool allowed) override {
        const std::lock_guard<std::mutex> hold(faults_.mutex_);
        faults_.inner_.set_linked_reads(allowed);
    }

private:
    fault_fs &faults_;
};

// The seam keeps a reference to this object, and this object one to inner, so inner must outlive
// both.
fault_fs::fault_fs(memory_fs &inner) : inner_(inner), seam_(std::make_unique<faulty_seam>(*this)) {}

fault_fs::~fault_fs() = default;

file_system &fault_fs::seam() { return *seam_; }

#undef PARLINK_FAULT_CALL

// ---- The two ends --------------------------------------------------------

struct loopback::wire_run {
    // Declared before the two ends, which are built on it, and so destroyed after them.
    memory_wire wire;
    memory_channel server_end;
    memory_channel client_end;
    std::thread server;

    explicit wire_run(int16_t timeout_s) : server_end(wire, 0, timeout_s), client_end(wire, 1, timeout_s) {}
    ~wire_run() {
        client_end.close();  // the server sees it and ends
        // A thread still joinable when destroyed would end the process; joining also keeps the
        // wire and channels alive until the server has left them.
        if (server.joinable()) server.join();
    }
};

std::unique_ptr<loopback::wire_run> loopback::start_server(uint64_t now_ms) {
    auto made = std::make_unique<wire_run>(settings_.timeout_s);
    made->wire.advance(now_ms);  // time goes on across a restart
    server_settings settings = settings_.server;
    memory_channel &own_end = made->server_end;
    // Replaces any stop_requested in the given settings: this server ends when the client's end
    // closes.
    settings.stop_requested = [&own_end] { return own_end.peer_closed(); };
    settings.log = [this, also = settings_.server.log](const std::string &line) {
        {
            const std::lock_guard<std::mutex> hold(log_mutex_);
            log_ += line + "\n";
        }
        // Called outside the lock, so that the caller's log function may itself call server_log.
        if (also) also(line);
    };
    // Started last, with the clock already set. own_end stays valid as the returned pointer moves,
    // since the wire_run itself stays where it is on the heap.
    made->server = std::thread([this, settings, &own_end] { serve(served_.seam(), own_end, settings); });
    return made;
}

// The server thread runs from the moment run_ is made, so the members it uses (served_, log_,
// log_mutex_) must be declared ahead of run_.
loopback::loopback(loopback_settings settings)
    : settings_(std::move(settings)),
      run_(start_server(0)),
      link_(run_->client_end),
      client_(link_, settings_.client) {
    assert(settings_.timeout_s > 0);
}

loopback::~loopback() {
    // Frees a sender still waiting in the channel; the reset then joins the server while the
    // members it uses are alive.
    link_.set_hang(false);
    run_.reset();
}

// The time is read before the old wire goes. The old server is joined before the new one starts,
// so two never work on served_ at once; files and log carry over. Until link_.use the link refers
// to a destroyed channel, so no client call may run meanwhile.
void loopback::restart() {
    const uint64_t now = run_->wire.now_ms();
    run_.reset();
    run_ = start_server(now);
    link_.use(run_->client_end);
}

std::string loopback::server_log() {
    const std::lock_guard<std::mutex> hold(log_mutex_);
    return log_;
}

}  // namespace session
