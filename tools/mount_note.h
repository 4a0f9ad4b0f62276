// The notes that a running mount or `parlink net` leaves for the other commands of this end: a
// small file in this user's runtime folder, one per port, holding the
// mount's process id and mount point, locked (fcntl) by the mount for as
// long as it runs.  A session command that finds the mount's note locked
// says where the mounted folder is instead of fighting for the cable; every
// command that finds the net's note says that `parlink net` holds it.
#ifndef PARLINK_TOOLS_MOUNT_NOTE_H
#define PARLINK_TOOLS_MOUNT_NOTE_H

#include <string>
#include <sys/types.h>

#include "tool.h"

namespace parlink_tool {

// Writes and locks the note for the port of opts; the descriptor to keep
// open (the lock goes with it), or -1 with the reason in problem.
int write_mount_note(const options &opts, const std::string &mountpoint, std::string &problem);

// The running mount of the port of opts: true with its process id and
// mount point when a mount holds it.
bool find_mount_note(const options &opts, pid_t &pid, std::string &mountpoint);

// The running mount at mountpoint, whatever its port: true with its
// process id.
bool find_mount_at(const std::string &mountpoint, pid_t &pid);

// Whether path is the mount point of a parlink mount (/proc/self/mountinfo).
bool is_parlink_mount(const std::string &path);

// One line for a command that cannot have the cable: the mount holds it
// (the line names its folder only while that is mounted); false when
// none does.
bool cable_held_by_mount(const options &opts, std::string &line);

// The note of a running `parlink net` (net-ADDRESS beside the mount's),
// written and locked likewise: the descriptor to keep open, or -1 with
// the reason in problem.
int write_net_note(const options &opts, std::string &problem);

// One line for a command that cannot have the cable: `parlink net` holds
// this end of it.  False when none does, and on the simulated cable while
// an end is still free (the command takes that end, the other end of the
// net's cable).
bool cable_held_by_net(const options &opts, std::string &line);

// The absolute path of the mount point, a folder; "" with the reason in
// problem when it is not one.  With `gone`, a mount whose process has
// gone (ENOTCONN) is taken too, and *gone set.
std::string mount_point_path(const char *text, std::string &problem, bool *gone = nullptr);

}  // namespace parlink_tool

#endif
