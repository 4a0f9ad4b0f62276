// The `send` and `recv` subcommands: one file over the link, with the
// other end running `recv` or `send` (or any program that makes the
// matching library call).
#include "link.h"
#include "tool.h"
#include "transfer.h"

namespace parlink_tool {

int run_send(const options &opts, arguments args) {
    // A missing or unsuitable file is found before the link is opened.
    send_source source;
    if (!open_send_source(args[0], source)) return exit_failed;
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    return send_source_over(opts, link, source) ? exit_ok : exit_failed;
}

int run_recv(const options &opts, arguments args) {
    if (!check_receive_path(args[0])) return exit_failed;
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    return receive_into(opts, link, args[0]) ? exit_ok : exit_failed;
}

}  // namespace parlink_tool
