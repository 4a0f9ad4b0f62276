// The file transfer steps that `send`, `recv` and `peer` share: the file
// to send checked and opened (standard input spooled when it is a pipe),
// sent over an open link with the progress line, or a file received under
// a temporary name and put in place only when it is complete, and the
// result or failure reported in one line.
#ifndef PARLINK_TOOLS_TRANSFER_H
#define PARLINK_TOOLS_TRANSFER_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "link.h"
#include "tool.h"

namespace parlink_tool {

// The path that means standard input (send) or standard output (recv).
inline constexpr const char *standard_stream_path = "-";

// A file ready to be sent: its stream, positioned at its start, and its
// length as measured before anything was sent.
struct send_source {
    send_source() = default;
    ~send_source();
    send_source(const send_source &) = delete;
    send_source &operator=(const send_source &) = delete;

    FILE *stream = nullptr;
    int64_t length_bytes = 0;
    std::string name;  // for messages: the path, or "standard input"
};

// Open path for sending ("-": standard input; a pipe or terminal there is
// first copied to a temporary file, whose length is then known).  A
// folder, a FIFO (opened without blocking) or a device is refused.  A
// failure is reported and gives false.
bool open_send_source(const char *path, send_source &source);

// Send the source over the open link; prints "sent N bytes from PATH" on
// success (unless --quiet).  Files of 16 bytes or fewer go as one frame
// of type 0, which a file receive takes as a whole file.  Fails when the
// bytes sent differ from the length measured at the start.
bool send_source_over(const options &opts, const open_link &link, send_source &source);

// Receive a file into path ("-": standard output, every message then on
// standard error) over the open link; prints "received N bytes into PATH"
// on success (unless --quiet).  Into a path, the bytes go to a temporary
// file beside it that replaces the path only once the whole file came and
// was written, synced and closed; on any failure the path is untouched.
bool receive_into(const options &opts, const open_link &link, const char *path);

// Whether receive_into would refuse path before any transfer (a folder, a
// FIFO, a device); reported when it would.
bool check_receive_path(const char *path);

}  // namespace parlink_tool

#endif
