// Writes the seed corpus: each seed is a real exchange, a scripted sender
// peer playing its frames against one receiving operation, recorded as the
// lines (or status readings) that this side saw, behind the selector
// bytes of the fuzz input.  Every seed is replayed before it is written
// and must give the recorded outcome again.
//
//   parlink_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"
#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/peers.h"

namespace {

using bytes = std::vector<uint8_t>;

struct seed {
    const char *name;
    fuzz::options opt;
    std::vector<bytes> frames;  // wire frames the peer sends, in order
    bytes held;
    // The lines are those that an interlocked sender of the frames would
    // present, not a recording: for frames that this side rightly gives up
    // on part way, so that the seed still carries every byte of them.
    bool synthesized = false;
};

bytes text(const char *s) { return bytes(s, s + std::string(s).size()); }

bytes with_bad_crc(bytes wire) {
    wire.back() ^= 0x01;
    return wire;
}

// A frame whose header bytes 1 to 5 are not zero, with a matching CRC.
bytes with_reserved_set(const bytes &data) {
    bytes wire{0, 0x11, 0x21, 0x31, 0x41, 0x51, static_cast<uint8_t>(data.size() >> 8),
               static_cast<uint8_t>(data.size() & 0xFF)};
    wire.insert(wire.end(), data.begin(), data.end());
    const uint16_t crc = peers::crc16(wire);
    wire.push_back(static_cast<uint8_t>(crc >> 8));
    wire.push_back(static_cast<uint8_t>(crc & 0xFF));
    return wire;
}

// The codes that an interlocked sender presents for its frames (see
// harness.h), one for each write that this side makes: the call (5) at the
// start and again at the first write of the answer, the drop, the second
// call (10) twice and the drop, two nibbles for each byte, then the end
// code (9) for both writes of the verdict and the release (15).
bytes interlocked_codes(const std::vector<bytes> &frames) {
    bytes codes;
    for (const bytes &wire : frames) {
        codes.insert(codes.end(), {5, 5, 0, 10, 10, 0});
        for (uint8_t byte : wire) codes.insert(codes.end(), {static_cast<uint8_t>(byte >> 4), static_cast<uint8_t>(byte & 0x0F)});
        codes.insert(codes.end(), {9, 9, 15});
    }
    return codes;
}

fuzz::options opt(fuzz::operation op, uint8_t limit_index) {
    fuzz::options o;
    o.op = op;
    o.limit_index = limit_index;
    return o;
}

fuzz::options raw(fuzz::options o) {
    o.lines = fuzz::line_mode::raw;
    return o;
}

fuzz::options reactive(fuzz::options o) {
    o.lines = fuzz::line_mode::reactive;
    return o;
}

fuzz::options closed(fuzz::options o) {
    o.closed = true;
    return o;
}

fuzz::options small_stream(fuzz::options o) {
    o.small_stream = true;
    return o;
}

fuzz::options holding(fuzz::options o) {
    o.held = true;
    return o;
}

// A first chunk of a file: 16 bytes with the file length at bytes 4 to 7.
bytes first_chunk(uint32_t file_length) {
    bytes b = text("FILEhead.chunk..");
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(file_length >> (8 * i));
    return b;
}

std::vector<seed> seeds() {
    using fuzz::operation;
    const auto frame = [](uint8_t type, const bytes &data) { return peers::wire_frame(type, data); };
    const bytes abc = text("abc");
    const bytes full(2048, 0x3C);
    const std::vector<bytes> ten_bad(10, with_bad_crc(frame(0, {})));
    return {
        {"rcv_data-abc", opt(operation::rcv_data, 1), {frame(0, abc)}, {}},
        {"rcv_data-empty", opt(operation::rcv_data, 1), {frame(0, {})}, {}},
        {"rcv_data-full", opt(operation::rcv_data, 1), {frame(0, full)}, {}},
        {"rcv_data-length-65535", opt(operation::rcv_data, 1), {peers::wire_frame(0, abc, 65535)}, {}},
        {"rcv_data-length-2049", opt(operation::rcv_data, 0), {peers::wire_frame(0, abc, 2049)}, {}},
        {"rcv_data-length-2049-whole", opt(operation::rcv_data, 1), {frame(0, bytes(2049, 0x3C))}, {}, true},
        {"rcv_data-bad-then-good", opt(operation::rcv_data, 2), {with_bad_crc(frame(0, abc)), frame(0, abc)}, {}},
        {"rcv_data-ten-bad", opt(operation::rcv_data, 1), ten_bad, {}},
        {"rcv_data-reserved-set", opt(operation::rcv_data, 1), {with_reserved_set(abc)}, {}},
        {"rcv_data-type-9", opt(operation::rcv_data, 1), {frame(9, abc)}, {}},
        {"rcv_data-silent", opt(operation::rcv_data, 0), {}, {}},
        {"rcv_data-held", holding(opt(operation::rcv_data, 0)), {}, text("held!")},
        {"rcv_data-held-full", holding(opt(operation::rcv_data, 0)), {}, full},
        {"rcv_data-closed", closed(opt(operation::rcv_data, 1)), {frame(0, abc)}, {}},
        {"rcv_data-limit-61", opt(operation::rcv_data, 3), {frame(0, abc)}, {}},
        {"rcv_data-abc-reactive", reactive(opt(operation::rcv_data, 1)), {frame(0, abc)}, {}},
        {"rcv_data-ten-bad-reactive", reactive(opt(operation::rcv_data, 1)), ten_bad, {}},
        {"rcv_data-length-65535-reactive", reactive(opt(operation::rcv_data, 1)), {peers::wire_frame(0, abc, 65535)},
         {}},
        {"rcv_data-abc-raw", raw(opt(operation::rcv_data, 1)), {frame(0, abc)}, {}},
        {"rcv_file-chunks", opt(operation::rcv_file, 1), {frame(1, first_chunk(20)), frame(3, text("tail"))}, {}},
        {"rcv_file-middle", opt(operation::rcv_file, 1),
         {frame(1, first_chunk(16 + 40 + 2)), frame(2, bytes(40, 0x11)), frame(3, text("ok"))}, {}},
        {"rcv_file-whole", opt(operation::rcv_file, 1), {frame(0, text("a file in one frame"))}, {}},
        {"rcv_file-short-first", opt(operation::rcv_file, 1), {frame(1, abc), frame(3, {})}, {}},
        {"rcv_file-held", holding(opt(operation::rcv_file, 1)), {frame(3, abc)}, text("held")},
        {"rcv_file-no-room", small_stream(opt(operation::rcv_file, 1)),
         {frame(1, first_chunk(16 + 100)), frame(3, bytes(100, 0x22))}, {}},
        {"rcv_file-raw", raw(opt(operation::rcv_file, 1)), {frame(0, abc)}, {}},
        {"wait_reply-ok", opt(operation::wait_reply, 1), {frame(0, text("ok!\r\n"))}, {}},
        {"wait_reply-percent", opt(operation::wait_reply, 1), {frame(0, text("no%\r\n"))}, {}},
        {"wait_reply-question-first", opt(operation::wait_reply, 1), {frame(0, text("?!\r\n"))}, {}},
        {"wait_reply-skip", opt(operation::wait_reply, 1), {frame(0, abc), frame(0, {}), frame(0, text("!"))}, {}},
        {"wait_reply-ten-bad", opt(operation::wait_reply, 1), ten_bad, {}},
        {"wait_reply-held", holding(opt(operation::wait_reply, 0)), {}, text("x!")},
        {"wait_reply-ok-reactive", reactive(opt(operation::wait_reply, 1)), {frame(0, text("ok!\r\n"))}, {}},
        {"wait_reply-raw", raw(opt(operation::wait_reply, 1)), {frame(0, text("!"))}, {}},
        {"wait_prompt", opt(operation::wait_prompt, 1), {frame(0, text("!")), frame(0, text(">"))}, {}},
    };
}

struct recording {
    fuzz::outcome out;
    int16_t status;
    bytes lines;
};

// The receiving side of the real exchange, with the lines recorded in the
// input's line mode.  The tail in which the peer only rests is left out:
// a peer whose input has run out rests.
recording record(const seed &s) {
    fuzz::input in;
    in.opt = s.opt;
    in.held = s.held;
    fuzz::prepare(in);
    recording rec;
    std::vector<bool> resting;
    peers::sender peer(par_data_port);
    for (const bytes &wire : s.frames) peer.queue(wire);
    const uint16_t data_port = par_data_port, status_port = par_status_port;
    const auto note_lines = [&] {
        const uint8_t lines = par_double::peer();
        rec.lines.push_back(s.opt.lines == fuzz::line_mode::interlocked ? lines & 0x0F : lines);
        resting.push_back(lines == 0x00);
    };
    if (s.opt.lines != fuzz::line_mode::raw) note_lines();
    par_double::set_reactor([&](const par_double::access &a) {
        peer.on_access(a);
        if (s.opt.lines == fuzz::line_mode::raw) {
            if (a.write || a.address != status_port) return;
            rec.lines.push_back(a.value);
            resting.push_back(a.value == par_double::status_for(0x00));
        } else if (a.write && a.address == data_port) {
            note_lines();
        }
    });
    static uint8_t buffer[fuzz::buffer_bytes];
    static uint8_t room[fuzz::small_stream_bytes];
    std::FILE *stream = s.opt.small_stream ? fmemopen(room, sizeof room, "wb") : std::fopen("/dev/null", "wb");
    std::setvbuf(stream, nullptr, _IONBF, 0);
    rec.out = fuzz::run(s.opt, buffer, stream, nullptr);
    rec.status = par_get_error();
    par_double::set_reactor(nullptr);
    std::fclose(stream);
    while (!resting.empty() && resting.back()) {
        resting.pop_back();
        rec.lines.pop_back();
    }
    return rec;
}

// The same operation against the fuzz input's own peer.
recording replay(const bytes &input) {
    const fuzz::input in = fuzz::parse(input.data(), input.size());
    fuzz::prepare(in);
    static uint8_t buffer[fuzz::buffer_bytes];
    static uint8_t room[fuzz::small_stream_bytes];
    std::FILE *stream = in.opt.small_stream ? fmemopen(room, sizeof room, "wb") : std::fopen("/dev/null", "wb");
    std::setvbuf(stream, nullptr, _IONBF, 0);
    recording rec;
    {
        const fuzz::line_player peer(in);
        rec.out = fuzz::run(in.opt, buffer, stream, nullptr);
    }
    rec.status = par_get_error();
    std::fclose(stream);
    return rec;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (const seed &s : seeds()) {
        const recording rec = record(s);
        if (s.opt.lines == fuzz::line_mode::interlocked && s.frames.size() == 1 && rec.out.result >= 0 &&
            rec.lines != interlocked_codes(s.frames)) {
            std::printf("%s: the interlocked codes differ from the recording\n", s.name);
            ++failures;
        }
        bytes input = fuzz::prefix(s.opt, s.held);
        const bytes lines = s.synthesized ? interlocked_codes(s.frames) : rec.lines;
        input.insert(input.end(), lines.begin(), lines.end());
        const recording again = replay(input);
        const bool same = again.out.result == rec.out.result && again.out.type == rec.out.type &&
                          again.status == rec.status;
        std::printf("%-28s %5zu bytes  result %5d  type %3d  last status %5d%s\n", s.name, input.size(),
                    rec.out.result, rec.out.type, rec.status, same ? "" : "  REPLAY DIFFERS");
        if (!same) {
            ++failures;
            continue;
        }
        const std::string path = std::string(argv[1]) + "/" + s.name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return failures == 0 ? 0 : 1;
}
