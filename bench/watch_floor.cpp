// The least that watching an idle cable can cost under the cable's rule:
// the port layer's wait for an end (both data words at once, at most
// 10 ms a wait, the ends' claims looked at after each) in a loop and
// nothing else, until SIGTERM or SIGINT.  The monitor benchmark measures
// it just before and after the monitor's own idle run, as that figure's
// reference: what the monitor costs beyond it is the monitor's own.
//
//   bench_watch_floor        watches printer port 0's cable file
#include <csignal>
#include <cstdio>

#include "parlink/port/queries.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    port_watch *watch = port_watch_begin(0x378, nullptr);
    if (watch == nullptr) return 1;  // the port layer said why
    while (stop_requested == 0) {
        const uint32_t levels = port_watch_lines(watch);
        if (port_watch_wait_for_an_end(watch, levels) == 0) {
            std::fprintf(stderr, "bench_watch_floor: an end is attached; this reference wants an idle cable\n");
            return 1;
        }
    }
    return 0;
}
