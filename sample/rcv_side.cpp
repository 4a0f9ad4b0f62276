// The receiver role of the sample exchange: this machine waits for the
// peer's "F", agrees with "O", and receives the peer's file into
// SAMPLE.DAT.
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "console.h"
#include "sample.h"
#include "texts.h"

int16_t rcv_side() {
    int16_t success = 0;
    // The command frame may be longer than the letter it carries: the
    // receive gets room for the largest frame.
    uint8_t command[PAR_FRAME_DATA_MAX];
    char answer[sample_text_buffer_bytes];
    int16_t received_length = 0;

    parlink_tool::interrupt_set_activity("receiving the other end's command");
    console_printf(text_command_rcv);
    if (par_rcv_buf(command, &received_length, sample_time_limit_s) == 0) return 0;
    if (!frame_begins_with(command, received_length, sample_command_file)) return 0;
    console_printf(text_success);
    success = 1;

    parlink_tool::interrupt_set_activity("answering the other end's command");
    console_printf(text_command_send);
    std::strcpy(answer, sample_answer_agree);
    if (par_send_buf(reinterpret_cast<const uint8_t *>(answer), static_cast<int16_t>(std::strlen(answer)),
                     sample_time_limit_s) == 0) {
        return 0;
    }
    console_printf(text_success);

    FILE *file = std::fopen(sample_rcv_file_name, "wb");
    if (file == nullptr) return 0;
    parlink_tool::interrupt_set_activity("receiving SAMPLE.DAT; what came so far stays in it");
    console_printf(text_file_rcv);
    const bool received = par_rcv_file(file, show_progress, sample_time_limit_s) != 0;
    // Closing writes what the stream still holds: only a file that was
    // written and closed without error was received.
    const bool closed = std::fclose(file) == 0;
    if (received && closed) {
        console_printf(text_file_received);
        success = 1;
    } else {
        success = 0;
    }
    return success;
}
