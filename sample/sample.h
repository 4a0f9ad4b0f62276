// The sample exchange: the two roles that main runs on the open link, the
// progress meter that both file transfers report to, and the fixed names
// and limits of the exchange.
#ifndef PARLINK_SAMPLE_SAMPLE_H
#define PARLINK_SAMPLE_SAMPLE_H

#include <cstdint>

#include "parlink/parlink.h"

// Every library call of the exchange gives up after this limit.
inline constexpr int16_t sample_time_limit_s = 10;
// The link: the first printer port.
inline constexpr int16_t sample_interface = PAR_INTERFACE_PRINTER;
inline constexpr int16_t sample_port = 0;

// The files of the exchange, in the current folder.
inline constexpr char sample_send_file_name[] = "SAMPLE.D91";
inline constexpr char sample_rcv_file_name[] = "SAMPLE.DAT";

// The commands: "F" asks to send a file, "O" agrees.  Each goes out as its
// letter alone, from a text buffer of this size.
inline constexpr char sample_command_file[] = "F";
inline constexpr char sample_answer_agree[] = "O";
inline constexpr int sample_text_buffer_bytes = 10;

// A received frame is judged by its first byte; a frame without data has
// none and is no command.
inline bool frame_begins_with(const uint8_t *frame, int16_t length, const char *letter) {
    return length > 0 && frame[0] == static_cast<uint8_t>(letter[0]);
}

// The sender role: command "F" out, answer "O" in, SAMPLE.D91 out.
// 1 when every step succeeded, else 0.
int16_t send_side();

// The receiver role: command "F" in, answer "O" out, SAMPLE.DAT in.
// 1 when every step succeeded, else 0.
int16_t rcv_side();

// The progress meter, a par_progress_fn: a non-zero total begins a new
// line "Transferring... "; every tenth of the total adds a mark "* ", at
// most ten per transfer.
void show_progress(int32_t total, int32_t count);

// The meter's state, kept from call to call.
inline constexpr int32_t progress_tenths = 10;      // marks in a full line
extern int32_t progress_step;     // bytes per mark: the total divided by 10
extern int32_t progress_pending;  // bytes reported and not yet turned into marks
extern int32_t progress_stars;    // marks counted in this transfer, printed or not

#endif
