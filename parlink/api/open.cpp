// Opening and closing the link on a printer port or the interface card,
// and the choice of register addresses.
#include "parlink/api/api.h"

namespace {

constexpr int16_t printer_ports = PAR_PRINTER_BLOCKS;
constexpr uint8_t card_enable_on = 0x10;
constexpr uint8_t card_enable_off = 0x00;

}  // namespace

int16_t par_open(int16_t interface_type, int16_t port) {
    if (interface_type < PAR_INTERFACE_PRINTER || interface_type > PAR_INTERFACE_CARD) return 0;
    par_interface = interface_type;
    // Through this entry only port 0 opens; a direct call to par_open_printer can choose another
    // block.
    if (port != 0) return 0;
    if (interface_type == PAR_INTERFACE_PRINTER) return par_open_printer(port);
    return par_open_card();
}

int16_t par_close(void) {
    if (par_interface == PAR_INTERFACE_PRINTER) return par_close_printer();
    return par_close_card();
}

int16_t par_open_printer(int16_t port) {
    // Opening twice would save the control register already cleared to 0, and closing could no
    // longer restore its earlier value.
    if (par_is_open != 0) return 0;
    if (port < 0 || port >= printer_ports) return 0;
    const uint16_t base = PAR_BLOCK_BASES[port];
    par_data_port = static_cast<uint16_t>(base + PAR_REG_DATA);
    par_status_port = static_cast<uint16_t>(base + PAR_REG_STATUS);
    par_ctrl_port = static_cast<uint16_t>(base + PAR_REG_CONTROL);
    // Needs par_ctrl_port set above, since it saves and clears the register at that address.
    par_control(PAR_CONTROL_OPEN);
    par_is_open = 1;
    par_ring_clear();
    return 1;
}

int16_t par_close_printer(void) {
    if (par_is_open == 0) return 0;
    // A second close returns 0 before this, so the saved value is written back once per opening.
    par_control(PAR_CONTROL_CLOSE);
    par_is_open = 0;
    return 1;
}

int16_t par_open_card(void) {
    if (par_is_open != 0) return 0;
    par_data_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_DATA);
    par_status_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_STATUS);
    par_ctrl_port = static_cast<uint16_t>(PAR_CARD_BASE + PAR_REG_CONTROL);
    port_out(PAR_CARD_ENABLE, card_enable_on);
    // The card must read back 0x10; otherwise the link stays closed and its control register is
    // neither saved nor cleared.
    if (port_in(PAR_CARD_ENABLE) != card_enable_on) return 0;
    par_control(PAR_CONTROL_OPEN);
    par_is_open = 1;
    return 1;
}

int16_t par_close_card(void) {
    if (par_is_open == 0) return 0;
    par_control(PAR_CONTROL_CLOSE);
    par_is_open = 0;
    // Switched off last, because par_control still writes to the card's registers.
    port_out(PAR_CARD_ENABLE, card_enable_off);
    return 1;
}
