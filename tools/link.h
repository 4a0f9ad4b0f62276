// Opening and closing the link for one subcommand, and the one-line
// failure report that every subcommand prints on standard error.
#ifndef PARLINK_TOOLS_LINK_H
#define PARLINK_TOOLS_LINK_H

#include <cstdint>
#include <string>

#include "tool.h"

namespace parlink_tool {

// Holds the link open for the life of the object: opened on the interface
// and port that the options name, closed again on destruction.  A refused
// open is reported on standard error; check ok() before any transfer.
class open_link {
public:
    explicit open_link(const options &opts);
    ~open_link();
    open_link(const open_link &) = delete;
    open_link &operator=(const open_link &) = delete;
    bool ok() const { return opened_; }

private:
    bool opened_ = false;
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

}  // namespace parlink_tool

#endif
