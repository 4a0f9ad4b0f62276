// The sender role of the sample exchange: this machine asks with "F" to
// send a file, waits for the answer "O", and sends SAMPLE.D91.
#include <cstdio>
#include <cstring>

#include "interrupt.h"
#include "console.h"
#include "sample.h"
#include "texts.h"

int16_t send_side() {
    int16_t success = 0;
    char command[sample_text_buffer_bytes];
    // The answer frame may be longer than the letter it carries: the
    // receive gets room for the largest frame.
    uint8_t answer[PAR_FRAME_DATA_MAX];
    int16_t received_length = 0;

    parlink_tool::interrupt_set_activity("sending the command");
    console_printf(text_command_send);
    std::strcpy(command, sample_command_file);
    if (par_send_buf(reinterpret_cast<const uint8_t *>(command), static_cast<int16_t>(std::strlen(command)),
                     sample_time_limit_s) == 0) {
        return 0;
    }
    console_printf(text_success);
    success = 1;

    parlink_tool::interrupt_set_activity("waiting for the other end's answer");
    console_printf(text_command_rcv);
    if (par_rcv_buf(answer, &received_length, sample_time_limit_s) == 0) return 0;
    if (!frame_begins_with(answer, received_length, sample_answer_agree)) return 0;
    console_printf(text_success);

    FILE *file = std::fopen(sample_send_file_name, "rb");
    if (file == nullptr) return 0;
    parlink_tool::interrupt_set_activity("sending SAMPLE.D91");
    console_printf(text_file_send);
    if (par_send_file(file, show_progress, sample_time_limit_s) != 0) {
        console_printf(text_file_sent);
        success = 1;
    } else {
        success = 0;
    }
    std::fclose(file);
    return success;
}
