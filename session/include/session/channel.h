// The session's use of the link, behind one interface: command lines and
// replies as frames, file data as buffer frames of up to 2048 bytes, and
// the clock that time limits are kept on.  link_channel.h puts it on the
// public link interface; memory_channel.h joins two ends in memory for
// tests.
#ifndef PARLINK_SESSION_CHANNEL_H
#define PARLINK_SESSION_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace session {

inline constexpr size_t data_frame_bytes = 2048;
inline constexpr size_t line_max_bytes = 2046;  // CR LF make up the frame
static_assert(line_max_bytes + 2 == data_frame_bytes);

// One received frame.
struct frame {
    uint8_t bytes[data_frame_bytes];
    size_t size = 0;
    int type = 0;  // the link's frame type; the session sends type 0 only
    std::string text() const;  // the bytes less a closing CR LF
};

class channel {
public:
    virtual ~channel() = default;
    // The time limit of every frame, in seconds (0 to 60).
    virtual int16_t timeout_s() const = 0;
    // Each is true when the frame went out (or came in); else
    // failure_words says why.  A line longer than line_max_bytes or
    // holding a NUL is not sent.
    virtual bool send_line(const std::string &line) = 0;
    virtual bool send_data(const uint8_t *bytes, size_t size) = 0;
    virtual bool receive_within(frame &into, int16_t timeout_s) = 0;
    bool receive(frame &into) { return receive_within(into, timeout_s()); }
    // Takes nothing from the link until the other end has not called for
    // quiet_ms, then drops what it held: a sender that keeps calling
    // fails on its own time limit.
    virtual void stay_silent(uint64_t quiet_ms) = 0;
    // Whether the other end is calling now (it tries to send, or is in
    // the middle of an exchange).
    virtual bool other_end_calling() = 0;
    // Waits, at little cost to the processor, until the other end calls,
    // for at most within_ms; false when it did not.  For a wait that
    // expects no frame soon (after a keep-alive); a frame that a
    // collision left held is not seen, so the default calls at once.
    virtual bool wait_for_call(uint64_t within_ms) {
        (void)within_ms;
        return true;
    }
    // How long a program has held the other end, in whole seconds since
    // this end first saw it there; peer_not_held, or peer_unknown where
    // the link cannot tell (a real printer port).
    static constexpr int peer_not_held = -1;
    static constexpr int peer_unknown = -2;
    virtual int peer_held_s() { return peer_unknown; }
    // Where the link is: the cable file or the device, in words.
    virtual std::string where() = 0;
    // Why the last call failed, in words.
    virtual std::string failure_words() = 0;
    // Milliseconds on the clock that time limits are kept on.
    virtual uint64_t now_ms() = 0;
};

}  // namespace session

#endif
