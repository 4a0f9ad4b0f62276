// One end of `parlink net` (docs/net.md).
#include "net/engine.h"

#include <cassert>

namespace net {

namespace {

// Stands for two outcomes: from receive() that nothing came in, from send() that the other end did
// not answer. Only the second counts towards the link being down.
constexpr int16_t status_no_answer = -2;
constexpr uint8_t session_low = 0x90;
constexpr uint8_t session_high = 0x9F;
constexpr size_t line_max = 2046;

std::string count_words(uint64_t packets, uint64_t bytes) {
    return std::to_string(packets) + (packets == 1 ? " packet (" : " packets (") + std::to_string(bytes) + " bytes)";
}

}  // namespace

const char *drop_cause_words(drop_cause cause) {
    // Indexed by the value of drop_cause, so the words must stay in the enum's order; a cause
    // added there needs its words at the same place here.
    static constexpr const char *words[drop_cause_count] = {
        "queue full", "link down",    "send failed", "too big", "not IP",  "damaged",         "cut short",
        "other version", "unknown kind", "bad hello", "empty", "foreign", "device refused",
    };
    return words[static_cast<size_t>(cause)];
}

foreign_verdict judge_foreign(const uint8_t *bytes, size_t size, int type) {
    // The frame's type is judged before its first byte: type 2 with a first byte of 0x95 is a file
    // transfer, type 0 with the same byte a session frame. The empty second field makes refuse()
    // send nothing back.
    if (type >= 1 && type <= 3) return {"a file transfer (parlink send)", ""};
    if (size > 0 && bytes[0] >= session_low && bytes[0] <= session_high) {
        return {"a file-copy session frame (parlink serve or a session client)", ""};
    }
    return {"a plain frame (parlink put or command)", ""};
}

// The instance must not be 0, because 0 in peer_instance_ and in a hello's heard field means that
// no hello has come yet. mtu_ begins at this end's own setting and changes only once the device
// has taken another.
engine::engine(link_io &link, device_io &device, clock_io &clock, settings config, log_fn log, foreign_judge judge)
    : link_(link), device_(device), clock_(clock), config_(config), log_(std::move(log)), judge_(std::move(judge)),
      mtu_(config.mtu) {
    assert(config.instance != 0 && config.mtu >= mtu_min && config.mtu <= mtu_max);
}

// Sends nothing itself: the hello goes out at the end of the first step(), ahead of any queued
// packet.
void engine::start() { hello_due_ = true; }

bool engine::step() {
    bool worked = drain_device();
    // The call stands left of the || so that it runs even when the device already gave work; the
    // other way round, a busy device would keep the link from being read.
    worked = receive_once() || worked;
    worked = send_once() || worked;
    return worked;
}

bool engine::drain_device() {
    bool any = false;
    // The limit on reads lets the link have its turn in each step, even while the device always
    // has another packet ready.
    for (size_t i = 0; i < device_reads_per_step; ++i) {
        const size_t size = device_.read_packet(packet_, sizeof packet_);
        if (size == 0) break;
        any = true;
        admit(packet_, size);
    }
    return any;
}

// A packet from the device: queued, or dropped by N2.5, N5.2 or N7.1.
void engine::admit(const uint8_t *packet, size_t size) {
    if (size > payload_max) return drop(drop_cause::too_big);
    if (state_ == link_state::down) {
        drop(drop_cause::link_down);
        const uint64_t now = clock_.now_ms();
        // While the link is down, it is traffic that triggers probes: a dropped packet asks for a
        // hello, at most once per probe_spacing_ms. With no packets from the device, no probe is
        // sent.
        if (now >= next_probe_ms_) {
            next_probe_ms_ = now + probe_spacing_ms;
            hello_due_ = true;
        }
        return;
    }
    switch (queue_.push(packet, size, clock_.now_ms())) {
    case packet_queue::taken::queued: break;
    case packet_queue::taken::replaced: ++counts_.acknowledgements_replaced; break;
    case packet_queue::taken::full: drop(drop_cause::queue_full); break;
    }
}

bool engine::receive_once() {
    int type = 0;
    const int16_t got = link_.receive(frame_, type);
    if (got == status_no_answer) return false;
    // Returning true tells step()'s caller that there was work. The link is not marked up, since
    // only a frame that came through whole proves the other end.
    if (got < 0) return true;  // a frame that broke off or was bad: the sender resends
    mark_up();
    take_frame(frame_, static_cast<size_t>(got), type);
    return true;
}

void engine::take_frame(const uint8_t *bytes, size_t size, int type) {
    // One frame may hold several pieces, and each is judged alone, so a bad one is counted without
    // losing the good ones beside it. Payloads are read in place from the frame by their offsets.
    const size_t count = cut_pieces(bytes, size, type, pieces_.data());
    for (size_t i = 0; i < count; ++i) {
        const piece &p = pieces_[i];
        switch (p.what) {
        case piece_class::packet:
            if (device_.write_packet(bytes + p.payload_offset, p.payload_size)) {
                ++counts_.received_packets;
                counts_.received_bytes += p.payload_size;
            } else {
                drop(drop_cause::device_refused);
            }
            break;
        case piece_class::hello: take_hello(p.fields); break;
        case piece_class::not_ip: drop(drop_cause::not_ip); break;
        case piece_class::damaged: drop(drop_cause::damaged); break;
        case piece_class::cut_short: drop(drop_cause::cut_short); break;
        case piece_class::unknown_kind: drop(drop_cause::unknown_kind); break;
        case piece_class::bad_hello: drop(drop_cause::bad_hello); break;
        case piece_class::empty: drop(drop_cause::empty); break;
        case piece_class::other_version:
            drop(drop_cause::other_version);
            // Logged once in the engine's life, while every such piece is still counted.
            if (!other_version_logged_) {
                other_version_logged_ = true;
                log_("dropped a frame of parlink net version " + std::to_string(bytes[p.offset] - other_version_low) +
                     ": this end speaks version 1");
            }
            break;
        case piece_class::foreign: refuse(bytes + p.offset, p.size, type); break;
        }
    }
}

// N3.2, N3.3, N3.5.
void engine::take_hello(const hello &fields) {
    if (fields.instance != peer_instance_) {
        log_(std::string(peer_instance_ == 0 ? "the other end is up" : "the other end has restarted") +
             " (parlink net version 1, MTU " + std::to_string(fields.mtu) + ")");
        peer_instance_ = fields.instance;
        // Both ends reach the same value by taking the smaller: 1400 here and 1280 there give
        // 1280. The comparison uses config_.mtu, not mtu_, so if the other end restarts with 1500,
        // this end goes back up to 1400.
        const uint16_t agreed = fields.mtu < config_.mtu ? fields.mtu : config_.mtu;
        if (agreed != mtu_) {
            if (device_.set_mtu(agreed)) {
                log_("the MTU is now " + std::to_string(agreed) + ", the smaller of both ends'");
                mtu_ = agreed;
            } else {
                log_("the device's MTU could not be lowered to the other end's " + std::to_string(agreed));
            }
        }
    }
    const uint64_t now = clock_.now_ms();
    // A hello that already names this instance needs no answer, which ends the exchange instead of
    // letting hellos go back and forth forever. The spacing bounds the answers while the other end
    // has not yet heard this one.
    if (fields.heard != config_.instance && now >= next_hello_answer_ms_) {
        next_hello_answer_ms_ = now + hello_spacing_ms;
        hello_due_ = true;
    }
}

// N6.1, N6.2: counted, logged once per burst, a session hello answered.
void engine::refuse(const uint8_t *bytes, size_t size, int type) {
    drop(drop_cause::foreign);
    const foreign_verdict verdict = judge_(bytes, size, type);
    const uint64_t now = clock_.now_ms();
    // A new kind of sender is logged at once, the same kind only after the spacing. If one frame
    // is logged and three more follow within the spacing, the next line says "and 3 more before".
    if (now >= next_foreign_log_ms_ || verdict.what != last_foreign_what_) {
        std::string line = "refused a frame that is no net frame: the other end runs " + verdict.what;
        if (foreign_unlogged_ > 0) line += " (and " + std::to_string(foreign_unlogged_) + " more before)";
        log_(line);
        next_foreign_log_ms_ = now + foreign_log_spacing_ms;
        foreign_unlogged_ = 0;
        last_foreign_what_ = verdict.what;
    } else {
        ++foreign_unlogged_;
    }
    // The answer has its own time limit, apart from the log's. With CR and LF added the line is at
    // most 2048 bytes, and the result of sending it does not touch the link's state.
    if (!verdict.answer.empty() && verdict.answer.size() <= line_max && now >= next_foreign_answer_ms_) {
        next_foreign_answer_ms_ = now + hello_spacing_ms;
        const std::string line = verdict.answer + "\r\n";
        link_.send(reinterpret_cast<const uint8_t *>(line.data()), line.size());
    }
}

bool engine::send_once() {
    // A hello goes before queued packets, and each step sends one frame at most.
    if (hello_due_) return send_hello();
    const packet_queue::entry *next = queue_.front();
    if (next == nullptr) return false;
    const size_t size = write_frame(kind_packet, next->bytes, next->size, frame_);
    const int16_t status = link_.send(frame_, size);
    // The packet stays at the front of the queue and no try is counted, so the next step receives
    // first and then sends it again.
    if (status == link_io::give_way) return true;
    if (status == 0) {
        ++counts_.sent_packets;
        counts_.sent_bytes += next->size;
    } else if (status == status_no_answer) {
        drop(drop_cause::link_down);
    } else if (++tries_ < send_tries) {
        return true;  // both ends called at once, most likely: again, after a look at what comes
    } else {
        drop(drop_cause::send_failed);
    }
    tries_ = 0;
    // The packet leaves the queue before mark_down(), which may clear the queue and count what it
    // held; otherwise this packet would be counted as dropped twice.
    queue_.pop();
    if (status == 0) mark_up();
    if (status == status_no_answer) mark_down(status);
    return true;
}

bool engine::send_hello() {
    // Cleared before sending, so a hello that fails is not repeated at once; the next one is asked
    // for by a probe in admit() or by a hello from the other end.
    hello_due_ = false;
    hello fields;
    // Offers the configured MTU rather than the agreed one, so that the other end also works from
    // the original values.
    fields.mtu = config_.mtu;
    fields.instance = config_.instance;
    fields.heard = peer_instance_;
    const size_t size = write_hello(fields, frame_);
    const int16_t status = link_.send(frame_, size);
    if (status == 0) {
        mark_up();
    } else if (status == status_no_answer) {
        mark_down(status);
    }
    return true;
}

void engine::mark_up() {
    if (state_ == link_state::down) log_("the link is back");
    state_ = link_state::up;
    // Any whole frame received or send answered ends the row of missing answers, so single misses
    // with traffic between them never add up to a link that is down.
    no_answers_ = 0;
}

// N5.1: the second send in a row without an answer marks the link down.
void engine::mark_down(int16_t) {
    if (++no_answers_ < no_answers_before_down && state_ != link_state::down) return;
    if (state_ != link_state::down) {
        log_("the link is down: no answer from the other end within 1 s; packets are dropped until it answers");
        // The packets that waited are counted as dropped too, and the tries start afresh because
        // the packet they belonged to is gone.
        drop(drop_cause::link_down, queue_.clear());
        tries_ = 0;
    }
    state_ = link_state::down;
    // Also reached when a probe fails on a link already down: nothing is logged again, only the
    // next probe is put off by a full spacing.
    next_probe_ms_ = clock_.now_ms() + probe_spacing_ms;
}

std::string engine::summary() const {
    std::string line = "sent " + count_words(counts_.sent_packets, counts_.sent_bytes) + ", received " +
                       count_words(counts_.received_packets, counts_.received_bytes) + "; dropped:";
    bool any = false;
    for (size_t i = 0; i < drop_cause_count; ++i) {
        // Causes that never occurred are left out, so a line may end "dropped: queue full 3, too
        // big 1", or "dropped: none" when all are zero.
        if (counts_.dropped[i] == 0) continue;
        line += std::string(any ? ", " : " ") + drop_cause_words(static_cast<drop_cause>(i)) + " " +
                std::to_string(counts_.dropped[i]);
        any = true;
    }
    if (!any) line += " none";
    if (counts_.acknowledgements_replaced > 0) {
        line += "; " + std::to_string(counts_.acknowledgements_replaced) +
                " TCP acknowledgements replaced by newer ones while waiting";
    }
    return line;
}

}  // namespace net
