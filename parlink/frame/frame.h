// The framing layer: the frame format and its CRC, one-attempt frame send
// and receive, the collision ring that holds a frame the peer sent while
// this side was trying to send, and the retrying send and receive with
// their operation timer.
//
// A frame on the wire, each byte a nibble pair:
//   offset 0      frame type (PAR_FRAME_WHOLE .. PAR_FRAME_LAST below)
//   offset 1..5   reserved, sent as 0, covered by the CRC
//   offset 6, 7   data length n, high byte first (0..2048)
//   offset 8..    n data bytes
//   then          CRC-16 of header and data, high byte first
#ifndef PARLINK_FRAME_FRAME_H
#define PARLINK_FRAME_FRAME_H

#include <cstdint>

#include "parlink/parlink.h"
#include "parlink/signal/signal.h"

inline constexpr int16_t PAR_FRAME_HEADER_BYTES = 8;
inline constexpr int16_t PAR_FRAME_CRC_BYTES = 2;
inline constexpr int16_t PAR_HDR_TYPE = 0;        // header word: frame type
inline constexpr int16_t PAR_HDR_LENGTH_HIGH = 6;  // header word: length, high byte
inline constexpr int16_t PAR_HDR_LENGTH_LOW = 7;   // header word: length, low byte
inline constexpr uint16_t PAR_CRC_POLY = 0x1021;   // x^16 + x^12 + x^5 + 1
// The data length travels in two header bytes; the largest frame (the
// public PAR_FRAME_DATA_MAX) fits them.
static_assert(PAR_FRAME_DATA_MAX <= 0xFFFF, "the length fits header bytes 6 and 7");

// ---- Frame types (header byte 0) -------------------------------------------
inline constexpr int16_t PAR_FRAME_WHOLE = 0;   // a whole message: a buffer or a line
inline constexpr int16_t PAR_FRAME_FIRST = 1;   // first chunk of a file
inline constexpr int16_t PAR_FRAME_MIDDLE = 2;  // middle chunk of a file
inline constexpr int16_t PAR_FRAME_LAST = 3;    // last chunk of a file
inline constexpr int16_t PAR_FRAME_TYPE_MAX = PAR_FRAME_LAST;

inline constexpr int16_t PAR_RETRY_BAD_FRAMES_MAX = 10;
inline constexpr int16_t PAR_RING_BYTES = 2048;
// A ring read delivers everything held into one receive buffer.
static_assert(PAR_RING_BYTES <= PAR_FRAME_DATA_MAX, "a full ring fits a receive buffer");

// ---- Status codes between the framing layer and its callers ---------------
// The retrying operations' results go into the last-status word as they
// are; the link interface ties them to the public codes.
inline constexpr int16_t PAR_F_OK = 0;
inline constexpr int16_t PAR_F_BUSY = -1;          // send: peer's strobe raised; receive: nothing incoming
inline constexpr int16_t PAR_F_TIME_LIMIT = -2;    // retrying operations: the time limit passed
inline constexpr int16_t PAR_F_BROKE_OFF = -3;     // a handshake or byte failed
inline constexpr int16_t PAR_F_ARGUMENT = -4;      // time limit or frame type out of range
inline constexpr int16_t PAR_F_BAD_FRAME = -5;     // CRC mismatch (or ten of them)
inline constexpr int16_t PAR_F_NOT_OPEN = PAR_S_NOT_OPEN;
// A receive with limited room (the collision receive's): the frame arrived
// intact but had more data bytes than the room; it was reported bad.
inline constexpr int16_t PAR_F_NO_ROOM = -6;

// ---- Results of the collision receive ------------------------------------------
inline constexpr int16_t PAR_COLLISION_NONE = 0;        // the peer is not calling
inline constexpr int16_t PAR_COLLISION_HELD = 1;        // its frame is held in the ring
inline constexpr int16_t PAR_COLLISION_FAILED = -1;     // the receive attempt failed, nothing held
inline constexpr int16_t PAR_COLLISION_RING_FULL = -2;  // no room for the frame: reported bad, nothing held

// ---- CRC -----------------------------------------------------------------
void par_crc_clear();
void par_crc_add(int16_t byte);
uint16_t par_crc_value();

// ---- One attempt -------------------------------------------------------------
// The header and CRC words of the last frame sent and received, as they
// crossed the cable; tests and the fuzz target read them.
extern int16_t par_send_crc[PAR_FRAME_CRC_BYTES];
extern int16_t par_rcv_hdr[PAR_FRAME_HEADER_BYTES];
extern int16_t par_rcv_crc[PAR_FRAME_CRC_BYTES];
int16_t par_send(int16_t length, int16_t type, const uint8_t *data, int16_t time_limit);
int16_t par_rcv(uint8_t *buffer, int16_t *type_out);
// par_rcv into a buffer with room for `room` (0..2048) data bytes: a longer
// frame is read to its end, reported bad to the sender and gives
// PAR_F_NO_ROOM, type_out written.  par_rcv is this with room for 2048.
int16_t par_rcv_within(uint8_t *buffer, int16_t *type_out, int16_t room);
void par_attempt_reset();  // the header and CRC words to zero

// ---- Collision ring ------------------------------------------------------------
// The ring's positions; tests and the fuzz target read them.  Between any
// two ring operations 0 <= used <= 2048, head and tail are slots 0..2047,
// and head is used slots past tail.
extern int16_t par_ring_head;
extern int16_t par_ring_tail;
extern int16_t par_ring_used;
// The frame type of the first frame that the collision receive took into
// the empty ring: what a receive that reports types gives for the held
// bytes, which may be one frame or several in a row.  PAR_FRAME_WHOLE
// while the ring has held nothing since it was cleared.
extern int16_t par_ring_type;
void par_ring_clear();
int16_t par_ring_count();
int16_t par_ring_put(uint8_t byte);
uint8_t par_ring_get();
int16_t par_ring_read(uint8_t *buffer);
int16_t par_rcv_collision();

// ---- Operation timer and the retrying operations ----------------------------------
void par_timer_start();
int16_t par_timer_check(int32_t limit);
int16_t par_send_data(int16_t length, int16_t time_limit, const uint8_t *data, int16_t type);
int16_t par_rcv_data(uint8_t *buffer, int16_t time_limit, int16_t *type_out);

// Back to the program-start state: ring empty, CRC register, timer mark and
// the attempts' header and CRC words zero.
void par_frame_reset();

#endif
