// Reactive peers for the test double (see peers.h).  Each follows the line
// protocol as the other machine would: it changes its lines only after it
// has seen the change that this side made last.
#include "testing/peers.h"

#include <utility>

namespace peers {
namespace {
// Two state machines, receiver and sender, play one end of a nibble-wide handshake from the
// double's reactor. A value written to the watched data port moves phase_ on, and the peer's lines
// are set in reply. A frame runs through a two-step call, then its bytes as a high nibble with the
// strobe raised and a low nibble with it lowered, then end code, verdict and release. Values that
// do not fit the current phase are ignored. The double holds one reactor, so the peer installed
// last is the one driven.
constexpr uint8_t strobe = 0x10;
constexpr uint8_t code_mask = 0x0F;
constexpr uint8_t rest = 0x00;
constexpr uint8_t call = 0x05, answer = 0x03, call_again = 0x0A, answer_again = 0x0C;
// release has the strobe bit clear, so raised() is false for it and it has to be matched by its
// full value.
constexpr uint8_t end_of_frame = 0x09, good = 0x01, bad = 0x02, release = 0x0F;
constexpr size_t header_bytes = 8, crc_bytes = 2;

bool raised(uint8_t lines) { return (lines & strobe) != 0; }
}  // namespace

// Message bits enter at the low end, lowest bit of each byte first, with no zero bits appended
// after them. The single byte 0x01 sets crc to 1, and seven further shifts give 0x0080. Empty
// input gives 0.
uint16_t crc16(const std::vector<uint8_t> &bytes) {
    uint16_t crc = 0;
    for (uint8_t byte : bytes) {
        for (int k = 0; k < 8; ++k) {
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>((crc << 1) | ((byte >> k) & 1));
            if (top) crc ^= 0x1021;
        }
    }
    return crc;
}

// declared_length is not compared with data.size(), so a test can build a frame whose length field
// disagrees with its data while the CRC still matches. A declared 0x0102 is stored as 0x01, 0x02.
std::vector<uint8_t> wire_frame(uint8_t type, const std::vector<uint8_t> &data, uint16_t declared_length) {
    std::vector<uint8_t> bytes{type, 0, 0, 0, 0, 0, static_cast<uint8_t>(declared_length >> 8),
                               static_cast<uint8_t>(declared_length & 0xFF)};
    bytes.reserve(header_bytes + data.size() + crc_bytes);
    for (uint8_t byte : data) bytes.push_back(byte);
    const uint16_t crc = crc16(bytes);
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    return bytes;
}

std::vector<uint8_t> wire_frame(uint8_t type, const std::vector<uint8_t> &data) {
    return wire_frame(type, data, static_cast<uint16_t>(data.size()));
}

// ---- receiver ---------------------------------------------------------------

receiver::receiver(uint16_t data_port) : data_port_(data_port) {}

// The reactor keeps this pointer, so the object must stay alive and in place until the reactor is
// replaced. par_double::install() drops the reactor and so has to run first.
void receiver::install() {
    par_double::set_reactor([this](const par_double::access &a) { on_access(a); });
}

void receiver::on_access(const par_double::access &a) {
    if (!a.write || a.address != data_port_) return;
    const uint8_t d = a.value;
    switch (phase_) {
        case phase::idle:
            if (d == (call | strobe)) {
                ++calls;
                par_double::set_peer(answer | strobe);
                phase_ = phase::answered;
            }
            break;
        case phase::answered:
            if (!raised(d)) {
                par_double::set_peer(rest);
                phase_ = phase::second_call;
            }
            break;
        case phase::second_call:
            if (d == (call_again | strobe)) {
                par_double::set_peer(answer_again | strobe);
                phase_ = phase::answered_again;
            }
            break;
        case phase::answered_again:
            if (!raised(d)) {
                par_double::set_peer(rest);
                bytes_.clear();
                expected_ = header_bytes + crc_bytes;
                phase_ = phase::high;
            }
            break;
        case phase::high:
            if (!raised(d)) break;
            // The end code raises the strobe just like a high nibble, so the byte count has to
            // tell them apart before the value is taken as data.
            if (bytes_.size() == expected_) {
                // All bytes are in: this is the end code, answer with the verdict.
                if ((d & code_mask) != end_of_frame || !answer_end) break;
                std::vector<uint8_t> covered(bytes_.begin(), bytes_.end() - crc_bytes);
                const uint16_t crc = crc16(covered);
                good_ = bytes_[bytes_.size() - 2] == (crc >> 8) && bytes_.back() == (crc & 0xFF);
                if (bad_verdicts > 0) {
                    --bad_verdicts;
                    good_ = false;
                }
                par_double::set_peer(static_cast<uint8_t>((good_ ? good : bad) | strobe));
                phase_ = phase::verdict;
                break;
            }
            // Without the acknowledge the phase stays at high and the frame goes no further. 0
            // stalls before the first byte; a negative value turns this off.
            if (stall_after_bytes >= 0 && bytes_.size() >= static_cast<size_t>(stall_after_bytes)) break;
            high_ = d & code_mask;
            par_double::set_peer(strobe);
            phase_ = phase::low;
            break;
        case phase::low:
            if (raised(d)) break;
            bytes_.push_back(static_cast<uint8_t>((high_ << 4) | (d & code_mask)));
            if (bytes_.size() == header_bytes) {
                // Length bytes 0x00, 0x03 give 8 + 3 + 2 = 13.
                expected_ = header_bytes + ((static_cast<size_t>(bytes_[6]) << 8) | bytes_[7]) + crc_bytes;
            }
            par_double::set_peer(rest);
            phase_ = phase::high;
            break;
        case phase::verdict:
            if (d == release) {
                par_double::set_peer(rest);
                phase_ = phase::release;
            }
            break;
        case phase::release:
            if (d == rest) {
                // Recorded only at the final rest, refused frames included; bytes_ still holds
                // header and CRC.
                frames.push_back({bytes_, good_});
                phase_ = phase::idle;
            }
            break;
    }
}

// ---- sender -------------------------------------------------------------------

sender::sender(uint16_t data_port) : data_port_(data_port) {}

void sender::install() {
    par_double::set_reactor([this](const par_double::access &a) { on_access(a); });
    call_if_idle();
}

// An idle sender calls at once by setting the peer's lines. A later par_double::install() would
// clear that call while phase_ stays at calling, so reset the double first.
void sender::queue(std::vector<uint8_t> wire) {
    queue_.push_back(std::move(wire));
    call_if_idle();
}

void sender::present(uint8_t lines) { par_double::set_peer(lines); }

void sender::call_if_idle() {
    if (phase_ != phase::idle || queue_.empty()) return;
    current_ = queue_.front();
    queue_.erase(queue_.begin());
    next_ = 0;
    present(call | strobe);
    phase_ = phase::calling;
}

void sender::frame_done() {
    present(rest);
    phase_ = phase::idle;
    // Put back at the front before the next call, so a refused frame goes out ahead of those
    // waiting, again after each bad verdict.
    if (resend_on_bad && !verdicts.empty() && verdicts.back() == bad) queue_.insert(queue_.begin(), current_);
    call_if_idle();
}

void sender::on_access(const par_double::access &a) {
    // Checked before the write filter so that reads can end the hold too. Accesses do not advance
    // the clock; a clock reading or advance_ms() must carry it to the release time.
    if (phase_ == phase::holding) {
        if (a.time_ms >= release_at_ms_) frame_done();
        return;
    }
    if (!a.write || a.address != data_port_) return;
    const uint8_t d = a.value;
    switch (phase_) {
        case phase::idle: break;
        case phase::calling:
            if (d == (answer | strobe)) {
                present(rest);
                phase_ = phase::second_call;
            }
            break;
        case phase::second_call:
            if (d == rest) {
                present(call_again | strobe);
                phase_ = phase::answered_again;
            }
            break;
        case phase::answered_again:
            if (d == (answer_again | strobe)) {
                present(rest);
                phase_ = phase::low;  // waits for the receiver's rest, then the first byte
            }
            break;
        case phase::high:
            if (d == strobe) {  // acknowledge of the high nibble
                // A byte 0xA5 went out as 0x1A and is completed here with 0x05.
                present(current_[next_] & code_mask);
                ++next_;
                phase_ = phase::low;
            }
            break;
        case phase::low:
            if (d != rest) break;
            // Tested before the end check, so a limit equal to the frame size holds back the end
            // code.
            if (stall_after_bytes >= 0 && next_ >= static_cast<size_t>(stall_after_bytes)) break;
            if (next_ < current_.size()) {
                present(static_cast<uint8_t>((current_[next_] >> 4) | strobe));
                phase_ = phase::high;
            } else {
                present(end_of_frame | strobe);
                phase_ = phase::verdict;
            }
            break;
        case phase::verdict:
            if (raised(d)) {
                verdicts.push_back(d & code_mask);
                present(release);
                phase_ = phase::release;
            }
            break;
        case phase::release:
            if (d != rest) break;
            if (hold_release_ms > 0) {
                // With rest seen at 200 and a hold of 50, release stays on the lines until an
                // access stamped 250 or later.
                release_at_ms_ = a.time_ms + hold_release_ms;
                phase_ = phase::holding;
                break;
            }
            frame_done();
            break;
        case phase::holding: break;
    }
}

}  // namespace peers
