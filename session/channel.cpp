// The channel on the public link interface (see link_channel.h).
#include <chrono>

#include "parlink/parlink.h"
#include "session/link_channel.h"

namespace session {

std::string frame::text() const {
    std::string line(reinterpret_cast<const char *>(bytes), size);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) line.resize(line.size() - 2);
    return line;
}

bool link_channel::send_line(const std::string &line) {
    if (line.size() > line_max_bytes || line.find('\0') != std::string::npos) return false;
    return par_send_line(line.c_str(), timeout_s_) != 0;
}

bool link_channel::send_data(const uint8_t *bytes, size_t size) {
    if (size > data_frame_bytes) return false;
    return par_send_buf(bytes, static_cast<int16_t>(size), timeout_s_) != 0;
}

bool link_channel::receive_within(frame &into, int16_t timeout_s) {
    int16_t length = 0;
    if (par_rcv_buf(into.bytes, &length, timeout_s) == 0) return false;
    into.size = static_cast<size_t>(length);
    return true;
}

std::string link_channel::failure_words() {
    const int16_t status = par_get_error();
    switch (status) {
    case PAR_ERR_TIME_LIMIT: return "the time limit passed";
    case PAR_ERR_BROKE_OFF: return "the transfer broke off";
    case PAR_ERR_ARGUMENT: return "an argument was out of range";
    case PAR_ERR_BAD_FRAMES: return "ten frames in a row were bad";
    case PAR_ERR_NOT_OPEN: return "the link is not open";
    default: break;
    }
    return "link status " + std::to_string(status);
}

uint64_t link_channel::now_ms() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace session
