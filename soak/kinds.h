// The kinds of soak run: what happens around one file transfer besides
// the line noise.  Each kind is one function that starts the ends of a
// transfer, disturbs them its way and says whose word counts; the table
// in kinds.cpp lists them, so a new kind is a function and a row.
#ifndef PARLINK_SOAK_KINDS_H
#define PARLINK_SOAK_KINDS_H

#include <string>
#include <vector>

#include "plan.h"
#include "process.h"

namespace soak {

// The soak's settings that the kinds use.
struct limits {
    int time_limit_s = 1;        // parlink --timeout for most kinds
    int stop_time_limit_s = 10;  // parlink --timeout where a sender is stopped
    int stop_ms = 4000;          // how long a stopped sender stays stopped
    int watchdog_s = 20;         // a transfer running longer counts as hung (more where a sender is stopped)
};

// What a kind gets for one transfer: its plan, its folder (holding
// sent.bin and, in a collision, other.bin) and the exchange to start ends in.
struct kind_context {
    const plan &p;
    const limits &l;
    fs::path dir;
    exchange &x;
};

// What a kind leaves for judging.
struct kind_result {
    std::vector<const end_run *> senders;  // whose word on sending counts
    const end_run *receiver = nullptr;     // whose file (received.bin) and word count; none in a collision
    bool interruption_planned = false;
    bool interrupted = false;  // the interruption fell while its end still ran
    std::string note;          // what was done to which end, and when
};

struct kind {
    const char *name;
    const char *description;  // for the usage text
    sizes file_sizes;
    bool two_files;
    int default_transfers;
    int (*time_limit_s)(const limits &);
    int (*watchdog_s)(const limits &);
    void (*run)(kind_context &, kind_result &);
};

const std::vector<kind> &kinds();

}  // namespace soak

#endif
