// The `send` and `recv` subcommands: one file over the link, with the
// other end running `recv` or `send` (or any program that makes the
// matching library call).
#include <cstdio>

#include "link.h"
#include "tool.h"
#include "transfer.h"

namespace parlink_tool {

int run_send(const options &opts, arguments args) {
    // A missing file is found before the link is opened.
    FILE *stream = open_for_sending(args[0]);
    if (stream == nullptr) return exit_failed;
    open_link link(opts);
    if (!link.ok()) {
        std::fclose(stream);
        return exit_failed;
    }
    return send_stream(stream, args[0], opts.timeout_s) ? exit_ok : exit_failed;
}

int run_recv(const options &opts, arguments args) {
    // The file is emptied only once the link is open.
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    FILE *stream = open_for_receiving(args[0]);
    if (stream == nullptr) return exit_failed;
    return receive_stream(stream, args[0], opts.timeout_s) ? exit_ok : exit_failed;
}

}  // namespace parlink_tool
