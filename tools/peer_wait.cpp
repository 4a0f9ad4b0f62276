// The wait for the other end of peer_wait.h.
#include "peer_wait.h"

#include <chrono>
#include <thread>

#include "parlink/parlink.h"
#include "parlink/port/queries.h"
#include "progress.h"

namespace parlink_tool {

namespace {

// Between two looks: long enough to cost nothing, short enough that the
// other end's first frame never waits for it.
constexpr std::chrono::milliseconds look_interval{10};

}  // namespace

int other_end_present(uint16_t address, end_role role) {
    port_cable_ends ends{};
    if (port_cable_ends_of(address, &ends) == 0) {
        if (ends.this_end == 0) return ends.end1_held != 0 ? 1 : 0;
        if (ends.this_end == 1) return ends.end0_held != 0 ? 1 : 0;
        return ends.end0_held != 0 || ends.end1_held != 0 ? 1 : 0;
    }
    if (role == end_role::receiving) return par_check_busy() != 0 ? 1 : 0;
    return -1;
}

bool wait_for_other_end(uint16_t address, end_role role, int32_t wait_s, const std::string &waiting_text,
                        bool quiet) {
    using clock = std::chrono::steady_clock;
    const clock::time_point give_up = clock::now() + std::chrono::seconds(wait_s);
    status_line line(line_look_for(quiet ? progress_mode::quiet : progress_mode::automatic));
    bool shown = false;
    for (;;) {
        const int present = other_end_present(address, role);
        if (present != 0) break;
        if (wait_s > 0 && clock::now() >= give_up) {
            line.clear();
            return false;
        }
        if (!shown) {
            line.show(waiting_text);
            shown = true;
        }
        std::this_thread::sleep_for(look_interval);
    }
    line.clear();
    return true;
}

}  // namespace parlink_tool
