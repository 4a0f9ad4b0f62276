// The per-access line recording of the port layer: when PARLINK_RECORD_VCD
// names a file, every data write and status read of this end, and every
// trace message, go into a VCD line trace written at a clean exit.
#ifndef PARLINK_PORT_RECORD_H
#define PARLINK_PORT_RECORD_H

#include <cstdint>

// -1 the setting has not been read yet, 0 off, 1 recording.  The seam
// tests it once per access; only a non-zero value costs a call.
extern int port_record_state;

void port_record_access(uint16_t address, uint8_t value, bool written);
void port_record_trace(const char *message);

#endif
