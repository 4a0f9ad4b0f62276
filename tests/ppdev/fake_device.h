// A scripted stand-in for the kernel's /dev/parport0..2, put under the
// ppdev backend through its device-call table.  It logs every open, ioctl
// and close in order, keeps each device's registers, answers the status
// register from a script, refuses any step with a chosen errno, and, like
// the kernel, refuses register access on a device that is not claimed.
#ifndef PARLINK_TESTS_PPDEV_FAKE_DEVICE_H
#define PARLINK_TESTS_PPDEV_FAKE_DEVICE_H

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

#include "testing/double.h"

namespace fake_ppdev {

inline constexpr int DEVICE_COUNT = 3;
// The status byte of a port whose peer is at rest.
inline constexpr uint8_t STATUS_PEER_AT_REST = 0x87;
inline constexpr uint8_t CONTROL_POWER_ON = 0x0C;
// The value logged for a call that carries no argument or failed.
inline constexpr int NO_VALUE = -1;

struct call {
    enum kind { open, ioctl, close };
    kind what;
    int device;             // 0..2; -1 for a path or descriptor that is no device
    unsigned long request;  // ioctl only, else 0
    int value;              // open: access mode; ioctl: its byte or int; else NO_VALUE
    bool operator==(const call &) const = default;
};
void PrintTo(const call &c, std::ostream *out);

call opened(int device);
call ioctl(int device, unsigned long request, int value = NO_VALUE);
call closed(int device);
// What taking a device must look like: open read-write, exclusive use,
// claim, compatibility mode, data lines forward.
std::vector<call> taken(int device);
// What giving it back must look like: release, then close.
std::vector<call> given_back(int device);

struct device {
    int open_error = 0;                 // errno of a refused open (ENOENT: no device node)
    std::map<unsigned long, int> refuse;  // ioctl request -> errno, every time it is made
    uint8_t data = 0;
    uint8_t control = CONTROL_POWER_ON;
    std::function<uint8_t()> status;  // empty: STATUS_PEER_AT_REST
    // Called after every register access, as the access to the printer
    // block of this device (address and value), so that a reactive peer of
    // the test double can play the other end.
    std::function<void(const par_double::access &)> reactor;
    bool open_now = false;
    bool claimed = false;
};

// Fresh devices (all present, registers at power-on, nothing refused), an
// empty log, and the ppdev backend forgetting what it held and using this
// fake for its device calls.
void install();
// The backend forgets the fake's devices and goes back to the system's calls.
void uninstall();

device &dev(int n);
const std::vector<call> &log();
void clear_log();
// Every call also goes to standard error as one line ("fake: ..."), for a
// child whose log the test cannot see.
void set_echo(bool on);

}  // namespace fake_ppdev

#endif
