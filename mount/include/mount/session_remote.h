// The server of a mount over the session client of protocol version 2
// on a channel (the link).
#ifndef PARLINK_MOUNT_SESSION_REMOTE_H
#define PARLINK_MOUNT_SESSION_REMOTE_H

#include <memory>
#include <string>

#include "mount/remote.h"
#include "session/channel.h"

namespace mountfs {

// The remote over link, after a first hello; nullptr with the reason in
// problem when the session cannot start.
std::unique_ptr<remote> make_session_remote(session::channel &link, std::string &problem);

}  // namespace mountfs

#endif
