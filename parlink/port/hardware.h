// The hardware that the library drives, written down once: where the
// register blocks of the three printer ports and of the interface card
// sit in the I/O address space, which register each address reaches, how
// the crossed cable carries one end's data lines to the other end's status
// register, and what the registers hold after power-on.  Every backend,
// the link opening, the signal layer and the tools take these facts from
// here; the bits that raw-access callers need are named in parlink.h and
// the wiring below is built from those names.
#ifndef PARLINK_PORT_HARDWARE_H
#define PARLINK_PORT_HARDWARE_H

#include <cstdint>

#include "parlink/parlink.h"

// ---- Register blocks ---------------------------------------------------------
// Blocks are numbered 0..2 for the printer ports (lpt1..lpt3) and 3 for the
// card, everywhere in the port layer.
inline constexpr int PAR_BLOCK_COUNT = 4;
inline constexpr int PAR_PRINTER_BLOCKS = 3;
inline constexpr int PAR_CARD_BLOCK = 3;

inline constexpr uint16_t PAR_LPT1_BASE = 0x378;
inline constexpr uint16_t PAR_LPT2_BASE = 0x278;
inline constexpr uint16_t PAR_LPT3_BASE = 0x3BC;
inline constexpr uint16_t PAR_CARD_BASE = 0x140;
inline constexpr uint16_t PAR_BLOCK_BASES[PAR_BLOCK_COUNT] = {PAR_LPT1_BASE, PAR_LPT2_BASE, PAR_LPT3_BASE,
                                                              PAR_CARD_BASE};
// The card's enable register, outside its block of three.
inline constexpr uint16_t PAR_CARD_ENABLE = 0x149;

// Offsets of the registers within a block.
inline constexpr uint16_t PAR_REG_DATA = 0;
inline constexpr uint16_t PAR_REG_STATUS = 1;
inline constexpr uint16_t PAR_REG_CONTROL = 2;
inline constexpr uint16_t PAR_BLOCK_REGISTERS = 3;

// The register an address reaches.
enum class par_register : uint8_t { none, data, status, control, enable };

struct par_place {
    int block;         // 0..3, or -1 when the address is in no block
    par_register reg;  // none exactly when block is -1
};

// The block and register of an I/O address.
constexpr par_place port_place_of(uint16_t address) {
    if (address == PAR_CARD_ENABLE) return {PAR_CARD_BLOCK, par_register::enable};
    for (int block = 0; block < PAR_BLOCK_COUNT; ++block) {
        const uint16_t base = PAR_BLOCK_BASES[block];
        if (address < base || address >= base + PAR_BLOCK_REGISTERS) continue;
        switch (address - base) {
            case PAR_REG_DATA: return {block, par_register::data};
            case PAR_REG_STATUS: return {block, par_register::status};
            default: return {block, par_register::control};
        }
    }
    return {-1, par_register::none};
}

// Register block of an address: 0..2 printer ports, 3 the card, -1 none.
constexpr int port_block_of(uint16_t address) { return port_place_of(address).block; }

static_assert(port_place_of(PAR_LPT3_BASE + PAR_REG_CONTROL).block == 2);
static_assert(port_place_of(PAR_CARD_BASE + PAR_REG_STATUS).reg == par_register::status);
static_assert(port_place_of(PAR_LPT1_BASE + PAR_BLOCK_REGISTERS).block == -1);

// ---- Register values -----------------------------------------------------------
// The five lines an end drives: D0-D3 (the code lines) and D4 (the strobe).
inline constexpr uint8_t PAR_LINES_MASK = PAR_DATA_CODE_MASK | PAR_DATA_STROBE;
// A side at rest drives every line low: a machine just switched on.
inline constexpr uint8_t PAR_LINES_AT_REST = 0x00;
// The control register of a PC printer port after power-on.
inline constexpr uint8_t PAR_CONTROL_POWER_ON = 0x0C;
// What a read gives where no hardware answers.
inline constexpr uint8_t PAR_NOTHING_ANSWERS = 0xFF;

// ---- The crossed cable -----------------------------------------------------------
// The status byte an end reads while its peer's data register holds
// `peer_data`: the peer's D0-D3 at status bits 3-6, its D4 at bit 7
// inverted by the adapter, bits 0-2 unwired and reading 1, D5-D7 lost.
constexpr uint8_t port_status_for(uint8_t peer_data) {
    return static_cast<uint8_t>(PAR_STATUS_UNWIRED | ((peer_data & PAR_DATA_CODE_MASK) << PAR_STATUS_CODE_SHIFT) |
                                ((peer_data & PAR_DATA_STROBE) == 0 ? PAR_STATUS_STROBE_DROPPED : 0));
}

// The peer's lines D0-D4 (bits 0-4) that a status byte shows.
constexpr uint8_t port_lines_of(uint8_t status) {
    return static_cast<uint8_t>(((status & PAR_STATUS_CODE_MASK) >> PAR_STATUS_CODE_SHIFT) |
                                ((status & PAR_STATUS_STROBE_DROPPED) == 0 ? PAR_DATA_STROBE : 0));
}

// The status bits that carry a line.
inline constexpr uint8_t PAR_STATUS_LINES_MASK = PAR_STATUS_CODE_MASK | PAR_STATUS_STROBE_DROPPED;

static_assert(
    [] {
        for (unsigned lines = 0; lines <= PAR_LINES_MASK; ++lines) {
            const auto l = static_cast<uint8_t>(lines);
            if (port_lines_of(port_status_for(l)) != l) return false;
            if ((port_status_for(l) & ~PAR_STATUS_LINES_MASK) != PAR_STATUS_UNWIRED) return false;
        }
        return true;
    }(),
    "every one of the 32 line values crosses the cable and reads back as itself");
static_assert((PAR_STATUS_LINES_MASK | PAR_STATUS_UNWIRED) == 0xFF);
static_assert(port_status_for(PAR_LINES_AT_REST) == 0x87, "a peer at rest reads as 0x87");

#endif
