// The `command` and `prompt` subcommands: the text command exchange with a
// peer that takes lines and answers with one mark character.  `command`
// prints the reply's mark, '!', '%' or '?', and tells it by its exit
// status as well; `prompt` waits for a frame holding '>'.
#include <cstdio>
#include <cstring>

#include "link.h"
#include "parlink/parlink.h"
#include "tool.h"

namespace parlink_tool {

namespace {

// Results of par_command.
constexpr int16_t command_failed = 0;
constexpr int16_t command_reply_bang = 1;
constexpr int16_t command_reply_percent = 2;
constexpr int16_t command_reply_question = 3;

// A line leaves room for the CR LF that par_send_line appends.
constexpr size_t line_max_bytes = PAR_FRAME_DATA_MAX - 2;

}  // namespace

const char *check_command(arguments args) {
    if (std::strlen(args[0]) > line_max_bytes) return "LINE is longer than 2046 bytes";
    return nullptr;
}

int run_command(const options &opts, arguments args) {
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    int16_t reply = command_failed;
    {
        const waiting_notice waiting(opts, link);
        reply = par_command(args[0], opts.timeout_s);
    }
    switch (reply) {
    case command_reply_bang:
        std::puts("!");
        return exit_ok;
    case command_reply_percent:
        std::puts("%");
        return exit_reply_percent;
    case command_reply_question:
        std::puts("?");
        return exit_reply_question;
    case command_failed:
    default:
        report_failure("the command exchange", link.failure_reason(false));
        return exit_failed;
    }
}

int run_prompt(const options &opts, arguments) {
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    bool prompted = false;
    {
        const waiting_notice waiting(opts, link);
        prompted = par_wait_prompt(opts.timeout_s) != 0;
    }
    if (!prompted) {
        report_failure("waiting for the prompt", link.failure_reason(false));
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace parlink_tool
