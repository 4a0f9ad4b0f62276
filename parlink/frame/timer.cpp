// The operation timer of the retrying send and receive: a clock mark and
// a test for "more whole seconds than the limit have passed since".
#include "parlink/frame/frame.h"

uint32_t par_timer_mark = 0;

void par_timer_start() { par_timer_mark = clock_ms(); }

int16_t par_timer_check(int32_t limit) {
    const uint32_t elapsed_ms = clock_ms() - par_timer_mark;
    const uint32_t seconds = elapsed_ms / 1000u;
    return seconds > static_cast<uint32_t>(limit) ? 1 : 0;
}
