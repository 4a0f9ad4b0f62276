// The simulated cable: the one home of the cable file's format (its
// layout, where it lives, how it is made and checked), the crossed wiring
// from one end's data lines to the other end's status register, and the
// few calls that tests need beside port_in/port_out (which end this
// process holds, a read-only view of the lines, detaching).
//
// The wiring and the power-on values are the hardware's (hardware.h).
// Each register block has its own cable file in the cable folder
// ($PARLINK_CABLE_DIR, else $XDG_RUNTIME_DIR/parlink, else
// /tmp/parlink-<uid>).  The layout is a published contract that programs
// outside this library follow too, so the constants below must not change.
#ifndef PARLINK_PORT_CABLE_H
#define PARLINK_PORT_CABLE_H

#include <cstddef>
#include <cstdint>

#include "parlink/port/backend.h"

// ---- Layout of a cable file (multi-byte fields little-endian) -------------
inline constexpr uint32_t PAR_CABLE_SIZE_BYTES = 4096;
inline constexpr uint16_t PAR_CABLE_MAGIC_OFFSET = 0;
inline constexpr uint16_t PAR_CABLE_MAGIC_SIZE_BYTES = 8;
inline constexpr char PAR_CABLE_MAGIC[PAR_CABLE_MAGIC_SIZE_BYTES + 1] = "PARCABLE";
inline constexpr uint16_t PAR_CABLE_VERSION_OFFSET = 8;
inline constexpr uint32_t PAR_CABLE_VERSION = 1;
// Each end's registers start on a cache line of their own; the byte at the
// start of an end is also the byte whose fcntl lock claims that end.
inline constexpr uint16_t PAR_CABLE_END0_OFFSET = 64;
inline constexpr uint16_t PAR_CABLE_END1_OFFSET = 128;
inline constexpr uint16_t PAR_CABLE_HEADER_LOCK_OFFSET = 0;
// Registers of one end, from the start of that end.
inline constexpr uint16_t PAR_CABLE_REG_DATA = 0;
inline constexpr uint16_t PAR_CABLE_REG_CONTROL = 1;
inline constexpr uint16_t PAR_CABLE_REG_ENABLE = 2;  // the card's 0x149
// Each end's sleeping word (32 bits), on a cache line of its own: a count
// that an end which blocks between readings raises while it blocks.  An
// end sets its own word to 0 when it attaches.
inline constexpr uint16_t PAR_CABLE_END0_SLEEPING_OFFSET = 192;
inline constexpr uint16_t PAR_CABLE_END1_SLEEPING_OFFSET = 256;
// How long an end waits for the header lock that another end holds before
// it refuses the cable as busy.
inline constexpr uint32_t PAR_CABLE_HEADER_LOCK_WAIT_MS = 2000;
// How long an end that woke a blocked watcher with its attach waits before
// its first access, so that the watcher is polling when the exchange
// begins (once an attach, only while someone watches).
inline constexpr uint32_t PAR_CABLE_WATCHER_WAKE_US = 5000;

static_assert(PAR_CABLE_END1_OFFSET - PAR_CABLE_END0_OFFSET >= 64, "the two ends' registers share no cache line");
static_assert(PAR_CABLE_END0_SLEEPING_OFFSET % 64 == 0 && PAR_CABLE_END1_SLEEPING_OFFSET % 64 == 0);
static_assert(PAR_CABLE_END1_SLEEPING_OFFSET + 4 <= PAR_CABLE_SIZE_BYTES);

// ---- The backend and the calls for tests -------------------------------------
// The simulated cable's table of operations (backend.h).  Its queries are
// the tools' (queries.h), and so are its watch (port_watch_begin ...) and
// port_cable_file_at.
const par_port_backend *port_cable_backend();

// Blocks are numbered as port_block_of numbers them: 0..2 the printer
// ports (files lpt1..lpt3), 3 the card (file card).

// The end (0 or 1) this process holds of the cable of `block`, or -1 when
// it holds none: no access made yet, the attach was refused, or detached.
int port_cable_end(int block);

// The cable file of `block` mapped read-only (PAR_CABLE_SIZE_BYTES bytes)
// without claiming an end, for watching both ends' lines; nullptr after a
// message on standard error (no file yet, refused, bad header).  The file
// is never created or written through this view.  Read it only with
// port_cable_load.  The view lasts until port_cable_detach_all().
const uint8_t *port_cable_watch(int block);

// Whether another process holds an end of the cable of `block` that this
// process watches (one system call): 1 held, 0 neither end held, -1 not
// watched or the kernel would not say.
int port_cable_any_end_held(int block);

// One atomic acquire load of the byte at `offset` of a mapping.
uint8_t port_cable_load(const uint8_t *mapping, uint16_t offset);

// Detach every block: own data registers back to 0x00, ends released,
// views unmapped.  The next access attaches afresh and reads the cable
// folder variables again.  Also runs at a clean exit.
void port_cable_detach_all();

#endif
