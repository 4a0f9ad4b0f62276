// The progress bar of the file transfers: a tally of the bytes moved,
// kept through the library's progress callback, and, when standard error
// is a terminal, one line redrawn in place with the bytes moved, the rate
// and the time left.
#ifndef PARLINK_TOOLS_PROGRESS_H
#define PARLINK_TOOLS_PROGRESS_H

#include <cstdint>
#include <string>

namespace parlink_tool {

// What one drawing of the bar shows.  A total of 0 or less, or one that
// the bytes moved have passed, is unknown: the receiving side takes its
// total from the file's own bytes 4 to 7, which need not hold its length.
struct progress_state {
    int64_t done_bytes = 0;
    int64_t total_bytes = 0;
    double elapsed_s = 0.0;
};

// The bar's text, at most width_chars wide where that allows, without a
// carriage return or line end.
std::string progress_line(const progress_state &state, int width_chars);

// "512 B", "1.5 KiB", "12.0 MiB", ...
std::string byte_size_words(int64_t size_bytes);

// Start a transfer's tally; draw says whether the bar is shown.
void progress_begin(bool draw);

// The callback handed to par_send_file and par_rcv_file.
void progress_update(int32_t total, int32_t count);

// End the transfer: a completed one is drawn at 100%, and a shown bar's
// line is ended.  Returns the bytes moved.
int64_t progress_end(bool completed);

}  // namespace parlink_tool

#endif
