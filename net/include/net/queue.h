// The queue of packets waiting for the link at the sending end (docs/
// net.md N7.1 to N7.3): two lanes with bounds of their own, the small
// packets first but for one bulk packet after every four small ones, and
// a pure TCP acknowledgement in place of an older one of its connection.
// Its storage is taken once, when it is made.
#ifndef PARLINK_NET_QUEUE_H
#define PARLINK_NET_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/wire.h"

namespace net {

inline constexpr size_t small_packet_max = 160;
inline constexpr size_t small_lane_packets = 32;
inline constexpr size_t bulk_lane_packets = 64;
inline constexpr size_t bulk_lane_bytes = 65536;
inline constexpr unsigned small_run_max = 4;

class packet_queue {
public:
    packet_queue();
    enum class taken : uint8_t { queued, replaced, full };
    // Takes a copy of the packet (1 to payload_max bytes) made at `now`
    // (milliseconds): queued, put in the place of an acknowledgement it
    // makes needless, or full (its lane is full, nothing is kept).
    taken push(const uint8_t *packet, size_t size, uint64_t now);
    // The packet to send next, or nullptr; stays until pop().
    struct entry {
        size_t size = 0;
        uint64_t queued_at = 0;
        uint8_t bytes[payload_max];
    };
    const entry *front();
    void pop();
    // Drops every packet; returns how many.
    size_t clear();
    bool empty() const { return small_.count == 0 && bulk_.count == 0; }
    size_t packets() const { return small_.count + bulk_.count; }
    size_t bulk_bytes() const { return bulk_bytes_; }

private:
    struct lane {
        std::vector<entry> slots;
        size_t head = 0, count = 0;
    };
    lane small_, bulk_;
    size_t bulk_bytes_ = 0;
    unsigned small_run_ = 0;  // small packets sent in a row while bulk ones waited
    lane *chosen_ = nullptr;  // the lane of front()'s packet
    lane *choose();
    bool replace_acknowledgement(const uint8_t *packet, size_t size, uint64_t now);
};

// What the queue needs of a pure TCP acknowledgement (no data; ACK alone
// of the flags, or with PSH; no SACK blocks): its connection (addresses
// and ports) and the number it acknowledges.
struct acknowledgement {
    uint8_t connection[36] = {};
    size_t connection_size = 0;
    uint32_t number = 0;
};
bool read_acknowledgement(const uint8_t *packet, size_t size, acknowledgement &out);

}  // namespace net

#endif
