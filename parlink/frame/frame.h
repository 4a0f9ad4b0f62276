// The framing layer: the frame format and its CRC, one-attempt frame send
// and receive, the collision ring that holds a frame the peer sent while
// this side was trying to send, and the retrying send and receive with
// their operation timer.
//
// A frame on the wire, each byte a nibble pair:
//   offset 0      frame type (0 whole message, 1 first, 2 middle, 3 last chunk)
//   offset 1..5   reserved, sent as 0, covered by the CRC
//   offset 6, 7   data length n, high byte first (0..2048)
//   offset 8..    n data bytes
//   then          CRC-16 of header and data, high byte first
#ifndef PARLINK_FRAME_FRAME_H
#define PARLINK_FRAME_FRAME_H

#include <cstdint>

#include "parlink/signal/signal.h"

inline constexpr int16_t PAR_FRAME_HEADER_BYTES = 8;
inline constexpr int16_t PAR_FRAME_CRC_BYTES = 2;
inline constexpr int16_t PAR_FRAME_DATA_BYTES_MAX = 2048;
inline constexpr int16_t PAR_FRAME_TYPE_MAX = 3;
inline constexpr int16_t PAR_HDR_TYPE = 0;        // header word: frame type
inline constexpr int16_t PAR_HDR_LENGTH_HIGH = 6;  // header word: length, high byte
inline constexpr int16_t PAR_HDR_LENGTH_LOW = 7;   // header word: length, low byte
inline constexpr uint16_t PAR_CRC_POLY = 0x1021;   // x^16 + x^12 + x^5 + 1

inline constexpr int16_t PAR_RETRY_BAD_FRAMES_MAX = 10;
inline constexpr int16_t PAR_TIME_LIMIT_S_MAX = 60;
inline constexpr int16_t PAR_RING_BYTES = 2048;

// ---- Status codes between the framing layer and its callers ---------------
inline constexpr int16_t PAR_F_OK = 0;
inline constexpr int16_t PAR_F_BUSY = -1;          // send: peer's strobe raised; receive: nothing incoming
inline constexpr int16_t PAR_F_TIME_LIMIT = -2;    // retrying operations: the time limit passed
inline constexpr int16_t PAR_F_RING_FULL = -2;     // collision receive: the ring filled up
inline constexpr int16_t PAR_F_BROKE_OFF = -3;     // a handshake or byte failed
inline constexpr int16_t PAR_F_ARGUMENT = -4;      // time limit or frame type out of range
inline constexpr int16_t PAR_F_BAD_FRAME = -5;     // CRC mismatch (or ten of them)
inline constexpr int16_t PAR_F_NOT_OPEN = PAR_S_NOT_OPEN;

// ---- CRC -----------------------------------------------------------------
extern uint16_t par_crc;
void par_crc_clear();
void par_crc_add(int16_t byte);
uint16_t par_crc_value();

// ---- One attempt -------------------------------------------------------------
extern int16_t par_send_hdr[PAR_FRAME_HEADER_BYTES];
extern int16_t par_send_crc[PAR_FRAME_CRC_BYTES];
extern int16_t par_rcv_hdr[PAR_FRAME_HEADER_BYTES];
extern int16_t par_rcv_crc[PAR_FRAME_CRC_BYTES];
int16_t par_send(int16_t length, int16_t type, const uint8_t *data, int16_t time_limit);
int16_t par_rcv(uint8_t *buffer, int16_t *type_out);

// ---- Collision ring ------------------------------------------------------------
extern uint8_t par_ring_buf[PAR_RING_BYTES];
extern int16_t par_ring_head;
extern int16_t par_ring_tail;
extern int16_t par_ring_used;
extern uint8_t par_collision_frame[PAR_FRAME_DATA_BYTES_MAX];
void par_ring_clear();
int16_t par_ring_count();
int16_t par_ring_put(uint8_t byte);
uint8_t par_ring_get();
int16_t par_ring_read(uint8_t *buffer);
int16_t par_rcv_collision();

// ---- Operation timer and the retrying operations ----------------------------------
extern uint32_t par_timer_mark;
void par_timer_start();
int16_t par_timer_check(int32_t limit);
int16_t par_send_data(int16_t length, int16_t time_limit, const uint8_t *data, int16_t type);
int16_t par_rcv_data(uint8_t *buffer, int16_t time_limit, int16_t *type_out);

#endif
