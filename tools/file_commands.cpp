// The `send` and `recv` subcommands: one file over the link, with the
// other end running `recv` or `send` (or any program that makes the
// matching library call).
#include <cstdint>
#include <string>

#include "link.h"
#include "parlink/parlink.h"
#include "tool.h"
#include "transfer.h"

namespace parlink_tool {

namespace {

// A `send` whose other end also sends (two people both ran `send`) takes
// the other end's frames in while it tries to send, and the library holds
// them for a receive that `send` never makes.  The other end was told its
// frames arrived, so this end is the only one that can say what happened:
// it empties what is held, without touching the lines (a receive of held
// bytes makes none; a receive with nothing held could take in a new frame
// of an end that is calling, whose sender would then count it as
// delivered), and names it.  The other end may well be calling again by
// now: it counts for nothing here.  True when anything was held.
bool report_frames_held(const send_source &source) {
    int64_t held_bytes = 0;
    uint8_t frame[PAR_FRAME_DATA_MAX];
    while (par_held_bytes() > 0) {
        int16_t length = 0;
        if (par_rcv_buf(frame, &length, 0) == 0) break;
        held_bytes += length;
    }
    if (held_bytes == 0) return false;
    report_problem("the other end was sending too: " + std::to_string(held_bytes) + " bytes it sent arrived here while " +
                   source.name + " was being sent, and were dropped; run `parlink recv` at one end");
    return true;
}

}  // namespace

int run_send(const options &opts, arguments args) {
    // A missing or unsuitable file is found before the link is opened.
    send_source source;
    if (!open_send_source(args[0], source)) return exit_failed;
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    const bool sent = send_source_over(opts, link, source);
    const bool other_end_sending = report_frames_held(source);
    return sent && !other_end_sending ? exit_ok : exit_failed;
}

int run_recv(const options &opts, arguments args) {
    if (!check_receive_path(args[0])) return exit_failed;
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    return receive_into(opts, link, args[0]) ? exit_ok : exit_failed;
}

}  // namespace parlink_tool
