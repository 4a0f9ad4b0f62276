// The per-access line recording of the port layer: when PARLINK_RECORD_VCD
// names a file, every data write and status read of this end, and every
// trace message, go into a VCD line trace written at a clean exit.
#ifndef PARLINK_PORT_RECORD_H
#define PARLINK_PORT_RECORD_H

#include <cstdint>

#include "parlink/port/backend.h"

// -1 the setting has not been read yet, 0 off, 1 recording.  Trace
// messages test it; accesses reach the recording only through the backend
// that port_record_around puts in front of the chosen one.
extern int port_record_state;

// `inner` itself when PARLINK_RECORD_VCD names no file (the setting is
// read at the first call), else a backend that passes every access to
// `inner` and records it (its queries are `inner`'s): with recording off
// an access costs nothing more.
const par_port_backend *port_record_around(const par_port_backend *inner);

void port_record_access(uint16_t address, uint8_t value, bool written);
void port_record_trace(const char *message);

#endif
