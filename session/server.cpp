// The serving end of the session protocol (docs/session.md): the idle
// wait for a command line, one handler per command, and the data phases
// of PUT and GET.  A client that goes silent in the middle of a command
// only ends that command: the server is back waiting within its time
// limit, and a broken upload leaves its part file for a later resume.
#include "session/server.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "session/messages.h"
#include "session/sums.h"

namespace session {

namespace {

// The idle receive: short enough that a stop request is seen soon.
constexpr int16_t idle_receive_s = 1;
// The most bytes of a refused hello's words that its refusal repeats.
constexpr size_t hello_echo_max_bytes = 64;

std::string shown(const path_names &names) { return encode_path(join_path(names)); }

class server final : sum_watcher {
public:
    server(file_system &fs, channel &link, const server_settings &settings)
        : fs_(fs), link_(link), settings_(settings) {}

    bool run() {
        for (;;) {
            if (settings_.stop_requested && settings_.stop_requested()) return false;
            if (has_pending_) {
                has_pending_ = false;
            } else if (!link_.receive_within(incoming_, idle_receive_s)) {
                continue;
            }
            const std::optional<command_line> line =
                incoming_.type == 0 ? parse_command_line(incoming_.text()) : std::nullopt;
            if (!line) {
                // Not a command: a frame left over from a client that went away.
                log("passed over a frame of " + std::to_string(incoming_.size) + " bytes that is no command");
                continue;
            }
            if (!handle(*line)) return true;
        }
    }

private:
    // False after QUIT.
    bool handle(const command_line &line) {
        tag_ = line.tag;
        work_base_ = 0;
        const std::string &word = line.word;
        if (word == "QUIT") {
            answer(bye_reply{});
            log("QUIT: the client ended the server");
            return false;
        }
        if (word == "HELLO") return hello(line), true;
        if (!hello_seen_) return refuse(word, "say HELLO first"), true;
        if (word == "LIST") list(line);
        else if (word == "MKDIR") make_folder(line);
        else if (word == "STAMP") stamp(line);
        else if (word == "PUT") put(line);
        else if (word == "GET") get(line);
        else refuse(word, "unknown command");
        return true;
    }

    void log(const std::string &line) {
        if (settings_.log) settings_.log(line);
    }

    bool send(const std::string &line) {
        if (link_.send_line(line)) return true;
        log("the reply could not be sent: " + link_.failure_words());
        return false;
    }
    template <typename Reply>
    bool answer(const Reply &reply) {
        return send(reply_of(tag_, reply));
    }
    void refuse(const std::string &what, const std::string &reason) {
        log(what + ": refused: " + reason);
        send(reply_text(mark_refused, tag_, reason));
    }
    void fail(const std::string &what, const std::string &reason) {
        log(what + ": failed: " + reason);
        send(reply_text(mark_failed, tag_, reason));
    }

    // The command's arguments, and its path checked; a refusal sent when
    // either is bad.
    template <typename Command>
    bool read_command(const command_line &line, Command &out, path_names &path) {
        std::string reason;
        if (!parse_args(line, out, reason)) return refuse(line.word, reason), false;
        path_check check = check_path(out.path);
        if (!check.ok()) return refuse(line.word + " " + encode_path(out.path), check.reason), false;
        path = std::move(check.names);
        return true;
    }

    bool writable(const std::string &word) {
        if (!settings_.read_only) return true;
        refuse(word, "the server is read-only");
        return false;
    }

    // Keep-alives while a file is summed.  One that cannot be sent means
    // the client has gone: the sum stops at once.
    bool summed(uint64_t done_bytes) override {
        const uint64_t now = link_.now_ms();
        if (now - last_keep_alive_ms_ < keep_alive_interval_ms) return true;
        last_keep_alive_ms_ = now;
        if (answer(keep_alive_reply{work_base_ + done_bytes})) return true;
        log("the client has gone; the work is dropped");
        return false;
    }

    content_sum sum_of(const path_names &path, bool part, uint64_t prefix_bytes) {
        std::unique_ptr<reader> source;
        content_sum sum;
        if (const int error = fs_.open_read(path, part, source)) {
            sum.error = error;
            return sum;
        }
        last_keep_alive_ms_ = link_.now_ms();
        sum = sum_content(*source, prefix_bytes, this);
        work_base_ += sum.size;
        return sum;
    }

    void hello(const command_line &line) {
        hello_command offered;
        std::string reason;
        const hello_command ours;
        if (!parse_args(line, offered, reason) || offered != ours) {
            std::string words;
            for (const std::string &arg : line.args) words += (words.empty() ? "" : " ") + arg;
            // Repeated in part only: escaped, it could outgrow a line.
            if (words.size() > hello_echo_max_bytes) words = words.substr(0, hello_echo_max_bytes) + "...";
            refuse("HELLO", "this server speaks " + ours.protocol + " " + ours.version + ", not " + words);
            return;
        }
        hello_seen_ = true;
        log("HELLO: a client began a session");
        hello_reply reply;
        reply.read_only = settings_.read_only;
        answer(reply);
    }

    void list(const command_line &line) {
        list_command command;
        path_names path;
        if (!read_command(line, command, path)) return;
        const std::string what = "LIST " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return refuse(what, fs_.error_words(error));
        std::vector<entry> items;
        if (self.type == entry_type::folder) {
            if (const int error = fs_.list(path, items)) return fail(what, fs_.error_words(error));
        } else if (self.type == entry_type::file) {
            items.push_back(self);
        } else {
            return refuse(what, self.type == entry_type::link ? "a symbolic link" : "not a file or folder");
        }
        const char kind = self.type == entry_type::folder ? 'd' : 'f';
        if (!answer(list_reply{kind, items.size(), self.mtime, self.mode})) return;
        if (send_entries(items)) log(what + ": " + std::to_string(items.size()) + " entries");
    }

    // Whole entry lines, as many as fit in each frame.
    bool send_entries(const std::vector<entry> &items) {
        std::string block;
        for (const entry &item : items) {
            const std::string line =
                text_of(entry_line{static_cast<char>(item.type), item.size, item.mtime, item.mode, item.name}) + "\n";
            if (block.size() + line.size() > data_frame_bytes) {
                if (!send_block(block)) return false;
                block.clear();
            }
            block += line;
        }
        return block.empty() || send_block(block);
    }

    bool send_block(const std::string &block) {
        if (link_.send_data(reinterpret_cast<const uint8_t *>(block.data()), block.size())) return true;
        log("LIST: sending the entries failed: " + link_.failure_words());
        return false;
    }

    void make_folder(const command_line &line) {
        mkdir_command command;
        path_names path;
        if (!read_command(line, command, path) || !writable("MKDIR")) return;
        const std::string what = "MKDIR " + shown(path);
        if (const int error = fs_.make_folder(path)) return refuse(what, fs_.error_words(error));
        log(what + ": done");
        answer(mkdir_reply{});
    }

    void stamp(const command_line &line) {
        stamp_command command;
        path_names path;
        if (!read_command(line, command, path) || !writable("STAMP")) return;
        const std::string what = "STAMP " + shown(path);
        if (path.empty()) return refuse(what, "the served folder's own time and mode are not changed");
        if (const int error = fs_.set_stamp(path, command.mtime, command.mode & ~settings_.mode_mask)) {
            return refuse(what, fs_.error_words(error));
        }
        log(what + ": done");
        answer(stamp_reply{});
    }

    // PUT: decide from what is there, offer a part file, take the data,
    // verify it and put it in place.
    void put(const command_line &line) {
        put_command command;
        path_names path;
        if (!read_command(line, command, path) || !writable("PUT")) return;
        const std::string what = "PUT " + shown(path);
        if (path.empty()) return refuse(what, "the top folder is no file");
        if (put_settled(command, path, what)) return;
        std::unique_ptr<writer> sink;
        size_crc part;
        if (!open_part_for(command, path, what, sink, part)) return;
        uint64_t offset = 0;
        if (part.size == 0) {
            if (!answer(put_send_reply{})) return;
        } else {
            if (!answer(put_resume_reply{part})) return;
            if (!take_data_line(path, what, part.size, sink, offset)) {
                broken_upload(path);  // the part file stays
                return;
            }
        }
        int write_error = 0;
        if (!receive_data(what, command.whole.size - offset, *sink, write_error)) {
            broken_upload(path);  // the part file stays
            return;
        }
        if (write_error == 0) write_error = sink->finish();
        sink.reset();
        if (write_error != 0) {
            fs_.drop_part(path);
            return fail(what, "writing failed: " + fs_.error_words(write_error));
        }
        verify_and_commit(command, path, what, offset);
    }

    // True when the reply was given already: a folder, link or special
    // file there, a kept file, or the same file.
    bool put_settled(const put_command &command, const path_names &path, const std::string &what) {
        entry existing;
        const int stat_error = fs_.stat(path, existing);
        if (stat_error == ENOENT) return false;
        if (stat_error != 0) return refuse(what, fs_.error_words(stat_error)), true;
        if (existing.type == entry_type::folder) return refuse(what, "a folder of that name is there"), true;
        if (existing.type == entry_type::link) return refuse(what, "a symbolic link of that name is there"), true;
        if (existing.type == entry_type::other) {
            return refuse(what, "a device, FIFO or socket of that name is there"), true;
        }
        if (command.keep) {
            log(what + ": kept the file that is there");
            return answer(put_kept_reply{}), true;
        }
        if (existing.size != command.whole.size) return false;
        const content_sum there = sum_of(path, false, 0);
        if (there.error == ECANCELED) return true;
        if (there.error == 0 && there.size == command.whole.size && there.crc == command.whole.crc) {
            log(what + ": unchanged");
            return answer(put_same_reply{}), true;
        }
        return false;
    }

    // The part file to write: the one there when it can be resumed (one
    // link, this owner, no longer than the file), else a new one.  part
    // is what is offered (size 0: nothing).
    bool open_part_for(const put_command &command, const path_names &path, const std::string &what,
                       std::unique_ptr<writer> &sink, size_crc &part) {
        part = size_crc{};
        uint64_t part_bytes = 0;
        if (fs_.part_size(path, part_bytes) == 0 && part_bytes > 0 && part_bytes <= command.whole.size) {
            const content_sum sum = sum_of(path, true, part_bytes);
            if (sum.error == ECANCELED) return false;
            if (sum.error == 0 && sum.size == part_bytes) part = size_crc{sum.size, sum.crc};
        }
        int error = 0;
        if (part.size > 0) {
            error = fs_.open_part(path, part.size, sink);
        } else {
            fs_.sweep_parts(path, settings_.parts);
            error = fs_.open_part(path, 0, sink);
        }
        if (error == 0) return true;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
            refuse(what, "the folder above: " + fs_.error_words(error));
        } else {
            fail(what, "cannot write the part file: " + fs_.error_words(error));
        }
        return false;
    }

    // After RESUME: the client's DATA line, and the part file emptied when
    // it sends from 0.  False when no good DATA line came.
    bool take_data_line(const path_names &path, const std::string &what, uint64_t part_bytes,
                        std::unique_ptr<writer> &sink, uint64_t &offset) {
        if (!link_.receive(incoming_)) {
            log(what + ": no DATA line came: " + link_.failure_words());
            return false;
        }
        const std::optional<command_line> line = parse_command_line(incoming_.text());
        data_command data;
        std::string reason;
        if (!line || line->tag != tag_ || line->word != "DATA" || !parse_args(*line, data, reason) ||
            (data.from != 0 && data.from != part_bytes)) {
            // What follows is no data of this file; the client hears no
            // reply and starts again.
            log(what + ": expected DATA 0 or DATA " + size_text(part_bytes) + ", got another line");
            has_pending_ = true;
            return false;
        }
        offset = data.from;
        if (offset != 0) return true;
        sink.reset();
        if (const int error = fs_.open_part(path, 0, sink)) {
            log(what + ": cannot empty the part file: " + fs_.error_words(error));
            return false;
        }
        return true;
    }

    // Take remaining bytes of file data from buffer frames into sink: full
    // frames of 2048 bytes, then one with the rest (an empty one when
    // nothing is left).  A frame of any other size is no data of this
    // file (a new client's first line, say): the data has broken off, and
    // that frame is taken as the next command.  After a write error the
    // frames are still taken, so that the reply comes at its place.
    // False when the data broke off.
    bool receive_data(const std::string &what, uint64_t remaining, writer &sink, int &write_error) {
        bool first = true;
        while (remaining > 0 || first) {
            first = false;
            const size_t expected = remaining < data_frame_bytes ? static_cast<size_t>(remaining) : data_frame_bytes;
            if (!link_.receive(incoming_)) {
                log(what + ": the data broke off with " + size_text(remaining) + " bytes to come: " +
                    link_.failure_words() + "; the part file stays");
                return false;
            }
            if (incoming_.size != expected || incoming_.type != 0) {
                log(what + ": the data broke off with " + size_text(remaining) + " bytes to come: a frame of " +
                    std::to_string(incoming_.size) + " bytes came in place of " + std::to_string(expected) +
                    "; the part file stays");
                has_pending_ = true;
                return false;
            }
            if (write_error == 0) write_error = sink.write(incoming_.bytes, expected);
            remaining -= expected;
        }
        return true;
    }

    // A part file left by a broken upload; the oldest of them beyond the
    // run's bound is removed.
    void broken_upload(const path_names &path) {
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

    void verify_and_commit(const put_command &command, const path_names &path, const std::string &what,
                           uint64_t offset) {
        const content_sum written = sum_of(path, true, 0);
        if (written.error == ECANCELED) return;  // the part file stays
        if (written.error != 0) {
            fs_.drop_part(path);
            return fail(what, "reading back failed: " + fs_.error_words(written.error));
        }
        if (written.size != command.whole.size || written.crc != command.whole.crc) {
            fs_.drop_part(path);
            log(what + ": checksum mismatch: got " + size_text(written.size) + " bytes, crc " +
                crc_text(written.crc) + "; expected " + size_text(command.whole.size) + ", " +
                crc_text(command.whole.crc));
            answer(put_mismatch_reply{size_crc{written.size, written.crc}});
            return;
        }
        if (const int error = fs_.commit_part(path, command.mtime, command.mode & ~settings_.mode_mask)) {
            fs_.drop_part(path);
            return fail(what, "cannot put the file in place: " + fs_.error_words(error));
        }
        log(what + ": " + size_text(command.whole.size) + " bytes" +
            (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "") + ", verified");
        answer(put_done_reply{});
    }

    // GET: sum the file, decide SAME or SEND and from where, send the data.
    void get(const command_line &line) {
        get_command command;
        path_names path;
        if (!read_command(line, command, path)) return;
        const std::string what = "GET " + shown(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return refuse(what, fs_.error_words(error));
        if (self.type != entry_type::file) {
            return refuse(what, self.type == entry_type::folder ? "a folder, not a file"
                                : self.type == entry_type::link ? "a symbolic link"
                                                                : "not a regular file");
        }
        const content_sum sum = sum_of(path, false, command.part ? command.part->size : 0);
        if (sum.error == ECANCELED) return;
        if (sum.error != 0) return refuse(what, fs_.error_words(sum.error));
        const size_crc whole{sum.size, sum.crc};
        if (command.have && *command.have == whole) {
            log(what + ": unchanged");
            answer(get_same_reply{whole, self.mtime, self.mode});
            return;
        }
        uint64_t offset = 0;
        if (command.part && command.part->size <= sum.size && command.part->size > 0 &&
            command.part->crc == sum.prefix_crc) {
            offset = command.part->size;
        }
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, false, source)) return refuse(what, fs_.error_words(error));
        if (const int error = source->seek(offset)) {
            return fail(what, "the file cannot be read from " + size_text(offset) + ": " + fs_.error_words(error));
        }
        if (!answer(get_send_reply{whole, self.mtime, self.mode, offset})) return;
        bool unreadable = false;
        const std::string outcome = send_data(*source, offset, sum.size - offset, unreadable);
        if (!unreadable) return log(what + ": " + outcome);
        // The data ends at an empty frame where a full one was due (a size
        // no good data phase has there), and the reason follows.
        static const uint8_t nothing = 0;
        if (!link_.send_data(&nothing, 0)) {
            return log(what + ": " + outcome + "; the end of the data could not be sent: " + link_.failure_words());
        }
        fail(what, outcome);
    }

    // Send count bytes of source, already at offset, in buffer frames;
    // unreadable tells that the file could not be read to its end.
    std::string send_data(reader &source, uint64_t offset, uint64_t count, bool &unreadable) {
        uint8_t block[data_frame_bytes];
        uint64_t sent = 0;
        bool first = true;
        while (sent < count || first) {
            first = false;
            const uint64_t want = count - sent;
            const size_t chunk = want < sizeof block ? static_cast<size_t>(want) : sizeof block;
            size_t fill = 0;
            while (fill < chunk) {
                const int64_t got = source.read(block + fill, chunk - fill);
                unreadable = got <= 0;
                if (got < 0) {
                    return "reading failed after " + size_text(sent) + " bytes: " +
                           fs_.error_words(static_cast<int>(-got));
                }
                if (got == 0) return "the file got shorter during the send; stopped after " + size_text(sent) + " bytes";
                fill += static_cast<size_t>(got);
            }
            if (!link_.send_data(block, fill)) {
                return "the send broke off after " + size_text(sent) + " bytes: " + link_.failure_words();
            }
            sent += fill;
            // The client only receives now: a call from the other end (or
            // a frame the link held from a collision) is a new client's
            // first line, and the data is sent to nobody who wants it.
            if (sent < count && link_.receive_within(incoming_, 0)) {
                has_pending_ = true;
                return "stopped after " + size_text(sent) + " bytes: a frame came from the other end";
            }
        }
        return size_text(count) + " bytes sent" + (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "");
    }

    file_system &fs_;
    channel &link_;
    const server_settings &settings_;
    uint32_t tag_ = 0;
    // The frame being handled, and whether it still waits for handling.
    frame incoming_;
    bool has_pending_ = false;
    bool hello_seen_ = false;
    uint64_t last_keep_alive_ms_ = 0;
    uint64_t work_base_ = 0;  // bytes summed in this command before the sum under way
    std::deque<path_names> broken_parts_;
};

}  // namespace

bool serve(file_system &fs, channel &link, const server_settings &settings) {
    server one(fs, link, settings);
    return one.run();
}

}  // namespace session
