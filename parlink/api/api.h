// The link interface's own state and helpers: the last-status word, the
// library transfer buffer, and the control-register handling of opening
// and closing.  The public operations are declared in parlink/parlink.h.
#ifndef PARLINK_API_API_H
#define PARLINK_API_API_H

#include <cstdint>

#include "parlink/frame/frame.h"
#include "parlink/parlink.h"

// Room for the largest frame, and for the longest command line with its
// CR LF and the terminating zero of the copy.
inline constexpr int16_t PAR_XFER_BUF_BYTES = 2304;

extern int16_t par_last_error;
extern uint8_t par_xfer_buf[PAR_XFER_BUF_BYTES];

// Mode 0 at opening: save the control register, clear it, lines to rest.
// Mode 1 at closing: lines to rest, control register restored.
inline constexpr int16_t PAR_CONTROL_OPEN = 0;
inline constexpr int16_t PAR_CONTROL_CLOSE = 1;
void par_control(int16_t mode);

#endif
