// Whole sessions in one process: the server on a thread of its own and
// the client on the test's, joined by a memory channel on the virtual
// clock, each side's folder a memory file system, and every frame either
// side sends open to a fault the test chooses (dropped, sent twice, one
// bit turned).
#ifndef PARLINK_TESTS_SESSION_IN_MEMORY_H
#define PARLINK_TESTS_SESSION_IN_MEMORY_H

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/client.h"
#include "session/memory_channel.h"
#include "session/memory_fs.h"
#include "session/messages.h"
#include "session/server.h"

namespace session_test {

enum class fault { pass, drop, twice, spoil };

// A channel that hands each frame it sends to a fault first; lines and
// data frames are counted apart, from 1.
class faulty_channel final : public session::channel {
public:
    explicit faulty_channel(session::channel &inner) : inner_(inner) {}
    std::function<fault(bool is_line, uint64_t number)> choose;
    uint64_t lines = 0;
    uint64_t data_frames = 0;

    int16_t timeout_s() const override { return inner_.timeout_s(); }
    bool send_line(const std::string &line) override {
        const fault what = choose ? choose(true, ++lines) : fault::pass;
        if (what == fault::drop) return true;
        std::string sent = line;
        if (what == fault::spoil && !sent.empty()) sent[sent.size() / 2] ^= 0x01;
        if (!inner_.send_line(sent)) return false;
        return what != fault::twice || inner_.send_line(sent);
    }
    bool send_data(const uint8_t *bytes, size_t size) override {
        const fault what = choose ? choose(false, ++data_frames) : fault::pass;
        if (what == fault::drop) return true;
        std::vector<uint8_t> sent(bytes, bytes + size);
        if (what == fault::spoil && size > 0) sent[size / 2] ^= 0x10;
        if (!inner_.send_data(sent.data(), size)) return false;
        return what != fault::twice || inner_.send_data(sent.data(), size);
    }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        return inner_.receive_within(into, timeout_s);
    }
    std::string failure_words() override { return inner_.failure_words(); }
    uint64_t now_ms() override { return inner_.now_ms(); }

private:
    session::channel &inner_;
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

// The test as a client without rules: a line sent, the reply to it (the
// first frame holding a reply line other than a keep-alive; "" when none
// came within the time limit).
inline std::string say_line(session::channel &link, const std::string &line) {
    if (!link.send_line(line)) return "";
    session::frame incoming;
    while (link.receive(incoming)) {
        const std::string text = incoming.text();
        if (!text.empty() && text[0] != '+') return text;
    }
    return "";
}

}  // namespace session_test

#endif
