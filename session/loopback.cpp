// The loopback: the real server and client in one process, with faults
// at the channel and file-system seams.
#include "session/loopback.h"

#include <cassert>
#include <cerrno>

#include "session/frames.h"

namespace session {

// ---- The client's channel ----------------------------------------------

void fault_channel::use(channel &inner) { inner_ = &inner; }

void fault_channel::set_hang(bool hang) {
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        hang_ = hang;
    }
    released_.notify_all();
}

void fault_channel::wait_while_hung() {
    std::unique_lock<std::mutex> hold(mutex_);
    released_.wait(hold, [this] { return !hang_; });
}

uint64_t fault_channel::sent(const std::string &word) {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent_[word];
}

std::vector<std::pair<std::string, uint64_t>> fault_channel::transfers() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return transfers_;
}

void fault_channel::note_sent(const uint8_t *bytes, size_t size) {
    std::vector<piece> pieces;
    cut_pieces(bytes, size, 0, pieces);
    for (const piece &p : pieces) {
        if (p.what != piece_class::frame) continue;
        const std::string_view payload = p.text(bytes);
        if (p.header.kind == frame_kind::command) {
            const std::string word(payload.substr(0, payload.find(' ')));
            const std::lock_guard<std::mutex> hold(mutex_);
            ++sent_[word];
            transfers_.emplace_back(word, 0);
        } else if (p.header.kind == frame_kind::upload) {
            {
                const std::lock_guard<std::mutex> hold(mutex_);
                if (!transfers_.empty()) transfers_.back().second += payload.size();
            }
            if (on_data) on_data('U', payload.size());
        }
    }
}

bool fault_channel::send_line(const std::string &line) {
    wait_while_hung();
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        ++sent_["HELLO"];
    }
    if (down_) return true;  // gone on the way
    return inner_.load()->send_line(line);
}

bool fault_channel::send_data(const uint8_t *bytes, size_t size) {
    assert(bytes != nullptr || size == 0);
    wait_while_hung();
    note_sent(bytes, size);
    if (down_) return true;
    return inner_.load()->send_data(bytes, size);
}

bool fault_channel::receive_within(frame &into, int16_t timeout_s) {
    if (!inner_.load()->receive_within(into, timeout_s)) return false;
    std::vector<piece> pieces;
    cut_pieces(into.bytes, into.size, into.type, pieces);
    for (const piece &p : pieces) {
        if (p.what != piece_class::frame || p.header.kind != frame_kind::download) continue;
        const size_t bytes = p.text(into.bytes).size();
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (!transfers_.empty()) transfers_.back().second += bytes;
        }
        if (on_data) on_data('D', bytes);
    }
    return true;
}

// ---- The served file system ----------------------------------------------

void fault_fs::fail_next(const std::string &call, int error) {
    assert(error != 0);
    const std::lock_guard<std::mutex> hold(mutex_);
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
#define PARLINK_FAULT_CALL(name, changes, ...)               \
    const std::lock_guard<std::mutex> hold(mutex_);          \
    if (const int error = fault(#name, changes)) return error; \
    return inner_.name(__VA_ARGS__)

int fault_fs::stat(const path_names &path, entry &out) { PARLINK_FAULT_CALL(stat, false, path, out); }

int fault_fs::list_page(const path_names &path, const std::string &after, size_t count, uint64_t names_max,
                        const reading_fn &reading, folder_page &out) {
    PARLINK_FAULT_CALL(list_page, false, path, after, std::min(count, page_max_), names_max, reading, out);
}

int fault_fs::make_folder(const path_names &path) { PARLINK_FAULT_CALL(make_folder, true, path); }

int fault_fs::set_stamp(const path_names &path, file_time mtime, uint32_t mode) {
    PARLINK_FAULT_CALL(set_stamp, true, path, mtime, mode);
}

int fault_fs::open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) {
    PARLINK_FAULT_CALL(open_read, false, path, part, out);
}

int fault_fs::part_size(const path_names &path, uint64_t &size) { PARLINK_FAULT_CALL(part_size, false, path, size); }

int fault_fs::open_part(const path_names &path, uint64_t keep_bytes, std::unique_ptr<writer> &out) {
    PARLINK_FAULT_CALL(open_part, true, path, keep_bytes, out);
}

int fault_fs::commit_part(const path_names &path, file_time mtime, uint32_t mode) {
    PARLINK_FAULT_CALL(commit_part, true, path, mtime, mode);
}

int fault_fs::drop_part(const path_names &path) { PARLINK_FAULT_CALL(drop_part, false, path); }

int fault_fs::sweep_parts(const path_names &path, const part_limits &limits, const std::vector<std::string> &keep) {
    PARLINK_FAULT_CALL(sweep_parts, false, path, limits, keep);
}

int fault_fs::free_bytes(const path_names &path, uint64_t &bytes) {
    PARLINK_FAULT_CALL(free_bytes, false, path, bytes);
}

int fault_fs::space(const path_names &path, uint64_t &avail, uint64_t &total) {
    PARLINK_FAULT_CALL(space, false, path, avail, total);
}

int fault_fs::remove(const path_names &path) { PARLINK_FAULT_CALL(remove, true, path); }

int fault_fs::remove_folder(const path_names &path) { PARLINK_FAULT_CALL(remove_folder, true, path); }

int fault_fs::rename(const path_names &from, const path_names &to, bool replace) {
    PARLINK_FAULT_CALL(rename, true, from, to, replace);
}

int fault_fs::open_upload(const path_names &path, const std::string &part, std::unique_ptr<ranged_file> &out) {
    PARLINK_FAULT_CALL(open_upload, true, path, part, out);
}

int fault_fs::commit_upload(const path_names &path, const std::string &part, ranged_file &file, file_time mtime,
                            uint32_t mode) {
    PARLINK_FAULT_CALL(commit_upload, true, path, part, file, mtime, mode);
}

int fault_fs::drop_upload(const path_names &path, const std::string &part) {
    PARLINK_FAULT_CALL(drop_upload, false, path, part);
}

#undef PARLINK_FAULT_CALL

// ---- The two ends --------------------------------------------------------

struct loopback::wire_run {
    memory_wire wire;
    memory_channel server_end;
    memory_channel client_end;
    std::thread server;

    explicit wire_run(int16_t timeout_s) : server_end(wire, 0, timeout_s), client_end(wire, 1, timeout_s) {}
    ~wire_run() {
        client_end.close();  // the server sees it and ends
        if (server.joinable()) server.join();
    }
};

std::unique_ptr<loopback::wire_run> loopback::start_server(uint64_t now_ms) {
    auto made = std::make_unique<wire_run>(settings_.timeout_s);
    made->wire.advance(now_ms);  // time goes on across a restart
    server_settings settings = settings_.server;
    memory_channel &own_end = made->server_end;
    settings.stop_requested = [&own_end] { return own_end.peer_closed(); };
    settings.log = [this](const std::string &line) {
        const std::lock_guard<std::mutex> hold(log_mutex_);
        log_ += line + "\n";
    };
    made->server = std::thread([this, settings, &own_end] { serve(served_, own_end, settings); });
    return made;
}

loopback::loopback(loopback_settings settings)
    : settings_(std::move(settings)),
      run_(start_server(0)),
      link_(run_->client_end),
      client_(link_, settings_.client) {
    assert(settings_.timeout_s > 0);
}

loopback::~loopback() {
    link_.set_hang(false);
    run_.reset();
}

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
