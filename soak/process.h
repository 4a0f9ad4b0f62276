// The processes of one soak transfer: each end is a `parlink` process
// whose standard error is a pseudo-terminal, so that the tool draws its
// progress bar there.  Every redraw of it marks a step of the transfer; the
// longest stretch of an end's life without a step (from its start to the
// first step, between steps, from the last step to its end) bounds the
// time that one chunk's send or receive took there.  The tool redraws at
// most every 0.1 s, so the figure is that much coarse.  An exchange
// watches its ends, reaps them and fires the watchdog.
#ifndef PARLINK_SOAK_PROCESS_H
#define PARLINK_SOAK_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace soak {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One `parlink` process.
struct end_run {
    std::string role;  // "sender", "re-run receiver", ...
    pid_t pid = -1;
    int terminal = -1;   // our side of its standard error, -1 once it is drained
    std::string output;  // all it wrote on standard error
    clock_type::time_point started;
    clock_type::time_point last_step;
    int steps = 0;  // progress redraws seen
    double longest_step_s = 0;
    bool running = false;
    int wait_status = 0;
    bool killed_by_watchdog = false;
    int signal_sent = 0;  // the signal sent to end it on purpose

    // The line of the tool's message, if it wrote one.
    std::string message() const;
    bool has_message() const;
};

// How to start the ends of one transfer.
struct end_settings {
    std::string parlink;   // the tool
    fs::path cable;        // PARLINK_CABLE_DIR
    std::string noise;     // PARLINK_FAULT_FLIP
    int time_limit_s = 1;  // --timeout
};

class exchange {
public:
    exchange(end_settings settings, clock_type::duration watchdog);
    ~exchange();
    exchange(const exchange &) = delete;
    exchange &operator=(const exchange &) = delete;

    // Starts `parlink --timeout T SUBCOMMAND FILE` with this fault seed;
    // its standard output goes to OUT.
    end_run &start(const std::string &role, const char *subcommand, const fs::path &file, const fs::path &out,
                   uint64_t fault_seed);

    // Watches the ends until `done` holds, every end has ended, or the
    // watchdog fires (which kills what still runs).  False when the
    // watchdog fired.
    bool watch_until(const std::function<bool()> &done);
    // Watches for this long (the watchdog still applies).
    bool watch_for(clock_type::duration span);
    // Watches until every end has ended.
    void finish();

    void signal(end_run &end, int signal_number);

    bool watchdog_fired() const { return fired_; }
    const std::deque<end_run> &ends() const { return ends_; }
    double seconds() const;

private:
    void pump(int wait_ms);
    void reap(end_run &end, int status);
    void fire_watchdog();
    bool any_running() const;

    end_settings settings_;
    clock_type::time_point start_;
    clock_type::time_point deadline_;
    bool fired_ = false;
    std::deque<end_run> ends_;  // stable addresses
};

}  // namespace soak

#endif
