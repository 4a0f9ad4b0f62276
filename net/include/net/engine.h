// One end of `parlink net` (docs/net.md): the packets of a device into the
// queue and over the link, the link's frames cut into packets for the
// device, the hello, the link's state and the counters.  It reaches the
// link, the device and the clock through the seams below, so that a test
// can run it in one process on a virtual clock; the real ones are the
// public link interface (parlink_link.h) and a TUN device (tun.h).
#ifndef PARLINK_NET_ENGINE_H
#define PARLINK_NET_ENGINE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "net/queue.h"
#include "net/wire.h"

namespace net {

// The link: one frame of type 0 out, one receive with the time limit 0.
class link_io {
public:
    virtual ~link_io() = default;
    // The link's status: 0 delivered, -2 no answer, -3 broke off, -5 bad
    // frames; or give_way (nothing sent) when the other end began to call
    // first, so that its frame is taken before this one goes.
    static constexpr int16_t give_way = -1;
    virtual int16_t send(const uint8_t *bytes, size_t size) = 0;
    // The frame's length (0 to 2048) with its type in `type`, or a
    // negative status: -2 when nothing came.
    virtual int16_t receive(uint8_t *buffer, int &type) = 0;
};

// The device: packets from the kernel and to it, and its MTU.
class device_io {
public:
    virtual ~device_io() = default;
    // One waiting packet into buffer (room bytes): its size, 0 when none
    // waits; a size above room means the packet was larger (and is lost).
    virtual size_t read_packet(uint8_t *buffer, size_t room) = 0;
    virtual bool write_packet(const uint8_t *packet, size_t size) = 0;
    virtual bool set_mtu(uint16_t mtu) = 0;
};

class clock_io {
public:
    virtual ~clock_io() = default;
    virtual uint64_t now_ms() = 0;
};

// Why a packet or a piece was dropped (N7.5).
enum class drop_cause : uint8_t {
    queue_full,
    link_down,
    send_failed,
    too_big,
    not_ip,
    damaged,
    cut_short,
    other_version,
    unknown_kind,
    bad_hello,
    empty,
    foreign,
    device_refused,
};
inline constexpr size_t drop_cause_count = 13;
const char *drop_cause_words(drop_cause cause);

struct counters {
    uint64_t sent_packets = 0, sent_bytes = 0;
    uint64_t received_packets = 0, received_bytes = 0;
    uint64_t acknowledgements_replaced = 0;  // N7.3: made needless by a newer one
    std::array<uint64_t, drop_cause_count> dropped{};
    uint64_t dropped_of(drop_cause cause) const { return dropped[static_cast<size_t>(cause)]; }
};

// What a frame of another program is, in words for the log, and the line
// (less CR LF) to answer it with, if any (N6).
struct foreign_verdict {
    std::string what;
    std::string answer;
};
using foreign_judge = std::function<foreign_verdict(const uint8_t *bytes, size_t size, int type)>;
// The words of N6.1 by the frame's type and first byte.
foreign_verdict judge_foreign(const uint8_t *bytes, size_t size, int type);

struct settings {
    uint16_t mtu = mtu_max;
    uint32_t instance = 1;  // never 0
};

inline constexpr uint64_t hello_spacing_ms = 1000;
inline constexpr uint64_t probe_spacing_ms = 1000;
inline constexpr uint64_t foreign_log_spacing_ms = 10000;
inline constexpr size_t device_reads_per_step = 64;
// Sends in a row that the link gives up on for want of an answer before
// the link counts as down (one alone may be noise on the lines).
inline constexpr unsigned no_answers_before_down = 2;
// Tries of one packet whose send broke off (-3) or met ten bad frames (-5).
inline constexpr unsigned send_tries = 8;

class engine {
public:
    using log_fn = std::function<void(const std::string &)>;
    engine(link_io &link, device_io &device, clock_io &clock, settings config, log_fn log,
           foreign_judge judge = judge_foreign);
    // Says the first hello (N3.2).
    void start();
    // One round: the device's waiting packets into the queue, one receive,
    // one send.  True when anything came or went.
    bool step();
    const counters &counts() const { return counts_; }
    bool link_up() const { return state_ == link_state::up; }
    uint16_t mtu() const { return mtu_; }
    // "sent N packets (B bytes), received ...; dropped: CAUSE N, ..."
    std::string summary() const;

private:
    enum class link_state : uint8_t { unknown, up, down };
    bool drain_device();
    void admit(const uint8_t *packet, size_t size);
    bool receive_once();
    void take_frame(const uint8_t *bytes, size_t size, int type);
    void take_hello(const hello &fields);
    void refuse(const uint8_t *bytes, size_t size, int type);
    bool send_once();
    bool send_hello();
    void drop(drop_cause cause, uint64_t packets = 1) { counts_.dropped[static_cast<size_t>(cause)] += packets; }
    void mark_up();
    void mark_down(int16_t status);

    link_io &link_;
    device_io &device_;
    clock_io &clock_;
    settings config_;
    log_fn log_;
    foreign_judge judge_;
    packet_queue queue_;
    counters counts_;
    link_state state_ = link_state::unknown;
    uint16_t mtu_;
    uint32_t peer_instance_ = 0;
    bool hello_due_ = false;
    bool other_version_logged_ = false;
    uint64_t next_hello_answer_ms_ = 0;
    uint64_t next_probe_ms_ = 0;
    uint64_t next_foreign_log_ms_ = 0;
    uint64_t next_foreign_answer_ms_ = 0;
    uint64_t foreign_unlogged_ = 0;
    std::string last_foreign_what_;
    unsigned tries_ = 0;  // failed tries of the packet at the queue's front
    unsigned no_answers_ = 0;  // sends in a row without an answer
    std::array<piece, max_pieces> pieces_{};
    uint8_t frame_[link_frame_bytes] = {};
    uint8_t packet_[payload_max + 1] = {};
};

}  // namespace net

#endif
