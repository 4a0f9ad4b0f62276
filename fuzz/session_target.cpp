// The fuzz target of the file-copy session: the input is a run of frames
// (each a 2-byte length, taken modulo 2049, and its bytes) that one end
// receives.  The first byte picks the end: even, a server serving a small
// memory tree that holds the traps other users set (a part file that is a
// second name of a file, a FIFO, a link); odd, a client that says hello,
// lists and pulls.  Every frame also goes through the parsers, which must
// give back the text they read.  The checks abort on any reply byte that
// is not printable, any line too long, any parse that does not round
// trip, and any change to what the server must never change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "session/client.h"
#include "session/memory_fs.h"
#include "session/messages.h"
#include "session/server.h"

namespace {

#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// The end's link: receives the input's frames, checks what is sent.
class script_channel final : public session::channel {
public:
    explicit script_channel(std::deque<std::vector<uint8_t>> frames) : frames_(std::move(frames)) {}
    int16_t timeout_s() const override { return 2; }
    bool send_line(const std::string &line) override {
        CHECK(line.size() <= session::line_max_bytes);
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if (server_side) CHECK(byte >= 0x20 && byte < 0x7F);
            CHECK(byte != 0);
        }
        if (server_side) CHECK(session::parse_reply_line(line).has_value());
        now_ += 1;
        return true;
    }
    bool send_data(const uint8_t *, size_t size) override {
        CHECK(size <= session::data_frame_bytes);
        now_ += 1;
        return true;
    }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        if (frames_.empty()) {
            now_ += static_cast<uint64_t>(timeout_s + 1) * 1000;
            return false;
        }
        const std::vector<uint8_t> bytes = std::move(frames_.front());
        frames_.pop_front();
        std::copy(bytes.begin(), bytes.end(), into.bytes);
        into.size = bytes.size();
        now_ += 10;
        return true;
    }
    std::string failure_words() override { return "the time limit passed"; }
    uint64_t now_ms() override { return now_; }
    bool done() const { return frames_.empty(); }
    bool server_side = true;

private:
    std::deque<std::vector<uint8_t>> frames_;
    uint64_t now_ = 0;
};

template <typename Command>
void round_trip_command(const session::command_line &line) {
    Command command;
    std::string reason;
    if (!session::parse_args(line, command, reason)) {
        CHECK(!reason.empty());
        return;
    }
    const std::string text = session::line_of(line.tag, command);
    const auto again = session::parse_command_line(text);
    CHECK(again.has_value());
    Command back;
    CHECK(session::parse_args(*again, back, reason));
    CHECK(back == command);
}

template <typename Reply>
void round_trip_reply(const session::reply_line &line) {
    Reply reply;
    if (!session::parse_reply(line, reply)) return;
    const auto again = session::parse_reply_line(session::reply_of(line.tag, reply));
    CHECK(again.has_value());
    Reply back;
    CHECK(session::parse_reply(*again, back));
    CHECK(back == reply);
}

void check_parsers(const std::string &text) {
    if (const auto line = session::parse_command_line(text)) {
        round_trip_command<session::hello_command>(*line);
        round_trip_command<session::list_command>(*line);
        round_trip_command<session::mkdir_command>(*line);
        round_trip_command<session::stamp_command>(*line);
        round_trip_command<session::put_command>(*line);
        round_trip_command<session::data_command>(*line);
        round_trip_command<session::get_command>(*line);
        round_trip_command<session::quit_command>(*line);
        const session::path_check check = session::check_path(line->args.empty() ? "" : line->args[0]);
        for (const std::string &name : check.names) CHECK(!session::is_part_name(name) && name != "..");
    }
    if (const auto line = session::parse_reply_line(text)) {
        round_trip_reply<session::hello_reply>(*line);
        round_trip_reply<session::list_reply>(*line);
        round_trip_reply<session::put_resume_reply>(*line);
        round_trip_reply<session::put_mismatch_reply>(*line);
        round_trip_reply<session::get_same_reply>(*line);
        round_trip_reply<session::get_send_reply>(*line);
        round_trip_reply<session::keep_alive_reply>(*line);
    }
    session::entry_line entry;
    std::string reason;
    if (session::parse_entry_line(text, entry, reason)) {
        session::entry_line back;
        CHECK(session::parse_entry_line(session::text_of(entry), back, reason));
        CHECK(back == entry);
    }
    for (const std::string &shown : {session::shown_text(text), session::echo_text(text)}) {
        for (const char c : shown) CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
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

void run_server(std::deque<std::vector<uint8_t>> frames) {
    session::memory_fs fs;
    plant(fs);
    // The contents behind second names, which nothing may write through.
    const std::shared_ptr<std::string> secret = fs.find("outside/secret")->data;
    const std::shared_ptr<std::string> alpha = fs.find("a")->data;
    script_channel link(std::move(frames));
    session::server_settings settings;
    settings.stop_requested = [&link] { return link.done(); };
    session::serve(fs, link, settings);
    // What no command may change.
    CHECK(fs.find(".")->mode == 0750);
    CHECK(fs.find(".")->mtime.seconds == 1700000000);
    CHECK(*secret == "secret");
    CHECK(*alpha == "alpha");
    if (fs.find("outside/secret") != nullptr) CHECK(fs.find("outside/secret")->mode == 0600);
    CHECK(fs.find("fifo") != nullptr && fs.find("fifo")->type == session::entry_type::other);
    CHECK(fs.find("fifo")->mode == 0644);
}

void run_client(std::deque<std::vector<uint8_t>> frames) {
    session::memory_fs local;
    script_channel link(std::move(frames));
    link.server_side = false;
    session::client_settings settings;
    settings.list_max = 64;
    session::client peer(link, settings);
    std::string problem;
    if (!peer.hello(problem)) return;
    std::vector<session::step> plan;
    if (!peer.plan_pull({}, {}, plan, problem)) return;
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
    const bool server = (data[0] & 1) == 0;
    std::deque<std::vector<uint8_t>> frames;
    size_t at = 1;
    while (at + 2 <= size && frames.size() < 64) {
        size_t length = ((size_t{data[at]} << 8) | data[at + 1]) % (session::data_frame_bytes + 1);
        at += 2;
        if (length > size - at) length = size - at;
        frames.emplace_back(data + at, data + at + length);
        at += length;
        const session::frame view = [&] {
            session::frame f;
            std::copy(frames.back().begin(), frames.back().end(), f.bytes);
            f.size = frames.back().size();
            return f;
        }();
        check_parsers(view.text());
    }
    if (server) run_server(std::move(frames));
    else run_client(std::move(frames));
    return 0;
}
