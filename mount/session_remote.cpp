// The mount's remote over the session client.
#include "mount/session_remote.h"

namespace mountfs {

std::unique_ptr<remote> make_session_remote(session::channel &, std::string &problem) {
    problem = "this build's session client does not have the operations of protocol version 2 yet";
    return nullptr;
}

}  // namespace mountfs
