// The layout of a fuzz input and the set-up around one receiving operation,
// shared by the fuzz target, its plain file runner and the seed writer, so
// that a seed written from a real exchange replays byte for byte.
//
// Input layout:
//   byte 0   selector
//              bits 0-1  operation: par_rcv_data, par_rcv_file,
//                        par_wait_reply, par_wait_prompt
//              bits 2-3  time limit: 0, 1 or 2 s, or 61 (out of range)
//              bits 4-5  line mode: 0 reactive, 1 and 3 interlocked, 2 raw
//              bit 6     held bytes follow (bytes left by a collision)
//              bit 7     a set-up byte follows
//   if bit 7: the set-up byte: bit 0 the link stays closed; bit 1
//             par_rcv_file writes to a stream with room for 64 bytes only
//   if bit 6: two bytes, a count (little-endian, modulo 2049), then that
//             many bytes to hold in the collision ring (missing ones 0)
//   the rest: the peer's lines.
//     reactive:    the first byte is the peer's data lines (D0-D4, upper
//                  bits ignored) when the operation starts; each further
//                  byte becomes its lines at the next write of this side's
//                  data register.
//     interlocked: the same, but each byte gives only the code lines
//                  (D0-D3) and the peer's strobe answers this side's:
//                  raised while this side's is dropped and dropped while it
//                  is raised, as a sender's strobe does.  Every input then
//                  keeps the handshakes going, so long frames are reached.
//     raw:         each byte is the status register for one status read.
//   When the lines run out the peer goes to rest and stays there; the
//   virtual clock then lets every time limit pass after a few polls.
#ifndef PARLINK_FUZZ_HARNESS_H
#define PARLINK_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "parlink/parlink.h"

namespace fuzz {

enum class operation : uint8_t { rcv_data = 0, rcv_file = 1, wait_reply = 2, wait_prompt = 3 };
enum class line_mode : uint8_t { reactive = 0, interlocked = 1, raw = 2 };

struct options {
    operation op = operation::rcv_data;
    uint8_t limit_index = 0;  // into time_limits
    line_mode lines = line_mode::interlocked;
    bool held = false;
    bool closed = false;
    bool small_stream = false;
};

inline constexpr int16_t time_limits[4] = {0, 1, 2, 61};
inline constexpr size_t held_max = 2048;
inline constexpr size_t small_stream_bytes = 64;
inline constexpr size_t buffer_bytes = 2048;  // every receive buffer's room

// Milliseconds that each clock reading moves the virtual clock on: a wait's
// 3-second give-up then takes 30 polls and the retrying receive's time
// limit at most 30 more, which keeps every run short.
inline constexpr uint32_t ms_per_clock_read = 100;

struct input {
    options opt;
    std::vector<uint8_t> held;  // bytes to hold in the collision ring
    const uint8_t *lines = nullptr;
    size_t line_count = 0;
};

input parse(const uint8_t *data, size_t size);

// The bytes in front of the lines for o and held (the inverse of parse).
std::vector<uint8_t> prefix(const options &o, const std::vector<uint8_t> &held);

// The peer's data lines that the interlocked mode presents for code when
// this side's data register holds own.
uint8_t interlocked_lines(uint8_t code, uint8_t own);

// Puts the library back to program start with the test double installed
// (logging off, the virtual clock as above), opens the printer port unless
// the input keeps the link closed, and holds the input's bytes in the ring.
void prepare(const input &in);

// Plays the input's lines as the peer from construction to destruction,
// through the double's status source (raw) or its reactor.  Construct it
// after prepare().
class line_player {
public:
    explicit line_player(const input &in);
    ~line_player();
    line_player(const line_player &) = delete;
    line_player &operator=(const line_player &) = delete;

private:
    void present_next(uint8_t own);
    line_mode mode_;
    const uint8_t *lines_;
    size_t count_;
    size_t next_ = 0;
};

// The outcome of one receiving operation.
struct outcome {
    int16_t result = 0;
    int16_t type = -1;  // par_rcv_data's type_out; -1 while unwritten
};

// Runs the selected operation.  buffer has room for buffer_bytes and is
// used by par_rcv_data only; stream by par_rcv_file only.
outcome run(const options &o, uint8_t *buffer, std::FILE *stream, par_progress_fn progress);

}  // namespace fuzz

#endif
