// What the client's sections share beside client.h: the words of an
// attempt that did not move its file.
#ifndef PARLINK_SESSION_CLIENT_WORK_H
#define PARLINK_SESSION_CLIENT_WORK_H

#include <string>

#include "session/client.h"

namespace session {

// An attempt that did not move the file: what it came to and why.
inline copy_attempt not_moved(copy_outcome what, int error, std::string why, std::string code = {}) {
    return {what, status{error, std::move(why), std::move(code)}};
}

inline constexpr const char *restarted_words = "the server does not know this session: it was restarted";

}  // namespace session

#endif
