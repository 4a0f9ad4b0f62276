// The TUN device and its settings through rtnetlink.
#include "net/tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace net {

namespace {

// Makes a TUN device, moves packets through its descriptor, and changes its settings by rtnetlink
// messages. The constructors do not throw on a failed system call: they keep the error, and ok()
// must be asked before the object is used. A tun_device holds a reference to its netlink object
// and uses it for the MTU and again in its destructor, so the netlink object has to outlive the
// device. Address parsing stands apart and yields the structure that add_address() takes.
constexpr size_t message_bytes = 8192;
constexpr unsigned ipv4_bits = 32;
constexpr unsigned ipv6_bits = 128;

std::string errno_words(int number) { return std::strerror(number); }

}  // namespace

std::optional<ip_address> parse_address(const char *text, bool with_prefix, std::string &problem) {
    std::string whole = text;
    std::string prefix_text;
    if (const size_t slash = whole.find('/'); slash != std::string::npos) {
        if (!with_prefix) {
            problem = "'" + whole + "' takes no /PREFIX";
            return std::nullopt;
        }
        prefix_text = whole.substr(slash + 1);
        whole.resize(slash);
    }
    ip_address out;
    if (inet_pton(AF_INET, whole.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
    } else if (inet_pton(AF_INET6, whole.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
    } else {
        problem = "'" + whole + "' is no IPv4 or IPv6 address";
        return std::nullopt;
    }
    const unsigned bits = out.family == AF_INET ? ipv4_bits : ipv6_bits;
    out.prefix = bits;
    // The original text is searched as well, because "ADDR/" leaves prefix_text empty; without
    // that it would pass as an address with no prefix given.
    if (!prefix_text.empty() || (with_prefix && std::strchr(text, '/') != nullptr)) {
        char *end = nullptr;
        // strtoul sets errno on overflow but does not clear it on success, so an old value would
        // look like a failure.
        errno = 0;
        const unsigned long value = std::strtoul(prefix_text.c_str(), &end, 10);
        // For IPv4, "24" is taken, "33" is above the 32 bits, and "24x" stops at the x and is
        // refused.
        if (prefix_text.empty() || errno != 0 || *end != '\0' || value > bits) {
            problem = "'" + prefix_text + "' is no prefix length from 0 to " + std::to_string(bits);
            return std::nullopt;
        }
        out.prefix = static_cast<unsigned>(value);
    }
    return out;
}

netlink::netlink() {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        // Saved before the close below, which may change errno; ok() turns it into words later.
        open_errno_ = errno;
        if (socket_ != nullptr) mnl_socket_close(socket_);
        socket_ = nullptr;
        return;
    }
    // The kernel chose the port id at the bind. It is read back because mnl_cb_run compares it,
    // with the sequence number, against each answer.
    port_id_ = mnl_socket_get_portid(socket_);
    sequence_ = static_cast<unsigned>(std::time(nullptr));
}

netlink::~netlink() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
}

bool netlink::ok(std::string &problem) const {
    if (socket_ != nullptr) return true;
    problem = "cannot open a netlink socket: " + errno_words(open_errno_);
    return false;
}

// Sends the message and reads the kernel's answer: its error, or true.
bool netlink::request(void *message, std::string &problem) {
    auto *header = static_cast<nlmsghdr *>(message);
    header->nlmsg_seq = ++sequence_;
    // Added to the flags already set, so add_address() keeps its create and replace flags.
    // NLM_F_ACK makes the kernel answer a success too; without it the loop below would wait for an
    // answer that does not come.
    header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) {
        problem = "netlink: " + errno_words(errno);
        return false;
    }
    char answer[message_bytes];
    for (;;) {
        const ssize_t got = mnl_socket_recvfrom(socket_, answer, sizeof answer);
        if (got < 0) {
            problem = "netlink: " + errno_words(errno);
            return false;
        }
        // The acknowledgement arrives as an error message: code 0 gives MNL_CB_STOP, another code
        // gives MNL_CB_ERROR with errno set from it. Any other result means reading on.
        const int result = mnl_cb_run(answer, static_cast<size_t>(got), header->nlmsg_seq, port_id_, nullptr, nullptr);
        if (result == MNL_CB_ERROR) {
            problem = errno_words(errno);
            return false;
        }
        if (result == MNL_CB_STOP) return true;
    }
}

bool netlink::set_link(unsigned index, bool up, uint16_t mtu, std::string &problem) {
    char buffer[message_bytes];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_NEWLINK;
    auto *info = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = static_cast<int>(index);
    // The mask of flags to change: the device's other flags stay as they are, whatever ifi_flags
    // holds for them.
    info->ifi_change = IFF_UP;
    info->ifi_flags = up ? IFF_UP : 0;
    if (mtu != 0) mnl_attr_put_u32(header, IFLA_MTU, mtu);
    return request(header, problem);
}

bool netlink::add_address(unsigned index, const ip_address &local, const ip_address *peer, std::string &problem) {
    char buffer[message_bytes];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_NEWADDR;
    // With both flags, an address the device already has is updated instead of being refused as
    // existing.
    header->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto *info = static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
    info->ifa_family = static_cast<uint8_t>(local.family);
    info->ifa_prefixlen = static_cast<uint8_t>(local.prefix);
    // Skips IPv6 duplicate address detection, so the address need not wait for it before use.
    info->ifa_flags = local.family == AF_INET6 ? IFA_F_NODAD : 0;
    info->ifa_scope = RT_SCOPE_UNIVERSE;
    info->ifa_index = index;
    const size_t length = local.family == AF_INET ? 4 : 16;
    mnl_attr_put(header, IFA_LOCAL, length, local.bytes);
    // On a point-to-point device IFA_ADDRESS is the far end and IFA_LOCAL this one; without a peer
    // both are the same. The length comes from local, so a peer must be of the same family.
    mnl_attr_put(header, IFA_ADDRESS, length, peer != nullptr ? peer->bytes : local.bytes);
    return request(header, problem);
}

namespace {

int stats_attribute(const nlattr *attribute, void *data) {
    // A longer payload is accepted, since newer kernels append fields to the structure; its known
    // beginning is copied.
    if (mnl_attr_get_type(attribute) == IFLA_STATS64 &&
        mnl_attr_get_payload_len(attribute) >= sizeof(rtnl_link_stats64)) {
        rtnl_link_stats64 stats{};
        // Copied out because netlink aligns attributes to 4 bytes, while the structure holds
        // 64-bit numbers.
        std::memcpy(&stats, mnl_attr_get_payload(attribute), sizeof stats);
        auto *out = static_cast<device_counters *>(data);
        *out = {stats.rx_packets, stats.tx_packets, stats.rx_bytes, stats.tx_bytes, stats.rx_dropped, stats.tx_dropped};
    }
    return MNL_CB_OK;
}

int stats_message(const nlmsghdr *header, void *data) {
    mnl_attr_parse(header, sizeof(ifinfomsg), stats_attribute, data);
    return MNL_CB_OK;
}

}  // namespace

bool netlink::counters(unsigned index, device_counters &out, std::string &problem) {
    char buffer[message_bytes];
    nlmsghdr *header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = RTM_GETLINK;
    // No NLM_F_ACK here, unlike request(): the link message is itself the answer and one receive
    // takes it. An added acknowledgement would stay in the socket and meet the next request with
    // an old sequence number.
    header->nlmsg_flags = NLM_F_REQUEST;
    header->nlmsg_seq = ++sequence_;
    auto *info = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
    info->ifi_family = AF_UNSPEC;
    info->ifi_index = static_cast<int>(index);
    if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) {
        problem = "netlink: " + errno_words(errno);
        return false;
    }
    char answer[message_bytes];
    const ssize_t got = mnl_socket_recvfrom(socket_, answer, sizeof answer);
    if (got < 0 || mnl_cb_run(answer, static_cast<size_t>(got), header->nlmsg_seq, port_id_, stats_message, &out) ==
                       MNL_CB_ERROR) {
        problem = "netlink: " + errno_words(errno);
        return false;
    }
    return true;
}

tun_device::tun_device(const std::string &name, netlink &config) : config_(config) {
    // IFNAMSIZ counts the closing zero byte, which the zeroed ifreq below supplies.
    if (name.size() >= IFNAMSIZ) {
        problem_ = "the device name '" + name + "' is longer than " + std::to_string(IFNAMSIZ - 1) + " bytes";
        return;
    }
    fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        problem_ = "cannot open /dev/net/tun: " + errno_words(errno);
        return;
    }
    ifreq request{};
    // IFF_NO_PI leaves out the 4-byte prefix, so a packet starts at its IP header, where
    // ip_version() looks.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (ioctl(fd_, TUNSETIFF, &request) < 0) {
        problem_ = "cannot make the TUN device" + (name.empty() ? std::string() : " " + name) + ": " +
                   errno_words(errno);
        close(fd_);
        fd_ = -1;
        return;
    }
    // The kernel writes the final name back, which matters when the given one was empty.
    name_ = request.ifr_name;
    index_ = if_nametoindex(name_.c_str());
    if (index_ == 0) problem_ = "the TUN device " + name_ + " has no index: " + errno_words(errno);
}

tun_device::~tun_device() {
    if (fd_ < 0) return;
    std::string ignored;
    // Goes through config_ before the descriptor closes, while the device and its index still
    // exist. The result is dropped, as a destructor has nobody to tell.
    if (index_ != 0) config_.set_link(index_, false, 0, ignored);
    close(fd_);
}

bool tun_device::ok(std::string &problem) const {
    if (problem_.empty()) return true;
    problem = problem_;
    return false;
}

size_t tun_device::read_packet(uint8_t *buffer, size_t room) {
    const ssize_t got = read(fd_, buffer, room);
    if (got <= 0) return 0;  // EAGAIN: none waits; others are the device's own and pass
    // A packet that filled the buffer may have been cut: count it too big.
    return static_cast<size_t>(got) == room ? room + 1 : static_cast<size_t>(got);
}

bool tun_device::write_packet(const uint8_t *packet, size_t size) {
    return write(fd_, packet, size) == static_cast<ssize_t>(size);
}

bool tun_device::set_mtu(uint16_t mtu) {
    std::string ignored;
    // Passing true also brings the device up, so setting the MTU on a device that is down raises
    // it.
    return config_.set_link(index_, true, mtu, ignored);
}

}  // namespace net
