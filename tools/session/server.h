// The serving end of the file-copy session: takes command lines from one
// client at a time and answers them on the folder behind a file-system
// seam.  The link must be open.
#ifndef PARLINK_TOOLS_SESSION_SERVER_H
#define PARLINK_TOOLS_SESSION_SERVER_H

#include <cstdint>
#include <string>

#include "fs.h"

namespace session {

struct server_settings {
    int16_t timeout_s = 10;  // for every frame of a command
    bool read_only = false;
    // One line per command; the server's log.
    void (*log)(const std::string &line) = nullptr;
    // Asked between commands; true ends the serving.
    bool (*stop_requested)() = nullptr;
};

// Serve until QUIT (true) or until stop_requested says so (false).
bool serve(file_system &fs, const server_settings &settings);

}  // namespace session

#endif
