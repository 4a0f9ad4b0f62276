// The port layer: the library's one seam to the platform.  Every register
// access goes through port_in/port_out and every time reading through
// clock_ms; behind them sits one backend, chosen at the first access from
// PARLINK_BACKEND (unset or "cable": the simulated cable; "ppdev": real
// Linux parallel ports) or installed by a test (the recording double).
#ifndef PARLINK_PORT_PORT_H
#define PARLINK_PORT_PORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "parlink/port/hardware.h"

// A platform backend.  in() returns the byte read (0..255); out() stores
// one byte; clock() is a millisecond count that wraps modulo 2^32.
struct par_port_backend {
    const char *name;
    uint16_t (*in)(uint16_t address);
    void (*out)(uint16_t address, uint8_t value);
    uint32_t (*clock)();
};

// The three operations the library uses.  Each access is made at once and
// in call order; the upper byte of a port_in result is 0.
uint16_t port_in(uint16_t address);
void port_out(uint16_t address, uint8_t value);
uint32_t clock_ms();

// Where a trace message ends up: standard error when PARLINK_TRACE is set
// to a non-empty value other than 0, else nowhere.  A sink set by a test
// also gets every message; nullptr removes it.
void port_trace(const char *message);
void port_set_trace_sink(void (*sink)(const char *message));

// The library's messages to the person running the program (a refused
// cable, a missing device, a bad setting): printf-style, written as one
// line "parlink: MESSAGE" on standard error.  A sink set by a test gets
// the message text (without prefix or newline) in place of standard
// error; nullptr removes it.
[[gnu::format(printf, 1, 2)]] void port_tell(const char *format, ...);
void port_set_tell_sink(void (*sink)(const char *message));

// Install a backend in place of the one the environment would choose
// (tests, tools).  nullptr goes back to the environment's choice.
void port_use_backend(const par_port_backend *backend);

// Puts the seam back to its program-start state: no backend installed or
// chosen (the next access chooses from the environment again, faults
// included), no trace or message sink, PARLINK_TRACE read again.  Cable
// ends and devices stay as they are (port_cable_detach_all and
// port_ppdev_release_all give those back).  For the tests' library reset.
void port_reset();

// The backend in use (chosen now if no access has been made yet).
const par_port_backend *port_backend();

// ---- Queries for tools ------------------------------------------------------
// These serve the `parlink` tool and programs like it; the library itself
// never calls them, and its behaviour does not depend on them.

// Attach the register block of `address` now (if not attached yet) and say
// whether it answers: 1 this end holds the block (cable end claimed, ppdev
// device opened and claimed), 0 refused (busy, bad cable file or folder, no
// device, no permission, unknown PARLINK_BACKEND); the reason has already
// been told once through port_tell.  The test double and the absent backend
// answer 1 and 0.
int port_attach(uint16_t address);

// Where the block of `address` lives, as one phrase for messages, e.g.
// "the cable file /run/user/1000/parlink/lpt1" or "the device
// /dev/parport0"; written into text (always zero-terminated).  0 when the
// address belongs to no block.
int port_where(uint16_t address, char *text, size_t size);

// What the cable file of `address` shows about its ends, without attaching:
// for `parlink status`.  Returns 0 and fills info on the simulated cable;
// -1 on other backends or when the file cannot be read (info untouched).
// A cable folder or file that does not exist yet (no end has attached)
// gives 0 with exists 0 and nothing held; a file that is refused (see
// cable.h) gives -1 after its reason through port_tell.
struct port_cable_ends {
    int exists;            // the cable file exists and has a valid header
    int end0_held;         // an end-0 claim lock is held by some process
    int end1_held;
    long end0_pid;         // the holder's process id from F_GETLK, 0 unknown
    long end1_pid;
    int this_end;          // -1 this process holds no end, else 0 or 1
    uint8_t data[2];       // both ends' data registers as they stand
};
int port_cable_ends_of(uint16_t address, port_cable_ends *info);

// Async-signal-safe: put the data lines of every block this process has
// attached at rest (0x00), by one plain store (cable) or one ioctl (ppdev).
// For signal handlers (SIGINT, SIGTERM, SIGHUP, SIGBUS).
void port_rest_lines();

// Length in bytes of the file open on stream, from its operating-system
// handle, without moving the stream: -1 when the stream is not on a
// regular file (a pipe, a terminal) or the length cannot be had.
int64_t port_file_length(std::FILE *stream);

// Milliseconds from the monotonic clock, as a wrapping 32-bit count.
uint32_t port_monotonic_ms();

// The backends the environment can choose.
const par_port_backend *port_cable_backend();
const par_port_backend *port_ppdev_backend();
// Reads 0xFF, drops writes: a port where no hardware answers.
const par_port_backend *port_absent_backend();

#endif
