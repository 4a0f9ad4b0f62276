// The table of a platform backend's operations: what every backend of the
// port layer offers (the simulated cable, ppdev, the absent port, the test
// double) and what the wrappers around a backend (the line recording, the
// faulty cable) offer in its place.  The port layer reaches a backend only
// through its table, so that no backend knows another.
//
// in, out and clock are the data path: every register access and clock
// reading of the library is one call through them, so they come first and
// nothing is looked up on the way.  The rest are the queries of queries.h,
// by register block (0..2 the printer ports, 3 the card, as
// port_block_of numbers them); a backend leaves a query nullptr when it
// has nothing of its own to say, and the port_backend_* calls below give
// the answer of a backend that has no hardware to hold: it always answers,
// lives at its registers' addresses, knows no cable ends and has no lines
// to rest.
#ifndef PARLINK_PORT_BACKEND_H
#define PARLINK_PORT_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "parlink/port/hardware.h"
#include "parlink/port/queries.h"

struct par_port_backend {
    const char *name;
    // in() returns the byte read (0..255); out() stores one byte; clock()
    // is a millisecond count that wraps modulo 2^32.
    uint16_t (*in)(uint16_t address);
    void (*out)(uint16_t address, uint8_t value);
    uint32_t (*clock)();
    // Take the block now if not tried yet: 1 held, 0 refused (told once).
    int (*attach)(int block) = nullptr;
    // Where the block lives, as snprintf would write it: the whole
    // phrase's length, text cut to fit.
    int (*where)(int block, char *text, size_t size) = nullptr;
    // The cable ends of the block: 0 filled, -1 none to tell (told).
    int (*ends)(int block, port_cable_ends *info) = nullptr;
    // Async-signal-safe: every block this backend holds to rest lines.
    void (*rest_lines)() = nullptr;
    // Block while the other end's lines show `status`, until wake_wait for
    // the block or timeout_us (see port_wait_for_peer in queries.h).
    void (*wait_peer)(int block, uint8_t status, uint32_t timeout_us) = nullptr;
    void (*wake_wait)(int block) = nullptr;
    // Whether a program holds the other end of the block this end holds,
    // and for how long (ms since this end first saw that holder): 1 held,
    // 0 not held, -1 not to be told (no end held here, or the hardware
    // cannot say).  A system call at most; not for the data path.
    int (*peer_held)(int block, uint32_t *held_ms) = nullptr;
    // The PARLINK_FAULT_ settings act on this backend (the simulated cable).
    bool takes_faults = false;
    // The ports are the ends of a simulated cable kept in a cable file:
    // a watch can read both ends' lines, and a missing file means that no
    // end has attached yet.
    bool cable_file = false;
};

inline int port_backend_attach(const par_port_backend *backend, int block) {
    return backend->attach != nullptr ? backend->attach(block) : 1;
}

inline int port_backend_where(const par_port_backend *backend, int block, char *text, size_t size) {
    if (backend->where != nullptr) return backend->where(block, text, size);
    return std::snprintf(text, size, "the %s backend's registers at 0x%X", backend->name,
                         static_cast<unsigned>(PAR_BLOCK_BASES[block]));
}

inline int port_backend_ends(const par_port_backend *backend, int block, port_cable_ends *info) {
    return backend->ends != nullptr ? backend->ends(block, info) : -1;
}

inline void port_backend_rest_lines(const par_port_backend *backend) {
    if (backend->rest_lines != nullptr) backend->rest_lines();
}
// A backend that cannot block on the other end's lines sleeps this long
// at most, and cannot be woken.
inline constexpr uint32_t PAR_WAIT_PEER_SLEEP_MAX_US = 1000;
void port_sleep_us(uint32_t microseconds);
inline void port_backend_wait_peer(const par_port_backend *backend, int block, uint8_t status, uint32_t timeout_us) {
    if (backend->wait_peer != nullptr) {
        backend->wait_peer(block, status, timeout_us);
        return;
    }
    port_sleep_us(timeout_us < PAR_WAIT_PEER_SLEEP_MAX_US ? timeout_us : PAR_WAIT_PEER_SLEEP_MAX_US);
}
inline int port_backend_peer_held(const par_port_backend *backend, int block, uint32_t *held_ms) {
    return backend->peer_held != nullptr ? backend->peer_held(block, held_ms) : -1;
}
inline void port_backend_wake_wait(const par_port_backend *backend, int block) {
    if (backend->wake_wait != nullptr) backend->wake_wait(block);
}

#endif
