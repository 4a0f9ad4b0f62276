// Decoding of a fuzz input, the peer that plays its lines, and the set-up
// and call of one receiving operation (see harness.h).
#include "harness.h"

#include <algorithm>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace fuzz {
namespace {
constexpr uint8_t op_mask = 0x03;
constexpr uint8_t limit_shift = 2;
constexpr uint8_t limit_mask = 0x03;
constexpr uint8_t mode_shift = 4;
constexpr uint8_t mode_mask = 0x03;
constexpr uint8_t held_bit = 0x40;
constexpr uint8_t setup_bit = 0x80;
constexpr uint8_t setup_closed = 0x01;
constexpr uint8_t setup_small_stream = 0x02;

constexpr uint8_t strobe = 0x10;       // D4
constexpr uint8_t code_mask = 0x0F;    // D0-D3
constexpr uint8_t lines_mask = 0x1F;   // D0-D4
constexpr uint8_t rest = 0x00;
constexpr uint8_t rest_status = 0x87;  // the status of a peer at rest

// The index is two bits of input, so all four values need an entry. Entries 0 to 2 match the
// line_mode values, which lets prefix write the enum value straight into these bits.
constexpr line_mode modes[4] = {line_mode::reactive, line_mode::interlocked, line_mode::raw,
                                line_mode::interlocked};
}  // namespace

// Example: the bytes 54 05 00 (hex) select par_rcv_data, time limit index 1, interlocked lines and
// five held bytes, which follow.
input parse(const uint8_t *data, size_t size) {
    input in;
    size_t at = 0;
    // Past the end this yields 0 and leaves the position alone, so an empty input still parses and
    // size - at can't wrap below zero.
    const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const uint8_t selector = next();
    in.opt.op = static_cast<operation>(selector & op_mask);
    in.opt.limit_index = static_cast<uint8_t>((selector >> limit_shift) & limit_mask);
    in.opt.lines = modes[(selector >> mode_shift) & mode_mask];
    in.opt.held = (selector & held_bit) != 0;
    if ((selector & setup_bit) != 0) {
        const uint8_t setup = next();
        in.opt.closed = (setup & setup_closed) != 0;
        in.opt.small_stream = (setup & setup_small_stream) != 0;
    }
    if (in.opt.held) {
        size_t count = next();
        count |= static_cast<size_t>(next()) << 8;
        // Any two count bytes are accepted: 2048 stays 2048, while 2049 wraps to 0.
        count %= held_max + 1;
        in.held.assign(count, 0);
        const size_t present = std::min(count, size - at);
        std::copy(data + at, data + at + present, in.held.begin());
        at += present;
    }
    // The lines are not copied, so data must outlive the returned input and any line_player built
    // from it.
    in.lines = data + at;
    in.line_count = size - at;
    return in;
}

// The order of fields must follow parse exactly. held may have at most held_max bytes, since parse
// reduces a larger count, and it is left out unless o.held is set.
std::vector<uint8_t> prefix(const options &o, const std::vector<uint8_t> &held) {
    uint8_t selector = static_cast<uint8_t>(static_cast<uint8_t>(o.op) & op_mask);
    selector = static_cast<uint8_t>(selector | ((o.limit_index & limit_mask) << limit_shift));
    selector = static_cast<uint8_t>(selector | (static_cast<uint8_t>(o.lines) << mode_shift));
    if (o.held) selector |= held_bit;
    const bool setup = o.closed || o.small_stream;
    if (setup) selector |= setup_bit;
    std::vector<uint8_t> bytes{selector};
    if (setup) bytes.push_back(static_cast<uint8_t>((o.closed ? setup_closed : 0) | (o.small_stream ? setup_small_stream : 0)));
    if (o.held) {
        bytes.push_back(static_cast<uint8_t>(held.size() & 0xFF));
        bytes.push_back(static_cast<uint8_t>(held.size() >> 8));
        bytes.insert(bytes.end(), held.begin(), held.end());
    }
    return bytes;
}

// Example: code 5 gives 0x15 while own is 0x00, and 0x05 once own has the strobe raised (0x10).
uint8_t interlocked_lines(uint8_t code, uint8_t own) {
    return static_cast<uint8_t>((code & code_mask) | ((own & strobe) != 0 ? 0 : strobe));
}

void prepare(const input &in) {
    support::reset_library();
    par_double::set_logging(false);
    par_double::set_ms_per_clock_read(ms_per_clock_read);
    // Clears what an earlier input left in the transfer buffer, so a run depends on its own input
    // only.
    std::fill(std::begin(par_xfer_buf), std::end(par_xfer_buf), uint8_t{0});
    if (!in.opt.closed) par_open(PAR_INTERFACE_PRINTER, 0);
    for (uint8_t byte : in.held) par_ring_put(byte);
}

line_player::line_player(const input &in) : mode_(in.opt.lines), lines_(in.lines), count_(in.line_count) {
    if (mode_ == line_mode::raw) {
        // One byte is used up per status read, whatever this side writes.
        par_double::set_status_source([this](uint64_t) -> uint8_t {
            return next_ < count_ ? lines_[next_++] : rest_status;
        });
        return;
    }
    // The first byte is on the lines before this side has written anything; each later one waits
    // for a data register write.
    present_next(rest);
    const uint16_t data_port = par_data_port;
    par_double::set_reactor([this, data_port](const par_double::access &a) {
        if (a.write && a.address == data_port) present_next(a.value);
    });
}

// Both hooks capture this, so they must be gone before the object is.
line_player::~line_player() {
    par_double::set_reactor(nullptr);
    par_double::set_status_source(nullptr);
}

void line_player::present_next(uint8_t own) {
    if (next_ >= count_) {
        par_double::set_peer(rest);
        return;
    }
    const uint8_t byte = lines_[next_++];
    // Example: the byte 0xF5 gives 0x15 in reactive mode, but 0x05 in interlocked mode when own is
    // 0x10.
    par_double::set_peer(mode_ == line_mode::interlocked ? interlocked_lines(byte, own)
                                                         : static_cast<uint8_t>(byte & lines_mask));
}

// Only par_rcv_data fills in out.type. The last-status word is not part of the outcome; callers
// read it with par_get_error afterwards.
outcome run(const options &o, uint8_t *buffer, std::FILE *stream, par_progress_fn progress) {
    outcome out;
    const int16_t limit = time_limits[o.limit_index];
    switch (o.op) {
        case operation::rcv_data: out.result = par_rcv_data(buffer, limit, &out.type); break;
        case operation::rcv_file: out.result = par_rcv_file(stream, progress, limit); break;
        case operation::wait_reply: out.result = par_wait_reply(limit); break;
        case operation::wait_prompt: out.result = par_wait_prompt(limit); break;
    }
    return out;
}

}  // namespace fuzz
