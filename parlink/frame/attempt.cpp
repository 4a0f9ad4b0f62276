// One attempt at sending and one at receiving a frame; no retries here,
// the retrying operations make them.  The send: busy test, opening
// handshake, header, data and CRC as nibble pairs, and the closing
// handshake that carries the receiver's verdict.  The receive returns at
// once when nothing is incoming; otherwise it answers the call, reads
// header, data and CRC, and gives its verdict in the closing handshake.
// The header comes from the other machine: a declared length above 2048
// ends the receive before a single data byte is stored.  The collision
// receive uses a variant that also reports bad a frame longer than the
// room it has.
#include <algorithm>
#include <iterator>

#include "parlink/frame/frame.h"

namespace {
int16_t par_send_hdr[PAR_FRAME_HEADER_BYTES];
}
int16_t par_send_crc[PAR_FRAME_CRC_BYTES];
int16_t par_rcv_hdr[PAR_FRAME_HEADER_BYTES];
int16_t par_rcv_crc[PAR_FRAME_CRC_BYTES];

// The attempts' part of the framing layer's reset.
void par_attempt_reset() {
    std::fill(std::begin(par_send_hdr), std::end(par_send_hdr), int16_t{0});
    std::fill(std::begin(par_send_crc), std::end(par_send_crc), int16_t{0});
    std::fill(std::begin(par_rcv_hdr), std::end(par_rcv_hdr), int16_t{0});
    std::fill(std::begin(par_rcv_crc), std::end(par_rcv_crc), int16_t{0});
}

int16_t par_send(int16_t length, int16_t type, const uint8_t *data, int16_t time_limit) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (type < 0 || type > PAR_FRAME_TYPE_MAX) return PAR_F_ARGUMENT;
    // Every caller has checked the length: a frame has 0 to 2048 data bytes.
    PAR_ASSERT(length >= 0 && length <= PAR_FRAME_DATA_MAX);
    if (par_is_busy() == 1) {
        par_trace("f=par_send BUSY");
        return PAR_F_BUSY;
    }
    if (par_send_detect(time_limit) != PAR_S_OK) {
        par_trace("f=par_send  can't detect");
        return PAR_F_BROKE_OFF;
    }
    par_crc_clear();
    for (int16_t &word : par_send_hdr) word = 0;
    par_send_hdr[PAR_HDR_TYPE] = static_cast<int16_t>(type & 0xFF);
    par_send_hdr[PAR_HDR_LENGTH_HIGH] = static_cast<int16_t>((length >> 8) & 0xFF);
    par_send_hdr[PAR_HDR_LENGTH_LOW] = static_cast<int16_t>(length & 0xFF);
    for (int16_t word : par_send_hdr) {
        if (par_send_byte(word) != PAR_S_OK) {
            par_trace("f=par_send  header");
            return PAR_F_BROKE_OFF;
        }
        par_crc_add(word);
    }
    for (int16_t i = 0; i < length; ++i) {
        if (par_send_byte(data[i]) != PAR_S_OK) {
            par_trace("f=par_send  data");
            return PAR_F_BROKE_OFF;
        }
        par_crc_add(data[i]);
    }
    const uint16_t crc = par_crc_value();
    par_send_crc[0] = static_cast<int16_t>((crc >> 8) & 0xFF);
    par_send_crc[1] = static_cast<int16_t>(crc & 0xFF);
    for (int16_t word : par_send_crc) {
        if (par_send_byte(word) != PAR_S_OK) {
            par_trace("f=par_send  CRC");
            return PAR_F_BROKE_OFF;
        }
    }
    const int16_t end = par_send_link_end();
    if (end == PAR_S_OK) return PAR_F_OK;
    if (end == PAR_S_REPORTED_BAD) return PAR_F_BAD_FRAME;
    return PAR_F_BROKE_OFF;
}

int16_t par_rcv(uint8_t *buffer, int16_t *type_out) { return par_rcv_within(buffer, type_out, PAR_FRAME_DATA_MAX); }

int16_t par_rcv_within(uint8_t *buffer, int16_t *type_out, int16_t room) {
    PAR_ASSERT(room >= 0 && room <= PAR_FRAME_DATA_MAX);
    int16_t bad = 0;
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (par_is_busy() == 0) return PAR_F_BUSY;
    if (par_rcv_detect() != PAR_S_OK) {
        par_trace("f=par_rcv  can't detect");
        return PAR_F_BROKE_OFF;
    }
    par_crc_clear();
    for (int16_t &word : par_rcv_hdr) {
        int16_t byte = 0;
        if (par_rcv_byte(&byte) != PAR_S_OK) {
            par_trace("f=par_rcv  header");
            return PAR_F_BROKE_OFF;
        }
        word = byte;
        par_crc_add(byte);
    }
    const int32_t length = ((par_rcv_hdr[PAR_HDR_LENGTH_HIGH] & 0xFF) << 8) | (par_rcv_hdr[PAR_HDR_LENGTH_LOW] & 0xFF);
    if (length > PAR_FRAME_DATA_MAX) {
        // No buffer has room for more; give up as for a byte that does not
        // arrive.  The sender fails on its own time limits.
        return par_fail("f=par_rcv  length", PAR_F_BROKE_OFF);
    }
    const auto n = static_cast<int16_t>(length);
    for (int16_t i = 0; i < n; ++i) {
        int16_t byte = 0;
        if (par_rcv_byte(&byte) != PAR_S_OK) {
            par_trace("f=par_rcv  data");
            return PAR_F_BROKE_OFF;
        }
        buffer[i] = static_cast<uint8_t>(byte & 0xFF);
        par_crc_add(byte);
    }
    for (int16_t &word : par_rcv_crc) {
        if (par_rcv_byte(&word) != PAR_S_OK) {
            par_trace("f=par_rcv  CRC");
            return PAR_F_BROKE_OFF;
        }
    }
    const uint16_t received = static_cast<uint16_t>(((par_rcv_crc[0] & 0xFF) << 8) | (par_rcv_crc[1] & 0xFF));
    if (received != par_crc_value()) bad = 1;
    // A frame the caller has no room for is reported bad like a damaged
    // one, so that the sender counts a retry and sends it again later.
    const bool no_room = n > room;
    const int16_t end = par_rcv_link_end(bad == 1 || no_room ? 1 : 0);
    // A sender that showed its release has taken the verdict: it counts a
    // good frame as delivered and will not send it again, so the frame is
    // kept although the sender did not leave the release in time.
    const bool delivered = end == PAR_S_RELEASE_HELD && bad == 0 && !no_room;
    if (end != PAR_S_OK && !delivered) return PAR_F_BROKE_OFF;
    *type_out = par_rcv_hdr[PAR_HDR_TYPE];
    PAR_ASSERT(n >= 0 && n <= PAR_FRAME_DATA_MAX);
    if (bad == 1) {
        par_trace("f=par_rcv  CRC no match");
        return PAR_F_BAD_FRAME;
    }
    if (no_room) {
        par_trace("f=par_rcv  no room");
        return PAR_F_NO_ROOM;
    }
    return n;
}
