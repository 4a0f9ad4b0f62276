// The file transfer steps that `send`, `recv` and `peer` share: a file
// opened in byte mode, sent or received over an open link with the
// progress bar, and its result or failure reported.
#ifndef PARLINK_TOOLS_TRANSFER_H
#define PARLINK_TOOLS_TRANSFER_H

#include <cstdint>
#include <cstdio>

namespace parlink_tool {

// Open path for sending, or create or empty it for receiving; a failure is
// reported and gives nullptr.
FILE *open_for_sending(const char *path);
FILE *open_for_receiving(const char *path);

// Send the stream, opened by open_for_sending, and close it; prints "sent
// N bytes from PATH" on success.
bool send_stream(FILE *stream, const char *path, int16_t timeout_s);

// Receive a file into the stream, opened by open_for_receiving, and close
// it; prints "received N bytes into PATH" on success.
bool receive_stream(FILE *stream, const char *path, int16_t timeout_s);

}  // namespace parlink_tool

#endif
