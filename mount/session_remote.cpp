// The mount's remote over the session client: each call is one
// operation of the client, which keeps the session (its hello, the one
// repeat of a command whose reply was lost).
#include "mount/session_remote.h"

#include <atomic>

#include "session/client.h"

namespace mountfs {

namespace {

// The link as the client sees it, counting the frames that come in.
class counting_channel final : public session::channel {
public:
    // Stands between the client and the link, passing each call on unchanged; only receive_within
    // adds something, the count that link_runner::run watches to tell a slow answer from none. The
    // inner channel is held by reference, so it must outlive this one.
    explicit counting_channel(session::channel &inner) : inner_(inner) {}
    int16_t timeout_s() const override { return inner_.timeout_s(); }
    bool send_line(const std::string &line) override { return inner_.send_line(line); }
    bool send_data(const uint8_t *bytes, size_t size) override { return inner_.send_data(bytes, size); }
    bool receive_within(session::frame &into, int16_t timeout_s) override {
        const bool got = inner_.receive_within(into, timeout_s);
        // Only a receive that succeeded counts; a timed-out one must not, or link_runner would
        // move its deadline on with nothing arriving.
        if (got) ++frames_;
        return got;
    }
    void stay_silent(uint64_t quiet_ms) override { inner_.stay_silent(quiet_ms); }
    bool other_end_calling() override { return inner_.other_end_calling(); }
    std::string where() override { return inner_.where(); }
    std::string failure_words() override { return inner_.failure_words(); }
    uint64_t now_ms() override { return inner_.now_ms(); }
    uint64_t frames() const { return frames_.load(); }

private:
    session::channel &inner_;
    // Atomic because the link thread adds to it while a caller waiting in link_runner::run reads
    // it without sharing a lock with the receive.
    std::atomic<uint64_t> frames_{0};
};

// Turns the client's status into the mount's own type, keeping the errno value and the words, so
// that code above the remote interface does not depend on the client's type.
op_status of(const session::op_status &status) { return {status.error, status.text}; }

class session_remote final : public remote {
public:
    // The client is given counted_ and not link itself; otherwise its frames would go uncounted
    // and each wait would end at its first deadline.
    session_remote(session::channel &link, const session::client_settings &settings)
        : counted_(link), client_(counted_, settings) {}
    bool hello(std::string &problem) { return client_.hello(problem); }

    op_status stat(const path_names &path, entry &out) override { return of(client_.stat(path, out)); }
    op_status list_page(const path_names &folder, const std::string &after, std::vector<entry> &out,
                        bool &more) override {
        return of(client_.list_page(folder, after, out, more));
    }
    op_status read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                   entry &facts) override {
        return of(client_.read(path, offset, length, out, facts));
    }
    op_status upload_open(const path_names &path, bool copy_existing, uint32_t &handle) override {
        return of(client_.upload_open(path, copy_existing, handle));
    }
    op_status upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) override {
        return of(client_.upload_write(handle, offset, bytes, count));
    }
    op_status upload_resize(uint32_t handle, uint64_t size) override { return of(client_.upload_resize(handle, size)); }
    op_status upload_commit(uint32_t handle, const std::optional<size_crc> &expect) override {
        return of(client_.upload_commit(handle, expect));
    }
    op_status upload_abandon(uint32_t handle) override { return of(client_.upload_abandon(handle)); }
    op_status remove(const path_names &path) override { return of(client_.remove(path)); }
    op_status remove_folder(const path_names &path) override { return of(client_.remove_folder(path)); }
    op_status rename(const path_names &from, const path_names &to, bool replace) override {
        return of(client_.rename(from, to, replace));
    }
    op_status truncate(const path_names &path, uint64_t size) override { return of(client_.truncate(path, size)); }
    op_status stamp(const path_names &path, std::optional<file_time> mtime, std::optional<uint32_t> mode) override {
        // Stays empty when no mtime is given, so that an absent time reaches the client as absent
        // and not as a time of zero.
        std::optional<session::timestamp> when;
        if (mtime) when = session::timestamp{*mtime};
        return of(client_.stamp(path, when, mode));
    }
    op_status make_folder(const path_names &path) override { return of(client_.make_folder(path)); }
    op_status space(const path_names &path, uint64_t &free_bytes, uint64_t &total_bytes) override {
        return of(client_.space(path, free_bytes, total_bytes));
    }
    op_status reconnect() override { return of(client_.reconnect()); }
    // link_runner asks this directly on its caller's thread, without queueing it behind the call
    // under way.
    bool link_known_down() const override { return client_.link_known_down(); }
    uint64_t frames_received() const override { return counted_.frames(); }

private:
    // Declared before client_, as members are built in this order and destroyed in reverse: the
    // channel exists before the client is given it and is still there while the client is
    // destroyed.
    counting_channel counted_;
    session::client client_;
};

}  // namespace

std::unique_ptr<remote> make_session_remote(session::channel &link, std::string &problem) {
    session::client_settings settings;
    settings.name = "mount";
    auto made = std::make_unique<session_remote>(link, settings);
    // The hello is made here, on the calling thread, before any link_runner can hold this remote.
    // On failure the half-started remote is destroyed on return and only problem tells why; link
    // stays the caller's in both cases and must outlive the remote returned.
    if (!made->hello(problem)) return nullptr;
    return made;
}

}  // namespace mountfs
