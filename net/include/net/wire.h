// The frames of `parlink net`, version 1 (docs/net.md, sections 2 to 4):
// writing a packet frame and a hello, and cutting a received link frame
// into its pieces.  Nothing here touches the link, a device or a clock.
#ifndef PARLINK_NET_WIRE_H
#define PARLINK_NET_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

inline constexpr uint8_t frame_mark = 0xA1;  // 0xA0 + the version
inline constexpr uint8_t other_version_low = 0xA0;
inline constexpr uint8_t other_version_high = 0xAF;
inline constexpr uint8_t kind_packet = 'P';
inline constexpr uint8_t kind_hello = 'H';
inline constexpr size_t header_bytes = 8;
inline constexpr size_t link_frame_bytes = 2048;
inline constexpr size_t payload_max = link_frame_bytes - header_bytes;
static_assert(payload_max == 2040);
inline constexpr size_t hello_bytes = 12;
inline constexpr uint16_t mtu_min = 68;
inline constexpr uint16_t mtu_max = payload_max;
inline constexpr uint8_t version = 1;

// The hello's fields (N3.1).
struct hello {
    uint8_t versions = version;
    uint16_t mtu = mtu_max;
    uint32_t instance = 0;
    uint32_t heard = 0;
    bool operator==(const hello &) const = default;
};

// A whole net frame of `kind` into out (room for header_bytes + size);
// returns its length.  size is at most payload_max.
size_t write_frame(uint8_t kind, const uint8_t *payload, size_t size, uint8_t *out);
size_t write_hello(const hello &fields, uint8_t *out);

// What a piece of a received link frame is: a packet or a hello, or the
// counter a dropped piece goes to (N4).
enum class piece_class : uint8_t {
    packet,
    hello,
    not_ip,
    damaged,
    cut_short,
    other_version,
    unknown_kind,
    bad_hello,
    empty,
    foreign,
};
// The vectors' word for a class: "packet", "not-ip", "cut-short", ...
const char *piece_class_word(piece_class what);

struct piece {
    piece_class what = piece_class::foreign;
    size_t offset = 0, size = 0;  // the piece's bytes in the link frame
    size_t payload_offset = 0, payload_size = 0;  // packet and hello
    hello fields;                 // hello only
    int ip = 0;                   // packet: 4 or 6
};

// A received link frame of `type` cut into pieces (N4), in order: at most
// max_pieces are written to out; returns how many.  Every byte of the
// frame is in exactly one piece.
inline constexpr size_t max_pieces = link_frame_bytes / header_bytes;
size_t cut_pieces(const uint8_t *bytes, size_t size, int type, piece *out);

// The IP version of a packet's first byte: 4, 6, or 0 for neither.
int ip_version(const uint8_t *packet, size_t size);

// A piece as the vectors write it: "packet ipv4 20", "hello versions=1
// mtu=2040 instance=1a2b3c4d heard=00000000", "damaged".
std::string describe(const piece &what);

// True when the link frame holds a net frame at its start (for the plain
// receiving commands, which refuse it).
bool starts_net_frame(const uint8_t *bytes, size_t size, int type);

}  // namespace net

#endif
