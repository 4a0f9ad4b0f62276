// The sample program's console: formatted output of its Shift-JIS texts and
// the non-blocking key test.  Off a terminal the texts' bytes go out as
// they are; on a terminal that does not use Shift-JIS they are converted to
// the terminal's character set so that the user reads Japanese.  The key
// test never reads the key: it stays waiting for whoever reads next.
#ifndef PARLINK_SAMPLE_CONSOLE_H
#define PARLINK_SAMPLE_CONSOLE_H

#include <cstdint>

// Formatted output to standard output.  The format is Shift-JIS text; the
// result of the formatting is written at once (no output waits in a
// buffer).  On a terminal whose character set (from the locale) is not
// Shift-JIS the result is converted to that set, with '?' for what it
// cannot show; otherwise the bytes reach standard output unchanged.
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The non-blocking key test: true when a key is waiting, false when none
// came within wait_ms milliseconds (0: look and return).  The key is not
// read.  On a terminal the first call switches it to single keys without
// echo, and the call that sees a key switches it back; standard input that
// is not a terminal counts as a key waiting when it has input pending or
// is at its end.
bool console_key_waiting(int32_t wait_ms);

// Put the terminal back as the key test found it.  Safe to call at any
// time, more than once, and from a signal handler; the key test also does
// it at exit and on SIGINT, SIGTERM, SIGHUP and SIGQUIT.
void console_restore();

#endif
