// What the port layer tells programs like the `parlink` tool beside the
// public interface: which backend answers, whether a port can be had and
// where it lives, who holds the ends of a simulated cable, one look at a
// port's status register, a watch on both ends of a cable, and the calls
// that a signal handler needs.  The library itself never calls these, and
// its behaviour does not depend on them.  This header is the tool's one
// way into the port layer; it needs nothing else of it.
#ifndef PARLINK_PORT_QUERIES_H
#define PARLINK_PORT_QUERIES_H

#include <cstddef>
#include <cstdint>

// ---- Ports --------------------------------------------------------------------

// The I/O address of a port's first register: printer port 0, 1 or 2
// (0x378, 0x278, 0x3BC; 0 for any other number), or the interface card
// (0x140).  Every query below takes any address of a port's registers.
uint16_t port_printer_address(int port);
uint16_t port_card_address();

// The name of the backend in use ("cable", "ppdev", "faulty cable", ...),
// chosen now if no access has been made yet.
const char *port_backend_name();

// 1 when the backend in use is the simulated cable (its ports are the ends
// of a cable file that `parlink monitor` can watch), else 0; chosen now as
// port_backend_name() is.
int port_backend_has_cable_file();

// Attach the port of `address` now (if not attached yet) and say whether
// it answers: 1 this end holds it (cable end claimed, ppdev device opened
// and claimed), 0 refused (busy, bad cable file or folder, no device, no
// permission, unknown PARLINK_BACKEND); the reason has already been told
// once on standard error.  A backend that a test installed answers 1, the
// absent one 0.
int port_attach(uint16_t address);

// Where the port of `address` lives, as one phrase for messages, e.g.
// "the cable file /run/user/1000/parlink/lpt1" or "the device
// /dev/parport0"; written into text (always zero-terminated, cut to fit).
// Returns the length of the whole phrase (as snprintf does), or -1 when
// the address belongs to no port.
int port_where(uint16_t address, char *text, size_t size);

// One reading of the status register of the port of `address` (attached
// first), 0..255: for `parlink status` on a real port.
uint8_t port_read_status(uint16_t address);

// ---- The ends of a simulated cable --------------------------------------------

// What the cable file of `address` shows about its ends, without
// attaching.  Returns 0 and fills info on the simulated cable; -1 on other
// backends or when the file cannot be read (info untouched).  A cable
// folder or file that does not exist yet (no end has attached) gives 0
// with exists 0 and nothing held; a file that is refused gives -1 after
// its reason on standard error.
struct port_cable_ends {
    int exists;            // the cable file exists and has a valid header
    int end0_held;         // an end-0 claim lock is held by some process
    int end1_held;
    long end0_pid;         // the holder's process id from F_GETLK, 0 unknown
    long end1_pid;
    int this_end;          // -1 this process holds no end, else 0 or 1
    uint8_t data[2];       // both ends' data registers as they stand
};
int port_cable_ends_of(uint16_t address, port_cable_ends *info);

// ---- Watching a simulated cable --------------------------------------------------
// For `parlink monitor`: both ends' lines, read from the cable file without
// claiming an end and without ever writing to it.

// The lines of one end in a watch's levels: D0-D3 and the strobe D4.
inline constexpr int PORT_WATCH_LINES_PER_END = 5;

// A watch of one cable, held by the cable layer until its cable is let go.
struct port_watch;

// Begin watching the cable of `address`.  A cable file that does not
// exist yet, or is still empty, is first made as its first end would
// make it (folder, file, header), and *made is set; a file that exists is
// checked as an end checks it.  The watch, or nullptr after a message on
// standard error.
port_watch *port_watch_begin(uint16_t address, bool *made);

// Both ends' lines as they stand: end 0's D0-D4 in bits 0-4, end 1's in
// bits 5-9 (PORT_WATCH_LINES_PER_END each).  Two loads, no system call.
uint32_t port_watch_lines(const port_watch *watch);

// While no end is attached and both ends' lines are still `levels`,
// blocks on both ends' data words at once for at most 10 ms (every end
// wakes its word when it attaches; where the kernel lacks futex_waitv, on
// end 0's word for at most 1 ms): 1 when the wait ran out or the lines had
// changed (look again at once), 0 when an end is attached or a word woke
// the wait (poll without a pause: an attached end may wait for its peer
// without a write that would wake a watcher, and the claims can wait for
// the next look).  One look at the ends' claims, a system call.
int port_watch_wait_for_an_end(port_watch *watch, uint32_t levels);

// ---- Waiting beside the link ------------------------------------------------------
// For a program that waits for something of its own as well as for the
// other end (`parlink net` waits for its device too), between the
// library's calls, in one thread while another may wake it.

// Blocks while the other end's lines still show `status` (a reading of the
// status register of the port of `address`), until port_wake_wait is
// called for the port from another thread, or for at most timeout_us.  On
// the simulated cable a futex wait of at most 10 ms with this end's
// sleeping word raised, so that the other end's next write wakes it; on
// other backends a sleep of at most 1 ms (nothing can wake it).  The
// library must not run in another thread meanwhile.
void port_wait_for_peer(uint16_t address, uint8_t status, uint32_t timeout_us);
// Ends a port_wait_for_peer of the port of `address` in another thread
// now (or does nothing where the wait is a sleep).  Safe in any thread
// while the port is attached.
void port_wake_wait(uint16_t address);

// ---- For signal handlers (async-signal-safe) ------------------------------------

// Put the data lines of every port this process holds at rest (0x00), by
// one plain store (cable) or one ioctl (ppdev).  For SIGINT, SIGTERM,
// SIGHUP and SIGBUS handlers.
void port_rest_lines();

// The path of the cable file whose mapping in this process holds
// `address`, or nullptr: an access to a cable file that was cut short
// under a running end raises SIGBUS there.
const char *port_cable_file_at(const void *address);

#endif
