// The channel on the public link interface (see link_channel.h).
#include <chrono>
#include <thread>

#include "parlink/parlink.h"
#include "session/link_channel.h"

namespace session {

std::string frame::text() const {
    std::string line(reinterpret_cast<const char *>(bytes), size);
    // One CR LF at the end is taken off; a line without it comes back whole.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    return line;
}

bool link_channel::send_line(const std::string &line) {
    // The library gets a C string, so a NUL inside the line would cut it short without a word.
    if (line.size() > line_max_bytes || line.find('\0') != std::string::npos) return false;
    return par_send_line(line.c_str(), timeout_s_) != 0;
}

bool link_channel::send_data(const uint8_t *bytes, size_t size) {
    // Checked before size is narrowed to int16_t.
    if (size > data_frame_bytes) return false;
    return par_send_buf(bytes, static_cast<int16_t>(size), timeout_s_) != 0;
}

// On failure into keeps its old size and type, though its bytes may have changed.
bool link_channel::receive_within(frame &into, int16_t timeout_s) {
    int16_t length = 0;
    int16_t type = 0;
    if (par_rcv_frame(into.bytes, &length, &type, timeout_s) == 0) return false;
    into.size = static_cast<size_t>(length);
    into.type = type;
    return true;
}

void link_channel::stay_silent(uint64_t quiet_ms) {
    uint64_t quiet_since = now_ms();
    while (now_ms() - quiet_since < quiet_ms) {
        // A non-zero state of any kind starts the quiet time again, so this lasts longer than
        // quiet_ms while the line is in use. other_end_calling accepts the value 1 alone.
        if (par_check_busy() != 0) quiet_since = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool link_channel::other_end_calling() { return par_check_busy() == 1; }

bool link_channel::wait_for_call(uint64_t within_ms) {
    // A look at the peer's strobe every 5 ms: a reply waits at most that
    // long, and the waiting costs next to nothing (R10.9).
    const uint64_t until = now_ms() + within_ms;
    for (;;) {
        // The look comes before the time test, so within_ms 0 still gives one look.
        if (par_check_busy() == 1) return true;
        if (now_ms() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string link_channel::where() {
    std::string text(PAR_WHERE_BYTES, '\0');
    const int16_t length = par_where(text.data(), static_cast<int16_t>(text.size()));
    if (length <= 0) return "the link";
    // Cut to the reported length, or the text would keep its NUL padding.
    text.resize(static_cast<size_t>(length));
    return text;
}

std::string link_channel::failure_words() { return par_status_text(par_get_error()); }

int link_channel::peer_held_s() {
    const int16_t held = par_peer_held();
    if (held >= 0) return held;
    // Every other negative value becomes peer_unknown.
    return held == PAR_PEER_NOT_HELD ? peer_not_held : peer_unknown;
}

uint64_t link_channel::now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace session
