// parlink net: IP over the link through a TUN device (docs/net.md).  The
// device, its settings and the engine are the net library's; this file
// holds the command's part: its options, the cable's note, the stop
// signals, and the wait while neither the device nor the other end has
// anything.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "link.h"
#include "mount_note.h"
#include "net/engine.h"
#include "net/parlink_link.h"
#include "net/tun.h"
#include "parlink/parlink.h"
#include "parlink/port/queries.h"
#include "session/frames.h"
#include "tool.h"

namespace parlink_tool {

namespace {

void net_log(const std::string &line) { std::fprintf(stderr, "parlink net: %s\n", line.c_str()); }

// ---- Stopping: SIGINT, SIGTERM, SIGHUP end the loop; a second one ends
// the process at once, lines at rest.  SIGUSR1 asks for the counters.
std::atomic<int> stop_signal{0};
std::atomic<bool> counters_wanted{false};  // SIGUSR1: the counters' line now
int stop_pipe[2] = {-1, -1};

void on_counters_signal(int) { counters_wanted.store(true); }

void on_stop_signal(int number) {
    if (stop_signal.exchange(number) != 0) {
        port_rest_lines();
        _exit(128 + number);
    }
    const char byte = 1;
    if (write(stop_pipe[1], &byte, 1) < 0) {
        // The loop sees the flag at its next look all the same.
    }
}

bool catch_stop_signals(std::string &problem) {
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction counters {};
    counters.sa_handler = on_counters_signal;
    sigemptyset(&counters.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        if (sigaction(number, number == SIGUSR1 ? &counters : &action, nullptr) != 0) {
            problem = std::string("cannot catch the stop signals: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

class steady_ms final : public net::clock_io {
public:
    uint64_t now_ms() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
};

// ---- The wait while nothing moves.  For a moment after the last frame or
// packet the loop only yields, so that an answer is taken at once.  Then
// it blocks on the other end's lines (the port layer's wait, which the
// other end's next write ends), while a second thread waits for the
// device and ends that wait when a packet comes.
constexpr uint64_t hot_after_work_ms = 1;
constexpr uint32_t peer_wait_us = 10000;
constexpr useconds_t wake_spacing_us = 50;

struct device_watch {
    int device_fd = -1;
    uint16_t address = 0;
    std::atomic<int> armed{0};  // the loop is about to block, or blocks
    std::atomic<bool> device_ready{false};  // the watch saw a packet while armed
    std::atomic<bool> quit{false};
};

bool device_readable(int fd) {
    pollfd one = {fd, POLLIN, 0};
    return poll(&one, 1, 0) == 1;
}

void watch_device(device_watch &w) {
    while (!w.quit.load()) {
        w.armed.wait(0);
        if (w.quit.load()) break;
        pollfd fds[2] = {{w.device_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        poll(fds, 2, -1);
        if (stop_signal.load() != 0) {
            port_wake_wait(w.address);
            break;
        }
        // Until the loop has seen the packet: a wake-up that came just
        // before its block began would be lost.
        while (w.armed.load() != 0 && device_readable(w.device_fd)) {
            w.device_ready.store(true);
            port_wake_wait(w.address);
            usleep(wake_spacing_us);
        }
    }
}

// Blocks until the other end moves, the watch sees a packet, or a signal
// comes; a block that ran out looks again at once, without a round of the
// loop, so that an idle end costs one wake-up every 10 ms and little more.
void idle_wait(device_watch &w, uint64_t idle_ms) {
    if (idle_ms < hot_after_work_ms) {
        sched_yield();
        return;
    }
    w.device_ready.store(false);
    w.armed.store(1);
    w.armed.notify_one();
    if (!device_readable(w.device_fd)) {
        for (;;) {
            // The other end's strobe raised: it calls, or is in the middle
            // of a frame; the loop answers, this end does not wait.
            const uint8_t status = port_read_status(w.address);
            if ((status & PAR_STATUS_STROBE_DROPPED) == 0) break;
            port_wait_for_peer(w.address, status, peer_wait_us);
            if (w.device_ready.load() || stop_signal.load() != 0 || counters_wanted.load()) break;
            if (port_read_status(w.address) != status) break;
        }
    }
    w.armed.store(0);
}

// A file-copy session's frame in the words of its own refusal (N6.1,
// N6.2), else the net library's words.
net::foreign_verdict judge_foreign_frame(const uint8_t *bytes, size_t size, int type) {
    const std::optional<session::plain_refusal> refusal = session::refuse_session_frame(bytes, size, type, "net");
    if (!refusal) return net::judge_foreign(bytes, size, type);
    std::string what = refusal->reason;
    constexpr std::string_view lead = "the other end is running ";
    if (what.starts_with(lead)) what.erase(0, lead.size());
    if (const size_t semicolon = what.find(';'); semicolon != std::string::npos) what.resize(semicolon);
    return {what, refusal->answer};
}

uint32_t random_instance() {
    uint32_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            value = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(steady_ms().now_ms());
        }
    }
    return value;
}

struct net_addresses {
    std::optional<net::ip_address> local, peer;
};

bool parse_addresses(const options &opts, net_addresses &out) {
    std::string problem;
    if (opts.net_address != nullptr) {
        out.local = net::parse_address(opts.net_address, true, problem);
        if (!out.local) return report_problem("--address: " + problem), false;
    }
    if (opts.net_peer != nullptr) {
        out.peer = net::parse_address(opts.net_peer, false, problem);
        if (!out.peer) return report_problem("--peer: " + problem), false;
        if (!out.local) return report_problem("--peer needs --address"), false;
        if (out.peer->family != out.local->family) {
            return report_problem("--peer and --address are not of one family (IPv4, IPv6)"), false;
        }
    }
    return true;
}

// The device made, its MTU, address and peer set and brought up.
bool configure(net::netlink &config, net::tun_device &device, const net_addresses &addresses, uint16_t mtu) {
    std::string problem;
    if (!config.ok(problem) || !device.ok(problem)) return report_problem(problem), false;
    if (!config.set_link(device.index(), false, mtu, problem)) {
        return report_problem("setting the MTU of " + device.name() + " to " + std::to_string(mtu) + ": " + problem),
               false;
    }
    if (addresses.local &&
        !config.add_address(device.index(), *addresses.local, addresses.peer ? &*addresses.peer : nullptr, problem)) {
        return report_problem("setting the address of " + device.name() + ": " + problem), false;
    }
    if (!config.set_link(device.index(), true, 0, problem)) {
        return report_problem("bringing " + device.name() + " up: " + problem), false;
    }
    return true;
}

std::string device_words(const options &opts, const net::tun_device &device, uint16_t mtu) {
    std::string words = "device " + device.name() + " up, MTU " + std::to_string(mtu);
    if (opts.net_address != nullptr) words += std::string(", address ") + opts.net_address;
    if (opts.net_peer != nullptr) words += std::string(", peer ") + opts.net_peer;
    return words + ", on " + where_words(opts);
}

void run_loop(net::engine &engine, device_watch &watch, net::clock_io &clock) {
    std::thread watcher(watch_device, std::ref(watch));
    uint64_t last_work = clock.now_ms();
    while (stop_signal.load() == 0) {
        if (counters_wanted.exchange(false)) net_log(engine.summary());
        if (engine.step()) {
            last_work = clock.now_ms();
            continue;
        }
        if (net::parlink_link::peer_calling()) continue;
        idle_wait(watch, clock.now_ms() - last_work);
    }
    watch.quit.store(true);
    watch.armed.store(1);
    watch.armed.notify_one();
    watcher.join();
}

void report_counters(const net::engine &engine, net::netlink &config, const net::tun_device &device) {
    net_log(engine.summary());
    net::device_counters kernel;
    std::string problem;
    if (config.counters(device.index(), kernel, problem)) {
        net_log("the device counted " + std::to_string(kernel.tx_packets) + " packets to the link and " +
                std::to_string(kernel.rx_packets) + " from it; it dropped " + std::to_string(kernel.tx_dropped) +
                " on the way out and " + std::to_string(kernel.rx_dropped) + " on the way in");
    }
}

}  // namespace

int run_net(const options &opts, arguments) {
    net_addresses addresses;
    if (!parse_addresses(opts, addresses)) return exit_usage;
    const auto mtu = static_cast<uint16_t>(opts.net_mtu != 0 ? opts.net_mtu : net::mtu_max);
    std::string problem;
    if (std::string line; cable_held_by_mount(opts, line)) return report_problem(line), exit_failed;
    if (!catch_stop_signals(problem)) return report_problem(problem), exit_failed;
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    const int note = write_net_note(opts, problem);
    if (note < 0) return report_problem(problem), exit_failed;
    net::netlink config;
    net::tun_device device(opts.net_name != nullptr ? opts.net_name : "", config);
    if (!configure(config, device, addresses, mtu)) {
        close(note);
        return exit_failed;
    }
    net::parlink_link wire;
    steady_ms clock;
    net::settings settings;
    settings.mtu = mtu;
    settings.instance = random_instance();
    net::engine engine(wire, device, clock, settings, net_log, judge_foreign_frame);
    net_log(device_words(opts, device, mtu));
    engine.start();
    device_watch watch;
    watch.device_fd = device.fd();
    watch.address = block_address(opts);
    run_loop(engine, watch, clock);
    net_log(std::string("stopped by ") + strsignal(stop_signal.load()) + "; the device goes down");
    report_counters(engine, config, device);
    close(note);
    return exit_ok;
}

}  // namespace parlink_tool
