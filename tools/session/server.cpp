// The serving end of the session protocol (docs/session.md): the idle
// wait for a command line, one handler per command, and the data phases
// of PUT and GET.  A client that goes silent in the middle of a command
// only ends that command: the server is back waiting within its time
// limit, and a broken upload leaves its part file for a later resume.
#include "server.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "channel.h"

namespace session {

namespace {

// The idle receive: short enough that a stop request is seen soon.
constexpr int16_t idle_receive_s = 1;

// The encoded form is the one entry_line() puts on the wire for names, so a path in the log reads
// as it does in the protocol.
std::string enc(const path_names &names) { return encode_path(join_path(names)); }

// One server object lives for one run. The run() loop takes a frame, splits it into tag, word and
// arguments, and calls a handler, which reads args_ and replies through answer() under tag_.
// Handlers share incoming_ with the loop: one that receives a frame it cannot use leaves it there
// and sets has_pending_, and the loop then handles that frame as a command instead of receiving
// another.
class server {
public:
    // Both arguments are kept by reference, so they must outlive the object.
    server(file_system &fs, const server_settings &settings)
        : fs_(fs), settings_(settings), link_(settings.timeout_s) {
        // A test setting: "unreadable:N" fails the read of the N-th data
        // frame this server sends for GET, as a disk failing part-way would.
        if (const char *setting = std::getenv("PARLINK_SESSION_TEST_FAULT")) {
            const std::string text = setting;
            const std::string kind = "unreadable:";
            // Text without digits gives 0, which never matches, because the counter in send_data()
            // is raised before it is compared. With "unreadable:3" the third data frame fails, and
            // later ones are read normally since the count has moved on.
            if (text.rfind(kind, 0) == 0) unreadable_frame_ = std::strtoull(text.c_str() + kind.size(), nullptr, 10);
        }
    }

    // Gives true after QUIT and false after a stop request. The stop is looked at only between
    // commands, so a transfer under way is not cut short by it.
    bool run() {
        for (;;) {
            if (settings_.stop_requested != nullptr && settings_.stop_requested()) return false;
            // A handed-back frame is still in incoming_, so receiving here would overwrite it and
            // lose the new client's first line.
            if (has_pending_) {
                has_pending_ = false;
            } else if (!link_.receive(incoming_, idle_receive_s)) {
                continue;
            }
            frame &incoming = incoming_;
            // The words and args_ are views into this string, not into incoming_. That is why
            // put() may receive further frames into incoming_ while it still uses its arguments.
            // The views end with this pass of the loop, and args_ is filled again before the next
            // handler runs.
            const std::string line = incoming.text();
            const std::vector<std::string_view> words = split_words(line);
            uint32_t tag = 0;
            // No reply is sent here, since without a readable tag there is nothing to answer
            // under. Data frames still arriving after an abandoned PUT end up here too.
            if (words.size() < 2 || !parse_tag(words[0], tag)) {
                // Not a command: a frame left over from a client that went away.
                log("passed over a frame of " + std::to_string(incoming.size) +
                    " bytes that is no command");
                continue;
            }
            tag_ = tag;
            args_.assign(words.begin() + 2, words.end());
            const std::string_view word = words[1];
            // QUIT is tested before hello_seen_, so a client may end the server without a HELLO.
            // Every other command except HELLO itself is refused until one has succeeded.
            if (word == "QUIT") {
                answer(mark_ok, "BYE");
                log("QUIT: the client ended the server");
                return true;
            }
            if (word == "HELLO") {
                hello();
            } else if (!hello_seen_) {
                refuse(std::string(word), "say HELLO first");
            } else if (word == "LIST") {
                list();
            } else if (word == "MKDIR") {
                make_folder();
            } else if (word == "STAMP") {
                stamp();
            } else if (word == "PUT") {
                put();
            } else if (word == "GET") {
                get();
            } else {
                refuse(std::string(word), "unknown command");
            }
        }
    }

private:
    // Takes a decimal number from 1 to 999999999 without a leading zero. The limit of nine digits
    // keeps value within 32 bits, so the multiplication cannot overflow. On false, tag is left as
    // it was.
    static bool parse_tag(std::string_view text, uint32_t &tag) {
        if (text.empty() || text.size() > 9 || text.front() == '0') return false;
        uint32_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        tag = value;
        return true;
    }

    void log(const std::string &line) {
        if (settings_.log != nullptr) settings_.log(line);
    }

    // The line is the mark, the tag and the details, parted by spaces, so details "SEND" under tag
    // 7 give the mark followed by " 7 SEND". False means the reply did not go out; handlers with a
    // data phase to follow must then stop.
    bool answer(char mark, const std::string &details) {
        std::string line(1, mark);
        line += ' ';
        line += std::to_string(tag_);
        if (!details.empty()) line += " " + details;
        if (!link_.send_line(line)) {
            log("the reply could not be sent: " + channel::failure_words());
            return false;
        }
        return true;
    }

    // Differs from fail() only in the mark and the logged word. Both log before they answer, so
    // the reason is kept even when the reply cannot be sent. They return nothing, which lets a
    // void handler write "return refuse(...)" to answer and leave in one step.
    void refuse(const std::string &what, const std::string &reason) {
        log(what + ": refused: " + reason);
        answer(mark_refused, reason);
    }

    void fail(const std::string &what, const std::string &reason) {
        log(what + ": failed: " + reason);
        answer(mark_failed, reason);
    }

    // The path argument at index, decoded and checked; empty names and a
    // refusal sent when it is bad.
    bool path_arg(size_t index, const std::string &word, path_names &names) {
        if (index >= args_.size()) {
            refuse(word, "a path is missing");
            return false;
        }
        const std::optional<std::string> path = decode_path(args_[index]);
        if (!path) {
            refuse(word, "the path is not percent-encoded as it must be");
            return false;
        }
        path_check check = check_path(*path);
        if (!check.ok()) {
            refuse(word + " " + std::string(args_[index]), check.reason);
            return false;
        }
        names = std::move(check.names);
        return true;
    }

    // Sends the refusal itself, like path_arg(). Handlers join the two with ||, so a bad path
    // stops before this test and the client gets one refusal, not two.
    bool writable(const std::string &word) {
        if (!settings_.read_only) return true;
        refuse(word, "the server is read-only");
        return false;
    }

    // The WAIT line carries the tag of the command in hand, so the client can match it to the
    // reply it is waiting for. The static form below exists because sum_content() takes a plain
    // function and a pointer.
    void tick() { answer(mark_wait, "WAIT"); }
    static void tick_of(void *self) { static_cast<server *>(self)->tick(); }

    void hello() {
        const std::string wanted = std::string(protocol_name) + " " + std::to_string(protocol_version);
        // The version is compared as text, so it must be written exactly as std::to_string()
        // writes it. A refused HELLO leaves hello_seen_ alone: a session begun earlier stays open.
        if (args_.size() != 2 || args_[0] != protocol_name || args_[1] != std::to_string(protocol_version)) {
            std::string offered;
            for (const std::string_view a : args_) {
                if (!offered.empty()) offered += ' ';
                offered += a;
            }
            refuse("HELLO", "this server speaks " + wanted + ", not " + offered);
            return;
        }
        hello_seen_ = true;
        log("HELLO: a client began a session");
        answer(mark_ok, "HELLO " + wanted + (settings_.read_only ? " ro" : " rw"));
    }

    // The type letter is the char value of entry_type itself, so changing one of those enum values
    // changes the protocol.
    static std::string entry_line(const entry &item) {
        return std::string(1, static_cast<char>(item.type)) + " " + size_text(item.size) + " " +
               time_text(item.mtime) + " " + mode_text(item.mode) + " " + encode_path(item.name);
    }

    // The reply announces the number of entries, so they are all collected before it is sent. A
    // file is answered as a listing of one entry, itself, with kind 'f'. An empty folder gives a
    // count of 0 and no data frame at all, so the client must go by the count.
    void list() {
        path_names path;
        if (!path_arg(0, "LIST", path)) return;
        const std::string what = "LIST " + enc(path);
        entry self;
        if (const int error = fs_.stat(path, self)) return refuse(what, fs_.error_words(error));
        std::vector<entry> items;
        char kind = 'f';
        if (self.type == entry_type::folder) {
            kind = 'd';
            if (const int error = fs_.list(path, items)) return fail(what, fs_.error_words(error));
        } else if (self.type == entry_type::file) {
            items.push_back(self);
        } else {
            return refuse(what, self.type == entry_type::link ? "a symbolic link"
                                                               : "not a file or folder");
        }
        if (!answer(mark_ok, std::string("LIST ") + kind + " " + std::to_string(items.size()) + " " +
                                 time_text(self.mtime) + " " + mode_text(self.mode))) {
            return;
        }
        // Whole entry lines, as many as fit in each frame.
        std::string block;
        for (const entry &item : items) {
            const std::string line = entry_line(item) + "\n";
            // A line is never split over two frames. If the block holds 2000 bytes and the next
            // line has 60, the 2000 go out alone and the line starts the next block; a line that
            // fills the frame exactly still joins it.
            if (block.size() + line.size() > data_frame_bytes) {
                if (!send_block(block)) return;
                block.clear();
            }
            block += line;
        }
        if (!block.empty() && !send_block(block)) return;
        log(what + ": " + std::to_string(items.size()) + " entries");
    }

    bool send_block(const std::string &block) {
        if (link_.send_data(reinterpret_cast<const uint8_t *>(block.data()), block.size())) return true;
        log("LIST: sending the entries failed: " + channel::failure_words());
        return false;
    }

    // The seam accepts a folder that is already there, so a client that missed the reply can send
    // the same command again and get the same answer.
    void make_folder() {
        path_names path;
        if (!path_arg(0, "MKDIR", path) || !writable("MKDIR")) return;
        const std::string what = "MKDIR " + enc(path);
        if (const int error = fs_.make_folder(path)) return refuse(what, fs_.error_words(error));
        log(what + ": done");
        answer(mark_ok, "MKDIR");
    }

    void stamp() {
        path_names path;
        if (!path_arg(0, "STAMP", path) || !writable("STAMP")) return;
        const std::string what = "STAMP " + enc(path);
        // The count is tested before args_[1] and args_[2] are touched. A wrong count leaves both
        // values empty, so it ends in the same refusal as a value that does not parse.
        const std::optional<file_time> mtime = args_.size() == 3 ? parse_time(args_[1]) : std::nullopt;
        const std::optional<uint32_t> mode = args_.size() == 3 ? parse_mode(args_[2]) : std::nullopt;
        if (!mtime || !mode) return refuse(what, "STAMP takes PATH MTIME MODE");
        if (const int error = fs_.set_stamp(path, *mtime, *mode)) {
            return refuse(what, fs_.error_words(error));
        }
        log(what + ": done");
        answer(mark_ok, "STAMP");
    }

    // Sum of the file at path (or its part file).
    content_sum sum_of(const path_names &path, bool part, uint64_t prefix_bytes) {
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, part, source)) {
            content_sum failed;
            failed.error = error;
            return failed;
        }
        return sum_content(*source, prefix_bytes, tick_of, this);
    }

    // Runs in stages: check the arguments, look at what is there, settle where to start, take the
    // data into the part file, read it back, and rename it into place. The file under the final
    // name is not touched before commit_part(), so a failure earlier on leaves the old content
    // whole.
    void put() {
        path_names path;
        if (!path_arg(0, "PUT", path) || !writable("PUT")) return;
        const std::string what = "PUT " + enc(path);
        if (path.empty()) return refuse(what, "the top folder is no file");
        if (args_.size() != 6 || (args_[5] != "0" && args_[5] != "1")) {
            return refuse(what, "PUT takes PATH SIZE CRC MTIME MODE KEEP");
        }
        const std::optional<uint64_t> size = parse_size(args_[1]);
        const std::optional<uint32_t> crc = parse_crc(args_[2]);
        const std::optional<file_time> mtime = parse_time(args_[3]);
        const std::optional<uint32_t> mode = parse_mode(args_[4]);
        const bool keep = args_[5] == "1";
        if (!size || !crc || !mtime || !mode) {
            return refuse(what, "PUT takes PATH SIZE CRC MTIME MODE KEEP");
        }
        entry existing;
        const int stat_error = fs_.stat(path, existing);
        if (stat_error == 0) {
            if (existing.type == entry_type::folder) return refuse(what, "a folder of that name is there");
            if (existing.type == entry_type::link) return refuse(what, "a symbolic link of that name is there");
            if (existing.type == entry_type::other) {
                return refuse(what, "a device, FIFO or socket of that name is there");
            }
            // Tested before any content is read, so with KEEP set to 1 an existing file is kept
            // whether or not it matches.
            if (keep) {
                log(what + ": kept the file that is there");
                answer(mark_ok, "KEPT");
                return;
            }
            // The sizes are compared first because the checksum needs a full read of the file. If
            // that read fails, the upload simply goes ahead.
            if (existing.size == *size) {
                const content_sum there = sum_of(path, false, 0);
                if (there.error == 0 && there.size == *size && there.crc == *crc) {
                    log(what + ": unchanged");
                    answer(mark_ok, "SAME");
                    return;
                }
            }
        } else if (stat_error != ENOENT) {
            return refuse(what, fs_.error_words(stat_error));
        }

        // A part file left by a broken upload: offer its prefix.
        uint64_t part_bytes = 0;
        uint32_t part_crc = 0;
        // A part file longer than the new file cannot be its beginning, and an empty one has
        // nothing to offer. One of exactly the full size is offered: the data phase is then a
        // single empty frame, and the read-back decides.
        if (fs_.part_size(path, part_bytes) == 0 && part_bytes > 0 && part_bytes <= *size) {
            const content_sum part = sum_of(path, true, part_bytes);
            // A part file that cannot be read, or whose length differs from what part_size() said,
            // is not offered; open_part() below then cuts it to nothing.
            if (part.error != 0 || part.size != part_bytes) part_bytes = 0;
            part_crc = part.crc;
        } else {
            part_bytes = 0;
        }
        std::unique_ptr<writer> sink;
        if (const int error = fs_.open_part(path, part_bytes, sink)) {
            if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
                return refuse(what, "the folder above: " + fs_.error_words(error));
            }
            return fail(what, "cannot write the part file: " + fs_.error_words(error));
        }
        uint64_t offset = 0;
        if (part_bytes == 0) {
            if (!answer(mark_ok, "SEND")) return;
        } else {
            // The server knows only the checksum of the whole new file, so it cannot tell whether
            // the prefix belongs to it. It sends the prefix's size and crc, and the client picks:
            // DATA with that size to go on, or DATA 0 to start over.
            if (!answer(mark_ok, "RESUME " + size_text(part_bytes) + " " + crc_text(part_crc))) return;
            if (!link_.receive(incoming_)) {
                log(what + ": no DATA line came: " + channel::failure_words());
                return;
            }
            const std::string line = incoming_.text();
            const std::vector<std::string_view> words = split_words(line);
            uint32_t tag = 0;
            std::optional<uint64_t> from;
            // The DATA line must repeat the tag of this PUT, so a line from another command is not
            // taken as the answer.
            if (words.size() == 3 && parse_tag(words[0], tag) && tag == tag_ && words[1] == "DATA") {
                from = parse_size(words[2]);
            }
            if (!from || (*from != 0 && *from != part_bytes)) {
                // What follows is no data of this file; the client hears
                // no reply and starts again.
                log(what + ": expected DATA 0 or DATA " + size_text(part_bytes) + ", got another line");
                has_pending_ = true;
                return;
            }
            offset = *from;
            if (offset == 0) {
                // The first writer is closed before the same part file is opened again and
                // emptied, so two writers never hold it at once.
                sink.reset();
                if (const int error = fs_.open_part(path, 0, sink)) {
                    log(what + ": cannot empty the part file: " + fs_.error_words(error));
                    return;
                }
            }
        }
        int write_error = 0;
        // With a size of 5000 and an offset of 2048, 2952 bytes are still due. When this gives
        // false no reply is sent, since the client is gone or has begun something new.
        if (!receive_data(what, *size - offset, *sink, write_error)) return;  // the part file stays
        if (write_error == 0) write_error = sink->finish();
        // The writer is closed before the part file is read back or dropped.
        sink.reset();
        if (write_error != 0) {
            fs_.drop_part(path);
            return fail(what, "writing failed: " + fs_.error_words(write_error));
        }
        // The sum covers the whole part file, including a prefix kept from an earlier upload, so a
        // resumed file is verified as strictly as a fresh one.
        const content_sum written = sum_of(path, true, 0);
        if (written.error != 0) {
            fs_.drop_part(path);
            return fail(what, "reading back failed: " + fs_.error_words(written.error));
        }
        if (written.size != *size || written.crc != *crc) {
            // The part file must go here. Left in place, it would be offered for a resume on the
            // next PUT, and bad content would be carried into that attempt.
            fs_.drop_part(path);
            log(what + ": checksum mismatch: got " + size_text(written.size) + " bytes, crc " +
                crc_text(written.crc) + "; expected " + size_text(*size) + ", " + crc_text(*crc));
            answer(mark_failed, "MISMATCH " + size_text(written.size) + " " + crc_text(written.crc));
            return;
        }
        if (const int error = fs_.commit_part(path, *mtime, *mode)) {
            fs_.drop_part(path);
            return fail(what, "cannot put the file in place: " + fs_.error_words(error));
        }
        log(what + ": " + size_text(*size) + " bytes" +
            (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "") + ", verified");
        answer(mark_ok, "DONE");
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
                log(what + ": the data broke off with " + size_text(remaining) +
                    " bytes to come: " + channel::failure_words() + "; the part file stays");
                return false;
            }
            if (incoming_.size != expected) {
                log(what + ": the data broke off with " + size_text(remaining) +
                    " bytes to come: a frame of " + std::to_string(incoming_.size) +
                    " bytes came in place of " + std::to_string(expected) + "; the part file stays");
                has_pending_ = true;
                return false;
            }
            if (write_error == 0) write_error = sink.write(incoming_.bytes, expected);
            remaining -= expected;
        }
        return true;
    }

    // Compares what the client says it has with the file, then answers SAME or SEND with the
    // file's facts. Good data is followed by no closing reply: the facts hold the size and crc by
    // which the client can check it.
    void get() {
        path_names path;
        if (!path_arg(0, "GET", path)) return;
        const std::string what = "GET " + enc(path);
        if (args_.size() != 5) return refuse(what, "GET takes PATH HAVE-SIZE HAVE-CRC PART-SIZE PART-CRC");
        std::optional<uint64_t> have_size;
        std::optional<uint32_t> have_crc;
        std::optional<uint64_t> part_size;
        std::optional<uint32_t> part_crc;
        // Only a pair of dashes means there is none; a dash beside a real value goes to the
        // parsers like any other text.
        const bool have_none = args_[1] == "-" && args_[2] == "-";
        const bool part_none = args_[3] == "-" && args_[4] == "-";
        if (!have_none) {
            have_size = parse_size(args_[1]);
            have_crc = parse_crc(args_[2]);
            if (!have_size || !have_crc) return refuse(what, "a bad HAVE-SIZE or HAVE-CRC");
        }
        if (!part_none) {
            part_size = parse_size(args_[3]);
            part_crc = parse_crc(args_[4]);
            if (!part_size || !part_crc) return refuse(what, "a bad PART-SIZE or PART-CRC");
        }
        entry self;
        if (const int error = fs_.stat(path, self)) return refuse(what, fs_.error_words(error));
        if (self.type != entry_type::file) {
            return refuse(what, self.type == entry_type::folder ? "a folder, not a file"
                                : self.type == entry_type::link ? "a symbolic link"
                                                                : "not a regular file");
        }
        // One read yields both the checksum of the whole file and that of the client's prefix.
        // From here on the size is sum.size, the count of bytes actually read, so that size and
        // crc describe the same content.
        const content_sum sum = sum_of(path, false, part_size.value_or(0));
        if (sum.error != 0) return refuse(what, fs_.error_words(sum.error));
        const std::string facts = size_text(sum.size) + " " + crc_text(sum.crc) + " " +
                                  time_text(self.mtime) + " " + mode_text(self.mode);
        if (have_size && *have_size == sum.size && *have_crc == sum.crc) {
            log(what + ": unchanged");
            answer(mark_ok, "SAME " + facts);
            return;
        }
        uint64_t offset = 0;
        // With a file of 5000 bytes, a matching part of 4096 gives offset 4096 and 904 bytes to
        // send. A part of 6000, or one whose crc differs, gives offset 0 and the whole file is
        // sent.
        if (part_size && *part_size <= sum.size && *part_size > 0 && *part_crc == sum.prefix_crc) {
            offset = *part_size;
        }
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, false, source)) return refuse(what, fs_.error_words(error));
        if (const int error = source->seek(offset)) {
            return fail(what, "the file cannot be read from " + size_text(offset) + ": " + fs_.error_words(error));
        }
        if (!answer(mark_ok, "SEND " + facts + " " + size_text(offset))) return;
        bool unreadable = false;
        const std::string outcome = send_data(*source, offset, sum.size - offset, unreadable);
        // Also the way out when the link failed or a new client's frame came in; nobody is waiting
        // for a reply in those cases, so the outcome is only logged.
        if (!unreadable) return log(what + ": " + outcome);
        // The data ends at an empty frame where a full one was due (a size
        // no good data phase has there), and the reason follows.
        static const uint8_t nothing = 0;
        if (!link_.send_data(&nothing, 0)) {
            return log(what + ": " + outcome + "; the end of the data could not be sent: " + channel::failure_words());
        }
        fail(what, outcome);
    }

    // Send count bytes of source, already at offset, in buffer frames;
    // unreadable tells that the file could not be read to its end.
    std::string send_data(reader &source, uint64_t offset, uint64_t count, bool &unreadable) {
        static uint8_t block[data_frame_bytes];
        uint64_t sent = 0;
        bool first = true;
        while (sent < count || first) {
            first = false;
            size_t fill = 0;
            const uint64_t want = count - sent;
            const size_t chunk = want < sizeof block ? static_cast<size_t>(want) : sizeof block;
            // The counter rises only for frames with content and runs on across GET commands.
            const bool fault = chunk > 0 && ++data_frames_ == unreadable_frame_;
            while (fill < chunk) {
                const int64_t got = fault ? -EIO : source.read(block + fill, chunk - fill);
                // Set only inside this loop, which an empty file never enters. The single empty
                // frame of an empty file is therefore not mistaken for the one get() sends after a
                // read failure.
                unreadable = got <= 0;
                if (got < 0) return "reading failed after " + size_text(sent) + " bytes: " + fs_.error_words(static_cast<int>(-got));
                if (got == 0) return "the file got shorter during the send; stopped after " + size_text(sent) + " bytes";
                fill += static_cast<size_t>(got);
            }
            if (!link_.send_data(block, fill)) {
                return "the send broke off after " + size_text(sent) + " bytes: " + channel::failure_words();
            }
            sent += fill;
            // The client only receives now: a call from the other end (or
            // a frame the link held from a collision) is a new client's
            // first line, and the data is sent to nobody who wants it.
            if (sent < count && link_.receive(incoming_, 0)) {
                has_pending_ = true;
                return "stopped after " + size_text(sent) + " bytes: a frame came from the other end";
            }
        }
        return size_text(count) + " bytes sent" + (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "");
    }

    file_system &fs_;
    const server_settings &settings_;
    channel link_;
    // The tag of the command in hand, set by run() before the handler is called.
    uint32_t tag_ = 0;
    // The frame being handled, and whether it still waits for handling.
    frame incoming_;
    bool has_pending_ = false;
    std::string line_;
    std::vector<std::string_view> args_;
    bool hello_seen_ = false;
    uint64_t data_frames_ = 0;       // sent for GET in this run
    uint64_t unreadable_frame_ = 0;  // test setting; 0 for none
};

}  // namespace

// Blocks until QUIT (true) or a stop request (false). Each call makes a new server, so a client
// must say HELLO again after a restart.
bool serve(file_system &fs, const server_settings &settings) {
    server one(fs, settings);
    return one.run();
}

}  // namespace session
