// Whole sessions in one process: the server on a thread of its own and
// the client on the test's, joined by a memory channel on the virtual
// clock, each side's folder a memory file system, and every frame either
// side sends open to a fault the test chooses (dropped, sent twice, one
// bit turned).
#ifndef PARLINK_TESTS_SESSION_IN_MEMORY_H
#define PARLINK_TESTS_SESSION_IN_MEMORY_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/client.h"
#include "session/memory_channel.h"
#include "session/memory_fs.h"
#include "session/frames.h"
#include "session/commands.h"
#include "session/sums.h"
#include "session/server.h"

namespace session_test {

enum class fault { pass, drop, twice, spoil };

// A channel that hands each frame it sends to a fault first.  Frames are
// counted by what they are, from 1: 'h' the hello lines, 'R' final
// replies, '+' keep-alives, and 'C', 'U', 'D', 'L' the other kinds.
// A channel that hands every call to another; wrappers override what
// they watch or spoil.
class forwarding_channel : public session::channel {
public:
    explicit forwarding_channel(session::channel &inner) : inner_(inner) {}
    int16_t timeout_s() const override { return inner_.timeout_s(); }
    bool send_line(const std::string &line) override { return inner_.send_line(line); }
    bool send_data(const uint8_t *bytes, size_t size) override { return inner_.send_data(bytes, size); }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        return inner_.receive_within(into, timeout_s);
    }
    void stay_silent(uint64_t quiet_ms) override { inner_.stay_silent(quiet_ms); }
    std::string where() override { return inner_.where(); }
    bool other_end_calling() override { return inner_.other_end_calling(); }
    bool wait_for_call(uint64_t within_ms) override { return inner_.wait_for_call(within_ms); }
    int peer_held_s() override { return inner_.peer_held_s(); }
    std::string failure_words() override { return inner_.failure_words(); }
    uint64_t now_ms() override { return inner_.now_ms(); }

protected:
    session::channel &inner_;
};

class faulty_channel final : public forwarding_channel {
public:
    explicit faulty_channel(session::channel &inner) : forwarding_channel(inner) {}
    std::function<fault(char kind, uint64_t number)> choose;
    // Told of each frame as it goes, with its size on the link.
    std::function<void(char kind, size_t bytes)> on_send;
    std::map<char, uint64_t> counts;

    bool send_line(const std::string &line) override {
        if (on_send) on_send('h', line.size() + 2);
        const uint64_t number = ++counts['h'];
        const fault what = choose ? choose('h', number) : fault::pass;
        if (what == fault::drop) return true;
        std::string sent = line;
        if (what == fault::spoil && !sent.empty()) sent[sent.size() / 2] ^= 0x01;
        if (!inner_.send_line(sent)) return false;
        return what != fault::twice || inner_.send_line(sent);
    }
    bool send_data(const uint8_t *bytes, size_t size) override {
        char kind = '?';
        if (size > session::frame_header_bytes && bytes[0] == session::frame_magic) {
            kind = static_cast<char>(bytes[1]);
            if (kind == 'R' && bytes[session::frame_header_bytes] == '+') kind = '+';
        }
        if (on_send) on_send(kind, size);
        const uint64_t number = ++counts[kind];
        const fault what = choose ? choose(kind, number) : fault::pass;
        if (what == fault::drop) return true;
        std::vector<uint8_t> sent(bytes, bytes + size);
        if (what == fault::spoil && size > 0) sent[size / 2] ^= 0x10;
        if (!inner_.send_data(sent.data(), size)) return false;
        return what != fault::twice || inner_.send_data(sent.data(), size);
    }
};

// What a run tells its user, kept.
class recording_observer final : public session::run_observer {
public:
    void file_begins(const std::string &, uint64_t) override {}
    void bytes_moved(uint64_t count) override { moved += count; }
    void bytes_kept(uint64_t count) override { kept += count; }
    void note(const std::string &line) override { notes += line + "\n"; }
    void file_ended(const std::string &name, const char *what, uint64_t) override {
        ended += name + " " + what + "\n";
    }
    std::string notes;
    std::string ended;   // "NAME WHAT" a line
    uint64_t moved = 0;  // bytes, over every attempt
    uint64_t kept = 0;   // bytes a resume kept
};

// Two ends on one wire, 2-second time limits.
struct wire_ends {
    static constexpr int16_t timeout_s = 2;
    session::memory_wire wire;
    session::memory_channel server_end{wire, 0, timeout_s};
    session::memory_channel client_end{wire, 1, timeout_s};
};

// A server serving `served` on its own thread until the client end closes.
class server_thread {
public:
    server_thread(session::memory_fs &served, session::channel &link, session::memory_channel &own_end,
                  session::server_settings settings = {})
        : settings_(std::move(settings)) {
        settings_.stop_requested = [&own_end] { return own_end.peer_closed(); };
        settings_.log = [this](const std::string &line) {
            const std::lock_guard<std::mutex> hold(mutex_);
            log_ += line + "\n";
        };
        thread_ = std::thread([this, &served, &link] { quit_ = session::serve(served, link, settings_); });
    }
    ~server_thread() {
        if (thread_.joinable()) thread_.join();
    }
    void join() { thread_.join(); }
    std::string log() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return log_;
    }
    bool quit() const { return quit_; }

private:
    session::server_settings settings_;
    std::mutex mutex_;
    std::string log_;
    bool quit_ = false;
    std::thread thread_;
};

constexpr uint32_t test_session = 0x1a2b3c4d;

// The test as an end without rules, speaking frames of one session.
class raw_end {
public:
    raw_end(session::channel &link, uint32_t session = test_session) : link_(link), session_(session) {}
    void use_session(uint32_t session) { session_ = session; }
    bool send(session::frame_kind kind, uint32_t tag, uint64_t position, std::string_view payload) {
        const std::vector<uint8_t> bytes = session::frame_bytes({kind, session_, tag, position}, payload);
        return link_.send_data(bytes.data(), bytes.size());
    }
    bool command(uint32_t tag, std::string_view text) { return send(session::frame_kind::command, tag, 0, text); }
    bool upload(uint32_t tag, uint64_t position, std::string_view bytes) {
        return send(session::frame_kind::upload, tag, position, bytes);
    }
    // The hello line of this session, and the line that answers it: a
    // version-2 peer's unless it offers a later version.
    std::string hello(uint32_t tag, const std::string &client = "push", uint32_t newest = 2) {
        if (!link_.send_line(session::hello_text(tag, session_, client, newest))) return "";
        return next_line();
    }
    std::string next_line() {
        session::frame incoming;
        std::vector<session::piece> pieces;
        while (link_.receive(incoming)) {
            session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
            for (const session::piece &p : pieces) {
                if (p.what == session::piece_class::line) return std::string(p.text(incoming.bytes));
            }
        }
        return "";
    }
    // The next frame of a session kind (the reply when kind is R, its
    // keep-alives passed over unless wanted); "" when none came within
    // the time limit.
    struct got {
        session::frame_header header;
        std::string payload;
        explicit operator bool() const { return header.tag != 0; }
    };
    got next(bool keep_alives = false) {
        session::frame incoming;
        std::vector<session::piece> pieces;
        while (true) {
            if (!held_.empty()) {
                got one = held_.front();
                held_.erase(held_.begin());
                if (!keep_alives && one.header.kind == session::frame_kind::reply && one.payload[0] == '+') continue;
                return one;
            }
            if (!link_.receive(incoming)) return {};
            session::cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
            for (const session::piece &p : pieces) {
                // Frames of other sessions are passed over, as every end does.
                if (p.what == session::piece_class::frame && p.header.session == session_) {
                    held_.push_back({p.header, std::string(p.text(incoming.bytes))});
                }
            }
        }
    }
    // The payload of the next reply that is not a keep-alive.
    std::string reply() {
        for (;;) {
            const got one = next();
            if (!one) return "";
            if (one.header.kind == session::frame_kind::reply) return one.payload;
        }
    }
    std::string say(uint32_t tag, std::string_view text) { return command(tag, text) ? reply() : ""; }
    session::channel &link() { return link_; }

private:
    session::channel &link_;
    uint32_t session_;
    std::vector<got> held_;
};

// A raw end that has said hello as a client of test_session.
inline std::string crc_of(std::string_view bytes) {
    return session::crc_text(session::crc_add(0, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

// A test that speaks raw frames to a real server serving `served`, over
// the memory wire.
class raw_server_test : public testing::Test {
protected:
    void start(session::server_settings settings = {}) {
        server_ = std::make_unique<server_thread>(served, ends.server_end, ends.server_end, settings);
        ASSERT_EQ(raw.hello(1), "! 1 HELLO parlink-session 2 1a2b3c4d rw new 8");
    }
    void TearDown() override {
        ends.client_end.close();
        server_.reset();
    }

    wire_ends ends;
    raw_end raw{ends.client_end};
    session::memory_fs served;
    std::unique_ptr<server_thread> server_;
    uint32_t tag_ = 1;
};

// A server on its own thread (start), a client on the test's, faults at
// both; each client the test makes draws the next session (settings).
class two_ends_test : public testing::Test {
protected:
    void start(session::server_settings settings = {}) {
        server_ = std::make_unique<server_thread>(served, server_link, ends.server_end, settings);
    }
    void stop() {
        ends.client_end.close();
        server_.reset();
    }
    void TearDown() override { stop(); }
    session::client_settings settings() {
        session::client_settings out;
        out.draw_session = [this] { return ++sessions_; };
        return out;
    }

    uint32_t sessions_ = 0x100;
    wire_ends ends;
    faulty_channel server_link{ends.server_end};
    faulty_channel client_link{ends.client_end};
    session::memory_fs served;
    session::memory_fs local;
    recording_observer observer;
    std::unique_ptr<server_thread> server_;
};

}  // namespace session_test

#endif
