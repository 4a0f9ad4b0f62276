// The ppdev backend: real parallel ports through Linux's /dev/parportN.
// The printer blocks map to devices 0, 1 and 2; every register access is
// exactly one ioctl, made at once and in call order, so that the number
// and order of the library's accesses reach the port unchanged.
//
// A device is opened, claimed for this program alone and put into
// compatibility mode with the data lines driven forward at the first
// access to its block, and held until the program ends: an exit hook
// leaves its data lines at rest, releases the claim and closes it.  A
// program killed by a signal runs no hook; the kernel then closes the
// descriptor, which drops the claim, and the data lines keep the last
// value written until the next program opens the link.
//
// Whatever the platform refuses (no device, no permission, a port held by
// someone else, a failed access) is told once on standard error, and the
// block then behaves as a port where no hardware answers: reads give 0xFF
// and writes are dropped, so the library's own time-outs and results stay
// as they are.  The card's block has no device and never answers.
#include "parlink/port/ppdev.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/port/platform.h"
#include "parlink/port/wait.h"

namespace {

constexpr int DEVICE_COUNT = PAR_PRINTER_BLOCKS;  // the printer blocks 0..2
constexpr const char *DEVICE_PATHS[DEVICE_COUNT] = {"/dev/parport0", "/dev/parport1", "/dev/parport2"};

constexpr int DEVICE_OPEN_FLAGS = O_RDWR | O_NOCTTY | O_CLOEXEC;
constexpr int PORT_MODE = IEEE1284_MODE_COMPAT;
constexpr int DATA_DIRECTION_FORWARD = 0;


constexpr const char *DOES_NOT_ANSWER = "the port does not answer";

// ---- The kernel's calls ------------------------------------------------------

int system_open(const char *path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// PPCLAIM may sleep in the kernel, and so be interrupted by a signal.
int system_ioctl(int fd, unsigned long request, void *argument) {
    int result;
    do {
        result = ::ioctl(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Not retried: on Linux the descriptor is gone even when close reports EINTR.
int system_close(int fd) { return ::close(fd); }

const par_ppdev_calls system_calls = {system_open, system_ioctl, system_close};
const par_ppdev_calls *calls = &system_calls;

// ---- Devices -----------------------------------------------------------------

enum class device_state : uint8_t { not_tried, held, refused };

struct device {
    device_state state;
    int fd;             // open and claimed while held, else -1
    bool data_at_rest;  // the data lines were last written 0x00 (or never written)
};

device devices[DEVICE_COUNT] = {
    {device_state::not_tried, -1, true},
    {device_state::not_tried, -1, true},
    {device_state::not_tried, -1, true},
};

// The descriptor of each held device for a signal handler, set once the
// device is set up and cleared before it is given back.
std::atomic<int> rest_fds[DEVICE_COUNT] = {-1, -1, -1};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads these");

bool card_told = false;
bool exit_hooks_registered = false;

// What a failed step is, for the one message that tells it.
enum class failure_kind : uint8_t { missing, denied, busy, other };

// The steps of taking a device and of using it, each with the words that
// name it in a message.
enum class step : uint8_t {
    open,
    exclusive,
    claim,
    set_mode,
    set_direction,
    read_data,
    write_data,
    read_status,
    read_control,
    write_control
};

const char *step_words(step s) {
    switch (s) {
        case step::open: return "open";
        case step::exclusive: return "ask for exclusive use of";
        case step::claim: return "claim";
        case step::set_mode: return "set compatibility mode on";
        case step::set_direction: return "drive the data lines forward on";
        case step::read_data: return "read the data register of";
        case step::write_data: return "write the data register of";
        case step::read_status: return "read the status register of";
        case step::read_control: return "read the control register of";
        case step::write_control: return "write the control register of";
    }
    return "use";
}

failure_kind kind_of(step s, int error) {
    if (error == EBUSY) return failure_kind::busy;
    if (s == step::open) {
        if (error == ENOENT || error == ENODEV || error == ENXIO) return failure_kind::missing;
        if (error == EACCES || error == EPERM) return failure_kind::denied;
    }
    // An exclusive claim that another user of the port stands in the way
    // of is refused with ENXIO (or EAGAIN), not EBUSY.
    if (s == step::claim && (error == ENXIO || error == EAGAIN)) return failure_kind::busy;
    return failure_kind::other;
}

void tell(int block, step s, int error) {
    const char *path = DEVICE_PATHS[block];
    switch (kind_of(s, error)) {
        case failure_kind::missing:
            port_tell("no parallel port device %s (%s; is the ppdev module loaded? try modprobe parport_pc ppdev); %s",
                      path, std::strerror(error), DOES_NOT_ANSWER);
            break;
        case failure_kind::denied:
            port_tell("permission denied on %s: this user is not in the group that owns the device, usually lp"
                      " (see ls -l %s); %s",
                      path, path, DOES_NOT_ANSWER);
            break;
        case failure_kind::busy:
            port_tell("%s is busy: another program or the lp driver holds the port (rmmod lp frees it from lp); %s",
                      path, DOES_NOT_ANSWER);
            break;
        case failure_kind::other:
            port_tell("cannot %s %s: %s; %s", step_words(s), path, std::strerror(error), DOES_NOT_ANSWER);
            break;
    }
}

// A child of fork shares its parent's open device and claim: it must
// neither drive the parent's port nor release its claim at its own exit.
// It drops its copies of the descriptors (which leaves the claim alone)
// and starts afresh at its next access.
void forget_after_fork() {
    for (std::atomic<int> &fd : rest_fds) fd.store(-1);
    for (device &d : devices) {
        if (d.state == device_state::held) calls->close(d.fd);
        d = {device_state::not_tried, -1, true};
    }
    card_told = false;
}

void register_exit_hooks() {
    if (exit_hooks_registered) return;
    exit_hooks_registered = true;
    std::atexit(port_ppdev_release_all);
    pthread_atfork(nullptr, nullptr, forget_after_fork);
}

// Gives back a held device: release, then close.
void let_go(device &d) {
    for (std::atomic<int> &fd : rest_fds) {
        if (fd.load() == d.fd) fd.store(-1);
    }
    calls->ioctl(d.fd, PPRELEASE, nullptr);
    calls->close(d.fd);
    d.fd = -1;
}

// Opens, claims exclusively and sets up the device of a block; on any
// refusal tells why once and marks the block as not answering.
void take(int block) {
    device &d = devices[block];
    register_exit_hooks();
    d.state = device_state::refused;
    int fd = calls->open(DEVICE_PATHS[block], DEVICE_OPEN_FLAGS);
    if (fd < 0) {
        tell(block, step::open, errno);
        return;
    }
    // Exclusive use must be asked for before the claim: a second program
    // on the port is then refused instead of sharing it between accesses.
    step failed = step::exclusive;
    bool claimed = calls->ioctl(fd, PPEXCL, nullptr) == 0;
    if (claimed) {
        failed = step::claim;
        claimed = calls->ioctl(fd, PPCLAIM, nullptr) == 0;
    }
    if (!claimed) {
        tell(block, failed, errno);
        calls->close(fd);
        return;
    }
    int mode = PORT_MODE;
    int direction = DATA_DIRECTION_FORWARD;
    failed = step::set_mode;
    bool set_up = calls->ioctl(fd, PPSETMODE, &mode) == 0;
    if (set_up) {
        failed = step::set_direction;
        set_up = calls->ioctl(fd, PPDATADIR, &direction) == 0;
    }
    if (!set_up) {
        tell(block, failed, errno);
        d.fd = fd;
        let_go(d);
        return;
    }
    d = {device_state::held, fd, true};
    rest_fds[block].store(fd);
}

// The held device of a block, taken at the first access to the block;
// nullptr when the block has no device or its device was refused.
device *held_device(int block) {
    if (block < 0 || block >= DEVICE_COUNT) return nullptr;
    device &d = devices[block];
    if (d.state == device_state::not_tried) [[unlikely]] {
        take(block);
    }
    return d.state == device_state::held ? &d : nullptr;
}

// An access that the kernel refused: told once, and the block answers no more.
void lose(int block, step s, int error) {
    tell(block, s, error);
    let_go(devices[block]);
    devices[block].state = device_state::refused;
}

void tell_card_once() {
    if (card_told) return;
    card_told = true;
    port_tell("the interface card has no ppdev device; the card does not answer");
}

// Blocking between two status reads of a port whose lines have been still
// for a while: a short sleep (the port cannot wake anyone), a longer one
// once they have been still for longer.
void sleep_between_reads(void *) {
    const uint32_t us = port_library_waiter.long_still != 0 ? PAR_WAIT_LONG_SLEEP_US : PAR_WAIT_SLEEP_MAX_US;
    const timespec pause{0, static_cast<long>(us) * 1000};
    nanosleep(&pause, nullptr);
}

uint16_t ppdev_in(uint16_t address) {
    const par_place place = port_place_of(address);
    const int block = place.block;
    if (block == PAR_CARD_BLOCK) {
        tell_card_once();
        return PAR_NOTHING_ANSWERS;
    }
    device *d = held_device(block);
    if (d == nullptr) return PAR_NOTHING_ANSWERS;
    unsigned long request;
    step s;
    switch (place.reg) {
        case par_register::data: request = PPRDATA, s = step::read_data; break;
        case par_register::status: request = PPRSTATUS, s = step::read_status; break;
        case par_register::control: request = PPRCONTROL, s = step::read_control; break;
        default: return PAR_NOTHING_ANSWERS;
    }
    const bool status = place.reg == par_register::status;
    if (status) port_wait_before_read(port_library_waiter, sleep_between_reads, nullptr);
    unsigned char value = 0;
    if (calls->ioctl(d->fd, request, &value) != 0) {
        lose(block, s, errno);
        return PAR_NOTHING_ANSWERS;
    }
    if (status) port_wait_after_read(port_library_waiter, value);
    return value;
}

void ppdev_out(uint16_t address, uint8_t value) {
    const par_place place = port_place_of(address);
    const int block = place.block;
    if (block == PAR_CARD_BLOCK) {
        tell_card_once();
        return;
    }
    device *d = held_device(block);
    if (d == nullptr) return;
    unsigned long request;
    step s;
    switch (place.reg) {
        case par_register::data: request = PPWDATA, s = step::write_data; break;
        case par_register::control: request = PPWCONTROL, s = step::write_control; break;
        default: return;  // the status register takes no writes
    }
    unsigned char byte = value;
    if (calls->ioctl(d->fd, request, &byte) != 0) {
        lose(block, s, errno);
        return;
    }
    if (request == PPWDATA) {
        d->data_at_rest = value == PAR_LINES_AT_REST;
        port_wait_new_wait(port_library_waiter);
    }
}

int ppdev_attach(int block) {
    if (block == PAR_CARD_BLOCK) {
        tell_card_once();
        return 0;
    }
    return held_device(block) != nullptr ? 1 : 0;
}

int ppdev_where(int block, char *text, size_t size) {
    if (block >= 0 && block < DEVICE_COUNT) return std::snprintf(text, size, "the device %s", DEVICE_PATHS[block]);
    return std::snprintf(text, size, "the interface card, which has no ppdev device");
}

void ppdev_rest_lines() {
    for (int block = 0; block < DEVICE_COUNT; ++block) {
        const int fd = rest_fds[block].load();
        if (fd < 0) continue;
        unsigned char rest = PAR_LINES_AT_REST;
        calls->ioctl(fd, PPWDATA, &rest);
    }
}

const par_port_backend ppdev = {
    .name = "ppdev",
    .in = ppdev_in,
    .out = ppdev_out,
    .clock = port_monotonic_ms,
    .attach = ppdev_attach,
    .where = ppdev_where,
    .ends = nullptr,
    .rest_lines = ppdev_rest_lines,
    .takes_faults = false,
    .cable_file = false,
};

}  // namespace

const par_port_backend *port_ppdev_backend() { return &ppdev; }

const par_ppdev_calls *port_ppdev_system_calls() { return &system_calls; }

void port_ppdev_use_calls(const par_ppdev_calls *new_calls) {
    calls = new_calls != nullptr ? new_calls : &system_calls;
}

const char *port_ppdev_device_path(int block) {
    return block >= 0 && block < DEVICE_COUNT ? DEVICE_PATHS[block] : nullptr;
}

void port_ppdev_release_all() {
    for (device &d : devices) {
        if (d.state == device_state::held) {
            if (!d.data_at_rest) {
                unsigned char rest = PAR_LINES_AT_REST;
                calls->ioctl(d.fd, PPWDATA, &rest);
            }
            let_go(d);
        }
        d = {device_state::not_tried, -1, true};
    }
    card_told = false;
}

void port_ppdev_forget_all() {
    for (std::atomic<int> &fd : rest_fds) fd.store(-1);
    for (device &d : devices) d = {device_state::not_tried, -1, true};
    card_told = false;
}
