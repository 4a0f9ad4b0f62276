/* parlink.h - the public interface of the parlink link library.
 *
 * parlink moves data between two machines joined by a crossed parallel
 * printer cable.  Frames of 0 to 2048 bytes cross the cable four bits at a
 * time, each framed by an opening and a closing handshake and checked by a
 * 16-bit CRC; failed frames are retried.  On top of frames the library
 * offers buffer transfer, file transfer in chunks with a progress callback,
 * and a text command exchange with one-character replies.
 *
 * Calling order: par_open() once, any number of transfers, par_close() once.
 * Every transfer blocks until it is done or has given up.  All library state
 * is static and single: one link per program, one thread.
 *
 * Public transfer operations return 1 for success and 0 for failure, and
 * leave the detail in the last-status word (par_get_error()), which
 * par_error_code() maps to a public error number.  After a successful
 * receive the last-status word holds the number of bytes received.
 *
 * Two ways a frame can be delivered other than once, with both ends
 * reporting success (a frame carries no sequence number):
 * - Twice.  When the receiver has accepted a frame and the sender misses
 *   its verdict (noise on the verdict, a closing handshake cut short, a
 *   sender held up before it took the verdict), the sender counts the
 *   attempt as failed and sends the frame again; the receiver takes it a
 *   second time.  A received file is then a whole chunk longer.
 * - Not at all.  A receiver that has given a good verdict keeps the frame
 *   once the sender has shown that it took the verdict (its release, code
 *   15), even if the sender is then held up (a stopped process, a paused
 *   machine) past the receiver's wait.  Only a sender held up in the few
 *   instructions between reading the verdict and showing its release is
 *   missed: the receiver drops the frame when its wait for the release
 *   runs out, and the sender, resumed, counts it as delivered.  A received
 *   file is then a whole chunk shorter.
 * Check a received file's length against what the sender meant to send
 * (the sample's files carry it in bytes 4 to 7), or carry a checksum.
 *
 * This header compiles as C and as C++.
 */
#ifndef PARLINK_PARLINK_H
#define PARLINK_PARLINK_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the library's public functions: the only names that a shared
 * build of the library exports (everything else in it is hidden). */
#if defined(__GNUC__) || defined(__clang__)
#define PARLINK_API __attribute__((visibility("default")))
#else
#define PARLINK_API
#endif

/* ---- Status codes: the values left in the last-status word ------------ */

/* The frame, file or line went out completely, or an empty frame came in.
 * A successful receive leaves its byte count (1 to 2048) instead. */
#define PAR_OK 0
/* Time limit passed before the transfer could be made. */
#define PAR_ERR_TIME_LIMIT (-2)
/* The transfer broke off in a handshake or a byte, or a frame that the peer
 * sent while this side was sending could not be taken in. */
#define PAR_ERR_BROKE_OFF (-3)
/* An argument is out of range: a length, a time limit or a frame type. */
#define PAR_ERR_ARGUMENT (-4)
/* Ten frames in a row were found bad by their CRC. */
#define PAR_ERR_BAD_FRAMES (-5)
/* The file to send has 16 bytes or fewer, or its length cannot be had. */
#define PAR_ERR_FILE_SHORT (-20)
/* Reading the file to send failed. */
#define PAR_ERR_FILE_READ (-21)
/* Writing the received file failed. */
#define PAR_ERR_FILE_WRITE (-22)
/* The reply to a command carried the failure mark '%'. */
#define PAR_ERR_REPLY_PERCENT (-31)
/* The reply to a command carried the failure mark '?'. */
#define PAR_ERR_REPLY_QUESTION (-32)
/* The link is not open. */
#define PAR_ERR_NOT_OPEN (-99)

/* Largest number of data bytes in one frame. */
#define PAR_FRAME_DATA_MAX 2048
/* Longest command line for par_send_line and par_command: a frame's room
 * less the CR LF that goes with it. */
#define PAR_LINE_MAX (PAR_FRAME_DATA_MAX - 2)
/* Time limits are whole seconds from 0 to this value. */
#define PAR_TIME_LIMIT_MAX_S 60

/* ---- Results of par_command ------------------------------------------ */

#define PAR_COMMAND_FAILED 0   /* not sent, or no reply (see par_get_error) */
#define PAR_COMMAND_OK 1       /* reply mark '!' */
#define PAR_COMMAND_PERCENT 2  /* reply mark '%' */
#define PAR_COMMAND_QUESTION 3 /* reply mark '?' */

/* ---- Interfaces and ports -------------------------------------------- */

#define PAR_INTERFACE_PRINTER 0 /* a PC printer port (0x378, 0x278, 0x3BC) */
#define PAR_INTERFACE_CARD 1    /* the add-in interface card at 0x140 */

/* ---- Lines (for par_get_status and par_put_data) ----------------------
 * The cable is crossed, the same way in both directions, grounds joined:
 *
 *   this side's data line   D0     D1     D2     D3     D4 (strobe)
 *   connector pin            2      3      4      5      6
 *   peer's connector pin    15     13     12     10     11
 *   peer's status bit        3      4      5      6      7 (inverted)
 *
 * D0-D3 carry a 4-bit code or a nibble; D4 is the strobe.  The peer's code
 * is (status >> PAR_STATUS_CODE_SHIFT) & PAR_DATA_CODE_MASK; its strobe is
 * raised while PAR_STATUS_STROBE_DROPPED reads 0 (the adapter inverts
 * pin 11).  Status bits 0-2 carry no line and read as 1: mask them out.  A
 * peer at rest (all its lines low) reads as 0x87. */
#define PAR_DATA_CODE_MASK 0x0F        /* data bits of D0-D3 */
#define PAR_DATA_STROBE 0x10           /* data bit of D4, the strobe */
#define PAR_STATUS_CODE_SHIFT 3        /* the peer's D0 at status bit 3 */
#define PAR_STATUS_CODE_MASK 0x78      /* the peer's D0-D3 at status bits 3-6 */
#define PAR_STATUS_STROBE_DROPPED 0x80 /* set while the peer's strobe is low */
#define PAR_STATUS_UNWIRED 0x07        /* bits with no wire, reading 1 */

/* Progress callback of the file transfers: called after each chunk with the
 * total (on the first call only, 0 afterwards) and the number of file bytes
 * that the chunk carried.  Sending: the total is the file's length, at most
 * 2147483647.  Receiving: the total is the little-endian 32-bit number at
 * bytes 4 to 7 of the first chunk (see par_rcv_file). */
typedef void (*par_progress_fn)(int32_t total, int32_t count);

/* ---- Opening, closing and raw access ---------------------------------
 * None of these writes the last-status word. */

/* Open the link: interface PAR_INTERFACE_PRINTER or PAR_INTERFACE_CARD, and
 * port number 0 (the only one accepted here; par_open_printer takes 0 to
 * 2).  Saves and clears the control register and puts the data lines at
 * rest; the printer-port open also drops any frame held from a collision.
 * The interface number is recorded even when the open is then refused, and
 * par_close() closes by the recorded interface.  1 opened, 0 refused. */
PARLINK_API int16_t par_open(int16_t interface_type, int16_t port);

/* Close the link by the interface recorded at the last par_open():
 * data lines at rest, control register restored.  1 closed, 0 not open. */
PARLINK_API int16_t par_close(void);

/* Open printer port 0, 1 or 2 (0x378, 0x278, 0x3BC).  No test is made that
 * a port is present.  1 opened, 0 refused (already open, bad number). */
PARLINK_API int16_t par_open_printer(int16_t port);

/* Close a link opened on a printer port.  1 closed, 0 not open. */
PARLINK_API int16_t par_close_printer(void);

/* Open the interface card: writes 0x10 to its enable register 0x149 and
 * reads it back; any other value read means no card and the open is
 * refused.  1 opened, 0 refused. */
PARLINK_API int16_t par_open_card(void);

/* Close a link opened on the card; clears the enable register.
 * 1 closed, 0 not open. */
PARLINK_API int16_t par_close_card(void);

/* Read the status register once into *status.  0 done, -99 not open
 * (*status untouched). */
PARLINK_API int16_t par_get_status(uint8_t *status);

/* Write value to the data register once.  0 done, -99 not open. */
PARLINK_API int16_t par_put_data(uint8_t value);

/* 1 when the link is open and the peer's strobe is raised (the peer is
 * calling or in the middle of an exchange), else 0. */
PARLINK_API int16_t par_check_busy(void);

/* The number of data bytes a collision left held for the next receive (0
 * to 2048), found without touching the lines; 0 when the link is not
 * open.  A program that never receives can so empty and name them without
 * taking in a new frame of a peer that is calling. */
int16_t par_held_bytes(void);

/* ---- Last status ------------------------------------------------------ */

/* The last-status word: the outcome of the latest public transfer
 * operation; 0 before the first. */
PARLINK_API int16_t par_get_error(void);

/* The public error number of the last-status word:
 *   0 -> 0, -99 -> -2, -32 -> 63, -31 -> 37, -22 -> 12, -21 -> 11,
 *   -20 -> 10, -5 and -3 -> 888, -4 -> -1, -2 -> 13,
 *   anything else (byte counts included) -> 999. */
PARLINK_API int16_t par_error_code(void);

/* What a status code means, in words, for messages: "the time limit
 * passed", "the link is not open" and so on, one phrase for each code
 * above; "a frame came in (the code is its byte count)" for a positive
 * code, the byte count of a receive; "unknown status" for any other
 * value.  The text is constant and lives for the whole program; the
 * result is never NULL.  Works with the link open or closed, touches no
 * register and leaves the last-status word alone. */
PARLINK_API const char *par_status_text(int16_t code);

/* ---- Where the port is -------------------------------------------------- */

/* A buffer of this many bytes holds every text par_where writes. */
#define PAR_WHERE_BYTES 4160

/* What the port is, in words, for messages: "the cable file
 * /run/user/1000/parlink/lpt1" on the simulated cable, "the device
 * /dev/parport0" on a real port.  While the link is open: the port it is
 * open on.  While it is closed: the port that par_open(0, 0) would open,
 * printer port 0 (0x378).  Writes the zero-terminated text into text
 * (size bytes of room) and returns its length without the zero.  -4 when
 * text is NULL, size is below 1 or the text does not fit (text then holds
 * the empty string when it has room for it).  It neither opens the port
 * nor touches a register, and leaves the last-status word alone. */
PARLINK_API int16_t par_where(char *text, int16_t size);

/* ---- Who holds the other end -------------------------------------------- */

/* par_peer_held's answers other than a count of seconds. */
#define PAR_PEER_NOT_HELD (-1)
#define PAR_PEER_UNKNOWN (-2)

/* How long a program has held the other end of the open port, in whole
 * seconds since this end first saw that program hold it (at most 32767):
 * on the simulated cable, the other end's claim in the cable file.
 * PAR_PEER_NOT_HELD when no program holds it, PAR_PEER_UNKNOWN when the
 * port cannot tell (a real printer port cannot: its lines at rest look
 * the same whether a program waits at the other end or none), -99 when
 * the link is not open.  A look at the claim only: no register is
 * touched and the last-status word is left alone. */
PARLINK_API int16_t par_peer_held(void);

/* What a status code means, in words, for messages: "the time limit
 * passed", "the link is not open" and so on, one phrase for each code
 * above; "a frame came in (the code is its byte count)" for a positive
 * code, the byte count of a receive; "unknown status" for any other
 * value.  The text is constant and lives for the whole program; the
 * result is never NULL.  Works with the link open or closed, touches no
 * register and leaves the last-status word alone. */
const char *par_status_text(int16_t code);

/* ---- Where the port is -------------------------------------------------- */

/* A buffer of this many bytes holds every text par_where writes. */
#define PAR_WHERE_BYTES 4160

/* What the port is, in words, for messages: "the cable file
 * /run/user/1000/parlink/lpt1" on the simulated cable, "the device
 * /dev/parport0" on a real port.  While the link is open: the port it is
 * open on.  While it is closed: the port that par_open(0, 0) would open,
 * printer port 0 (0x378).  Writes the zero-terminated text into text
 * (size bytes of room) and returns its length without the zero.  -4 when
 * text is NULL, size is below 1 or the text does not fit (text then holds
 * the empty string when it has room for it).  It neither opens the port
 * nor touches a register, and leaves the last-status word alone. */
int16_t par_where(char *text, int16_t size);

/* ---- Buffer transfer -------------------------------------------------- */

/* Send length bytes (0 to 2048) of buffer as one frame of type 0, retrying
 * within time_limit seconds (0 to 60).  1 when the peer confirmed the frame
 * good; 0 otherwise.  Leaves 0, -2, -3, -4, -5 or -99. */
PARLINK_API int16_t par_send_buf(const uint8_t *buffer, int16_t length, int16_t time_limit);

/* Receive one frame of any type into buffer, which must have room for 2048
 * bytes; its length goes to *length.  Bytes held from a collision are
 * delivered first, at once.  With a time limit of 0 the call gives up at
 * once (-2) unless bytes are held or the peer is calling right now.
 * 1 received (the last-status word holds the byte count), 0 failed
 * (-2, -3, -4, -5 or -99; *length untouched, the buffer may hold part of a
 * frame). */
PARLINK_API int16_t par_rcv_buf(uint8_t *buffer, int16_t *length, int16_t time_limit);

/* As par_rcv_buf, and also reports the frame's type in *frame_type:
 * 0 a whole message (par_send_buf, par_send_line), 1 the first chunk of a
 * file, 2 a middle chunk, 3 the last chunk (par_send_file).  A peer other
 * than this library may send other types; the type byte is reported as it
 * came, 0 to 255.  Bytes held from a collision report the type of the
 * first frame held (the held bytes may be that frame or several frames in
 * a row, delivered together).  *frame_type is written on success only;
 * frame_type may be NULL when the type is not wanted.  1 received, 0
 * failed, as par_rcv_buf. */
PARLINK_API int16_t par_rcv_frame(uint8_t *buffer, int16_t *length, int16_t *frame_type, int16_t time_limit);

/* As par_rcv_buf, and also reports the frame's type in *frame_type:
 * 0 a whole message (par_send_buf, par_send_line), 1 the first chunk of a
 * file, 2 a middle chunk, 3 the last chunk (par_send_file).  A peer other
 * than this library may send other types; the type byte is reported as it
 * came, 0 to 255.  Bytes held from a collision report the type of the
 * first frame held (the held bytes may be that frame or several frames in
 * a row, delivered together).  *frame_type is written on success only;
 * frame_type may be NULL when the type is not wanted.  1 received, 0
 * failed, as par_rcv_buf. */
int16_t par_rcv_frame(uint8_t *buffer, int16_t *length, int16_t *frame_type, int16_t time_limit);

/* ---- File transfer ----------------------------------------------------
 * A file crosses as a first chunk of 16 bytes (frame type 1), middle
 * chunks of 2048 bytes (type 2) and a last chunk of 0 to 2047 bytes
 * (type 3).  The time limit applies anew to each chunk. */

/* Send the file open for reading on stream, from its current position.
 * Its length is taken from the stream's file without moving the stream;
 * a file of 16 bytes or fewer, or one whose length cannot be had (a pipe),
 * is refused with -20 before anything is read.  1 when every chunk was
 * delivered; 0 otherwise, leaving -20, -21 (read failed), -2, -3, -4, -5
 * or -99.  A read error part way sends nothing more: the bytes read before
 * it do not go out as a last chunk, so the peer does not complete a
 * shorter file but fails on its time limit (-2), keeping the chunks it
 * has written.  An error indicator already set when the call begins fails
 * it with -21 after the first chunk. */
PARLINK_API int16_t par_send_file(FILE *stream, par_progress_fn progress, int16_t time_limit);

/* Receive a file into stream.  Frames are appended in the order they come;
 * a frame of type 3 or 0 ends the file, which is then flushed.  A
 * transfer must begin with its first chunk: a middle or last chunk as the
 * first frame (this side joined a transfer under way), or a first chunk or
 * a whole-file frame (type 0) after it (a new transfer began over a broken
 * one), ends the receive with -3, and nothing of that frame is written;
 * frames of types other than 0 to 3 are appended and end nothing.  The progress total is read from
 * bytes 4 to 7 of a frame of type 0 or 1; a frame of that type carrying
 * fewer than 8 bytes gives its own byte count as the total instead.  Bytes
 * that a collision left held, delivered first, begin the transfer (they
 * are what the peer's send began with) and count as a middle chunk:
 * appended, no total, the file goes on.  1 when the final frame was
 * received, written and flushed (the last-status word holds its byte
 * count); 0 otherwise, leaving -22 (a write or the flush failed), -2, -3,
 * -4, -5 or -99.  Chunks written before a failure stay in the stream. */
PARLINK_API int16_t par_rcv_file(FILE *stream, par_progress_fn progress, int16_t time_limit);

/* ---- Command lines ---------------------------------------------------- */

/* Send line (a zero-terminated string of at most PAR_LINE_MAX, 2046, bytes)
 * with CR LF appended, as one frame of type 0.  1 delivered; 0 otherwise,
 * leaving -4 (line too long or bad time limit), -2, -3, -5 or -99. */
PARLINK_API int16_t par_send_line(const char *line, int16_t time_limit);

/* Receive frames until one holds a reply mark: '!' success, '%' or '?'
 * failure; the first mark decides, frames without a mark are skipped and
 * each receive has the full time limit.  1 for '!' (the last-status word
 * holds that frame's byte count); 0 for '%' (-31), '?' (-32) or a failed
 * receive (its code). */
PARLINK_API int16_t par_wait_reply(int16_t time_limit);

/* Receive frames until one holds the prompt '>'.  1 when it came (the
 * last-status word holds that frame's byte count), 0 when a receive
 * failed. */
PARLINK_API int16_t par_wait_prompt(int16_t time_limit);

/* Send line and wait for its reply: PAR_COMMAND_OK (1) for '!',
 * PAR_COMMAND_PERCENT (2) for '%', PAR_COMMAND_QUESTION (3) for '?',
 * PAR_COMMAND_FAILED (0) when the line could not be sent or no reply came
 * (the last-status word tells why). */
PARLINK_API int16_t par_command(const char *line, int16_t time_limit);

#ifdef __cplusplus
}
#endif

#endif /* PARLINK_PARLINK_H */
