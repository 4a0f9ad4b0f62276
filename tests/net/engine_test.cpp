// One end of parlink net in one process (docs/net.md): the engine over a
// scripted link and device on a virtual clock.  The queue's bounds and
// order, the hello, the link going down and coming back, frames of other
// programs, and the counters.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "net/engine.h"

namespace {

using bytes = std::vector<uint8_t>;

struct virtual_clock final : net::clock_io {
    uint64_t now = 1000;
    uint64_t now_ms() override { return now; }
};

// The link: every frame sent takes frame_ms on the virtual clock; the
// statuses to give and the frames to deliver are scripted.
struct scripted_link final : net::link_io {
    explicit scripted_link(virtual_clock &c) : clock(c) {}
    int16_t send(const uint8_t *b, size_t size) override {
        clock.now += frame_ms;
        const int16_t status = statuses.empty() ? 0 : statuses.front();
        if (!statuses.empty()) statuses.pop_front();
        if (status == 0) sent.emplace_back(b, b + size);
        if (status == 0) sent_at.push_back(clock.now);
        return status;
    }
    int16_t receive(uint8_t *buffer, int &type) override {
        if (incoming.empty()) return -2;
        const bytes frame = incoming.front();
        incoming.pop_front();
        std::copy(frame.begin(), frame.end(), buffer);
        type = 0;
        return static_cast<int16_t>(frame.size());
    }
    virtual_clock &clock;
    uint64_t frame_ms = 2;
    std::deque<int16_t> statuses;
    std::deque<bytes> incoming;
    std::vector<bytes> sent;
    std::vector<uint64_t> sent_at;
};

struct scripted_device final : net::device_io {
    size_t read_packet(uint8_t *buffer, size_t room) override {
        if (waiting.empty()) return 0;
        const bytes p = waiting.front();
        waiting.pop_front();
        std::copy(p.begin(), p.begin() + static_cast<long>(std::min(p.size(), room)), buffer);
        return p.size();
    }
    bool write_packet(const uint8_t *p, size_t size) override {
        written.emplace_back(p, p + size);
        return accept;
    }
    bool set_mtu(uint16_t mtu) override {
        mtus.push_back(mtu);
        return true;
    }
    std::deque<bytes> waiting;
    std::vector<bytes> written;
    std::vector<uint16_t> mtus;
    bool accept = true;
};

// An IPv4 packet of `size` bytes whose byte 1 tells it apart.
bytes packet(size_t size, uint8_t mark = 0) {
    bytes p(size, 0);
    p[0] = 0x45;
    if (size > 1) p[1] = mark;
    return p;
}

bytes frame_of(const bytes &payload, uint8_t kind = net::kind_packet) {
    bytes out(net::header_bytes + payload.size());
    out.resize(net::write_frame(kind, payload.data(), payload.size(), out.data()));
    return out;
}

bytes hello_frame(uint32_t instance, uint32_t heard, uint16_t mtu = net::mtu_max) {
    net::hello h;
    h.instance = instance;
    h.heard = heard;
    h.mtu = mtu;
    bytes out(net::header_bytes + net::hello_bytes);
    net::write_hello(h, out.data());
    return out;
}

struct net_end : ::testing::Test {
    static constexpr uint32_t own = 0x11111111;
    static constexpr uint32_t other = 0x22222222;
    virtual_clock clock;
    scripted_link link{clock};
    scripted_device device;
    std::vector<std::string> log;
    net::settings config{net::mtu_max, own};
    net::engine end{link, device, clock, config, [this](const std::string &l) { log.push_back(l); }};
    void run(int steps) {
        for (int i = 0; i < steps; ++i) end.step();
    }
    bool logged(const std::string &words) const {
        for (const std::string &l : log) {
            if (l.find(words) != std::string::npos) return true;
        }
        return false;
    }
    // The mark byte of each packet frame sent, in order.
    std::vector<uint8_t> marks_sent() const {
        std::vector<uint8_t> out;
        for (const bytes &f : link.sent) {
            if (f[1] == net::kind_packet) out.push_back(f[net::header_bytes + 1]);
        }
        return out;
    }
};

// N7.1: each lane refuses what does not fit, counts it, and keeps nothing.
TEST(NetQueue, EachLaneIsBoundedInPacketsAndBytes) {
    struct bound {
        size_t size, fits;
    } const bounds[] = {{60, net::small_lane_packets}, {500, net::bulk_lane_packets}, {2040, 32}};
    for (const bound &b : bounds) {
        net::packet_queue q;
        const bytes p = packet(b.size);
        size_t taken = 0;
        while (q.push(p.data(), p.size(), 0) == net::packet_queue::taken::queued) ++taken;
        EXPECT_EQ(taken, b.fits) << b.size << " bytes";
        EXPECT_LE(q.bulk_bytes(), net::bulk_lane_bytes);
    }
    net::packet_queue q;
    const bytes big = packet(2040), small = packet(60);
    while (q.push(big.data(), big.size(), 0) == net::packet_queue::taken::queued) {
    }
    EXPECT_EQ(q.push(small.data(), small.size(), 0), net::packet_queue::taken::queued)
        << "a full bulk lane leaves the small lane its room";
}

// A TCP segment over IPv4 (or IPv6): ports 5001 and 40000 but for `port`,
// the acknowledgement number, the flags, options and payload bytes.
bytes tcp_segment(uint32_t ack, uint8_t flags = 0x10, bytes options = {}, size_t payload = 0, bool ipv6 = false,
                  uint16_t port = 40000) {
    const size_t ip = ipv6 ? 40 : 20, tcp = 20 + options.size();
    bytes p(ip + tcp + payload, 0);
    if (ipv6) {
        p[0] = 0x60;
        p[4] = static_cast<uint8_t>((tcp + payload) >> 8);
        p[5] = static_cast<uint8_t>(tcp + payload);
        p[6] = 6;
        p[23] = 1;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        p[9] = 6;
        p[15] = 1;
        p[19] = 2;
    }
    uint8_t *t = p.data() + ip;
    t[0] = 0x13, t[1] = 0x89, t[2] = static_cast<uint8_t>(port >> 8), t[3] = static_cast<uint8_t>(port);
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
    t[12] = static_cast<uint8_t>((tcp / 4) << 4);
    t[13] = flags;
    std::copy(options.begin(), options.end(), t + 20);
    return p;
}

// N7.3: a newer pure acknowledgement of one connection takes the older
// one's place; everything that is not one that says more is queued.
TEST(NetQueue, ANewerAcknowledgementTakesTheOlderOnesPlace) {
    using taken = net::packet_queue::taken;
    const bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    const bytes sack = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    struct case_ {
        const char *what;
        bytes second;
        taken expected;
    } const cases[] = {
        {"a newer one", tcp_segment(2000), taken::replaced},
        {"a newer one with timestamps and PSH", tcp_segment(2000, 0x18, timestamps), taken::replaced},
        {"a smaller number", tcp_segment(0x10), taken::queued},
        {"a duplicate", tcp_segment(1000), taken::queued},
        {"an older one", tcp_segment(999), taken::queued},
        {"one with a SACK block", tcp_segment(2000, 0x10, sack), taken::queued},
        {"one with ECE", tcp_segment(2000, 0x50), taken::queued},
        {"a FIN", tcp_segment(2000, 0x11), taken::queued},
        {"one carrying data", tcp_segment(2000, 0x10, {}, 10), taken::queued},
        {"another connection's", tcp_segment(2000, 0x10, {}, 0, false, 40001), taken::queued},
        {"the same over IPv6", tcp_segment(2000, 0x10, {}, 0, true), taken::queued},
    };
    for (const case_ &c : cases) {
        net::packet_queue q;
        const bytes first = tcp_segment(1000);
        ASSERT_EQ(q.push(first.data(), first.size(), 0), taken::queued);
        EXPECT_EQ(q.push(c.second.data(), c.second.size(), 5), c.expected) << c.what;
        EXPECT_EQ(q.packets(), c.expected == taken::replaced ? 1U : 2U) << c.what;
        const net::packet_queue::entry *next = q.front();
        ASSERT_NE(next, nullptr);
        const bytes sent_first(next->bytes, next->bytes + next->size);
        EXPECT_EQ(sent_first, c.expected == taken::replaced ? c.second : first) << c.what;
    }
    net::packet_queue q;
    const bytes a6 = tcp_segment(1000, 0x10, {}, 0, true), b6 = tcp_segment(5000, 0x10, {}, 0, true);
    q.push(a6.data(), a6.size(), 0);
    EXPECT_EQ(q.push(b6.data(), b6.size(), 0), taken::replaced) << "IPv6";
    q.front();
    const bytes c6 = tcp_segment(9000, 0x10, {}, 0, true);
    EXPECT_EQ(q.push(c6.data(), c6.size(), 0), taken::queued) << "the one on its way is left alone";
}

// N7.2 on the virtual clock: a ping that comes during a burst waits for
// the frame on the cable and goes next; a flood of small packets leaves
// every fifth frame to the bulk lane.
TEST_F(net_end, ASmallPacketWaitsNoLongerThanTheFrameOnTheCable) {
    end.start();
    run(1);  // the hello
    for (uint8_t i = 0; i < 30; ++i) device.waiting.push_back(packet(2000, i));
    run(1);  // the burst queued, its first frame sent
    device.waiting.push_back(packet(84, 0xEE));
    const uint64_t ping_came = clock.now;
    run(1);
    const std::vector<uint8_t> order = marks_sent();
    ASSERT_EQ(order.size(), 2U);
    EXPECT_EQ(order[1], 0xEE);
    EXPECT_LE(link.sent_at.back() - ping_came, link.frame_ms) << "the ping's wait and its own frame";
    run(60);
    EXPECT_EQ(end.counts().sent_packets, 31U);

    for (uint8_t i = 0; i < 20; ++i) device.waiting.push_back(packet(60, static_cast<uint8_t>(0x80 + i)));
    for (uint8_t i = 0; i < 4; ++i) device.waiting.push_back(packet(1000, i));
    run(10);
    const std::vector<uint8_t> all = marks_sent();
    const std::vector<uint8_t> flood(all.begin() + 31, all.end());
    ASSERT_EQ(flood.size(), 10U);
    EXPECT_LT(flood[4], 0x80) << "the fifth frame is bulk";
    EXPECT_LT(flood[9], 0x80) << "and the tenth";
}

// N3.2, N3.3, N3.5: the first hello, one answer a second, the smaller MTU
// taken, a restart noticed.
TEST_F(net_end, HelloIsSaidAnsweredAtMostOnceASecondAndAgreesTheMtu) {
    end.start();
    run(1);
    ASSERT_EQ(link.sent.size(), 1U);
    EXPECT_EQ(link.sent[0], hello_frame(own, 0));
    link.incoming.push_back(hello_frame(other, 0, 1500));
    link.incoming.push_back(hello_frame(other, 0, 1500));
    run(3);
    ASSERT_EQ(link.sent.size(), 2U) << "one answer, not two";
    EXPECT_EQ(link.sent[1], hello_frame(own, other));
    EXPECT_EQ(device.mtus, std::vector<uint16_t>{1500});
    EXPECT_EQ(end.mtu(), 1500);
    EXPECT_TRUE(logged("the other end is up (parlink net version 1, MTU 1500)"));
    link.incoming.push_back(hello_frame(other, own));
    run(2);
    EXPECT_EQ(link.sent.size(), 2U) << "a hello that names this end is not answered";
    clock.now += 1000;
    link.incoming.push_back(hello_frame(0x33333333, 0, 2040));
    run(2);
    EXPECT_TRUE(logged("the other end has restarted"));
    EXPECT_EQ(link.sent.size(), 3U);
    EXPECT_EQ(device.mtus, (std::vector<uint16_t>{1500, 2040})) << "the new end's MTU, up to this end's own";
}

// N5: no answer marks the link down and drops what waits; while down one
// hello a second goes as a probe; a frame that comes brings it back.
TEST_F(net_end, TheLinkGoesDownDropsAndCountsAndComesBackByItself) {
    end.start();
    run(1);
    for (uint8_t i = 0; i < 5; ++i) device.waiting.push_back(packet(1000, i));
    link.statuses = {-2, 0, -2};
    run(2);
    EXPECT_TRUE(end.link_up()) << "one send without an answer may be noise";
    link.statuses = {-2, -2};
    run(2);
    EXPECT_FALSE(end.link_up());
    EXPECT_TRUE(logged("the link is down"));
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::link_down), 4U) << "three unanswered, one that waited";
    EXPECT_EQ(end.counts().sent_packets, 1U);
    const size_t frames = link.sent.size();
    for (int second = 0; second < 3; ++second) {
        for (int i = 0; i < 10; ++i) {
            device.waiting.push_back(packet(100));
            link.statuses.push_back(-2);
            run(1);
            clock.now += 100;
        }
    }
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::link_down), 34U);
    EXPECT_EQ(link.sent.size(), frames) << "nothing went through";
    EXPECT_LE(link.statuses.size(), 30U - 2) << "a probe or so a second, not one a packet";
    EXPECT_GE(link.statuses.size(), 30U - 4);
    link.statuses.clear();
    link.incoming.push_back(hello_frame(other, 0));
    run(1);
    EXPECT_TRUE(end.link_up());
    EXPECT_TRUE(logged("the link is back"));
    device.waiting.push_back(packet(100, 0x77));
    run(3);
    EXPECT_EQ(marks_sent().back(), 0x77);
}

// N5.3, N5.4: a send that broke off is tried again and dropped after
// eight tries; giving way to the other end's call costs no try.
TEST_F(net_end, BrokenSendsAreTriedAgainThenDroppedAndGivingWayKeepsThePacket) {
    run(1);
    device.waiting.push_back(packet(500, 1));
    link.statuses = {net::link_io::give_way, -3, -5, 0};
    run(5);
    EXPECT_EQ(marks_sent(), std::vector<uint8_t>{1});
    device.waiting.push_back(packet(500, 2));
    link.statuses.assign(net::send_tries, -3);
    run(net::send_tries + 2);
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::send_failed), 1U);
    EXPECT_TRUE(end.link_up());
}

// N2.3, N2.5, N4: what comes is written to the device, or counted by its
// cause; a packet too big for a frame is dropped at the device's side.
TEST_F(net_end, PiecesGoToTheDeviceOrToTheirCounters) {
    bytes joined = frame_of(packet(100, 1));
    const bytes second = frame_of(packet(60, 2));
    joined.insert(joined.end(), second.begin(), second.end());
    joined.insert(joined.end(), second.begin(), second.begin() + 20);
    link.incoming = {joined, frame_of({0x20, 0, 0}), {}, frame_of({1, 2}, 'Q')};
    device.waiting.push_back(packet(net::payload_max + 1));
    run(6);
    ASSERT_EQ(device.written.size(), 2U);
    EXPECT_EQ(device.written[1], packet(60, 2));
    const net::counters &c = end.counts();
    EXPECT_EQ(c.received_packets, 2U);
    EXPECT_EQ(c.received_bytes, 160U);
    EXPECT_EQ(c.dropped_of(net::drop_cause::cut_short), 1U);
    EXPECT_EQ(c.dropped_of(net::drop_cause::not_ip), 1U);
    EXPECT_EQ(c.dropped_of(net::drop_cause::empty), 1U);
    EXPECT_EQ(c.dropped_of(net::drop_cause::unknown_kind), 1U);
    EXPECT_EQ(c.dropped_of(net::drop_cause::too_big), 1U);
    device.accept = false;
    link.incoming.push_back(frame_of(packet(100)));
    run(1);
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::device_refused), 1U);
    EXPECT_NE(end.summary().find("received 2 packets (160 bytes); dropped: too big 1, not IP 1, cut short 1, "
                                 "unknown kind 1, empty 1, device refused 1"),
              std::string::npos)
        << end.summary();
}

// N6.1, N6.2, N3.4: frames of other programs are refused with one line a
// burst, a judge's answer goes out at most once a second, another
// version is logged once.
TEST(NetForeign, RefusedFramesAreLoggedOnceABurstAndAnsweredAtMostOnceASecond) {
    virtual_clock clock;
    scripted_link link{clock};
    scripted_device device;
    std::vector<std::string> log;
    auto judge = [](const uint8_t *, size_t, int) { return net::foreign_verdict{"parlink ls, a session client", "? 1 no"}; };
    net::engine end(link, device, clock, {}, [&](const std::string &l) { log.push_back(l); }, judge);
    const bytes put = {'h', 'i'};
    link.incoming = {put, put, put};
    for (int i = 0; i < 3; ++i) end.step();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0], "refused a frame that is no net frame: the other end runs parlink ls, a session client");
    EXPECT_EQ(link.sent.size(), 1U) << "one answer in the first second";
    EXPECT_EQ(link.sent[0], (bytes{'?', ' ', '1', ' ', 'n', 'o', '\r', '\n'}));
    clock.now += net::foreign_log_spacing_ms;
    link.incoming.push_back(put);
    link.incoming.push_back({0xA2, 'P', 0, 0, 0, 0, 0, 0});
    link.incoming.push_back({0xA3, 'P', 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 3; ++i) end.step();
    ASSERT_EQ(log.size(), 3U);
    EXPECT_NE(log[1].find("(and 2 more before)"), std::string::npos) << log[1];
    EXPECT_EQ(log[2], "dropped a frame of parlink net version 2: this end speaks version 1");
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::foreign), 4U);
    EXPECT_EQ(end.counts().dropped_of(net::drop_cause::other_version), 2U);
    EXPECT_EQ(net::judge_foreign(put.data(), put.size(), 2).what, "a file transfer (parlink send)");
}

}  // namespace
