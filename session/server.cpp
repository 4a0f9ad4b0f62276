// The serving end of the session protocol, version 2 (docs/session.md):
// every received link frame is cut into its pieces, each judged by its
// session and tag; hellos are lines, everything else binary frames of the
// current session.  One handler per command; the data phases of PUT and
// WRITE take upload frames by their positions, those of GET, READ and
// LIST send theirs and look for an incoming frame before each one.  A
// client that goes silent only ends its command: the server is back
// waiting within its time limit, and a broken PUT leaves its part file
// for a later resume.
#include "session/server.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "session/commands.h"
#include "session/frames.h"
#include "session/sums.h"

namespace session {

namespace {

// The idle receive: short enough that a stop request is seen soon.
constexpr int16_t idle_receive_s = 1;
constexpr uint64_t look_interval_ms = 100;
constexpr uint64_t burst_gap_ms = 1000;
constexpr uint64_t burst_log_ms = 10000;
constexpr uint64_t upload_idle_ms = 3600 * 1000;
constexpr int plain_name_suffixes = 99;
constexpr size_t copy_block_bytes = 64 * 1024;
// The most pieces held while the server works or sends data; further ones
// are passed over at once (section 16), except one hello or new command,
// which ends the work.
constexpr size_t held_pieces_max = 64;
// The sorted names of one folder kept between the pages of its listing:
// at most this many bytes, each name counted with its overhead.
constexpr uint64_t held_names_bytes_max = 64 << 20;
constexpr uint64_t held_name_overhead_bytes = 32;
// A folder this large has its keep-alive before its names are sorted.
constexpr size_t large_folder_names = 100000;

std::string shown(const path_names &names) { return encode_path(join_path(names)); }

// A token of one server's run for the names of the part files it makes
// for its own work, so that two servers serving one folder never take
// the same name: 16 random hex digits, or the process and the time where
// the kernel gives no random bytes.
std::string run_token() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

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

// The reply code of an errno value from the seam.
std::string code_of_error(int error) {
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

// One piece taken from the link, kept until it is handled.
struct incoming {
    piece_class what = piece_class::no_header;
    frame_header header;
    std::string payload;  // a frame's payload, a line less CR LF, or the bytes
    int type = 0;
};

// The names of the folder listed last, kept for its next page.
struct kept_names {
    path_names path;
    file_time mtime;
    std::vector<std::string> names;  // sorted
    std::string last;  // the last name of the page sent
};

struct open_upload {
    path_names path;
    std::string part;
    std::unique_ptr<ranged_file> file;
    std::optional<uint32_t> mode_before;  // of the file at path when it began
    uint64_t last_used_ms = 0;
};

class server final : sum_watcher {
public:
    server(file_system &fs, channel &link, const server_settings &settings)
        : fs_(fs), link_(link), settings_(settings) {}

    bool run() {
        judge_linked_reads();
        for (;;) {
            if (settings_.stop_requested && settings_.stop_requested()) return false;
            flush_passed_over(false);
            expire_uploads();
            incoming item;
            if (!next(item, idle_receive_s)) continue;
            if (!handle(item)) return true;
        }
    }

private:
    // ---- the link ----

    // The next piece: one held, or one received within timeout_s.
    bool next(incoming &out, int16_t timeout_s) {
        if (held_.empty() && !receive(timeout_s)) return false;
        out = std::move(held_.front());
        held_.pop_front();
        return true;
    }

    bool receive(int16_t timeout_s) {
        if (!link_.receive_within(frame_, timeout_s)) return false;
        std::vector<piece> pieces;
        cut_pieces(frame_.bytes, frame_.size, frame_.type, pieces);
        for (const piece &p : pieces) {
            incoming item;
            item.what = p.what;
            item.header = p.header;
            item.type = frame_.type;
            const std::string_view text = p.what == piece_class::empty ? std::string_view() : p.text(frame_.bytes);
            item.payload.assign(text.data(), text.size());
            // A client that floods the server while it works cannot take
            // its memory: beyond the bound only what ends the work is kept.
            if (held_.size() >= held_pieces_max && (interrupted() || !interrupts(item))) {
                passed_over("frames beyond the 64 held while the server worked", item.payload.size());
                continue;
            }
            held_.push_back(std::move(item));
        }
        return true;
    }

    bool interrupts(const incoming &item) const {
        if (item.what == piece_class::line) return parse_hello_line(item.payload).has_value();
        return item.what == piece_class::frame && item.header.kind == frame_kind::command &&
               item.header.session == tags_.session && item.header.tag > tags_.highest;
    }

    // Whether a held piece asks the work under way to stop: a hello, or a
    // new command of the current session (R10.5).
    bool interrupted() const {
        for (const incoming &item : held_) {
            if (interrupts(item)) return true;
        }
        return false;
    }

    // A look for an incoming frame (time limit 0); true when the work is
    // to stop.
    bool look() {
        last_look_ms_ = link_.now_ms();
        while (receive(0)) {
        }
        flush_passed_over(false);  // a burst's line comes while the work goes on (R11.4)
        return interrupted();
    }

    bool send_frame(frame_kind kind, uint64_t position, std::string_view payload) {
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
    bool reply(const std::string &payload, bool final = true) {
        if (final && tag_ == tags_.latest) {
            final_reply_ = payload;
            has_final_reply_ = true;
        }
        return send_frame(frame_kind::reply, 0, payload);
    }
    bool refuse(const std::string &what, const refusal &refused) {
        log(what + ": " + (refused.mark == '?' ? "refused: " : "failed: ") + refused.code + " " + refused.text);
        return reply(refused.payload());
    }
    bool refuse_code(const std::string &what, const std::string &code) { return refuse(what, code_reply(code)); }
    bool refuse_error(const std::string &what, int error) {
        refusal refused = code_reply(code_of_error(error));
        if (refused.code == "IO") refused.text = echo_text(fs_.error_words(error));
        return refuse(what, refused);
    }

    void log(const std::string &line) {
        if (settings_.log) settings_.log(line);
    }

    // ---- pieces that are not taken ----

    void passed_over(const std::string &kind, size_t bytes) {
        const uint64_t now = link_.now_ms();
        pass_counts_[kind].first += 1;
        pass_counts_[kind].second += bytes;
        if (pass_first_ms_ == 0) pass_first_ms_ = now;
        pass_last_ms_ = now;
        flush_passed_over(false);
    }

    void flush_passed_over(bool now_anyway) {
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
    void answer_stray(const frame_header &header, const std::string &code) {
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

    // ---- dispatch ----

    // False after QUIT.
    bool handle(incoming &item) {
        switch (item.what) {
        case piece_class::line:
            if (const std::optional<hello_line> hello = parse_hello_line(item.payload)) {
                take_hello(*hello);
            } else {
                passed_over("no-header", item.payload.size());
            }
            return true;
        case piece_class::frame: break;
        case piece_class::plain_chunk:
            plain_transfer(item);
            return true;
        default:
            passed_over(piece_class_name(item.what), item.payload.size());
            return true;
        }
        const frame_header &header = item.header;
        if (header.kind == frame_kind::upload) {
            switch (judge_stray_upload(tags_, header, dropped_ == header.tag)) {
            case stray_verdict::other_session: answer_stray(header, "SESSION"); break;
            case stray_verdict::stray: answer_stray(header, "STRAY"); break;
            case stray_verdict::pass_over: passed_over("stale data", item.payload.size()); break;
            }
            return true;
        }
        if (header.kind != frame_kind::command) {
            passed_over("frames a client does not send", item.payload.size());
            return true;
        }
        const tag_verdict verdict = judge_command_tag(tags_, header);
        switch (verdict) {
        case tag_verdict::other_session: answer_stray(header, "SESSION"); return true;
        case tag_verdict::duplicate: passed_over("duplicates", item.payload.size()); return true;
        case tag_verdict::repeat: {
            const bool stored = has_final_reply_ && last_changes_;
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

    bool carry_out(const std::string &payload) {
        flush_passed_over(true);
        command cmd;
        last_changes_ = false;
        last_was_quit_ = false;
        if (const refusal refused = take_command(payload, settings_.read_only, cmd)) {
            refuse(echo_text(payload.substr(0, 64)), refused);
            return true;
        }
        last_changes_ = cmd.changes();
        const std::string &word = cmd.word;
        if (word == "QUIT") {
            last_was_quit_ = true;
            reply("! BYE");
            log("QUIT: the client ended the server");
            return false;
        }
        if (word == "STAT") stat(cmd);
        else if (word == "LIST") list(cmd);
        else if (word == "READ") read(cmd);
        else if (word == "GET") get(cmd);
        else if (word == "PUT") put(cmd);
        else if (word == "MKDIR") make_folder(cmd);
        else if (word == "STAMP") stamp(cmd);
        else if (word == "REMOVE") remove(cmd);
        else if (word == "RMDIR") remove_folder(cmd);
        else if (word == "RENAME") rename(cmd);
        else if (word == "TRUNCATE") truncate(cmd);
        else if (word == "SPACE") space(cmd);
        else if (word == "UPLOAD") upload(cmd);
        else if (word == "WRITE") write(cmd);
        else if (word == "RESIZE") resize(cmd);
        else if (word == "COMMIT") commit(cmd);
        else if (word == "ABANDON") abandon(cmd);
        return true;
    }

    void take_hello(const hello_line &hello) {
        flush_passed_over(true);  // a burst ends where a session begins
        const hello_verdict verdict = judge_hello(hello);
        if (!verdict.accepted) {
            log("HELLO refused: " + verdict.refusal);
            link_.send_line(verdict.refusal);
            return;
        }
        const bool known = tags_.session != 0 && verdict.session == tags_.session;
        if (known && hello.tag <= tags_.highest) {
            passed_over("duplicates", 0);
            return;
        }
        if (!known) {
            if (tags_.session != 0) log("a new session began; the last one's work is dropped");
            for (auto &[handle, upload] : uploads_) fs_.drop_upload(upload.path, upload.part);
            uploads_.clear();
            kept_ = {};
            next_handle_ = 0;
            has_final_reply_ = false;
            dropped_ = 0;
            log("HELLO: parlink " + verdict.client + " began a session");
        }
        note_hello(tags_, verdict.session, hello.tag);
        hello_answer answer;
        answer.tag = hello.tag;
        answer.session = verdict.session;
        answer.read_only = settings_.read_only;
        answer.known = known;
        answer.uploads = uploads_max;
        link_.send_line(hello_answer_text(answer));
    }

    // ---- work that sends keep-alives and looks for frames ----

    // After every block a sum reads: a keep-alive at most 500 ms after
    // the last frame, a look for frames every 100 ms.  False stops it.
    bool summed(uint64_t done_bytes) override { return working(work_base_ + done_bytes); }

    bool working(uint64_t done) {
        const uint64_t now = link_.now_ms();
        if (done > work_done_) work_done_ = done;
        if (now - last_look_ms_ >= look_interval_ms && look()) {
            log("the work is dropped: a new command came");
            return false;
        }
        return now - last_sent_ms_ < keep_alive_interval_ms || keep_alive_now();
    }

    bool keep_alive_now() {
        if (send_frame(frame_kind::reply, 0, "+ WAIT " + size_text(work_done_))) return true;
        log("the client has gone; the work is dropped");
        return false;
    }

    // A file with more than one link is read only where the kernel keeps
    // local users from linking files they may not read (R12.5).
    void judge_linked_reads() {
        const int setting = settings_.protected_hardlinks ? settings_.protected_hardlinks() : protected_hardlinks_now();
        fs_.set_linked_reads(setting == 1);
        if (setting == 1) return;
        const std::string why = setting < 0 ? "/proc/sys/fs/protected_hardlinks cannot be read (" +
                                                  std::string(std::strerror(-setting)) + ")"
                                            : "fs.protected_hardlinks is " + std::to_string(setting);
        log("files with more than one link are not read: " + why +
            ", so a local user may have linked into the served folder a file they may not read");
    }

    void start_work() {
        last_sent_ms_ = last_look_ms_ = link_.now_ms();
        work_base_ = 0;
    }

    content_sum sum_of(const path_names &path, bool part, uint64_t prefix_bytes) {
        std::unique_ptr<reader> source;
        content_sum sum;
        if (const int error = fs_.open_read(path, part, source)) {
            sum.error = error;
            return sum;
        }
        sum = sum_content(*source, prefix_bytes, this);
        work_base_ += sum.size;
        return sum;
    }

    // The whole content of an upload's part file, synced, read back.
    bool read_back(ranged_file &file, uint64_t &size, uint32_t &crc, int &error) {
        error = file.sync();
        if (error != 0) return true;
        std::vector<uint8_t> block(copy_block_bytes);
        crc = 0;
        size = 0;
        for (;;) {
            const int64_t got = file.read_at(size, block.data(), block.size());
            if (got < 0) {
                error = static_cast<int>(-got);
                return true;
            }
            if (got == 0) return true;
            crc = crc_add(crc, block.data(), static_cast<size_t>(got));
            size += static_cast<uint64_t>(got);
            if (!working(work_base_ + size)) return false;
        }
    }

    // ---- commands ----

    static const field &arg(const command &cmd, const char *name) { return *cmd.find(name); }
    static path_names names(const field &f) { return check_path(f.text).names; }

    std::string entry_words(const entry &e) {
        return std::string(1, static_cast<char>(e.type)) + " " + size_text(e.type == entry_type::file ? e.size : 0) +
               " " + time_text(e.mtime) + " " + mode_text(e.mode);
    }

    bool upload_busy(const path_names &path) {
        for (const auto &[handle, upload] : uploads_) {
            const path_names &p = upload.path;
            if (p.size() >= path.size() && std::equal(path.begin(), path.end(), p.begin())) return true;
        }
        return false;
    }

    // Looks at what stands at `path` for a command that writes a file
    // there (PUT, UPLOAD): false after its refusal (a look that failed
    // other than with ENOENT, something other than a regular file, an
    // upload of it or below it open); else `existing` and `stat_error`
    // (0 or ENOENT) say what is there.
    bool file_may_be_written(const std::string &what, const path_names &path, entry &existing, int &stat_error) {
        stat_error = fs_.stat(path, existing);
        if (stat_error != 0 && stat_error != ENOENT) {
            refuse_error(what, stat_error);
            return false;
        }
        if (stat_error == 0 && existing.type != entry_type::file) {
            refuse_error(what, existing.type == entry_type::folder ? EISDIR
                               : existing.type == entry_type::link ? ELOOP
                                                                   : EINVAL);
            return false;
        }
        if (upload_busy(path)) {
            refuse_code(what, "BUSY");
            return false;
        }
        return true;
    }

    void stat(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error("STAT " + shown(path), error));
        reply("! STAT " + entry_words(self));
    }

    void list(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const field &after = arg(cmd, "after");
        const std::string what = "LIST " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
        folder_page page;
        if (self.type == entry_type::folder) {
            start_work();
            const int error = folder_page_of(path, self.mtime, after.what == field::form::none ? "" : after.text, page);
            if (error == ECANCELED) return;  // dropped: the client went or a new command came
            if (error == EFBIG) {
                return void(refuse(what, {'%', "IO", "the folder has more than " +
                                                         std::to_string(settings_.folder_names_max) + " entries"}));
            }
            if (error != 0) return void(refuse_error(what, error));
        } else if (self.type == entry_type::file) {
            if (after.what == field::form::none) page.entries.push_back(self);
        } else {
            return void(refuse_error(what, self.type == entry_type::link ? ELOOP : EINVAL));
        }
        const std::vector<entry> &items = page.entries;
        const size_t count = items.size();
        const bool more = page.more;
        const char kind = self.type == entry_type::folder ? 'd' : 'f';
        if (!reply("! LIST " + std::string(1, kind) + " " + time_text(self.mtime) + " " + mode_text(self.mode) +
                   " " + std::to_string(count) + (more ? " 1" : " 0"))) {
            return;
        }
        std::string block;
        uint64_t position = 0;
        for (const entry &e : items) {
            const std::string line = entry_text({static_cast<char>(e.type), e.type == entry_type::file ? e.size : 0,
                                                 e.mtime, e.mode, e.name}) + "\n";
            if (block.size() + line.size() > frame_payload_max) {
                if (!send_data_frame(frame_kind::listing, position, block)) return;
                position += block.size();
                block.clear();
            }
            block += line;
        }
        if (!block.empty()) send_data_frame(frame_kind::listing, position, block);
    }

    // A page of the folder at path (R8.2).  Its names are read once and
    // kept sorted while the client pages through it, so that each page
    // costs its own entries, not the folder's: the next page (AFTER the
    // last name of the page before, the folder's time unchanged) comes
    // from the names kept.  A folder whose names take more than
    // held_names_bytes_max is read in one pass for each page that keeps
    // only the page's names.
    int folder_page_of(const path_names &path, file_time mtime, const std::string &after, folder_page &page) {
        const bool next_page = !after.empty() && kept_.path == path && kept_.mtime == mtime && kept_.last == after;
        if (!next_page) {
            kept_ = {};
            uint64_t bytes = 0;
            bool too_many = false;
            std::vector<std::string> names;
            const int error = fs_.read_names(path, settings_.folder_names_max, [&](std::string &&name, uint64_t read) {
                if (read % 256 == 0 && !working(read)) return false;
                bytes += name.size() + held_name_overhead_bytes;
                too_many = bytes > held_names_bytes_max;
                if (!too_many) names.push_back(std::move(name));
                return !too_many;
            });
            if (too_many || error == ENOTSUP) {
                return fs_.list_page(path, after, list_page_max, settings_.folder_names_max,
                                     [this](uint64_t read) { return working(read); }, page);
            }
            if (error != 0) return error;
            // Sorting a large folder's names takes a while: it starts with
            // a keep-alive's full spacing ahead of it.
            if (names.size() >= large_folder_names && !keep_alive_now()) return ECANCELED;
            std::sort(names.begin(), names.end());  // by their bytes, as std::string compares
            kept_.path = path;
            kept_.mtime = mtime;
            kept_.names = std::move(names);
        }
        const std::vector<std::string> &names = kept_.names;
        auto at = after.empty() ? names.begin() : std::upper_bound(names.begin(), names.end(), after);
        for (; at != names.end() && page.entries.size() < list_page_max; ++at) {
            path_names child = path;
            child.push_back(*at);
            entry e;
            if (fs_.stat(child, e) != 0) continue;  // gone since the folder was read
            e.name = *at;
            page.entries.push_back(std::move(e));
        }
        page.more = at != names.end();
        kept_.last = page.entries.empty() ? after : page.entries.back().name;
        return 0;
    }

    // A D or L frame, after a look for incoming frames (R9.6).
    bool send_data_frame(frame_kind kind, uint64_t position, std::string_view payload) {
        if (look()) {
            log("the data phase ended: a new command came");
            return false;
        }
        return send_frame(kind, position, payload);
    }

    // Sends count bytes of source from offset as D frames; the crc32 of
    // what was sent.  A read error or a file that got shorter ends the
    // phase with its reply in place of the next frame; false then, or
    // when the phase ended early.
    bool send_file(reader &source, uint64_t offset, uint64_t count, uint32_t &crc, const std::string &what) {
        uint8_t block[frame_payload_max];
        uint64_t sent = 0;
        crc = 0;
        while (sent < count) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - sent, sizeof block));
            size_t fill = 0;
            while (fill < chunk) {
                const int64_t got = source.read(block + fill, chunk - fill);
                if (got < 0) return refuse_error(what, static_cast<int>(-got)), false;
                if (got == 0) return refuse_code(what, "CHANGED"), false;
                fill += static_cast<size_t>(got);
            }
            if (!send_data_frame(frame_kind::download, offset + sent,
                                 std::string_view(reinterpret_cast<const char *>(block), fill))) {
                return false;
            }
            crc = crc_add(crc, block, fill);
            sent += fill;
        }
        return true;
    }

    void read(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const uint64_t offset = arg(cmd, "offset").number;
        const uint64_t length = arg(cmd, "length").number;
        const std::string what = "READ " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
        if (self.type != entry_type::file) {
            return void(refuse_error(what, self.type == entry_type::folder ? EISDIR
                                           : self.type == entry_type::link ? ELOOP : EINVAL));
        }
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
        const uint64_t count = offset >= self.size ? 0 : std::min(length, self.size - offset);
        if (count > 0) {
            if (const int error = source->seek(offset)) return void(refuse_error(what, error));
        }
        uint32_t crc = 0;
        if (!send_file(*source, offset, count, crc, what)) return;
        reply("! READ " + size_text(count) + " " + crc_text(crc) + " " + size_text(self.size) + " " +
              time_text(self.mtime));
    }

    void get(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const field &have = arg(cmd, "have");
        const field &part = arg(cmd, "part");
        const std::string what = "GET " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
        if (self.type != entry_type::file) {
            return void(refuse_error(what, self.type == entry_type::folder ? EISDIR
                                           : self.type == entry_type::link ? ELOOP : EINVAL));
        }
        start_work();
        const bool has_part = part.what == field::form::pair;
        const content_sum sum = sum_of(path, false, has_part ? part.pair.size : 0);
        if (sum.error == ECANCELED) return;
        if (sum.error != 0) return void(refuse_error(what, sum.error));
        const std::string facts = size_text(sum.size) + " " + crc_text(sum.crc) + " " + time_text(self.mtime) +
                                  " " + mode_text(self.mode);
        if (have.what == field::form::pair && have.pair == size_crc{sum.size, sum.crc}) {
            log(what + ": unchanged");
            return void(reply("! SAME " + facts));
        }
        uint64_t offset = 0;
        if (has_part && part.pair.size > 0 && part.pair.size <= sum.size && part.pair.crc == sum.prefix_crc) {
            offset = part.pair.size;
        }
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
        if (const int error = source->seek(offset)) return void(refuse_error(what, error));
        if (!reply("! SEND " + facts + " " + size_text(offset))) return;
        uint32_t crc = 0;
        if (send_file(*source, offset, sum.size - offset, crc, what)) {
            log(what + ": " + size_text(sum.size - offset) + " bytes sent" +
                (offset > 0 ? " (resumed at " + size_text(offset) + ")" : ""));
        }
    }

    // The U frames of a data phase into sink, from the first frame's
    // position (one of starts) to end.  A frame out of order gets % GAP;
    // a hello or a new command ends the phase and is handled next.
    // Returns the phase's state; ok false when it broke off.
    struct phase_outcome {
        bool ok = false;
        uint64_t start = 0;
        uint64_t next = 0;
        int write_error = 0;
        uint32_t crc = 0;  // of the bytes taken
    };
    template <typename Sink>
    phase_outcome take_upload(const std::vector<uint64_t> &starts, uint64_t end, Sink &&sink, const std::string &what) {
        phase_outcome out;
        data_phase phase;
        bool started = false;
        const int16_t limit = link_.timeout_s();
        for (;;) {
            if (started && phase.complete()) break;
            incoming item;
            if (!next(item, limit)) {
                log(what + ": the data broke off: no frame came within the time limit");
                dropped_ = tag_;
                out.next = phase.next;
                return out;
            }
            const bool ours = item.what == piece_class::frame && item.header.kind == frame_kind::upload &&
                              item.header.session == tags_.session && item.header.tag == tag_;
            if (!ours) {
                const bool ends = item.what == piece_class::plain_chunk ||
                                  (item.what == piece_class::line && parse_hello_line(item.payload)) ||
                                  (item.what == piece_class::frame && item.header.kind == frame_kind::command);
                if (ends) {
                    held_.push_front(std::move(item));
                    log(what + ": the data phase ended: another frame came");
                    dropped_ = tag_;
                    out.next = phase.next;
                    return out;
                }
                handle(item);
                continue;
            }
            if (!started) {
                bool allowed = false;
                for (const uint64_t s : starts) allowed = allowed || s == item.header.position;
                if (!allowed) {
                    reply("% GAP " + size_text(starts.front()) + " " + code_reply("GAP").text);
                    out.next = starts.front();
                    return out;
                }
                phase = {item.header.position, end, item.header.position};
                out.start = item.header.position;
                started = true;
            }
            const auto *bytes = reinterpret_cast<const uint8_t *>(item.payload.data());
            const uint64_t position = item.header.position;
            switch (phase.take(position, item.payload.size())) {
            case data_phase::step::duplicate: passed_over("duplicates", item.payload.size()); continue;
            case data_phase::step::broken:
                reply("% GAP " + size_text(phase.next) + " " + code_reply("GAP").text);
                out.next = phase.next;
                return out;
            case data_phase::step::taken: break;
            }
            out.crc = crc_add(out.crc, bytes, item.payload.size());
            if (out.write_error == 0) out.write_error = sink(position, bytes, item.payload.size());
        }
        out.ok = true;
        out.next = phase.next;
        return out;
    }

    // Old part files of path's folder go before a new one is made there;
    // those of open uploads stay (R12.8).
    void sweep_parts(const path_names &path) {
        if (path.empty()) return;
        std::vector<std::string> keep;
        for (const auto &[handle, upload] : uploads_) {
            const path_names &p = upload.path;
            if (p.size() == path.size() && std::equal(path.begin(), path.end() - 1, p.begin())) {
                keep.push_back(upload.part);
            }
        }
        fs_.sweep_parts(path, settings_.parts, keep);
    }

    void broken_put(const path_names &path) {
        for (auto it = broken_parts_.begin(); it != broken_parts_.end(); ++it) {
            if (*it == path) {
                broken_parts_.erase(it);
                break;
            }
        }
        broken_parts_.push_back(path);
        while (broken_parts_.size() > settings_.parts_per_run) {
            fs_.drop_part(broken_parts_.front());
            broken_parts_.pop_front();
        }
    }

    void put(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const size_crc whole{arg(cmd, "size").number, arg(cmd, "crc").crc};
        const file_time mtime = arg(cmd, "mtime").time;
        const uint32_t mode = arg(cmd, "mode").mode & ~settings_.mode_mask;
        const std::string what = "PUT " + shown(path);
        start_work();
        entry existing;
        int stat_error = 0;
        if (!file_may_be_written(what, path, existing, stat_error)) return;
        if (stat_error == 0) {
            if (arg(cmd, "keep").number == 1) {
                log(what + ": kept the file that is there");
                return void(reply("! KEPT"));
            }
            if (existing.size == whole.size) {
                const content_sum there = sum_of(path, false, 0);
                if (there.error == ECANCELED) return;
                if (there.error == 0 && there.size == whole.size && there.crc == whole.crc) {
                    log(what + ": unchanged");
                    return void(reply("! SAME"));
                }
            }
        }
        // A usable part file: one link, this owner, no longer than the file.
        size_crc part;
        uint64_t part_bytes = 0;
        if (fs_.part_size(path, part_bytes) == 0 && part_bytes > 0 && part_bytes <= whole.size) {
            const content_sum sum = sum_of(path, true, part_bytes);
            if (sum.error == ECANCELED) return;
            if (sum.error == 0 && sum.size == part_bytes) part = {sum.size, sum.crc};
        }
        uint64_t avail = 0;
        if (fs_.free_bytes(path, avail) == 0 && whole.size - part.size > avail) {
            return void(refuse(what, {'%', "TOOBIG", size_text(whole.size - part.size) + " " + size_text(avail) + " " +
                                                         code_reply("TOOBIG").text}));
        }
        if (whole.size == 0 || (part.size == whole.size && part.crc == whole.crc)) {
            if (whole.size == 0) {
                std::unique_ptr<writer> sink;
                sweep_parts(path);
                if (const int error = fs_.open_part(path, 0, sink)) return void(refuse_error(what, error));
                if (const int error = sink->finish()) return void(refuse_error(what, error));
            }
            return complete_put(path, whole, mtime, mode, what, 0);
        }
        std::unique_ptr<writer> sink;
        int error = 0;
        if (part.size > 0 && part.size < whole.size) {
            error = fs_.open_part(path, part.size, sink);
        } else {
            part = {};
            sweep_parts(path);
            error = fs_.open_part(path, 0, sink);
        }
        if (error != 0) return void(refuse_error(what, error));
        if (part.size > 0) {
            if (!reply("! RESUME " + size_text(part.size) + " " + crc_text(part.crc), false)) return;
        } else if (!reply("! SEND", false)) {
            return;
        }
        std::vector<uint64_t> starts{0};
        if (part.size > 0) starts.push_back(part.size);
        bool emptied = part.size == 0;
        const phase_outcome taken = take_upload(
            starts, whole.size,
            [&](uint64_t position, const uint8_t *bytes, size_t size) -> int {
                if (!emptied && position == 0) {
                    // The client's first bytes differ: start the part file over.
                    sink.reset();
                    if (const int e = fs_.open_part(path, 0, sink)) return e;
                    emptied = true;
                }
                emptied = true;
                return sink->write(bytes, size);
            },
            what);
        if (!taken.ok) {
            sink.reset();
            broken_put(path);  // the part file stays for a resume
            return;
        }
        int write_error = taken.write_error;
        if (write_error == 0) write_error = sink->finish();
        sink.reset();
        if (write_error != 0) {
            fs_.drop_part(path);
            return void(refuse_error(what, write_error));
        }
        complete_put(path, whole, mtime, mode, what, taken.start);
    }

    void complete_put(const path_names &path, const size_crc &whole, file_time mtime, uint32_t mode,
                      const std::string &what, uint64_t offset) {
        const content_sum written = sum_of(path, true, 0);
        if (written.error == ECANCELED) return;  // the part file stays
        if (written.error != 0) {
            fs_.drop_part(path);
            return void(refuse_error(what, written.error));
        }
        if (written.size != whole.size || written.crc != whole.crc) {
            fs_.drop_part(path);
            log(what + ": checksum mismatch: got " + size_text(written.size) + " bytes, crc " + crc_text(written.crc));
            return void(reply("% MISMATCH " + size_text(written.size) + " " + crc_text(written.crc) + " " +
                              code_reply("MISMATCH").text));
        }
        if (const int error = fs_.commit_part(path, mtime, mode)) {
            fs_.drop_part(path);
            return void(refuse_error(what, error));
        }
        entry now;
        fs_.stat(path, now);
        log(what + ": " + size_text(whole.size) + " bytes" +
            (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "") + ", verified");
        reply("! DONE " + entry_words(now));
    }

    void make_folder(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const std::string what = "MKDIR " + shown(path);
        entry self;
        const int stat_error = fs_.stat(path, self);
        bool made = false;
        if (stat_error == ENOENT) {
            if (const int error = fs_.make_folder(path)) return void(refuse_error(what, error));
            made = true;
            const uint32_t mode = 0777 & ~settings_.mode_mask;
            fs_.stat(path, self);
            if (self.mode != mode) fs_.set_stamp(path, self.mtime, mode);
        } else if (stat_error != 0) {
            return void(refuse_error(what, stat_error));
        } else if (self.type != entry_type::folder) {
            return void(refuse_error(what, self.type == entry_type::link ? ELOOP : EEXIST));
        }
        fs_.stat(path, self);
        log(what + (made ? ": made" : ": there already"));
        reply(std::string("! MKDIR ") + (made ? "made " : "there ") + entry_words(self));
    }

    void stamp(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const std::string what = "STAMP " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
        if (self.type == entry_type::link) return void(refuse_error(what, ELOOP));
        if (self.type == entry_type::other) return void(refuse_error(what, EINVAL));
        const field &mtime = arg(cmd, "mtime");
        const field &mode = arg(cmd, "mode");
        const file_time when = mtime.what == field::form::time ? mtime.time : self.mtime;
        const uint32_t bits = mode.what == field::form::mode ? (mode.mode & ~settings_.mode_mask) : self.mode;
        if (const int error = fs_.set_stamp(path, when, bits)) return void(refuse_error(what, error));
        fs_.stat(path, self);
        log(what + ": done");
        reply("! STAMP " + entry_words(self));
    }

    void remove(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const std::string what = "REMOVE " + shown(path);
        if (const int error = fs_.remove(path)) return void(refuse_error(what, error));
        log(what + ": done");
        reply("! REMOVE");
    }

    void remove_folder(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const std::string what = "RMDIR " + shown(path);
        if (upload_busy(path)) return void(refuse_code(what, "BUSY"));
        if (const int error = fs_.remove_folder(path)) return void(refuse_error(what, error));
        log(what + ": done");
        reply("! RMDIR");
    }

    void rename(const command &cmd) {
        const path_names from = names(arg(cmd, "from"));
        const path_names to = names(arg(cmd, "to"));
        const std::string what = "RENAME " + shown(from) + " " + shown(to);
        if (to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) {
            return void(refuse_code(what, "INVAL"));
        }
        if (upload_busy(from) || upload_busy(to)) return void(refuse_code(what, "BUSY"));
        if (from != to) {
            if (const int error = fs_.rename(from, to, arg(cmd, "replace").number == 1)) {
                return void(refuse_error(what, error));
            }
        }
        entry now;
        if (const int error = fs_.stat(to, now)) return void(refuse_error(what, error));
        log(what + ": done");
        reply("! RENAME " + entry_words(now));
    }

    void space(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        uint64_t avail = 0;
        uint64_t total = 0;
        if (const int error = fs_.space(path, avail, total)) return void(refuse_error("SPACE", error));
        const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
        reply("! SPACE " + size_text(std::min(avail, limit)) + " " + size_text(std::min(total, limit)));
    }

    // The name of a part file for work of the server's own (R12.2): its
    // kind, this run's token and a count, so that it meets no PUT's part
    // file, no other work's, and no other server's.
    std::string work_part(const char *kind) {
        return work_part_name(std::string(kind) + "-" + run_token_ + "-" + std::to_string(++work_parts_));
    }

    // A new part file for path holding the first `keep` bytes of the file
    // there (none when keep is 0), then sized to size; the crc32 of its
    // content.
    int copy_into(const path_names &path, ranged_file &file, uint64_t keep, uint64_t size, uint32_t &crc,
                  bool &stopped) {
        crc = 0;
        stopped = false;
        if (keep > 0) {
            std::unique_ptr<reader> source;
            if (const int error = fs_.open_read(path, false, source)) return error;
            std::vector<uint8_t> block(copy_block_bytes);
            uint64_t done = 0;
            while (done < keep) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(keep - done, block.size()));
                const int64_t got = source->read(block.data(), want);
                if (got < 0) return static_cast<int>(-got);
                if (got == 0) return EAGAIN;  // it got shorter
                if (const int error = file.write_at(done, block.data(), static_cast<size_t>(got))) return error;
                crc = crc_add(crc, block.data(), static_cast<size_t>(got));
                done += static_cast<uint64_t>(got);
                if (!working(done)) {
                    stopped = true;
                    return 0;
                }
            }
        }
        if (size != keep) {
            if (const int error = file.resize(size)) return error;
            // The zero bytes of an extension join the sum without a pass
            // over them: an extension of any length takes no time here.
            crc = crc_add_zeros(crc, size - keep);
        }
        return 0;
    }

    void upload(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const bool copy = arg(cmd, "start").text == "copy";
        const std::string what = "UPLOAD " + shown(path);
        entry existing;
        int stat_error = 0;
        if (!file_may_be_written(what, path, existing, stat_error)) return;
        if (uploads_.size() >= uploads_max) return void(refuse_code(what, "UPLOADS"));
        if (copy && stat_error == ENOENT) return void(refuse_error(what, ENOENT));
        const uint64_t keep = copy ? existing.size : 0;
        uint64_t avail = 0;
        if (copy && fs_.free_bytes(path, avail) == 0 && keep > avail) {
            return void(refuse(what, {'%', "TOOBIG", size_text(keep) + " " + size_text(avail) + " " +
                                                         code_reply("TOOBIG").text}));
        }
        const uint32_t handle = ++next_handle_;
        open_upload upload;
        upload.path = path;
        upload.part = work_part("upload");
        if (stat_error == 0) upload.mode_before = existing.mode;
        sweep_parts(path);
        if (const int error = fs_.open_upload(path, upload.part, upload.file)) return void(refuse_error(what, error));
        start_work();
        uint32_t crc = 0;
        bool stopped = false;
        int error = copy_into(path, *upload.file, keep, keep, crc, stopped);
        uint64_t size = 0;
        uint32_t back_crc = 0;
        if (error == 0 && !stopped && keep > 0 && !read_back(*upload.file, size, back_crc, error)) stopped = true;
        if (error == 0 && !stopped && keep > 0 && (size != keep || back_crc != crc)) {
            fs_.drop_upload(path, upload.part);
            return void(reply("% MISMATCH " + size_text(size) + " " + crc_text(back_crc) + " " +
                              code_reply("MISMATCH").text));
        }
        if (error != 0 || stopped) {
            fs_.drop_upload(path, upload.part);
            if (error == EAGAIN) return void(refuse_code(what, "CHANGED"));
            if (!stopped) refuse_error(what, error);
            return;
        }
        upload.last_used_ms = link_.now_ms();
        uploads_.emplace(handle, std::move(upload));
        log(what + ": upload " + std::to_string(handle) + " opened" + (copy ? " as a copy" : ""));
        reply("! UPLOAD " + std::to_string(handle) + " " + size_text(keep) + " " + crc_text(crc));
    }

    open_upload *find_upload(const command &cmd, const std::string &what) {
        const auto found = uploads_.find(static_cast<uint32_t>(arg(cmd, "handle").number));
        if (found == uploads_.end()) {
            refuse_code(what, "HANDLE");
            return nullptr;
        }
        found->second.last_used_ms = link_.now_ms();
        return &found->second;
    }

    // An upload grows only as far as the disk could hold it: its size
    // less the bytes it holds on disk (its holes, which take no space yet)
    // stays within the free space, so that sparse growth cannot make an
    // upload, and the reading back of it, without bound (R8.14).
    bool grows_too_far(open_upload &upload, uint64_t end, const std::string &what) {
        const uint64_t size = upload.file->size();
        if (end <= size) return false;
        const uint64_t held = std::min(upload.file->held_bytes(), size);
        uint64_t avail = 0;
        if (fs_.free_bytes(upload.path, avail) != 0 || end - held <= avail) return false;
        refuse(what, {'%', "TOOBIG", size_text(end - held) + " " + size_text(avail) + " " + code_reply("TOOBIG").text});
        return true;
    }

    void write(const command &cmd) {
        const std::string what = "WRITE " + std::to_string(arg(cmd, "handle").number);
        const uint64_t offset = arg(cmd, "offset").number;
        const uint64_t length = arg(cmd, "length").number;
        const uint32_t crc = arg(cmd, "crc").crc;
        open_upload *upload = find_upload(cmd, what);
        if (upload == nullptr) return;
        if (offset > static_cast<uint64_t>(INT64_MAX) - length) return void(refuse_code(what, "INVAL"));
        if (grows_too_far(*upload, offset + length, what)) return;
        // The bytes are held until their crc32 is known good: nothing of
        // a range that differs is kept.
        std::string bytes;
        bytes.reserve(static_cast<size_t>(length));
        if (length > 0) {
            const phase_outcome taken = take_upload(
                {offset}, offset + length,
                [&](uint64_t, const uint8_t *data, size_t size) -> int {
                    bytes.append(reinterpret_cast<const char *>(data), size);
                    return 0;
                },
                what);
            if (!taken.ok) return;
            if (taken.crc != crc) {
                return void(reply("% MISMATCH " + size_text(length) + " " + crc_text(taken.crc) + " " +
                                  code_reply("MISMATCH").text));
            }
        } else if (crc != 0) {
            return void(reply("% MISMATCH 0 00000000 " + code_reply("MISMATCH").text));
        }
        ranged_file &file = *upload->file;
        if (const int error = file.write_at(offset, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {
            return void(refuse_error(what, error));
        }
        if (const int error = file.sync()) return void(refuse_error(what, error));
        // Read back after the sync, and compared again.
        std::string back(bytes.size(), '\0');
        size_t have = 0;
        while (have < back.size()) {
            const int64_t got = file.read_at(offset + have, reinterpret_cast<uint8_t *>(back.data()) + have,
                                             back.size() - have);
            if (got <= 0) return void(refuse_error(what, got < 0 ? static_cast<int>(-got) : EIO));
            have += static_cast<size_t>(got);
        }
        const uint32_t back_crc = crc_add(0, reinterpret_cast<const uint8_t *>(back.data()), back.size());
        if (back_crc != crc) {
            return void(reply("% MISMATCH " + size_text(length) + " " + crc_text(back_crc) + " " +
                              code_reply("MISMATCH").text));
        }
        reply("! WRITE " + size_text(file.size()));
    }

    void resize(const command &cmd) {
        const std::string what = "RESIZE " + std::to_string(arg(cmd, "handle").number);
        open_upload *upload = find_upload(cmd, what);
        if (upload == nullptr) return;
        const uint64_t size = arg(cmd, "size").number;
        if (grows_too_far(*upload, size, what)) return;
        if (const int error = upload->file->resize(size)) return void(refuse_error(what, error));
        reply("! RESIZE " + size_text(upload->file->size()));
    }

    file_time wall_now() const {
        return settings_.wall_clock ? settings_.wall_clock() : file_time{static_cast<int64_t>(std::time(nullptr)), 0};
    }

    void commit(const command &cmd) {
        const uint32_t handle = static_cast<uint32_t>(arg(cmd, "handle").number);
        const std::string what = "COMMIT " + std::to_string(handle);
        open_upload *upload = find_upload(cmd, what);
        if (upload == nullptr) return;
        open_upload done = std::move(*upload);
        uploads_.erase(handle);  // whatever the outcome, the upload ends
        start_work();
        uint64_t size = 0;
        uint32_t crc = 0;
        int error = 0;
        if (!read_back(*done.file, size, crc, error)) {
            fs_.drop_upload(done.path, done.part);
            return;
        }
        if (error != 0) {
            fs_.drop_upload(done.path, done.part);
            return void(refuse_error(what, error));
        }
        const field &want_size = arg(cmd, "size");
        const field &want_crc = arg(cmd, "crc");
        if ((want_size.what == field::form::number && want_size.number != size) ||
            (want_crc.what == field::form::crc && want_crc.crc != crc)) {
            fs_.drop_upload(done.path, done.part);
            return void(reply("% MISMATCH " + size_text(size) + " " + crc_text(crc) + " " +
                              code_reply("MISMATCH").text));
        }
        const field &mtime = arg(cmd, "mtime");
        const field &mode = arg(cmd, "mode");
        const file_time when = mtime.what == field::form::time ? mtime.time : wall_now();
        const uint32_t bits = mode.what == field::form::mode ? mode.mode & ~settings_.mode_mask
                              : done.mode_before                ? *done.mode_before
                                                                : 0666 & ~settings_.mode_mask;
        error = fs_.commit_upload(done.path, done.part, *done.file, when, bits, true);
        if (error != 0) {
            fs_.drop_upload(done.path, done.part);
            if (error == EAGAIN) return void(refuse(what, {'%', "IO", "the upload's part file was moved or removed"}));
            return void(refuse_error(what, error));
        }
        entry now;
        fs_.stat(done.path, now);
        log(what + ": " + shown(done.path) + " of " + size_text(size) + " bytes in place");
        reply("! COMMIT " + entry_words(now) + " " + crc_text(crc));
    }

    void abandon(const command &cmd) {
        const uint32_t handle = static_cast<uint32_t>(arg(cmd, "handle").number);
        open_upload *upload = find_upload(cmd, "ABANDON");
        if (upload == nullptr) return;
        fs_.drop_upload(upload->path, upload->part);
        uploads_.erase(handle);
        reply("! ABANDON");
    }

    void truncate(const command &cmd) {
        const path_names path = names(arg(cmd, "path"));
        const uint64_t size = arg(cmd, "size").number;
        const std::string what = "TRUNCATE " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
        if (self.type != entry_type::file) {
            return void(refuse_error(what, self.type == entry_type::folder ? EISDIR
                                           : self.type == entry_type::link ? ELOOP : EINVAL));
        }
        if (upload_busy(path)) return void(refuse_code(what, "BUSY"));
        uint64_t avail = 0;
        if (fs_.free_bytes(path, avail) == 0 && size > avail) {
            return void(refuse(what, {'%', "TOOBIG", size_text(size) + " " + size_text(avail) + " " +
                                                         code_reply("TOOBIG").text}));
        }
        const std::string part = work_part("truncate");
        std::unique_ptr<ranged_file> file;
        if (const int error = fs_.open_upload(path, part, file)) return void(refuse_error(what, error));
        start_work();
        uint32_t crc = 0;
        bool stopped = false;
        const uint64_t keep = std::min(size, self.size);
        int error = copy_into(path, *file, keep, size, crc, stopped);
        uint64_t back_size = 0;
        uint32_t back_crc = 0;
        if (error == 0 && !stopped && !read_back(*file, back_size, back_crc, error)) stopped = true;
        if (error == 0 && !stopped && (back_size != size || back_crc != crc)) {
            fs_.drop_upload(path, part);
            return void(reply("% MISMATCH " + size_text(back_size) + " " + crc_text(back_crc) + " " +
                              code_reply("MISMATCH").text));
        }
        if (error == 0 && !stopped) error = fs_.commit_upload(path, part, *file, wall_now(), self.mode, true);
        if (error != 0 || stopped) {
            fs_.drop_upload(path, part);
            if (error == EAGAIN) return void(refuse_code(what, "CHANGED"));
            if (!stopped) refuse_error(what, error);
            return;
        }
        fs_.stat(path, self);
        log(what + ": done");
        reply("! TRUNCATE " + entry_words(self));
    }

    void expire_uploads() {
        const uint64_t now = link_.now_ms();
        for (auto it = uploads_.begin(); it != uploads_.end();) {
            if (now - it->second.last_used_ms < upload_idle_ms) {
                ++it;
                continue;
            }
            log("upload " + std::to_string(it->first) + " ended: no command named it for an hour");
            fs_.drop_upload(it->second.path, it->second.part);
            it = uploads_.erase(it);
        }
    }

    // ---- a plain file transfer (parlink send) into the serving end ----

    // The n-th name (1 to plain_name_suffixes) a plain transfer whose
    // first chunk came at `when` may get: parlink-send-TIME, then -2 ...
    static std::string plain_name(file_time when, int n) {
        const time_t seconds = static_cast<time_t>(when.seconds);
        struct tm parts {};
        gmtime_r(&seconds, &parts);
        char text[64];
        std::strftime(text, sizeof text, "parlink-send-%Y%m%d-%H%M%S", &parts);
        return n == 1 ? std::string(text) : text + ("-" + std::to_string(n));
    }

    // The first of those names that is free now; 0 when none is.
    int free_plain_name(file_time when) {
        for (int n = 1; n <= plain_name_suffixes; ++n) {
            entry there;
            if (fs_.stat({plain_name(when, n)}, there) == ENOENT) return n;
        }
        return 0;
    }

    // Renames a received plain transfer to the first of its names, from
    // the n-th on, that is free at the moment of the rename: never over
    // an entry that came to a name after it was picked.
    int store_plain(const std::string &part, ranged_file &file, file_time when, int n, std::string &name) {
        for (; n <= plain_name_suffixes; ++n) {
            name = plain_name(when, n);
            const int error = fs_.commit_upload({name}, part, file, wall_now(), 0666 & ~settings_.mode_mask, false);
            if (error != EEXIST) return error;
        }
        return EEXIST;
    }

    void plain_transfer(incoming &first) {
        if (first.type != 1) {
            refuse_plain("its chunks came without a first chunk");
            return;
        }
        if (settings_.read_only) {
            refuse_plain("the server is read-only");
            return;
        }
        const file_time first_came = wall_now();
        const int name_number = free_plain_name(first_came);
        if (name_number == 0) {
            refuse_plain("no free name for it");
            return;
        }
        const path_names path{plain_name(first_came, name_number)};  // its folder: the served folder's top
        const std::string part = work_part("send");
        std::unique_ptr<ranged_file> file;
        if (const int error = fs_.open_upload(path, part, file)) {
            refuse_plain("it cannot be written: " + fs_.error_words(error));
            return;
        }
        uint64_t size = 0;
        incoming item = std::move(first);
        for (;;) {
            if (size + item.payload.size() > settings_.plain_transfer_max) {
                fs_.drop_upload(path, part);
                refuse_plain("it grew past " + size_text(settings_.plain_transfer_max) + " bytes");
                return;
            }
            if (const int error = file->write_at(size, reinterpret_cast<const uint8_t *>(item.payload.data()),
                                                 item.payload.size())) {
                fs_.drop_upload(path, part);
                refuse_plain("writing failed: " + fs_.error_words(error));
                return;
            }
            size += item.payload.size();
            if (item.type == 3) break;
            if (!next(item, link_.timeout_s()) || item.what != piece_class::plain_chunk || item.type == 1) {
                fs_.drop_upload(path, part);
                log("a plain file transfer (parlink send) broke off after " + size_text(size) +
                    " bytes; nothing was stored");
                if (item.what != piece_class::plain_chunk || item.type == 1) held_.push_front(std::move(item));
                return;
            }
        }
        int error = file->sync();
        std::string name;
        if (error == 0) error = store_plain(part, *file, first_came, name_number, name);
        if (error != 0) {
            fs_.drop_upload(path, part);
            log("a plain file transfer (parlink send) could not be stored: " + fs_.error_words(error));
            return;
        }
        log("stored a plain file transfer (parlink send) of " + size_text(size) + " bytes as " + name);
    }

    // The sender fails on its time limit: nothing is taken from the link
    // until it has not called for 1 s.
    void refuse_plain(const std::string &reason) {
        log("refused a plain file transfer (parlink send): " + reason + "; the sender fails on its time limit");
        held_.clear();
        link_.stay_silent(burst_gap_ms);
    }

    file_system &fs_;
    channel &link_;
    const server_settings &settings_;
    frame frame_;
    std::deque<incoming> held_;
    kept_names kept_;
    session_tags tags_;
    uint32_t tag_ = 0;  // of the command under way
    std::string final_reply_;
    bool has_final_reply_ = false;
    bool last_changes_ = false;
    bool last_was_quit_ = false;
    uint32_t dropped_ = 0;  // a command dropped without a reply
    uint64_t last_sent_ms_ = 0;
    uint64_t last_look_ms_ = 0;
    uint64_t work_base_ = 0;
    uint64_t work_done_ = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> pass_counts_;
    uint64_t pass_first_ms_ = 0;
    uint64_t pass_last_ms_ = 0;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> strays_;
    std::map<uint32_t, open_upload> uploads_;
    uint32_t next_handle_ = 0;
    std::deque<path_names> broken_parts_;
    const std::string run_token_ = run_token();
    uint64_t work_parts_ = 0;  // part files made for work of this run's own
};

}  // namespace

bool serve(file_system &fs, channel &link, const server_settings &settings) {
    server one(fs, link, settings);
    return one.run();
}

}  // namespace session
