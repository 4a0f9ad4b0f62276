// The sending end's packet queue (docs/net.md N7.1, N7.2).
#include "net/queue.h"

#include <cassert>
#include <cstring>

namespace net {

packet_queue::packet_queue() {
    small_.slots.resize(small_lane_packets);
    bulk_.slots.resize(bulk_lane_packets);
}

bool packet_queue::push(const uint8_t *packet, size_t size, uint64_t now) {
    assert(packet != nullptr && size >= 1 && size <= payload_max);
    const bool small = size <= small_packet_max;
    lane &to = small ? small_ : bulk_;
    if (to.count == to.slots.size()) return false;
    if (!small && bulk_bytes_ + size > bulk_lane_bytes) return false;
    entry &slot = to.slots[(to.head + to.count) % to.slots.size()];
    std::memcpy(slot.bytes, packet, size);
    slot.size = size;
    slot.queued_at = now;
    ++to.count;
    if (!small) bulk_bytes_ += size;
    return true;
}

packet_queue::lane *packet_queue::choose() {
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
