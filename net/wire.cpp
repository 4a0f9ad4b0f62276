// The frames of `parlink net` (docs/net.md, sections 2 to 4).
#include "net/wire.h"

#include <zlib.h>

#include <cassert>
#include <cstdio>
#include <cstring>

namespace net {

namespace {

// The high byte goes first, and bits above the low 16 are dropped: 0x0514 is stored as 05 14.
void put16(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t *at, uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xFFFF);
}

// Each byte is widened to 32 bits before it is shifted, so get32 can move the upper half up by 16
// in unsigned arithmetic, even with its top bit set.
uint32_t get16(const uint8_t *at) { return static_cast<uint32_t>(at[0]) << 8 | at[1]; }
uint32_t get32(const uint8_t *at) { return get16(at) << 16 | get16(at + 2); }

// zlib's crc32 of header bytes 0 to 3 and the payload (N2.1).
uint32_t frame_check(const uint8_t *header, const uint8_t *payload, size_t size) {
    uLong crc = crc32(0L, header, 4);
    // zlib's crc32 answers a null buffer with its start value, which would drop the header's
    // share, so an empty payload skips the call.
    if (size > 0) crc = crc32(crc, payload, static_cast<uInt>(size));
    return static_cast<uint32_t>(crc);
}

// Writer and reader share this test: write_hello asserts it and judge_payload sorts by it. Both
// mtu bounds are inclusive, and `heard` is not tested, so zero passes there.
bool hello_in_range(const hello &fields) {
    return fields.versions != 0 && fields.mtu >= mtu_min && fields.mtu <= mtu_max && fields.instance != 0;
}

// The class of a piece that passed N4.1, by its kind and payload.
void judge_payload(const uint8_t *payload, piece &p, uint8_t kind) {
    if (kind == kind_packet) {
        // An empty payload gives version 0 as well, and so becomes not_ip.
        p.ip = ip_version(payload, p.payload_size);
        p.what = p.ip != 0 ? piece_class::packet : piece_class::not_ip;
        return;
    }
    if (kind != kind_hello) {
        p.what = piece_class::unknown_kind;
        return;
    }
    // Set first, so that both a wrong size and a field out of range leave this class. In the
    // second case the fields read stay filled in. Payload byte 1 is not looked at.
    p.what = piece_class::bad_hello;
    if (p.payload_size != hello_bytes) return;
    p.fields.versions = payload[0];
    p.fields.mtu = static_cast<uint16_t>(get16(payload + 2));
    p.fields.instance = get32(payload + 4);
    p.fields.heard = get32(payload + 8);
    if (hello_in_range(p.fields)) p.what = piece_class::hello;
}

// One piece at `offset`; false when it ends the frame (N4.2).
bool next_piece(const uint8_t *bytes, size_t size, size_t offset, piece &p) {
    // Needs offset < size: at[0] is read below even when less than a header is left.
    const uint8_t *at = bytes + offset;
    const size_t left = size - offset;
    p = piece{};
    p.offset = offset;
    // A piece that ends the frame keeps this size and so covers all the remaining bytes; only a
    // piece that passes every test is narrowed to its own length.
    p.size = left;
    if (left < header_bytes) {
        p.what = at[0] != frame_mark && at[0] >= other_version_low && at[0] <= other_version_high
                     ? piece_class::other_version
                     : (at[0] == frame_mark ? piece_class::cut_short : piece_class::foreign);
        return false;
    }
    if (at[0] != frame_mark) {
        p.what = at[0] >= other_version_low && at[0] <= other_version_high ? piece_class::other_version
                                                                            : piece_class::foreign;
        return false;
    }
    const size_t length = get16(at + 2);
    if (length > payload_max) {
        p.what = piece_class::damaged;
        return false;
    }
    // `left` is at least header_bytes here, so the subtraction cannot wrap. With 10 bytes after
    // the header, a length of 11 is cut short. This must come before the check, which reads
    // `length` bytes.
    if (length > left - header_bytes) {
        p.what = piece_class::cut_short;
        return false;
    }
    if (get32(at + 4) != frame_check(at, at + header_bytes, length)) {
        p.what = piece_class::damaged;
        return false;
    }
    p.size = header_bytes + length;
    p.payload_offset = offset + header_bytes;
    p.payload_size = length;
    // The class no longer affects the result: an unknown kind or a bad hello has a known length,
    // so the walk can go on behind it.
    judge_payload(at + header_bytes, p, at[1]);
    return true;
}

}  // namespace

// `out` needs room for header_bytes + size. The payload may already lie at out + header_bytes, but
// must not overlap the first four bytes of `out`, which are written before it is moved.
size_t write_frame(uint8_t kind, const uint8_t *payload, size_t size, uint8_t *out) {
    assert(size <= payload_max && (size == 0 || payload != nullptr) && out != nullptr);
    out[0] = frame_mark;
    out[1] = kind;
    put16(out + 2, static_cast<uint32_t>(size));
    if (size > 0) std::memmove(out + header_bytes, payload, size);
    // Comes last, because the check covers the first four header bytes and the payload in its
    // final place.
    put32(out + 4, frame_check(out, out + header_bytes, size));
    return header_bytes + size;
}

size_t write_hello(const hello &fields, uint8_t *out) {
    assert(hello_in_range(fields));
    uint8_t payload[hello_bytes] = {};
    payload[0] = fields.versions;
    payload[1] = 0;
    put16(payload + 2, fields.mtu);
    put32(payload + 4, fields.instance);
    put32(payload + 8, fields.heard);
    return write_frame(kind_hello, payload, sizeof payload, out);
}

const char *piece_class_word(piece_class what) {
    switch (what) {
    case piece_class::packet: return "packet";
    case piece_class::hello: return "hello";
    case piece_class::not_ip: return "not-ip";
    case piece_class::damaged: return "damaged";
    case piece_class::cut_short: return "cut-short";
    case piece_class::other_version: return "other-version";
    case piece_class::unknown_kind: return "unknown-kind";
    case piece_class::bad_hello: return "bad-hello";
    case piece_class::empty: return "empty";
    case piece_class::foreign: return "foreign";
    }
    // Reached only by a value outside the listed enumerators. Without a default case, compilers
    // can warn when a new one is not handled.
    return "foreign";
}

// `out` needs room for max_pieces entries. An empty frame, or one of nonzero type, still yields
// one piece.
size_t cut_pieces(const uint8_t *bytes, size_t size, int type, piece *out) {
    assert(size <= link_frame_bytes && (size == 0 || bytes != nullptr) && out != nullptr);
    if (size == 0) {
        out[0] = piece{};
        out[0].what = piece_class::empty;
        return 1;
    }
    if (type != 0) {
        out[0] = piece{};
        out[0].size = size;
        return 1;
    }
    size_t count = 0;
    size_t offset = 0;
    // Bytes beyond the last of max_pieces pieces go unreported.
    while (offset < size && count < max_pieces) {
        const bool goes_on = next_piece(bytes, size, offset, out[count]);
        // A good piece moves the offset by at least a header, so the loop always advances: after a
        // 20-byte payload at offset 0, the next piece starts at header_bytes + 20.
        offset += out[count].size;
        ++count;
        if (!goes_on) break;
    }
    return count;
}

int ip_version(const uint8_t *packet, size_t size) {
    if (size == 0) return 0;
    // The version is the high four bits of the first byte: 0x45 gives 4, 0x60 gives 6. Nothing
    // else of the packet is tested.
    const int v = packet[0] >> 4;
    return v == 4 || v == 6 ? v : 0;
}

std::string describe(const piece &what) {
    char text[96];
    if (what.what == piece_class::packet) {
        std::snprintf(text, sizeof text, "packet ipv%d %zu", what.ip, what.payload_size);
        return text;
    }
    if (what.what == piece_class::hello) {
        // A hello read from a frame takes at most 61 characters here, so it fits `text` uncut.
        std::snprintf(text, sizeof text, "hello versions=%u mtu=%u instance=%08x heard=%08x",
                      static_cast<unsigned>(what.fields.versions), static_cast<unsigned>(what.fields.mtu),
                      static_cast<unsigned>(what.fields.instance), static_cast<unsigned>(what.fields.heard));
        return text;
    }
    return piece_class_word(what.what);
}

// True also for an unknown kind or a bad hello, as long as the first piece is whole and its check
// matches; later pieces are not looked at.
bool starts_net_frame(const uint8_t *bytes, size_t size, int type) {
    piece first;
    if (type != 0 || size == 0) return false;
    // Only a piece whose check matched: a plain frame that happens to
    // start with the mark is no net frame.
    return next_piece(bytes, size, 0, first);
}

}  // namespace net
