// The transfer progress meter of the sample program: one line per file
// transfer, "Transferring... " and a mark "* " for each tenth of the total.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "console.h"
#include "sample.h"
#include "texts.h"

int32_t progress_step = 0;
int32_t progress_pending = 0;
int32_t progress_stars = 0;

void show_progress(int32_t total, int32_t count) {
    if (total != 0) {
        progress_step = total / progress_tenths;
        progress_pending = 0;
        progress_stars = 0;
        console_printf(text_new_line);
        console_printf(text_transferring);
    }
    // A step below one byte means a total below ten bytes, a negative one
    // (it comes from received data), or no transfer begun at all: tenths
    // cannot be counted, so the line keeps its head alone.
    if (progress_step <= 0) return;

    // Whole steps become marks; what is left of a step stays pending.
    const int64_t pending = int64_t{progress_pending} + count;
    if (pending < progress_step) {
        progress_pending = static_cast<int32_t>(std::max<int64_t>(pending, std::numeric_limits<int32_t>::min()));
        return;
    }
    const int64_t marks = pending / progress_step;
    progress_pending = static_cast<int32_t>(pending % progress_step);
    for (int64_t shown = progress_stars; shown < std::min<int64_t>(progress_tenths, progress_stars + marks);
         ++shown) {
        console_printf(text_mark);
    }
    progress_stars = static_cast<int32_t>(
        std::min<int64_t>(std::numeric_limits<int32_t>::max(), progress_stars + marks));
}
