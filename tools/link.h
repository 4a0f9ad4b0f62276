// Opening and closing the link for one subcommand, and the one-line
// failure report that every subcommand prints on standard error.
#ifndef PARLINK_TOOLS_LINK_H
#define PARLINK_TOOLS_LINK_H

#include <cstdint>
#include <string>

#include "progress.h"
#include "tool.h"

namespace parlink_tool {

// The I/O address of the register block that the options name.
uint16_t block_address(const options &opts);

// Where that block lives, as a phrase: "the cable file /run/user/1000/
// parlink/lpt1", "the device /dev/parport0".
std::string where_words(const options &opts);

// Holds the link open for the life of the object: the block that the
// options name is attached first (a refused cable or device ends here,
// with the port layer's one message), then the link is opened, and with
// --wait the other end is waited for.  Closed again on destruction.
// Check ok() before any transfer.
class open_link {
public:
    explicit open_link(const options &opts);
    ~open_link();
    open_link(const open_link &) = delete;
    open_link &operator=(const open_link &) = delete;
    bool ok() const { return opened_ && met_; }
    // "waiting for the other end on WHERE ...", for the waiting line.
    std::string waiting_text() const;
    // The reason for a failed transfer: the status code's words, or, when
    // the time limit passed and the other end never answered, "no answer
    // from the other end on WHERE within S s".
    std::string failure_reason(bool other_end_answered) const;

private:
    const options &opts_;
    std::string where_;
    bool opened_ = false;
    bool met_ = true;
};

// The waiting line "waiting for the other end on WHERE ..." on a terminal,
// shown for the life of the object (a single exchange that has no
// progress line of its own); nothing with --quiet or off a terminal.
class waiting_notice {
public:
    waiting_notice(const options &opts, const open_link &link);
    ~waiting_notice();
    waiting_notice(const waiting_notice &) = delete;
    waiting_notice &operator=(const waiting_notice &) = delete;

private:
    status_line line_;
};

// What a status code of the last-status word means, in words.
std::string status_words(int16_t status);

// "parlink: WHAT failed: REASON (status S, error E)".
std::string failure_line(const std::string &what, const std::string &reason, int16_t status,
                         int16_t error_number);

// Print failure_line for the library's current last-status word, with the
// status code's own words as the reason or with the reason given.
void report_failure(const std::string &what);
void report_failure(const std::string &what, const std::string &reason);

// Print "parlink: MESSAGE" on standard error, for failures that lie
// outside the link (a file that cannot be opened, an unexpected answer).
void report_problem(const std::string &message);

// When the frame that `recv` or `get` (receiver) took holds a session's
// frame, say on standard error what the other end runs and what to run
// here, answer a hello so that its client shows why, and return true: the
// caller stores nothing and fails.
bool refuse_session_frame(const options &opts, const uint8_t *bytes, size_t size, int type,
                          const char *receiver);

}  // namespace parlink_tool

#endif
