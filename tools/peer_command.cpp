// The `peer` subcommand: the other end of the sample program's exchange.
// The sample first sends a file and then receives one, so the peer first
// receives: it waits for the command "F", answers "O" and receives into
// SAMPLE.DAT; then it sends "F", waits for "O" and sends SAMPLE.D91.  Both
// files lie in the current folder.
#include <cstdio>
#include <string>

#include "interrupt.h"
#include "link.h"
#include "parlink/parlink.h"
#include "tool.h"
#include "transfer.h"

namespace parlink_tool {

namespace {

constexpr char command_file = 'F';  // "I want to send a file"
constexpr char answer_ok = 'O';     // "go ahead"
constexpr const char *received_path = "SAMPLE.DAT";
constexpr const char *sent_path = "SAMPLE.D91";

// Send a one-letter command or answer as a 1-byte frame.
bool send_letter(char letter, int16_t timeout_s) {
    interrupt_set_activity((std::string("sending \"") + letter + "\"").c_str());
    const auto byte = static_cast<uint8_t>(letter);
    if (par_send_buf(&byte, 1, timeout_s) != 0) return true;
    report_failure(std::string("sending \"") + letter + "\"");
    return false;
}

// Receive one frame and accept it when its first byte is the letter; the
// rest of a longer frame is ignored, as the sample does.  The frame goes
// into room for the largest frame, so a long one overruns nothing, and an
// empty frame has no first byte and is never the letter.
bool receive_letter(char letter, int16_t timeout_s) {
    const std::string what = std::string("waiting for \"") + letter + "\"";
    interrupt_set_activity(what.c_str());
    uint8_t frame[PAR_FRAME_DATA_MAX];
    int16_t length = 0;
    if (par_rcv_buf(frame, &length, timeout_s) == 0) {
        report_failure(what);
        return false;
    }
    if (length == 0) {
        report_failure(what, "an empty frame came");
        return false;
    }
    if (frame[0] != static_cast<uint8_t>(letter)) {
        char found[64];
        std::snprintf(found, sizeof found, "a frame of %d bytes beginning with 0x%02X came",
                      static_cast<int>(length), static_cast<unsigned>(frame[0]));
        report_failure(what, found);
        return false;
    }
    return true;
}

// SAMPLE.DAT is received under a temporary name and replaced only when
// the whole file came.
bool receive_role(const options &opts, const open_link &link) {
    if (!receive_letter(command_file, opts.timeout_s) || !send_letter(answer_ok, opts.timeout_s)) {
        return false;
    }
    return receive_into(opts, link, received_path);
}

bool send_role(const options &opts, const open_link &link) {
    if (!send_letter(command_file, opts.timeout_s) || !receive_letter(answer_ok, opts.timeout_s)) {
        return false;
    }
    send_source source;
    return open_send_source(sent_path, source) && send_source_over(opts, link, source);
}

}  // namespace

int run_peer(const options &opts, arguments) {
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    return receive_role(opts, link) && send_role(opts, link) ? exit_ok : exit_failed;
}

}  // namespace parlink_tool
