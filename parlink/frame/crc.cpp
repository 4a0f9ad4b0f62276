// The frame CRC: polynomial 0x1021, register starting at 0, the bits of
// each byte fed least significant first at the register's low end, no
// augmentation and no final XOR.  Updated one byte at a time as the bytes
// cross, eight bit steps at once through a table built at compile time
// from the bit-by-bit rule.
#include <array>

#include "parlink/frame/frame.h"

namespace {

constexpr uint16_t top_bit = 0x8000;

// One step of the bit-by-bit rule: the bit enters at the low end, and the
// bit that falls out at the top decides the XOR with the polynomial.
constexpr uint16_t bit_step(uint16_t crc, unsigned bit) {
    const bool carry = (crc & top_bit) != 0;
    crc = static_cast<uint16_t>((static_cast<unsigned>(crc) << 1) | (bit & 1u));
    return carry ? static_cast<uint16_t>(crc ^ PAR_CRC_POLY) : crc;
}

constexpr uint16_t bitwise_add(uint16_t crc, uint8_t byte) {
    for (unsigned k = 0; k < 8; ++k) crc = bit_step(crc, static_cast<unsigned>(byte >> k));
    return crc;
}

// Eight steps are linear: the bits that fall out at the top are those of
// the register's high byte (and of the XORs they cause), while the byte's
// bits only fill the low byte, in reverse order.  So one byte's update is
//   crc' = (crc << 8) ^ reversed(byte) ^ top_byte_xors[crc >> 8]
// where top_byte_xors[h] is eight steps of zero bits from h << 8.
constexpr std::array<uint16_t, 256> top_byte_xors = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned h = 0; h < 256; ++h) table[h] = bitwise_add(static_cast<uint16_t>(h << 8), 0);
    return table;
}();

constexpr std::array<uint8_t, 256> reversed = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(bitwise_add(0, static_cast<uint8_t>(b)));
    return table;
}();

constexpr uint16_t table_add(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc << 8) ^ reversed[byte] ^ top_byte_xors[crc >> 8]);
}

constexpr uint16_t table_crc(const char *text) {
    uint16_t crc = 0;
    for (const char *c = text; *c != '\0'; ++c) crc = table_add(crc, static_cast<uint8_t>(*c));
    return crc;
}

static_assert(table_crc("123456789") == 0xFE0A);
static_assert(table_crc("abc") == 0xB788);
static_assert(table_add(0xFFFF, 0xFF) == bitwise_add(0xFFFF, 0xFF));
static_assert(table_add(0x8000, 0x01) == bitwise_add(0x8000, 0x01));

uint16_t par_crc = 0;  // the CRC register

}  // namespace

void par_crc_clear() { par_crc = 0; }

void par_crc_add(int16_t byte) { par_crc = table_add(par_crc, static_cast<uint8_t>(byte & 0xFF)); }

uint16_t par_crc_value() { return par_crc; }
