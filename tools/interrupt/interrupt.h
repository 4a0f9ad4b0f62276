// Ending a program cleanly when it is interrupted: SIGINT, SIGTERM and
// SIGHUP put the data lines at rest, remove the files registered for
// removal (a half-written temporary file), print one line naming what was
// interrupted and end the process with 130, 143 or 129.  SIGBUS, which a
// cable file cut short under a running end raises at the next register
// access, ends it with one line saying so and exit status 1.
//
// Everything the handler needs is prepared beforehand in static storage,
// so that the handler itself makes only async-signal-safe calls.
#ifndef PARLINK_TOOLS_INTERRUPT_H
#define PARLINK_TOOLS_INTERRUPT_H

#include <csignal>

namespace parlink_tool {

// Install the handlers; `program` ("parlink", "sample") begins every line.
// `before_exit`, when set, runs first in the handler and must be
// async-signal-safe (the sample puts its terminal back there).  Signals
// that the process was started to ignore stay ignored.  False when a
// handler could not be installed (errno tells why).
bool interrupt_install(const char *program, void (*before_exit)() = nullptr);

// What the process is doing now, for the line "PROGRAM: interrupted while
// WHAT" (e.g. "receiving data.bin; nothing was written"); nullptr or ""
// gives "PROGRAM: interrupted".  Cut to fit a fixed buffer.
void interrupt_set_activity(const char *what);

// What an interrupt leaves behind, when that is what its user needs to
// know: the line becomes "PROGRAM: interrupted: WHAT" (e.g. "12.0 MiB of
// big.bin kept; run the same command to resume"); nullptr or "" goes back
// to the activity's line.  Cut to fit a fixed buffer.
void interrupt_set_kept(const char *what);

// Files that the handler removes: a registration returns a slot (or -1
// when every slot is taken or the path is too long), which
// interrupt_forget releases again once the file is gone or kept.
int interrupt_remove_on_signal(const char *path);
void interrupt_forget(int slot);

// For a program that ends itself cleanly (the server, which removes the
// part files of its open uploads): from now on the first SIGINT, SIGTERM
// or SIGHUP only sets *signal_seen to its number, and the program ends on
// its own; a second one ends it at once as above.
void interrupt_defer(volatile sig_atomic_t *signal_seen);

// The exit status for a signal: 128 + its number (129 SIGHUP, 130 SIGINT,
// 143 SIGTERM).
int interrupt_exit_status(int signal_number);

}  // namespace parlink_tool

#endif
