// The line command exchange: a command line goes out as one frame with
// CR LF appended; replies are frames scanned for the first mark, '!' for
// success, '%' or '?' for failure, or '>' for the prompt.
#include <cstring>

#include "parlink/api/api.h"

namespace {

constexpr size_t line_bytes_max = PAR_LINE_MAX;  // room for CR LF in one frame
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t line_feed = 0x0A;
constexpr uint8_t mark_success = '!';
constexpr uint8_t mark_fail_percent = '%';
constexpr uint8_t mark_fail_question = '?';
constexpr uint8_t mark_prompt = '>';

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
    par_last_error = par_send_data(length, time_limit, par_xfer_buf, PAR_FRAME_WHOLE);
    return par_last_error == PAR_OK ? 1 : 0;
}

namespace {

// What a byte of a reply means to the waiting operation.
enum class mark_meaning { none, success, failure };

// Receives frames into the transfer buffer until one holds a byte that
// `meaning_of` recognises, and returns 1 for a success mark, 0 for a
// failure mark or a failed receive.  The last-status word keeps the count
// of the frame with the mark, or the receive's code, unless `meaning_of`
// stores a code of its own.
template <typename MeaningOf>
int16_t wait_for_mark(int16_t time_limit, MeaningOf meaning_of) {
    for (;;) {
        int16_t type = 0;
        const int16_t count = par_rcv_data(par_xfer_buf, time_limit, &type);
        par_last_error = count;
        if (count < 0) return 0;
        for (int16_t i = 0; i < count; ++i) {
            const mark_meaning meaning = meaning_of(par_xfer_buf[i]);
            if (meaning == mark_meaning::success) return 1;
            if (meaning == mark_meaning::failure) return 0;
        }
    }
}

}  // namespace

int16_t par_wait_reply(int16_t time_limit) {
    return wait_for_mark(time_limit, [](uint8_t byte) {
        if (byte == mark_success) return mark_meaning::success;
        if (byte == mark_fail_percent) {
            par_last_error = PAR_ERR_REPLY_PERCENT;
            return mark_meaning::failure;
        }
        if (byte == mark_fail_question) {
            par_last_error = PAR_ERR_REPLY_QUESTION;
            return mark_meaning::failure;
        }
        return mark_meaning::none;
    });
}

int16_t par_wait_prompt(int16_t time_limit) {
    return wait_for_mark(time_limit,
                         [](uint8_t byte) { return byte == mark_prompt ? mark_meaning::success : mark_meaning::none; });
}

int16_t par_command(const char *line, int16_t time_limit) {
    if (par_send_line(line, time_limit) == 0) return PAR_COMMAND_FAILED;
    if (par_wait_reply(time_limit) == 1) return PAR_COMMAND_OK;
    const int16_t status = par_get_error();
    if (status == PAR_ERR_REPLY_PERCENT) return PAR_COMMAND_PERCENT;
    if (status == PAR_ERR_REPLY_QUESTION) return PAR_COMMAND_QUESTION;
    return PAR_COMMAND_FAILED;
}
