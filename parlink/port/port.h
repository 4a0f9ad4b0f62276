// The port layer: the library's one seam to the platform.  Every register
// access goes through port_in/port_out and every time reading through
// clock_ms; behind them sits one backend (its table of operations is
// backend.h), chosen at the first access from PARLINK_BACKEND (unset or
// "cable": the simulated cable; "ppdev": real Linux parallel ports) or
// installed by a test (the recording double).  The queries that programs
// like the tool make are queries.h; the platform services every part of
// the layer uses are platform.h.
#ifndef PARLINK_PORT_PORT_H
#define PARLINK_PORT_PORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "parlink/port/backend.h"
#include "parlink/port/hardware.h"
#include "parlink/port/platform.h"
#include "parlink/port/queries.h"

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

// Whether a program holds the other end of the port of `address`, and
// for how long (see the backend table's peer_held): 1 held, 0 not, -1 not
// to be told.  For par_peer_held.
int port_peer_held(uint16_t address, uint32_t *held_ms);

// Reads 0xFF, drops writes: a port where no hardware answers.
const par_port_backend *port_absent_backend();

#endif
