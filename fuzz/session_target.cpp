// The fuzz target of the file-copy session: the input after its first
// byte goes through the delta decoders as it is (check_delta_decoders);
// then the input is a run of frames that one end receives.  The first byte picks the end: even, a server
// serving a small memory tree that holds the traps other users set (a part
// file that is a second name of a file, a FIFO, a link); odd, a client that
// says hello, lists, pulls and uses the operations of a mounted folder.
// Each frame is one record: a byte that says how to build it, a 2-byte
// length and that many bytes.  The low 3 bits of the first byte: 0 the
// bytes as they are, 1 to 5 a session frame of kind C R U D L (of the
// session 1a2b3c4d, with a good check) whose tag is the next byte, whose
// position is the byte after times 2024 and whose payload is the rest, 6
// a hello line with the bytes after TAG HELLO, 7 a plain transfer chunk of
// type 1 to 3 (bits 3 and 4).  For U, D and L, bit 3 makes the frame of
// the compressed kind u, d or l (version 3), and bit 4 its payload a real
// block: the rest compressed, with its prefix.  Every payload also goes
// through the parsers, which must give back the text they read, and
// through the block taker as a compressed piece, which must never give
// out more than a block's declared size, and round trips through the
// block encoder.  The checks abort on
// any frame sent that is not one whole session frame (or, in a line, a
// hello or its answer), on any reply text that is not printable, any parse
// that does not round trip, and any change to what the server must never
// change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "session/blocks.h"
#include "session/client.h"
#include "session/commands.h"
#include "session/delta.h"
#include "session/frames.h"
#include "session/memory_fs.h"
#include "session/operations.h"
#include "session/server.h"

#include "check.h"
namespace {

constexpr uint32_t fuzz_session = 0x1a2b3c4d;

struct typed_frame {
    int type = 0;
    std::vector<uint8_t> bytes;
};

// The end's link: receives the input's frames, checks what is sent.
class script_channel final : public session::channel {
public:
    explicit script_channel(std::deque<typed_frame> frames) : frames_(std::move(frames)) {}
    int16_t timeout_s() const override { return 2; }
    bool send_line(const std::string &line) override {
        CHECK(line.size() <= session::line_max_bytes);
        CHECK(session::line_grammar(line));
        if (server_side) {
            const session::hello_outcome answer = session::read_hello_reply(line);
            CHECK(answer.kind == session::hello_outcome::what::answer ||
                  answer.kind == session::hello_outcome::what::refusal);
        } else {
            CHECK(session::parse_hello_line(line).has_value());
        }
        now_ += 1;
        return true;
    }
    bool send_data(const uint8_t *bytes, size_t size) override {
        CHECK(size <= session::link_frame_bytes);
        std::vector<session::piece> pieces;
        session::cut_pieces(bytes, size, 0, pieces);
        CHECK(pieces.size() == 1 && pieces[0].what == session::piece_class::frame);
        const session::frame_header &header = pieces[0].header;
        CHECK(session::sent_by_client(header.kind) == !server_side);
        if (header.kind == session::frame_kind::reply) {
            const std::string_view text = pieces[0].text(bytes);
            CHECK(session::line_grammar(text));
            const char mark = text[0];
            CHECK(mark == '!' || mark == '%' || mark == '?' || mark == '+');
        }
        if (header.kind == session::frame_kind::listing) {
            std::optional<std::string> after;
            std::vector<session::listed_entry> entries;
            std::string reason;
            CHECK(session::read_entry_lines(pieces[0].text(bytes), after, entries, reason));
        }
        now_ += 1;
        return true;
    }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        if (frames_.empty()) {
            now_ += static_cast<uint64_t>(timeout_s + 1) * 1000;
            return false;
        }
        const typed_frame next = std::move(frames_.front());
        frames_.pop_front();
        std::copy(next.bytes.begin(), next.bytes.end(), into.bytes);
        into.size = next.bytes.size();
        into.type = next.type;
        now_ += 10;
        return true;
    }
    void stay_silent(uint64_t quiet_ms) override {
        frames_.clear();
        now_ += quiet_ms;
    }
    std::string where() override { return "the fuzz script"; }
    bool other_end_calling() override { return false; }
    std::string failure_words() override { return "the time limit passed"; }
    uint64_t now_ms() override { return now_; }
    bool done() const { return frames_.empty(); }
    bool server_side = true;

private:
    std::deque<typed_frame> frames_;
    uint64_t now_ = 0;
};


void check_parsers(std::string_view text) {
    session::command cmd;
    const session::refusal refused = session::take_command(text, false, cmd);
    if (refused) {
        CHECK(session::line_grammar(refused.payload()) && refused.payload().size() <= session::frame_payload_max);
    } else {
        CHECK(session::command_payload(cmd) == text);
        for (const session::field &f : cmd.fields) {
            if (f.what == session::field::form::text && f.name != "after") {
                for (const std::string &name : session::check_path(f.text).names) {
                    CHECK(!session::is_part_name(name) && name != "..");
                }
            }
        }
    }
    for (const session::operation &op : session::operations) {
        const session::reply r = session::read_reply(op.word, text);
        if (r.kind == session::reply::what::done || r.kind == session::reply::what::failed ||
            r.kind == session::reply::what::refused) {
            CHECK(session::reply_payload(r) == text);
        }
    }
    std::optional<std::string> after;
    std::vector<session::listed_entry> entries;
    std::string reason;
    if (session::read_entry_lines(text, after, entries, reason)) {
        std::string again;
        for (const session::listed_entry &e : entries) again += session::entry_text(e) + "\n";
        CHECK(again == text);
    }
    if (const auto hello = session::parse_hello_line(text)) {
        const session::hello_verdict verdict = session::judge_hello(*hello);
        if (!verdict.accepted) CHECK(session::line_grammar(verdict.refusal));
    }
    for (const std::string &shown : {session::shown_text(text), session::echo_text(text)}) {
        for (const char c : shown) CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
}

// The delta decoders on the input as it is: as a signature of an old file
// of 64 KiB (in pieces of the input's choosing) and as a delta against
// such a file.  Neither may build more than announced nor read past the
// old file.
void check_delta_decoders(const uint8_t *data, size_t size) {
    const size_t piece = size > 0 ? data[0] % 64 + 1 : 1;
    session::signature_in sig(session::delta_old_min_bytes);
    bool going = true;
    for (size_t at = 0; at < size && going; at += piece)
        going = static_cast<bool>(sig.take(data + at, std::min(piece, size - at)));
    if (going) sig.finish();
    class string_reader final : public session::reader {
    public:
        int64_t read(uint8_t *bytes, size_t count) override {
            const size_t n = std::min(count, old.size() - std::min(at, old.size()));
            std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(at), n, bytes);
            at += n;
            return static_cast<int64_t>(n);
        }
        int seek(uint64_t offset) override {
            CHECK(offset < old.size());
            at = static_cast<size_t>(offset);
            return 0;
        }
        std::string old = std::string(session::delta_old_min_bytes, 'o');
        size_t at = 0;
    } old;
    class counting_writer final : public session::writer {
    public:
        int write(const uint8_t *, size_t count) override {
            written += count;
            return 0;
        }
        int finish() override { return 0; }
        uint64_t written = 0;
    } out;
    const uint64_t new_size = size > 1 ? uint64_t{data[1]} * 1024 : 1024;
    session::patch_in patch(old, old.old.size(), new_size, size, out);
    going = true;
    for (size_t at = 0; at < size && going; at += piece)
        going = static_cast<bool>(patch.take(data + at, std::min(piece, size - at)));
    if (going && patch.finish()) CHECK(out.written == new_size);
    CHECK(out.written <= new_size && patch.built() == out.written);
}

// The payload as a compressed piece of a block at 0: taken only whole,
// at its declared size, within the bound; and as the bytes of a block,
// which comes back as it went.
void check_blocks(std::string_view payload) {
    session::data_phase phase{0, session::block_max, 0};
    session::block_taker taker(phase);
    const session::block_taker::step step = taker.take(session::frame_kind::download_block, 0, payload);
    if (step == session::block_taker::step::taken) {
        CHECK(payload.size() > session::block_prefix_bytes);
        const session::block_prefix prefix =
            session::read_block_prefix(reinterpret_cast<const uint8_t *>(payload.data()));
        CHECK(taker.bytes().size() == prefix.size && prefix.size <= session::block_max);
        CHECK(phase.next == prefix.size);
    } else {
        CHECK(phase.next == 0);
    }
    session::block_encoder encoder({session::compression::how::level, 1});
    session::data_phase again{0, payload.size(), 0};
    session::block_taker back(again);
    std::string out;
    session::send_block(encoder, session::frame_kind::upload, 0, reinterpret_cast<const uint8_t *>(payload.data()),
                        payload.size(), [&](session::frame_kind kind, uint64_t position, std::string_view piece) {
                            if (back.take(kind, position, piece) == session::block_taker::step::taken) {
                                out += back.bytes();
                            }
                            return true;
                        });
    CHECK(out == payload);
}

// A real compressed piece of payload (its first piece), prefix first.
std::string block_piece_of(std::string_view payload) {
    session::block_encoder encoder({session::compression::how::level, 1});
    if (!encoder.encode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size())) return std::string(payload);
    uint8_t piece[session::frame_payload_max];
    const size_t length = encoder.piece(payload.size(), 0, piece);
    return std::string(reinterpret_cast<const char *>(piece), length);
}

void plant(session::memory_fs &fs) {
    fs.add_folder(".").mode = 0750;
    fs.add_file("a", "alpha");
    fs.add_file("d/b", std::string(3000, 'b'));
    fs.add_file("outside/secret", "secret").mode = 0600;
    fs.add_hard_link(session::part_name("planted"), "outside/secret");
    fs.add_hard_link("twice", "a");
    fs.add_file(session::part_name("big"), std::string(2048, 'p')).mode = 0600;
    fs.add_file("big", std::string(5000, 'g'));
    fs.add_other("fifo");
    fs.add_link("link", "outside");
}

void run_server(std::deque<typed_frame> frames) {
    session::memory_fs fs;
    plant(fs);
    fs.capacity = 1 << 20;
    // The contents behind second names, which nothing may write through.
    const std::shared_ptr<std::string> secret = fs.find("outside/secret")->data;
    const std::shared_ptr<std::string> alpha = fs.find("a")->data;
    // Files with two names are read, or not, by the count of frames: the
    // machine's own setting plays no part.
    const int protected_hardlinks = frames.size() % 2 == 0 ? 1 : 0;
    script_channel link(std::move(frames));
    session::server_settings settings;
    settings.stop_requested = [&link] { return link.done(); };
    settings.wall_clock = [] { return session::file_time{1766431567, 0}; };
    settings.protected_hardlinks = [protected_hardlinks] { return protected_hardlinks; };
    session::serve(fs, link, settings);
    // What no command may change.
    CHECK(fs.find(".")->mode == 0750);
    CHECK(fs.find(".")->mtime.seconds == 1700000000);
    CHECK(*secret == "secret");
    CHECK(*alpha == "alpha");
    if (fs.find("outside/secret") != nullptr) CHECK(fs.find("outside/secret")->mode == 0600);
    if (fs.find("fifo") != nullptr) CHECK(fs.find("fifo")->mode == 0644);
    CHECK(fs.used_bytes() <= fs.capacity);
}

void run_client(std::deque<typed_frame> frames) {
    session::memory_fs local;
    script_channel link(std::move(frames));
    link.server_side = false;
    session::client_settings settings;
    settings.list_max = 64;
    settings.draw_session = [] { return fuzz_session; };
    session::client peer(link, settings);
    std::string problem;
    if (!(problem = peer.hello().text).empty()) return;
    session::entry facts;
    std::vector<uint8_t> bytes;
    peer.read({"a"}, 0, 5000, bytes, facts);
    CHECK(bytes.size() <= 5000);
    uint32_t handle = 0;
    if (peer.upload_open({"n"}, false, handle)) {
        const uint8_t data[3000] = {};
        peer.upload_write(handle, 0, data, sizeof data);
        peer.upload_commit(handle, std::nullopt);
    }
    std::vector<session::step> plan;
    if (!(problem = peer.plan_pull({}, {}, plan).text).empty()) return;
    class quiet final : public session::run_observer {
        void file_begins(const std::string &, uint64_t) override {}
        void bytes_moved(uint64_t) override {}
        void note(const std::string &) override {}
    } observer;
    session::run_tally tally;
    local.capacity = 1 << 20;
    peer.pull(local, plan, false, observer, tally);
    CHECK(local.used_bytes() <= local.capacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    check_delta_decoders(data + 1, size - 1);
    const bool server = (data[0] & 1) == 0;
    std::deque<typed_frame> frames;
    size_t at = 1;
    while (at + 3 <= size && frames.size() < 64) {
        const uint8_t how = data[at];
        size_t length = ((size_t{data[at + 1]} << 8) | data[at + 2]) % (session::link_frame_bytes + 1);
        at += 3;
        if (length > size - at) length = size - at;
        const uint8_t *bytes = data + at;
        at += length;
        typed_frame next;
        const int form = how & 7;
        if (form == 0) {
            next.bytes.assign(bytes, bytes + length);
        } else if (form <= 5 && length >= 2) {
            static const session::frame_kind kinds[] = {session::frame_kind::command, session::frame_kind::reply,
                                                        session::frame_kind::upload, session::frame_kind::download,
                                                        session::frame_kind::listing};
            session::frame_kind kind = kinds[form - 1];
            if (form >= 3 && (how & 8) != 0) kind = session::compressed_kind_of(kind);
            const uint32_t tag = bytes[0] == 0 ? 1 : bytes[0];
            const bool at_zero = kind == session::frame_kind::command || kind == session::frame_kind::reply;
            const uint64_t position = at_zero ? 0 : uint64_t{bytes[1]} * session::frame_payload_max;
            const std::string_view payload(reinterpret_cast<const char *>(bytes + 2),
                                           std::min(length - 2, session::frame_payload_max));
            if (payload.empty()) continue;
            check_parsers(payload);
            check_blocks(payload);
            const std::string block = session::is_compressed_kind(kind) && (how & 16) != 0
                                          ? block_piece_of(payload)
                                          : std::string(payload);
            const std::vector<uint8_t> built = session::frame_bytes({kind, fuzz_session, tag, position}, block);
            next.bytes = built;
        } else if (form == 6) {
            const std::string line = std::to_string(length > 0 ? bytes[0] % 32 + 1 : 1) + " HELLO " +
                                     std::string(reinterpret_cast<const char *>(bytes + (length > 0 ? 1 : 0)),
                                                 length > 0 ? length - 1 : 0) +
                                     "\r\n";
            next.bytes.assign(line.begin(), line.end());
            if (next.bytes.size() > session::link_frame_bytes) next.bytes.resize(session::link_frame_bytes);
        } else if (form == 7) {
            next.type = 1 + (how >> 3) % 3;
            next.bytes.assign(bytes, bytes + length);
        } else {
            continue;
        }
        std::vector<session::piece> pieces;
        session::cut_pieces(next.bytes.data(), next.bytes.size(), next.type, pieces);
        for (const session::piece &p : pieces) {
            CHECK(p.offset + p.size <= next.bytes.size());
            if (p.what == session::piece_class::line) check_parsers(p.text(next.bytes.data()));
        }
        frames.push_back(std::move(next));
    }
    if (server) run_server(std::move(frames));
    else run_client(std::move(frames));
    return 0;
}
