// One attempt at sending one frame: busy test, opening handshake, header,
// data and CRC as nibble pairs, and the closing handshake that carries the
// receiver's verdict.  No retries here; the retrying send makes them.
#include "parlink/frame/frame.h"

// One attempt runs straight through: a failed step returns at once, and a retry starts the whole
// frame again. Header and data bytes cross through par_send_byte and then enter the one shared CRC
// register, whose value closes the frame.
int16_t par_send_hdr[PAR_FRAME_HEADER_BYTES];
int16_t par_send_crc[PAR_FRAME_CRC_BYTES];

int16_t par_send(int16_t length, int16_t type, const uint8_t *data, int16_t time_limit) {
    if (par_is_open == 0) return PAR_F_NOT_OPEN;
    if (type < 0 || type > PAR_FRAME_TYPE_MAX) return PAR_F_ARGUMENT;
    // Tested before the handshake; on this result par_send_data turns to par_rcv_collision to take
    // the peer's frame.
    if (par_is_busy() == 1) {
        par_trace("f=par_send BUSY");
        return PAR_F_BUSY;
    }
    if (par_send_detect(time_limit) != PAR_S_OK) {
        par_trace("f=par_send  can't detect");
        return PAR_F_BROKE_OFF;
    }
    // The register may still hold the sum of an earlier frame or a broken-off attempt.
    par_crc_clear();
    for (int16_t &word : par_send_hdr) word = 0;
    par_send_hdr[PAR_HDR_TYPE] = static_cast<int16_t>(type & 0xFF);
    // A length of 2048 (0x0800) goes out as 8, then 0.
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
    // This verdict counts towards par_send_data's ten bad frames without a timer check; a
    // broken-off attempt runs against its time limit instead.
    if (end == PAR_S_REPORTED_BAD) return PAR_F_BAD_FRAME;
    return PAR_F_BROKE_OFF;
}
