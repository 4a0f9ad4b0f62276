// The line command exchange: a command line goes out as one frame with
// CR LF appended; replies are frames scanned for the first mark, '!' for
// success, '%' or '?' for failure, or '>' for the prompt.
#include <cstring>

#include "parlink/api/api.h"

namespace {

constexpr int16_t whole_message = 0;
constexpr size_t line_bytes_max = PAR_FRAME_DATA_MAX - 2;  // room for CR LF in one frame
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed = 0x0A;
constexpr uint8_t mark_success = '!';
constexpr uint8_t mark_fail_percent = '%';
constexpr uint8_t mark_fail_question = '?';
constexpr uint8_t mark_prompt = '>';

constexpr int16_t command_failed = 0;
constexpr int16_t command_succeeded = 1;
constexpr int16_t command_percent = 2;
constexpr int16_t command_question = 3;

}  // namespace

int16_t par_send_line(const char *line, int16_t time_limit) {
    // Counted in size_t: a line of any length is measured, none wraps.
    const size_t line_bytes = std::strlen(line);
    if (line_bytes > line_bytes_max) {
        par_last_error = PAR_ERR_ARGUMENT;
        return 0;
    }
    std::memcpy(par_xfer_buf, line, line_bytes);
    par_xfer_buf[line_bytes] = carriage_return;
    par_xfer_buf[line_bytes + 1] = line_feed;
    par_xfer_buf[line_bytes + 2] = 0;
    const auto length = static_cast<int16_t>(line_bytes + 2);
    par_last_error = par_send_data(length, time_limit, par_xfer_buf, whole_message);
    return par_last_error == PAR_OK ? 1 : 0;
}

int16_t par_wait_reply(int16_t time_limit) {
    for (;;) {
        int16_t type = 0;
        const int16_t count = par_rcv_data(par_xfer_buf, time_limit, &type);
        par_last_error = count;
        if (count < 0) return 0;
        for (int16_t i = 0; i < count; ++i) {
            const uint8_t byte = par_xfer_buf[i];
            if (byte == mark_success) return 1;
            if (byte == mark_fail_percent) {
                par_last_error = PAR_ERR_REPLY_PERCENT;
                return 0;
            }
            if (byte == mark_fail_question) {
                par_last_error = PAR_ERR_REPLY_QUESTION;
                return 0;
            }
        }
    }
}

int16_t par_wait_prompt(int16_t time_limit) {
    for (;;) {
        int16_t type = 0;
        const int16_t count = par_rcv_data(par_xfer_buf, time_limit, &type);
        par_last_error = count;
        if (count < 0) return 0;
        for (int16_t i = 0; i < count; ++i) {
            if (par_xfer_buf[i] == mark_prompt) return 1;
        }
    }
}

int16_t par_command(const char *line, int16_t time_limit) {
    if (par_send_line(line, time_limit) == 0) return command_failed;
    if (par_wait_reply(time_limit) == 1) return command_succeeded;
    const int16_t status = par_get_error();
    if (status == PAR_ERR_REPLY_PERCENT) return command_percent;
    if (status == PAR_ERR_REPLY_QUESTION) return command_question;
    return command_failed;
}
