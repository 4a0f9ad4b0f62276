// The `put` and `get` subcommands: one frame of raw bytes each way, for
// poking at the link from a shell.  `put` sends its text as the frame's
// data, without a terminating zero or a line end; `get` writes the data
// of one received frame, of any type, to standard output unchanged.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "link.h"
#include "parlink/parlink.h"
#include "tool.h"

namespace parlink_tool {

const char *check_put(arguments args) {
    if (std::strlen(args[0]) > PAR_FRAME_DATA_MAX) return "TEXT is longer than 2048 bytes";
    return nullptr;
}

int run_put(const options &opts, arguments args) {
    const char *text = args[0];
    const auto length = static_cast<int16_t>(std::strlen(text));
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    bool sent = false;
    {
        const waiting_notice waiting(opts, link);
        sent = par_send_buf(reinterpret_cast<const uint8_t *>(text), length, opts.timeout_s) != 0;
    }
    if (!sent) {
        report_failure("sending the frame", link.failure_reason(false));
        return exit_failed;
    }
    return exit_ok;
}

int run_get(const options &opts, arguments) {
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    uint8_t frame[PAR_FRAME_DATA_MAX];
    int16_t length = 0;
    int16_t type = 0;
    bool received = false;
    {
        const waiting_notice waiting(opts, link);
        received = par_rcv_frame(frame, &length, &type, opts.timeout_s) != 0;
    }
    if (!received) {
        report_failure("receiving a frame", link.failure_reason(false));
        return exit_failed;
    }
    const size_t length_bytes = static_cast<size_t>(length);
    if (refuse_session_frame(opts, frame, length_bytes, type, "get")) return exit_failed;
    if (std::fwrite(frame, 1, length_bytes, stdout) != length_bytes || std::fflush(stdout) != 0) {
        report_problem(std::string("writing the frame to standard output failed: ") +
                       std::strerror(errno));
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace parlink_tool
