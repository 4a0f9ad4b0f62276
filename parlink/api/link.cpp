// The link itself: opening and closing it on a printer port or the
// interface card with the choice of register addresses, the saving,
// clearing and restoring of the control register (nothing else touches it
// while the link is open), raw access for clients that drive the lines
// themselves (one status read, one data write, the peer-busy test), the
// last-status word that the public transfer operations leave behind with
// its mapping to public error numbers and to words, where the port lives
// in words, and the library transfer buffer that file chunks, command
// lines and replies pass through.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "parlink/api/api.h"

int16_t par_last_error = 0;
uint8_t par_xfer_buf[PAR_XFER_BUF_BYTES];

void par_api_reset() {
    par_last_error = 0;
    std::fill(std::begin(par_xfer_buf), std::end(par_xfer_buf), uint8_t{0});
}

namespace {

constexpr int16_t printer_ports = PAR_PRINTER_BLOCKS;
constexpr uint8_t card_enable_on = 0x10;
constexpr uint8_t card_enable_off = 0x00;

// Mode 0 at opening: save the control register, clear it, lines to rest.
// Mode 1 at closing: lines to rest, control register restored.
constexpr int16_t control_open = 0;
constexpr int16_t control_close = 1;

void par_control(int16_t mode) {
    if (mode == control_open) {
        par_saved_ctrl = static_cast<int16_t>(port_in(par_ctrl_port));
        port_out(par_ctrl_port, 0);
        par_clear_data();
    } else if (mode == control_close) {
        par_clear_data();
        port_out(par_ctrl_port, static_cast<uint8_t>(par_saved_ctrl & 0xFF));
    }
}

}  // namespace

int16_t par_open(int16_t interface_type, int16_t port) {
    if (interface_type < PAR_INTERFACE_PRINTER || interface_type > PAR_INTERFACE_CARD) return 0;
    par_interface = interface_type;
    if (port != 0) return 0;
    if (interface_type == PAR_INTERFACE_PRINTER) return par_open_printer(port);
    return par_open_card();
}

int16_t par_close(void) {
    if (par_interface == PAR_INTERFACE_PRINTER) return par_close_printer();
    return par_close_card();
}

int16_t par_open_printer(int16_t port) {
    if (par_is_open != 0) return 0;
    if (port < 0 || port >= printer_ports) return 0;
    const uint16_t base = PAR_BLOCK_BASES[port];
    par_data_port = static_cast<uint16_t>(base + PAR_REG_DATA);
    par_status_port = static_cast<uint16_t>(base + PAR_REG_STATUS);
    par_ctrl_port = static_cast<uint16_t>(base + PAR_REG_CONTROL);
    par_control(control_open);
    par_is_open = 1;
    par_ring_clear();
    return 1;
}

int16_t par_close_printer(void) {
    if (par_is_open == 0) return 0;
    par_control(control_close);
    par_is_open = 0;
    return 1;
}

int16_t par_open_card(void) {
    if (par_is_open != 0) return 0;
    par_data_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_DATA);
    par_status_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_STATUS);
    par_ctrl_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_CONTROL);
    port_out(PAR_CARD_ENABLE, card_enable_on);
    if (port_in(PAR_CARD_ENABLE) != card_enable_on) return 0;
    par_control(control_open);
    par_is_open = 1;
    return 1;
}

int16_t par_close_card(void) {
    if (par_is_open == 0) return 0;
    par_control(control_close);
    par_is_open = 0;
    port_out(PAR_CARD_ENABLE, card_enable_off);
    return 1;
}

int16_t par_get_status(uint8_t *status) {
    if (par_is_open == 0) return PAR_S_NOT_OPEN;
    *status = static_cast<uint8_t>(port_in(par_status_port));
    return PAR_S_OK;
}

int16_t par_put_data(uint8_t value) {
    if (par_is_open == 0) return PAR_S_NOT_OPEN;
    port_out(par_data_port, value);
    return PAR_S_OK;
}

int16_t par_check_busy(void) {
    if (par_is_open == 0) return 0;
    return par_is_busy() == 1 ? 1 : 0;
}

int16_t par_held_bytes(void) { return par_is_open == 0 ? 0 : par_ring_count(); }

int16_t par_get_error(void) { return par_last_error; }

int16_t par_error_code(void) {
    struct mapping {
        int16_t status;
        int16_t error_number;
    };
    static constexpr mapping table[] = {
        {PAR_OK, 0},
        {PAR_ERR_NOT_OPEN, -2},
        {PAR_ERR_REPLY_QUESTION, 63},
        {PAR_ERR_REPLY_PERCENT, 37},
        {PAR_ERR_FILE_WRITE, 12},
        {PAR_ERR_FILE_READ, 11},
        {PAR_ERR_FILE_SHORT, 10},
        {PAR_ERR_BAD_FRAMES, 888},
        {PAR_ERR_BROKE_OFF, 888},
        {PAR_ERR_ARGUMENT, -1},
        {PAR_ERR_TIME_LIMIT, 13},
    };
    constexpr int16_t other = 999;  // any other value, byte counts included
    const int16_t status = par_get_error();
    for (const mapping &m : table) {
        if (m.status == status) return m.error_number;
    }
    return other;
}

const char *par_status_text(int16_t code) {
    switch (code) {
        case PAR_OK: return "nothing went wrong";
        case PAR_ERR_TIME_LIMIT: return "the time limit passed";
        case PAR_ERR_BROKE_OFF: return "the transfer broke off";
        case PAR_ERR_ARGUMENT: return "an argument was out of range";
        case PAR_ERR_BAD_FRAMES: return "ten frames in a row were bad";
        case PAR_ERR_FILE_SHORT: return "the file has 16 bytes or fewer, or its length cannot be had";
        case PAR_ERR_FILE_READ: return "reading the file failed";
        case PAR_ERR_FILE_WRITE: return "writing the file failed";
        case PAR_ERR_REPLY_PERCENT: return "the reply carried '%'";
        case PAR_ERR_REPLY_QUESTION: return "the reply carried '?'";
        case PAR_ERR_NOT_OPEN: return "the link is not open";
        default: break;
    }
    if (code > 0) return "a frame came in (the code is its byte count)";
    return "unknown status";
}

int16_t par_where(char *text, int16_t size) {
    if (text == nullptr || size <= 0) return PAR_ERR_ARGUMENT;
    // Closed, the link would open on printer port 0, as par_open(0, 0) does.
    const uint16_t address = par_is_open != 0 ? par_data_port : static_cast<uint16_t>(PAR_LPT1_BASE + PAR_REG_DATA);
    // Written here first, so that a text that does not fit leaves nothing
    // of itself in the caller's room.
    char words[PAR_WHERE_BYTES] = "";
    const int length = port_where(address, words, sizeof words);
    PAR_ASSERT(length >= 0 && length < PAR_WHERE_BYTES);
    if (length < 0 || length >= size) {
        text[0] = '\0';
        return PAR_ERR_ARGUMENT;
    }
    std::memcpy(text, words, static_cast<size_t>(length) + 1);
    return static_cast<int16_t>(length);
}

int16_t par_peer_held(void) {
    if (par_is_open == 0) return PAR_ERR_NOT_OPEN;
    uint32_t held_ms = 0;
    const int held = port_peer_held(par_data_port, &held_ms);
    if (held < 0) return PAR_PEER_UNKNOWN;
    if (held == 0) return PAR_PEER_NOT_HELD;
    const uint32_t seconds = held_ms / 1000;
    return static_cast<int16_t>(seconds > INT16_MAX ? INT16_MAX : seconds);
}
