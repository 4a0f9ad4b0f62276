// The platform services that every part of the port layer uses, the
// backends included, and that call nothing of the port layer back: the
// library's messages to the person running the program, the monotonic
// clock, and the length of an open file.
#ifndef PARLINK_PORT_PLATFORM_H
#define PARLINK_PORT_PLATFORM_H

#include <cstdint>
#include <cstdio>

// The library's messages to the person running the program (a refused
// cable, a missing device, a bad setting): printf-style, written as one
// line "parlink: MESSAGE" on standard error.  A sink set by a test gets
// the message text (without prefix or newline) in place of standard
// error; nullptr removes it.
[[gnu::format(printf, 1, 2)]] void port_tell(const char *format, ...);
void port_set_tell_sink(void (*sink)(const char *message));

// Milliseconds from the monotonic clock, as a wrapping 32-bit count.
uint32_t port_monotonic_ms();

// Length in bytes of the file open on stream, from its operating-system
// handle, without moving the stream: -1 when the stream is not on a
// regular file (a pipe, a terminal) or the length cannot be had.
int64_t port_file_length(std::FILE *stream);

#endif
