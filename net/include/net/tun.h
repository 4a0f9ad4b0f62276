// The operating system's side of `parlink net` on Linux: a TUN device
// (IFF_TUN, IFF_NO_PI) and its settings through rtnetlink (libmnl):
// up and down, MTU, an address with its point-to-point peer, and the
// kernel's counters of the device.
#ifndef PARLINK_NET_TUN_H
#define PARLINK_NET_TUN_H

#include <cstdint>
#include <optional>
#include <string>

#include "net/engine.h"

struct mnl_socket;

namespace net {

// An IPv4 or IPv6 address with its prefix length, from "ADDR/PREFIX" or
// "ADDR" (prefix then the whole address).
struct ip_address {
    int family = 0;  // AF_INET or AF_INET6
    uint8_t bytes[16] = {};
    unsigned prefix = 0;
};
std::optional<ip_address> parse_address(const char *text, bool with_prefix, std::string &problem);

// The kernel's counters of a device (from IFLA_STATS64).
struct device_counters {
    uint64_t rx_packets = 0, tx_packets = 0, rx_bytes = 0, tx_bytes = 0;
    uint64_t rx_dropped = 0, tx_dropped = 0;
};

// One rtnetlink socket; every request waits for the kernel's answer.
class netlink {
public:
    netlink();
    ~netlink();
    netlink(const netlink &) = delete;
    netlink &operator=(const netlink &) = delete;
    bool ok(std::string &problem) const;
    // Up or down, and the MTU when mtu is not 0.
    bool set_link(unsigned index, bool up, uint16_t mtu, std::string &problem);
    bool add_address(unsigned index, const ip_address &local, const ip_address *peer, std::string &problem);
    bool counters(unsigned index, device_counters &out, std::string &problem);

private:
    bool request(void *message, std::string &problem);
    mnl_socket *socket_ = nullptr;
    unsigned port_id_ = 0;
    unsigned sequence_ = 0;
    int open_errno_ = 0;
};

// A TUN device made for the life of the object (the kernel removes it
// when its descriptor closes), read without blocking.
class tun_device final : public device_io {
public:
    // name: "" lets the kernel choose ("tun0", ...).
    tun_device(const std::string &name, netlink &config);
    ~tun_device() override;
    tun_device(const tun_device &) = delete;
    tun_device &operator=(const tun_device &) = delete;
    bool ok(std::string &problem) const;
    int fd() const { return fd_; }
    const std::string &name() const { return name_; }
    unsigned index() const { return index_; }
    size_t read_packet(uint8_t *buffer, size_t room) override;
    bool write_packet(const uint8_t *packet, size_t size) override;
    bool set_mtu(uint16_t mtu) override;

private:
    netlink &config_;
    int fd_ = -1;
    std::string name_;
    unsigned index_ = 0;
    std::string problem_;
};

}  // namespace net

#endif
