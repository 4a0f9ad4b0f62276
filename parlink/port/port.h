// The port layer: the library's one seam to the platform.  Every register
// access goes through port_in/port_out and every time reading through
// clock_ms; behind them sits one backend, chosen at the first access from
// PARLINK_BACKEND (unset or "cable": the simulated cable; "ppdev": real
// Linux parallel ports) or installed by a test (the recording double).
#ifndef PARLINK_PORT_PORT_H
#define PARLINK_PORT_PORT_H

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

// The backend in use (chosen now if no access has been made yet).
const par_port_backend *port_backend();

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
