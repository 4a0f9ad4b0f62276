// The faulty cable: a backend that sits between the library and the
// simulated cable and spoils what crosses it, so that the link's failure
// paths can be driven on purpose.  It flips line bits on status reads,
// freezes the peer's lines for a while, cuts this end off, or rewires this
// end's five incoming lines.  The settings come from the environment,
// read when the port layer chooses its backend (the first access), and a
// test can put the same faults around any backend, the recording double
// included, with a clock of its own.
//
//   PARLINK_FAULT_FLIP=P        probability 0..1 per status read that one
//                               of the five incoming lines, chosen at
//                               random, reads inverted for that read
//   PARLINK_FAULT_SEED=N        seed of the flips (unsigned decimal; 1)
//   PARLINK_FAULT_FREEZE=S:D    from S ms on, for D ms, this end sees the
//                               peer's lines as they were at the first
//                               status read of that window: a stalled peer
//   PARLINK_FAULT_CUT=A         from A ms on, this end is cut off: its
//                               status reads see a peer at rest and its
//                               writes no longer reach the cable (the peer
//                               keeps seeing the lines it drove last)
//   PARLINK_FAULT_REST_FROM=N   from the N-th status read on (the first
//                               is 1), this end sees a peer at rest: a
//                               peer that stops at a chosen point of an
//                               exchange; its writes still arrive
//   PARLINK_FAULT_WIRING=W      five characters, one for each incoming line
//                               D0..D4: the peer's line ('0'..'4') that
//                               feeds it, or 'x' for a cut line, which
//                               reads as a peer at rest drives it (low)
//
// Times and status reads count from the moment the backend is chosen.  With none of the
// settings the cable is used as it is, with nothing in between.
#ifndef PARLINK_PORT_FAULT_H
#define PARLINK_PORT_FAULT_H

#include <cstdint>

#include "parlink/port/backend.h"

// The peer lines D0..D4 that reach this end.
inline constexpr int PAR_FAULT_LINES = 5;
// A wiring entry for an incoming line that no wire feeds.
inline constexpr int8_t PAR_FAULT_LINE_CUT = -1;
inline constexpr uint64_t PAR_FAULT_DEFAULT_SEED = 1;

struct port_fault_settings {
    double flip_probability = 0.0;  // 0: no flips
    uint64_t seed = PAR_FAULT_DEFAULT_SEED;
    bool freeze = false;
    uint32_t freeze_start_ms = 0;
    uint32_t freeze_duration_ms = 0;
    bool cut = false;
    uint32_t cut_after_ms = 0;
    bool rest_from = false;
    uint64_t rest_from_read = 0;  // 1: the first status read
    bool rewired = false;
    // Source peer line of each incoming line D0..D4, or PAR_FAULT_LINE_CUT.
    int8_t wiring[PAR_FAULT_LINES] = {0, 1, 2, 3, 4};
};

// True when the settings spoil anything (a seed alone does not).
bool port_fault_any(const port_fault_settings &settings);

// Takes one setting, `name` being the variable's full name: nullptr when
// it was taken into `settings`, else the reason it is malformed (valid
// until the next call), with `settings` unchanged.
const char *port_fault_take(const char *name, const char *value, port_fault_settings &settings);

// Reads every PARLINK_FAULT_ variable into `settings`.  A malformed or
// unknown one gets one message on standard error and is ignored.
void port_fault_read_environment(port_fault_settings &settings);

// Puts the faults around `inner` and returns the faulty backend.  There is
// one at a time: a second call replaces the first, also when `inner` is the
// faulty backend itself.  Its queries are `inner`'s.  Times count from now, as `now` tells them in
// milliseconds; the flips start afresh from the seed.
const par_port_backend *port_fault_wrap(const par_port_backend *inner, const port_fault_settings &settings,
                                        uint32_t (*now)());

// The backend to use in place of `chosen`, the environment's choice: the
// faulty cable when fault settings are present and `chosen` takes faults
// (the simulated cable), else `chosen` itself.
const par_port_backend *port_fault_from_environment(const par_port_backend *chosen);

#endif
