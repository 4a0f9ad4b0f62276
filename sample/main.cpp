// The sample console program: after a key press it opens the link on the
// first printer port, sends SAMPLE.D91 to the peer, receives the peer's
// file into SAMPLE.DAT, and closes the link.  It reads no command line and
// no configuration.  Exit status: 0 when both roles succeeded, 1
// otherwise; 129, 130 or 143 when SIGHUP, SIGINT or SIGTERM ended it,
// with its lines at rest and one line on standard error saying what it
// was doing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "console.h"
#include "sample.h"
#include "texts.h"

namespace {

// How long one key test waits for a key before it is made again.
constexpr int32_t key_poll_interval_ms = 250;

}  // namespace

int main() {
    if (!parlink_tool::interrupt_install("sample", console_restore)) {
        std::fprintf(stderr, "sample: cannot catch SIGINT, SIGTERM and SIGHUP: %s\n", std::strerror(errno));
    }
    parlink_tool::interrupt_set_activity("waiting for a key");
    console_printf(text_press_key);
    while (!console_key_waiting(key_poll_interval_ms)) {
    }
    console_printf(text_link_start);

    parlink_tool::interrupt_set_activity("opening the link");
    if (par_open(sample_interface, sample_port) == 0) return EXIT_FAILURE;
    const int16_t sent = send_side();
    int16_t received = 0;
    if (sent != 0) received = rcv_side();
    parlink_tool::interrupt_set_activity("closing the link");
    par_close();

    return sent != 0 && received != 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
