// The server's two halves (server.cpp): the session loop, which takes
// pieces from the link, judges hellos, sessions and tags, answers strays,
// passes over what is not taken, keeps repeats' replies and sends the
// keep-alives of long work; and the operations' handlers over the file
// system, one file a section (server_reads.cpp, server_files.cpp,
// server_uploads.cpp, server_plain.cpp), dispatched by the table of
// operations (operations.h).
#ifndef PARLINK_SESSION_SERVER_WORK_H
#define PARLINK_SESSION_SERVER_WORK_H

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/blocks.h"
#include "session/commands.h"
#include "session/delta.h"
#include "session/frames.h"
#include "session/operations.h"
#include "session/server.h"
#include "session/sums.h"

namespace session::serving {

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
// The sweep of every folder (R12.8): names looked at between two
// commands, the folders waiting to be read, and the time between walks.
constexpr size_t walk_names_per_step = 4096;
constexpr size_t walk_folders_max = 100000;
constexpr uint64_t walk_folder_bytes_max = 16 << 20;  // their paths, each name with its overhead
constexpr uint64_t walk_interval_ms = 3600 * 1000;

inline std::string shown(const path_names &names) { return encode_path(join_path(names)); }

// The reply code of an errno value from the seam.
std::string code_of_error(int error);

// A token of one server's run for the names of its own part files.
std::string run_token();

// TYPE SIZE MTIME MODE of an entry, as the replies give it.
inline std::string entry_words(const entry &e) {
    return std::string(1, static_cast<char>(e.type)) + " " + size_text(e.type == entry_type::file ? e.size : 0) +
           " " + time_text(e.mtime) + " " + mode_text(e.mode);
}

// The reply of a content that differs from what was announced (R9.8).
inline std::string mismatch_text(uint64_t size, uint32_t crc) {
    return "% MISMATCH " + size_text(size) + " " + crc_text(crc) + " " + code_reply("MISMATCH").text;
}
// The refusal of work that needs more than the free space.
inline refusal too_big(uint64_t needed, uint64_t avail) {
    return {'%', "TOOBIG", size_text(needed) + " " + size_text(avail) + " " + code_reply("TOOBIG").text};
}
// The errno value of an entry where a regular file is meant.
inline int not_a_file(entry_type type) {
    return type == entry_type::folder ? EISDIR : type == entry_type::link ? ELOOP : EINVAL;
}

inline const field &arg(const command &cmd, const char *name) { return *cmd.find(name); }
inline path_names names(const field &f) { return check_path(f.text).names; }

// One piece taken from the link, kept until it is handled.
struct incoming {
    piece_class what = piece_class::no_header;
    frame_header header;
    std::string payload;  // a frame's payload, a line less CR LF, or the bytes
    int type = 0;
    size_t bytes = 0;  // the piece's bytes as they came: header, CR LF and all
};

// The names of the folder listed last, kept for its next page.
struct kept_names {
    path_names path;
    file_time mtime;
    std::vector<std::string> names;  // sorted
    std::string last;  // the last name of the page sent
};

// The walk through every folder for the part-file sweep (R12.8), a step
// between two commands: the folders still to read, and the names of the
// one being looked through.
struct folder_walk {
    bool under_way = false;
    uint64_t next_ms = 0;  // when the next walk begins
    std::deque<path_names> folders;
    uint64_t folder_bytes = 0;  // of the paths in folders
    path_names folder;
    std::vector<std::string> names;  // of folder, not looked at yet
    bool in_folder = false;
    uint64_t passed_folders = 0;  // beyond walk_folders_max, this walk
};

struct open_upload {
    path_names path;
    std::string part;
    std::unique_ptr<ranged_file> file;
    std::optional<uint32_t> mode_before;  // of the file at path when it began
    uint64_t last_used_ms = 0;
};

// The session loop: everything of the link and the session, nothing of
// what a command does.
class session_loop : protected sum_watcher {
public:
    session_loop(file_system &fs, channel &link, const server_settings &settings)
        : fs_(fs), link_(link), settings_(settings) {}
    virtual ~session_loop() = default;
    bool run();
    // The version the current session speaks (R5.2).
    const session_version &agreed() const { return tags_.agreed; }
    // Whether a frame of kind is upload data in this session: U, and at
    // version 3 u (R18.2).
    bool takes_as_upload(frame_kind kind) const {
        return kind == frame_kind::upload || (kind == frame_kind::upload_block && agreed().compressed_data());
    }

protected:
    bool next(incoming &out, int16_t timeout_s);
    bool receive(int16_t timeout_s);
    void watch_for_a_second_server();
    bool interrupts(const incoming &item) const;
    bool interrupted() const;
    bool look();
    bool send_frame(frame_kind kind, uint64_t position, std::string_view payload);
    bool reply(const std::string &payload, bool final = true);
    bool refuse(const std::string &what, const refusal &refused);
    bool refuse_error(const std::string &what, int error);
    void passed_over(const std::string &kind, size_t bytes);
    void flush_passed_over(bool now_anyway);
    void answer_stray(const frame_header &header, const std::string &code);
    bool handle(incoming &item);
    bool carry_out(const std::string &payload);
    static std::string command_subject(const std::string &payload, const command &cmd);
    void take_hello(const hello_line &hello, size_t bytes);
    bool working(uint64_t done);
    bool keep_alive_now();
    void judge_linked_reads();
    void start_work();
    bool send_data_frame(frame_kind kind, uint64_t position, std::string_view payload);
    bool refuse_code(const std::string &what, const std::string &code) { return refuse(what, code_reply(code)); }
    void log(const std::string &line) {
        if (settings_.log) settings_.log(line);
    }
    // After every block a sum reads: a keep-alive at most 500 ms after
    // the last frame, a look for frames every 100 ms.  False stops it.
    bool summed(uint64_t done_bytes) override { return working(work_base_ + done_bytes); }

    // What the operations' side does: a command of the table, the pieces
    // of a plain transfer, the end of the last session's work when a new
    // one begins (the count of open uploads it ended), and the upkeep
    // between commands.
    virtual void perform(const command &cmd) = 0;
    virtual void plain_transfer(incoming &first) = 0;
    virtual size_t new_session() = 0;
    virtual void between_commands() = 0;
    // The serving ends (QUIT, a stop): the open uploads end with it.
    virtual void end_serving() = 0;
    bool stop_asked() const { return settings_.stop_requested && settings_.stop_requested(); }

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
        block_taker taker(phase);
        bool started = false;
        const int16_t limit = link_.timeout_s();
        for (;;) {
            if (started && phase.complete()) break;
            if (stop_asked()) {
                log(what + ": the data phase ended: the server is asked to stop");
                dropped_ = tag_;
                out.next = phase.next;
                return out;
            }
            incoming item;
            if (!next(item, limit)) {
                log(what + ": the data broke off: no frame came within the time limit");
                dropped_ = tag_;
                out.next = phase.next;
                return out;
            }
            const bool ours = item.what == piece_class::frame && takes_as_upload(item.header.kind) &&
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
            switch (taker.take(item.header.kind, item.header.position, item.payload)) {
            case block_taker::step::duplicate: passed_over("duplicates", item.bytes); continue;
            case block_taker::step::held: continue;
            case block_taker::step::broken:
                reply("% GAP " + size_text(phase.next) + " " + code_reply("GAP").text);
                out.next = phase.next;
                return out;
            case block_taker::step::refused:
                log(what + ": a compressed block at " + size_text(phase.next) + " is refused: " + taker.reason());
                reply("% BLOCK " + size_text(phase.next) + " " + code_reply("BLOCK").text);
                out.next = phase.next;
                return out;
            case block_taker::step::taken: break;
            }
            const auto *bytes = reinterpret_cast<const uint8_t *>(taker.bytes().data());
            const size_t size = taker.bytes().size();
            out.crc = crc_add(out.crc, bytes, size);
            if (out.write_error == 0) out.write_error = sink(taker.position(), bytes, size);
        }
        out.ok = true;
        out.next = phase.next;
        if (taker.compressed_blocks > 0) {
            log(what + ": " + std::to_string(taker.compressed_blocks) + " compressed blocks, " +
                std::to_string(taker.cable_bytes) + " bytes on the cable for " + std::to_string(phase.next - phase.start));
        }
        return out;
    }


    file_system &fs_;
    channel &link_;
    const server_settings &settings_;
    frame frame_;
    std::deque<incoming> held_;
    session_tags tags_;
    uint32_t tag_ = 0;  // of the command under way
    std::string final_reply_;
    std::string latest_payload_;  // of command L, which a repeat must match (R6.6)
    bool has_final_reply_ = false;
    bool last_changes_ = false;
    bool last_was_quit_ = false;
    uint32_t dropped_ = 0;  // a command dropped without a reply
    uint64_t last_sent_ms_ = 0;
    uint64_t last_look_ms_ = 0;
    std::optional<uint64_t> last_heard_ms_;  // when the last frame came
    int held_s_ = channel::peer_not_held;    // the other end's, at the last look
    bool told_second_server_ = false;
    uint64_t work_base_ = 0;
    uint64_t work_done_ = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> pass_counts_;
    uint64_t pass_first_ms_ = 0;
    uint64_t pass_last_ms_ = 0;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> strays_;
};

// The operations' handlers, one a row of the table, and what they keep
// between commands: the open uploads, the listing's kept names, the part
// files of broken PUTs and of the server's own work.
class server final : public session_loop {
public:
    using session_loop::session_loop;

private:
    void perform(const command &cmd) override;
    void plain_transfer(incoming &first) override;
    size_t new_session() override;
    void between_commands() override;
    void end_serving() override;

    // One handler a row of the table of operations, declared from it:
    // void stat(const command &cmd), ... void quit(const command &cmd).
#define PARLINK_SESSION_HANDLER_DECLARATION(word, forms, names, syntax, changes, handler) void handler(const command &cmd);
    PARLINK_SESSION_OPERATIONS(PARLINK_SESSION_HANDLER_DECLARATION)
#undef PARLINK_SESSION_HANDLER_DECLARATION

    // reads (server_reads.cpp)
    int folder_page_of(const path_names &path, file_time mtime, const std::string &after, folder_page &page);
    bool send_file(reader &source, uint64_t offset, uint64_t count, uint32_t &crc, const std::string &what);
    bool send_lines(const std::string &text);
    block_encoder &encoder();

    // files and names (server_files.cpp)
    content_sum sum_of(const path_names &path, bool part, uint64_t prefix_bytes);
    bool upload_busy(const path_names &path);
    bool file_may_be_written(const std::string &what, const path_names &path, entry &existing, int &stat_error);
    // In path's folder, before a part file is made there; or, without
    // room for one more, as the walk of every folder sweeps it.
    void sweep_parts(const path_names &path, bool room_for_one = true);
    void walk_step();
    bool walk_folder_names();
    void set_stamp_of(const path_names &path, const std::string &word, std::optional<file_time> mtime,
                      std::optional<uint32_t> mode);
    void broken_put(const path_names &path);
    void complete_put(const path_names &path, const size_crc &whole, file_time mtime, uint32_t mode,
                      const std::string &what, uint64_t offset);

    // uploads and work on a part file (server_uploads.cpp)
    std::string work_part(const char *kind);
    int copy_into(const path_names &path, ranged_file &file, uint64_t keep, uint64_t size, uint32_t &crc,
                  bool &stopped);
    bool read_back(ranged_file &file, uint64_t &size, uint32_t &crc, int &error);
    bool fill_part(const std::string &what, const path_names &from, const path_names &path, const std::string &part,
                   ranged_file &file, uint64_t keep, uint64_t size, bool check, uint32_t &crc);
    open_upload *find_upload(const command &cmd, const std::string &what);
    bool grows_too_far(open_upload &upload, uint64_t end, const std::string &what);
    file_time wall_now() const;
    void expire_uploads();

    // changed parts only (server_deltas.cpp)
    class download_sink;
    void delta_failed(const std::string &what, const delta_result &result);
    bool take_signature(signature_in &sig, const std::string &what);

    // a plain file transfer (server_plain.cpp)
    static std::string plain_name(file_time when, int n);
    int free_plain_name(file_time when);
    int store_plain(const std::string &part, ranged_file &file, file_time when, int n, std::string &name);
    void refuse_plain(const std::string &reason);

    kept_names kept_;
    folder_walk walk_;
    // What COMPRESS asked for this session's D and L frames (R18.3), and
    // the encoder that keeps auto's level from one phase to the next.
    compression sending_;
    std::unique_ptr<block_encoder> encoder_;
    std::map<uint32_t, open_upload> uploads_;
    uint32_t next_handle_ = 0;
    std::deque<path_names> broken_parts_;
    const std::string run_token_ = run_token();
    uint64_t work_parts_ = 0;  // part files made for work of this run's own
};

}  // namespace session::serving

#endif
