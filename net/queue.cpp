// The sending end's packet queue (docs/net.md N7.1 to N7.3).
#include "net/queue.h"

#include <cassert>
#include <cstring>

namespace net {

// Keeps packets in two rings of fixed size until the link takes them. push() picks a lane by size
// and may overwrite a waiting acknowledgement instead of adding a packet; front() picks the lane
// to serve and records it in chosen_, and pop() then removes the packet from that same lane. The
// slots are not resized after construction, so front()'s pointer stays good while more packets are
// pushed.
packet_queue::packet_queue() {
    small_.slots.resize(small_lane_packets);
    bulk_.slots.resize(bulk_lane_packets);
}

packet_queue::taken packet_queue::push(const uint8_t *packet, size_t size, uint64_t now) {
    assert(packet != nullptr && size >= 1 && size <= payload_max);
    const bool small = size <= small_packet_max;
    // Tried before the lane's bound is checked, so a newer acknowledgement still gets in when the
    // small lane is full.
    if (small && replace_acknowledgement(packet, size, now)) return taken::replaced;
    lane &to = small ? small_ : bulk_;
    if (to.count == to.slots.size()) return taken::full;
    // Large packets reach this bound before the slots run out: 32 packets of 2040 bytes make
    // 65280, and a 33rd would make 67320, above 65536.
    if (!small && bulk_bytes_ + size > bulk_lane_bytes) return taken::full;
    entry &slot = to.slots[(to.head + to.count) % to.slots.size()];
    std::memcpy(slot.bytes, packet, size);
    slot.size = size;
    slot.queued_at = now;
    ++to.count;
    if (!small) bulk_bytes_ += size;
    return taken::queued;
}

// N7.3: the newest waiting acknowledgement of the packet's connection is
// replaced when the packet acknowledges more; the one on its way (front()
// chose it) is left alone.
bool packet_queue::replace_acknowledgement(const uint8_t *packet, size_t size, uint64_t now) {
    acknowledgement fresh;
    if (!read_acknowledgement(packet, size, fresh)) return false;
    // Walks from the newest slot to the oldest; the first match of the connection decides, and
    // older ones are not looked at.
    for (size_t i = small_.count; i-- > 0;) {
        entry &slot = small_.slots[(small_.head + i) % small_.slots.size()];
        acknowledgement old;
        if (!read_acknowledgement(slot.bytes, slot.size, old)) continue;
        if (old.connection_size != fresh.connection_size ||
            std::memcmp(old.connection, fresh.connection, fresh.connection_size) != 0) {
            continue;
        }
        const bool on_its_way = chosen_ == &small_ && i == 0;
        // Sequence numbers wrap: "more" is a difference below 2^31.
        const auto ahead = static_cast<int32_t>(fresh.number - old.number);
        // A repeated number gives 0 and is queued apart, since TCP senders count duplicate
        // acknowledgements as a sign of loss. Across the wrap, 5 after 0xFFFFFFFB gives 10 and
        // replaces. The chosen front slot must not change, as the caller may still be reading it
        // through front()'s pointer.
        if (on_its_way || ahead <= 0) return false;
        std::memcpy(slot.bytes, packet, size);
        slot.size = size;
        slot.queued_at = now;
        return true;
    }
    return false;
}

namespace {

constexpr uint8_t protocol_tcp = 6;
constexpr size_t ipv4_header_min = 20, ipv6_header = 40, tcp_header_min = 20;
constexpr uint8_t tcp_ack = 0x10, tcp_push = 0x08;
constexpr uint8_t option_end = 0, option_nop = 1, option_sack = 5;

uint32_t get32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// The TCP header's options hold a SACK block (or cannot be read).
bool has_sack(const uint8_t *options, size_t size) {
    size_t at = 0;
    while (at < size) {
        if (options[at] == option_end) return false;
        if (options[at] == option_nop) {
            ++at;
            continue;
        }
        // An option other than end and no-op carries its own length, which counts its first two
        // bytes; below 2 the walk could stand still.
        if (at + 1 >= size || options[at + 1] < 2) return true;
        if (options[at] == option_sack) return true;
        at += options[at + 1];
    }
    return false;
}

}  // namespace

bool read_acknowledgement(const uint8_t *packet, size_t size, acknowledgement &out) {
    size_t ip_size = 0;
    const uint8_t *addresses = nullptr;
    size_t address_bytes = 0;
    if (ip_version(packet, size) == 4 && size >= ipv4_header_min) {
        ip_size = static_cast<size_t>(packet[0] & 0x0F) * 4;
        const size_t total = static_cast<size_t>(packet[2]) << 8 | packet[3];
        // The mask covers the more-fragments bit and the upper offset bits but leaves out
        // don't-fragment (0x40), which ordinary TCP packets carry.
        const bool fragment = (packet[6] & 0x3F) != 0 || packet[7] != 0;
        if (packet[9] != protocol_tcp || fragment || ip_size < ipv4_header_min || total != size) return false;
        addresses = packet + 12;
        address_bytes = 8;
    } else if (ip_version(packet, size) == 6 && size >= ipv6_header) {
        // Extension headers are not followed: such a packet is no pure one here.
        const size_t payload = static_cast<size_t>(packet[4]) << 8 | packet[5];
        if (packet[6] != protocol_tcp || payload + ipv6_header != size) return false;
        ip_size = ipv6_header;
        addresses = packet + 8;
        address_bytes = 32;
    } else {
        return false;
    }
    if (size < ip_size + tcp_header_min) return false;
    const uint8_t *tcp = packet + ip_size;
    const size_t tcp_size = static_cast<size_t>(tcp[12] >> 4) * 4;
    const uint8_t flags = tcp[13];
    // The headers must fill the packet exactly: 20 bytes of IPv4 and 32 of TCP with options pass
    // at a size of 52, and one byte of data fails.
    if (tcp_size < tcp_header_min || ip_size + tcp_size != size) return false;  // data, or a bad header
    if ((flags & ~tcp_push) != tcp_ack || (tcp[12] & 0x0F) != 0) return false;  // ACK alone (ECN and the rest kept)
    if (has_sack(tcp + tcp_header_min, tcp_size - tcp_header_min)) return false;
    std::memcpy(out.connection, addresses, address_bytes);
    std::memcpy(out.connection + address_bytes, tcp, 4);  // the ports
    // 12 bytes for IPv4 and 36 for IPv6, which just fills the connection array.
    out.connection_size = address_bytes + 4;
    out.number = get32(tcp + 8);
    return true;
}

packet_queue::lane *packet_queue::choose() {
    // With bulk packets waiting, a run of four small ones makes this test fail and the bulk lane
    // gets one turn.
    if (small_.count > 0 && (small_run_ < small_run_max || bulk_.count == 0)) return &small_;
    if (bulk_.count > 0) return &bulk_;
    return nullptr;
}

const packet_queue::entry *packet_queue::front() {
    chosen_ = choose();
    if (chosen_ == nullptr) return nullptr;
    return &chosen_->slots[chosen_->head];
}

void packet_queue::pop() {
    lane *from = chosen_ != nullptr ? chosen_ : choose();
    assert(from != nullptr && from->count > 0);
    if (from == &small_) {
        // The run grows only while bulk packets wait, so small packets sent on their own do not
        // use up the allowance.
        small_run_ = bulk_.count > 0 ? small_run_ + 1 : 0;
    } else {
        small_run_ = 0;
        bulk_bytes_ -= from->slots[from->head].size;
    }
    from->head = (from->head + 1) % from->slots.size();
    --from->count;
    chosen_ = nullptr;
}

size_t packet_queue::clear() {
    const size_t dropped = packets();
    small_.head = small_.count = 0;
    bulk_.head = bulk_.count = 0;
    bulk_bytes_ = 0;
    small_run_ = 0;
    chosen_ = nullptr;
    return dropped;
}

}  // namespace net
