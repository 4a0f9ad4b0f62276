// The serving end of the file-copy session: takes command lines from one
// client at a time over a channel and answers them on the folder behind
// a file-system seam.
#ifndef PARLINK_SESSION_SERVER_H
#define PARLINK_SESSION_SERVER_H

#include <cstdint>
#include <functional>
#include <string>

#include "session/channel.h"
#include "session/frames.h"
#include "session/fs.h"

namespace session {

inline constexpr uint64_t folder_names_max_default = folder_names_max;

struct server_settings {
    bool read_only = false;
    // The newest version spoken (R5.2): 2 makes a version-2 server.
    uint32_t newest_version = version_newest;
    // Cleared from every mode a client asks for (STAMP, PUT): the
    // server's umask unless its user chose a narrower one.
    uint32_t mode_mask = 022;
    // Part files kept in one folder, and their age; and how many part
    // files left by broken uploads this run keeps in all.
    part_limits parts;
    size_t parts_per_run = 64;
    // Every folder below the served one has the part-file sweep as the
    // server starts and once an hour after, a few names between two
    // commands (R12.8): the part files of uploads whose server was killed
    // go wherever they are.  Never on a read-only server.  parlink serve
    // sets it; off, a test's memory tree is touched by commands only.
    bool sweep_every_folder = false;
    // The most names a folder may have for the server to list it: one
    // page's reading goes through all of them (R8.2).
    uint64_t folder_names_max = folder_names_max_default;
    // The most bytes a plain file transfer (parlink send) stored in the
    // served folder may have (R11.3).
    uint64_t plain_transfer_max = 2147483647;
    // One line per command; the server's log.  Its bytes come from the
    // client: escape them before they reach a terminal.
    std::function<void(const std::string &line)> log;
    // The time of day, for a COMMIT or TRUNCATE that sets no time and for
    // the name of a stored plain transfer; the system's clock when empty.
    std::function<file_time()> wall_clock;
    // Asked between commands; true ends the serving.
    std::function<bool()> stop_requested;
    // The kernel's fs.protected_hardlinks, asked once when serving
    // begins: its value, or -errno when it cannot be read.  Only where it
    // is 1 does the server read a file with more than one link (R12.5).
    // Empty: /proc/sys/fs/protected_hardlinks.
    std::function<int()> protected_hardlinks;
};

// The longest the server is silent while it works on a command: 400 ms,
// so that its client sees keep-alives at most 500 ms apart with the
// time of a block of work and the link's own time for a frame (R10.2).
inline constexpr uint64_t keep_alive_interval_ms = 400;

// Serve until QUIT (true) or until stop_requested says so (false).
bool serve(file_system &fs, channel &link, const server_settings &settings);

}  // namespace session

#endif
