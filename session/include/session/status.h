// What became of one operation, in the session, the mount and the tool
// alike: 0 done, else an errno value and the reason in words, with the
// reply code of the server's refusal (docs/session.md, section 6) where
// the server gave one.  ENOTCONN means the link is down.
#ifndef PARLINK_SESSION_STATUS_H
#define PARLINK_SESSION_STATUS_H

#include <string>
#include <string_view>
#include <utility>

namespace session {

struct status {
    int error = 0;
    std::string text;
    std::string code;  // "NOENT", "READONLY", ...; empty when no refusal came

    status() = default;
    status(int error_value, std::string words, std::string reply_code = {})
        : error(error_value), text(std::move(words)), code(std::move(reply_code)) {}
    explicit operator bool() const { return error == 0; }
};

// The errno value a refusal's code stands for; EIO for a code not known.
int error_of_code(std::string_view code);

}  // namespace session

#endif
