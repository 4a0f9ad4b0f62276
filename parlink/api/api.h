// The link interface's own state: the last-status word and the library
// transfer buffer, with the compile-time ties between the framing layer's
// results and the public codes.  The public operations are declared in
// parlink/parlink.h.
#ifndef PARLINK_API_API_H
#define PARLINK_API_API_H

#include <cstdint>

#include "parlink/frame/frame.h"
#include "parlink/parlink.h"

// Room for the largest frame, and for the longest command line with its
// CR LF and the terminating zero of the copy.
inline constexpr int16_t PAR_XFER_BUF_BYTES = 2304;
static_assert(PAR_XFER_BUF_BYTES >= PAR_FRAME_DATA_MAX, "a received frame fits the transfer buffer");
static_assert(PAR_XFER_BUF_BYTES >= PAR_LINE_MAX + 3, "a line, CR LF and a zero fit the transfer buffer");
static_assert(PAR_LINE_MAX + 2 == PAR_FRAME_DATA_MAX, "a line with CR LF fills at most one frame");

// The framing layer's results go into the last-status word unchanged, so
// each must be the public code of the same meaning.
static_assert(PAR_F_OK == PAR_OK);
static_assert(PAR_F_TIME_LIMIT == PAR_ERR_TIME_LIMIT);
static_assert(PAR_F_BROKE_OFF == PAR_ERR_BROKE_OFF);
static_assert(PAR_F_ARGUMENT == PAR_ERR_ARGUMENT);
static_assert(PAR_F_BAD_FRAME == PAR_ERR_BAD_FRAMES);
static_assert(PAR_F_NOT_OPEN == PAR_ERR_NOT_OPEN);
static_assert(PAR_S_NOT_OPEN == PAR_ERR_NOT_OPEN, "raw access returns it to callers");
static_assert(PAR_TIME_LIMIT_MAX_S <= INT16_MAX);

// The last-status word and the transfer buffer through which file chunks,
// command lines and replies pass.  Tests and the fuzz target read both.
extern int16_t par_last_error;
extern uint8_t par_xfer_buf[PAR_XFER_BUF_BYTES];

// Back to the program-start state: last-status word and transfer buffer
// zero.
void par_api_reset();

#endif
