// The frame CRC: polynomial 0x1021, register starting at 0, the bits of
// each byte fed least significant first at the register's low end, no
// augmentation and no final XOR.  Computed bit by bit as the bytes cross.
#include "parlink/frame/frame.h"

namespace {
uint16_t par_crc = 0;  // the CRC register
}

void par_crc_clear() { par_crc = 0; }

void par_crc_add(int16_t byte) {
    constexpr uint16_t top_bit = 0x8000;
    for (int k = 0; k < 8; ++k) {
        const uint16_t bit = static_cast<uint16_t>((byte >> k) & 1);
        const bool carry = (par_crc & top_bit) != 0;
        par_crc = static_cast<uint16_t>((par_crc << 1) | bit);
        if (carry) par_crc = static_cast<uint16_t>(par_crc ^ PAR_CRC_POLY);
    }
}

uint16_t par_crc_value() { return par_crc; }
