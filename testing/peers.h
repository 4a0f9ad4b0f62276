// Reactive peers for the test double: they play the other machine's side
// of the line protocol, answering every change of this side's lines at
// once, so that whole frames cross without a second process.  Part of the
// testing library (parlink_testing).
#ifndef PARLINK_TESTING_PEERS_H
#define PARLINK_TESTING_PEERS_H

#include <cstdint>
#include <vector>

#include "testing/double.h"

namespace peers {

// The CRC of the frame format, written independently of the library.
uint16_t crc16(const std::vector<uint8_t> &bytes);

// The bytes of a frame on the wire: header, data, CRC (high bytes first).
std::vector<uint8_t> wire_frame(uint8_t type, const std::vector<uint8_t> &data, uint16_t declared_length);
std::vector<uint8_t> wire_frame(uint8_t type, const std::vector<uint8_t> &data);

// Plays the receiver of the frames that this side sends.
class receiver {
public:
    // data_port: the data register address this side writes (0x378 ...).
    explicit receiver(uint16_t data_port = 0x378);
    void install();  // becomes the double's reactor

    // Verdicts: by default a frame is judged by its CRC.  bad_verdicts
    // frames are reported bad first, whatever their CRC.
    int bad_verdicts = 0;
    // Stop answering after this many bytes of a frame (-1: never).
    int stall_after_bytes = -1;
    // Take the end code of a frame but never give the verdict (false), so
    // that the sender's closing handshake runs out of time.
    bool answer_end = true;

    struct frame {
        std::vector<uint8_t> bytes;  // as received: header, data, CRC
        bool reported_good;
    };
    std::vector<frame> frames;  // frames whose closing handshake completed
    int calls = 0;              // opening handshakes answered

    void on_access(const par_double::access &a);

private:
    enum class phase { idle, answered, second_call, answered_again, high, low, verdict, release };
    uint16_t data_port_;
    phase phase_ = phase::idle;
    uint8_t high_ = 0;
    std::vector<uint8_t> bytes_;
    size_t expected_ = 0;
    bool good_ = false;
};

// Plays the sender of frames that this side receives.
class sender {
public:
    explicit sender(uint16_t data_port = 0x378);
    void install();  // becomes the double's reactor

    // Queue raw wire bytes (a frame from wire_frame, or anything else);
    // the peer calls as soon as it is idle.
    void queue(std::vector<uint8_t> wire);
    void queue_frame(uint8_t type, const std::vector<uint8_t> &data) { queue(wire_frame(type, data)); }
    // Send the same frame again after a "bad" verdict.
    bool resend_on_bad = false;
    // Stop after this many bytes of a frame (-1: never).
    int stall_after_bytes = -1;
    // Once a verdict is taken, keep showing the release (code 15, strobe
    // dropped) for this many virtual milliseconds after the receiver has
    // gone to rest, as a sender held up there would (0: leave it at once).
    uint32_t hold_release_ms = 0;

    std::vector<int> verdicts;  // codes received in closing handshakes (1 good, 2 bad)

    void on_access(const par_double::access &a);
    void call_if_idle();

private:
    enum class phase { idle, calling, second_call, answered_again, high, low, verdict, release, holding };
    void present(uint8_t lines);
    void frame_done();
    uint32_t release_at_ms_ = 0;
    uint16_t data_port_;
    phase phase_ = phase::idle;
    std::vector<std::vector<uint8_t>> queue_;
    std::vector<uint8_t> current_;
    size_t next_ = 0;
};

}  // namespace peers

#endif
