// The scripted /dev/parportN devices under the ppdev backend (see
// fake_device.h).
#include "ppdev/fake_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "parlink/port/port.h"
#include "parlink/port/ppdev.h"

namespace fake_ppdev {
namespace {

// Indexed by device number. It turns an ioctl on a device back into the I/O address that a reactor
// expects, so PPRSTATUS on device 1 becomes 0x279.
constexpr uint16_t BLOCK_BASES[DEVICE_COUNT] = {PAR_LPT1_BASE, PAR_LPT2_BASE, PAR_LPT3_BASE};
constexpr int FIRST_FD = 1000;

// Everything the fake remembers is in here, so that assigning a fresh value resets it all at once.
struct state {
    device devices[DEVICE_COUNT];
    std::map<int, int> open_fds;  // descriptor -> device
    // Numbers only go up until the next install, so a descriptor used after its close is unknown
    // and gets EBADF instead of reaching a device opened later.
    int next_fd = FIRST_FD;
    std::vector<call> log;
    bool echo = false;
};

state s;

const char *request_name(unsigned long request) {
    switch (request) {
        case PPEXCL: return "PPEXCL";
        case PPCLAIM: return "PPCLAIM";
        case PPRELEASE: return "PPRELEASE";
        case PPSETMODE: return "PPSETMODE";
        case PPDATADIR: return "PPDATADIR";
        case PPRDATA: return "PPRDATA";
        case PPWDATA: return "PPWDATA";
        case PPRSTATUS: return "PPRSTATUS";
        case PPRCONTROL: return "PPRCONTROL";
        case PPWCONTROL: return "PPWCONTROL";
        default: return "an unexpected request";
    }
}

// The echo and the test failure messages share this text. NO_VALUE prints nothing, and an open
// shows its access mode, as in "open /dev/parport0 0x02" for read and write.
std::string describe(const call &c) {
    std::string text;
    const std::string device = c.device >= 0 ? port_ppdev_device_path(c.device) : "(no device)";
    char value[32] = "";
    if (c.value != NO_VALUE) std::snprintf(value, sizeof value, " 0x%02X", static_cast<unsigned>(c.value));
    switch (c.what) {
        case call::open: text = "open " + device + value; break;
        case call::ioctl: text = "ioctl " + device + " " + request_name(c.request) + value; break;
        case call::close: text = "close " + device; break;
    }
    return text;
}

void record(const call &c) {
    s.log.push_back(c);
    if (s.echo) std::fprintf(stderr, "fake: %s\n", describe(c).c_str());
}

// Compares with the paths the backend itself builds, so both sides agree on the names. Any other
// path gives -1.
int device_of_path(const char *path) {
    for (int n = 0; n < DEVICE_COUNT; ++n) {
        if (std::string(path) == port_ppdev_device_path(n)) return n;
    }
    return -1;
}

int device_of_fd(int fd) {
    auto found = s.open_fds.find(fd);
    return found == s.open_fds.end() ? -1 : found->second;
}

// Fails as a system call does. Callers record first and call this last, because printing the echo
// could change errno.
int fail(int error) {
    errno = error;
    return -1;
}

// The attempt is logged before it can be refused, so refused opens show in the log too. Only the
// access mode is kept from the flags.
int fake_open(const char *path, int flags) {
    const int n = device_of_path(path);
    record({call::open, n, 0, flags & O_ACCMODE});
    if (n < 0) return fail(ENOENT);
    device &d = s.devices[n];
    if (d.open_error != 0) return fail(d.open_error);
    d.open_now = true;
    const int fd = s.next_fd++;
    s.open_fds[fd] = n;
    return fd;
}

bool is_register_request(unsigned long request) {
    return request == PPRDATA || request == PPWDATA || request == PPRSTATUS || request == PPRCONTROL ||
           request == PPWCONTROL;
}

// The value an ioctl carries in, for the log (reads log what they give).
int value_in(unsigned long request, const void *argument) {
    if (argument == nullptr) return NO_VALUE;
    if (request == PPSETMODE || request == PPDATADIR) return *static_cast<const int *>(argument);
    if (request == PPWDATA || request == PPWCONTROL) return *static_cast<const unsigned char *>(argument);
    return NO_VALUE;
}

// The checks run in a fixed order: unknown descriptor, scripted refusal, missing claim, then the
// request itself. A scripted errno therefore wins over the claim rule. Each path records the call
// exactly once.
int fake_ioctl(int fd, unsigned long request, void *argument) {
    const int n = device_of_fd(fd);
    // For a read the value is still NO_VALUE here, and a refused read is logged that way. A write
    // already carries its byte.
    call c{call::ioctl, n, request, value_in(request, argument)};
    if (n < 0) {
        record(c);
        return fail(EBADF);
    }
    device &d = s.devices[n];
    auto refused = d.refuse.find(request);
    if (refused != d.refuse.end()) {
        record(c);
        return fail(refused->second);
    }
    // Only these work before the claim; everything else wants the port claimed.
    const bool before_claim = request == PPEXCL || request == PPCLAIM || request == PPSETMODE;
    if (!before_claim && !d.claimed) {
        record(c);
        return fail(EINVAL);
    }
    // The pointer is followed only for the five register requests. PPSETMODE and PPDATADIR pass an
    // int, which value_in has already read.
    auto *byte = static_cast<unsigned char *>(argument);
    const uint16_t base = BLOCK_BASES[n];
    par_double::access a{0, 0, false, 0};
    switch (request) {
        case PPEXCL:
            if (d.claimed) return record(c), fail(EBUSY);
            break;
        case PPCLAIM:
            if (d.claimed) return record(c), fail(EINVAL);
            d.claimed = true;
            break;
        case PPRELEASE: d.claimed = false; break;
        case PPSETMODE:
        case PPDATADIR: break;
        case PPRDATA: *byte = d.data, a = {static_cast<uint16_t>(base + PAR_REG_DATA), d.data, false, 0}; break;
        case PPWDATA: d.data = *byte, a = {static_cast<uint16_t>(base + PAR_REG_DATA), d.data, true, 0}; break;
        case PPRSTATUS: {
            // The script runs once for each read, and its one answer goes to the caller, the log
            // and the reactor, so the three cannot differ.
            const uint8_t status = d.status ? d.status() : STATUS_PEER_AT_REST;
            *byte = status;
            a = {static_cast<uint16_t>(base + PAR_REG_STATUS), status, false, 0};
            break;
        }
        case PPRCONTROL:
            *byte = d.control, a = {static_cast<uint16_t>(base + PAR_REG_CONTROL), d.control, false, 0};
            break;
        case PPWCONTROL:
            d.control = *byte, a = {static_cast<uint16_t>(base + PAR_REG_CONTROL), d.control, true, 0};
            break;
        default: return record(c), fail(ENOTTY);
    }
    // A successful read now gets the byte it gave. For a write this is the value already there.
    if (is_register_request(request)) c.value = *byte;
    record(c);
    // The reactor comes last, when the register and the log are up to date. A peer that changes
    // its lines in answer to a status read is thus seen only at the next read.
    if (is_register_request(request) && d.reactor) d.reactor(a);
    return 0;
}

// Data and control keep their values over a close, so a test can still inspect them and a new open
// finds them unchanged.
int fake_close(int fd) {
    const int n = device_of_fd(fd);
    record({call::close, n, 0, NO_VALUE});
    if (n < 0) return fail(EBADF);
    s.open_fds.erase(fd);
    s.devices[n].claimed = false;  // closing the last descriptor drops the claim
    s.devices[n].open_now = false;
    return 0;
}

// The entries are matched by position: open, ioctl, close.
const par_ppdev_calls fake_calls = {fake_open, fake_ioctl, fake_close};

}  // namespace

void PrintTo(const call &c, std::ostream *out) { *out << describe(c); }

call opened(int device) { return {call::open, device, 0, O_RDWR}; }
call ioctl(int device, unsigned long request, int value) { return {call::ioctl, device, request, value}; }
call closed(int device) { return {call::close, device, 0, NO_VALUE}; }

// The order matters to the fake as well: PPDATADIR is refused with EINVAL before the claim. The
// tests also use the length of this list to skip past the taking.
std::vector<call> taken(int device) {
    return {opened(device), ioctl(device, PPEXCL), ioctl(device, PPCLAIM),
            ioctl(device, PPSETMODE, IEEE1284_MODE_COMPAT), ioctl(device, PPDATADIR, 0)};
}

std::vector<call> given_back(int device) { return {ioctl(device, PPRELEASE), closed(device)}; }

// The backend forgets first, while the old tables still know its descriptors. Numbering restarts
// at 1000, so a leftover descriptor could otherwise name a different device. The reset also clears
// scripts and turns the echo off.
void install() {
    port_ppdev_forget_all();
    s = state{};
    port_ppdev_use_calls(&fake_calls);
}

// The backend must forget before the table changes, so that no fake descriptor reaches the
// system's calls. The log and devices stay readable until the next install.
void uninstall() {
    port_ppdev_forget_all();
    port_ppdev_use_calls(nullptr);
}

// n must be 0 to 2. The reference stays valid over an install, but what a test had set through it
// is reset.
device &dev(int n) { return s.devices[n]; }
// This is the live log, which grows with each further call; copy it to keep a moment's state.
const std::vector<call> &log() { return s.log; }
// Only the log is emptied. Open descriptors, claims and registers stay, so a test can look at
// later calls alone.
void clear_log() { s.log.clear(); }
void set_echo(bool on) { s.echo = on; }

}  // namespace fake_ppdev
