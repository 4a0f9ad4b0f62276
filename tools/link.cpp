// Opening the link on the interface chosen by the options, and turning the
// library's last-status word into the tool's one-line failure report.
#include "link.h"

#include <cstdio>
#include <optional>

#include "interrupt.h"
#include "mount_note.h"
#include "net/wire.h"
#include "parlink/parlink.h"
#include "parlink/port/queries.h"
#include "peer_wait.h"
#include "session/frames.h"

namespace parlink_tool {

namespace {

// par_open takes port number 0 alone, for either interface.
constexpr int16_t open_port = 0;
constexpr size_t where_bytes = 512;

// Needs no answer from the port layer, so it can serve when port_where gives no phrase and when
// the open has failed; --port 1 becomes "printer port 1".
std::string interface_words(const options &opts) {
    if (opts.card) return "the interface card";
    return "printer port " + std::to_string(opts.port);
}

}  // namespace

// The card wins when it is set and opts.port is then ignored; read_options refuses --card together
// with --port.
uint16_t block_address(const options &opts) {
    return opts.card ? port_card_address() : port_printer_address(opts.port);
}

std::string where_words(const options &opts) {
    char text[where_bytes] = "";
    if (port_where(block_address(opts), text, sizeof text) < 0) return interface_words(opts);
    return text;
}

open_link::open_link(const options &opts) : opts_(opts) {
    // Asked before port_attach, so a cable in use by net is reported and left alone; opened_ stays
    // false, which makes ok() false and keeps the destructor from calling par_close.
    if (std::string line; cable_held_by_net(opts, line)) {
        report_problem(line);
        return;
    }
    // A cable or device that cannot be had has said why once; nothing
    // would answer, so nothing waits for a time limit.
    if (port_attach(block_address(opts)) == 0) return;
    // Set before the open and the wait, as the messages below, waiting_text and failure_reason are
    // built from it.
    where_ = where_words(opts);
    int16_t result = 0;
    // --card goes to par_open with the card, --port 0 to par_open with the printer interface, and
    // --port 1 or 2 to par_open_printer; nonzero counts as success for all three.
    if (opts.card) {
        result = par_open(PAR_INTERFACE_CARD, open_port);
    } else if (opts.port == open_port) {
        result = par_open(PAR_INTERFACE_PRINTER, open_port);
    } else {
        // The other printer ports open directly.
        result = par_open_printer(opts.port);
    }
    opened_ = result != 0;
    if (!opened_) {
        report_problem("opening the link on " + interface_words(opts) + " failed" +
                       (opts.card ? ": no card answered" : ""));
        return;
    }
    // A negative wait_s skips the wait, while --wait 0 does enter here. met_ starts true, so
    // without a wait ok() rests on opened_ alone.
    if (opts.wait_s >= 0) {
        const end_role role = opts.receiving ? end_role::receiving : end_role::sending;
        interrupt_set_activity(("waiting for the other end on " + where_).c_str());
        met_ = wait_for_other_end(block_address(opts), role, opts.wait_s, waiting_text(), opts.quiet);
        interrupt_set_activity(nullptr);
        // opened_ stays true after a wait in vain: ok() is false, yet the destructor still closes
        // the link.
        if (!met_) {
            report_problem("the other end did not start on " + where_ + " within " + std::to_string(opts.wait_s) +
                           " s (--wait)");
        }
    }
}

open_link::~open_link() {
    if (opened_) par_close();
}

std::string open_link::waiting_text() const { return "waiting for the other end on " + where_ + " ..."; }

std::string open_link::failure_reason(bool other_end_answered) const {
    // Read at the time of the call, so ask before another library call can replace the status.
    // With timeout_s 5, a passed limit gives "no answer ... within 5 s" unless the other end had
    // answered; then the plain status words are used.
    const int16_t status = par_get_error();
    if (status == PAR_ERR_TIME_LIMIT && !other_end_answered) {
        return "no answer from the other end on " + where_ + " within " + std::to_string(opts_.timeout_s) + " s";
    }
    return status_words(status);
}

waiting_notice::waiting_notice(const options &opts, const open_link &link)
    : line_(line_look_for(opts.quiet ? progress_mode::quiet : progress_mode::automatic)) {
    // This terminal test ignores --quiet; the look given to line_ above is what keeps the line
    // silent then.
    if (line_look_for(progress_mode::automatic).in_place) line_.show(link.waiting_text());
}

waiting_notice::~waiting_notice() { line_.clear(); }

std::string status_words(int16_t status) { return par_status_text(status); }

std::string failure_line(const std::string &what, const std::string &reason, int16_t status,
                         int16_t error_number) {
    return "parlink: " + what + " failed: " + reason + " (status " + std::to_string(status) + ", error " +
           std::to_string(error_number) + ")";
}

void report_failure(const std::string &what) { report_failure(what, status_words(par_get_error())); }

void report_failure(const std::string &what, const std::string &reason) {
    std::fprintf(stderr, "%s\n", failure_line(what, reason, par_get_error(), par_error_code()).c_str());
}

void report_problem(const std::string &message) { std::fprintf(stderr, "parlink: %s\n", message.c_str()); }

bool refuse_session_frame(const options &opts, const uint8_t *bytes, size_t size, int type,
                          const char *receiver) {
    // Tested first and left without an answer frame; only a session refusal further down may send
    // one.
    if (net::starts_net_frame(bytes, size, type)) {
        report_problem(std::string(receiver) +
                       " refused what came: the other end is running parlink net; run parlink net here");
        return true;
    }
    const std::optional<session::plain_refusal> refusal = session::refuse_session_frame(bytes, size, type, receiver);
    if (!refusal) return false;
    report_problem(std::string(receiver) + " refused what came: " + refusal->reason);
    // The client waits for an answer to its hello; one try is enough, as
    // its own time limit ends the wait if this answer is lost.
    if (!refusal->answer.empty()) par_send_line(refusal->answer.c_str(), opts.timeout_s);
    return true;
}

}  // namespace parlink_tool
