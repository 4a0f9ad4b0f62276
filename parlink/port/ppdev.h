// The ppdev backend's device calls and its few extra operations: the
// backend reaches /dev/parportN only through the table of open, ioctl and
// close below, so that a test can put a scripted device in place of the
// kernel's and see every call the backend makes, in order.
//
// Register blocks map to devices as port_block_of numbers them: block 0
// (0x378) is /dev/parport0, block 1 (0x278) /dev/parport1, block 2 (0x3BC)
// /dev/parport2.  The card's block has no device.
#ifndef PARLINK_PORT_PPDEV_H
#define PARLINK_PORT_PPDEV_H

#include "parlink/port/backend.h"

// The ppdev backend's table of operations (backend.h).
const par_port_backend *port_ppdev_backend();

// The calls behave as the system calls of the same names: -1 with errno
// set on failure.  ioctl gets the request and a pointer to its argument
// (nullptr for requests that take none).
struct par_ppdev_calls {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    int (*close)(int fd);
};

// The calls into the kernel that the backend uses unless told otherwise.
const par_ppdev_calls *port_ppdev_system_calls();

// Use `calls` for every later device call (nullptr: the system's again).
// Descriptors already open stay in the state, so tests call
// port_ppdev_forget_all() first, and no descriptor of one set of calls
// ever reaches another.
void port_ppdev_use_calls(const par_ppdev_calls *calls);

// The device of a register block (0..2), or nullptr for any other block.
const char *port_ppdev_device_path(int block);

// Release and close every device held, leaving its data lines at rest
// first if they were not.  Runs at exit; safe to call more than once.  The
// next access to a block opens and claims its device afresh.
void port_ppdev_release_all();

// For tests: forget every device without a single device call, so that the
// next access to each block starts from the program-start state (no device
// tried, no message told).
void port_ppdev_forget_all();

#endif
