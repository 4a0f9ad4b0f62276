// The frame checksum and the frame layout on the wire: the reference CRC
// values, and the exact bytes that the sender puts on the cable for the
// "abc" frame, an empty frame and a full one.
#include <gtest/gtest.h>

#include "frame/frame_fixture.h"

namespace frame_test {
namespace {

uint16_t crc_of(const bytes &input) {
    par_crc_clear();
    for (uint8_t byte : input) par_crc_add(byte);
    return par_crc_value();
}

TEST(FrameCrc, MatchesTheReferenceValues) {
    struct row {
        const char *name;
        bytes input;
        uint16_t crc;
    };
    const row rows[] = {
        {"abc", {0x61, 0x62, 0x63}, 0xB788},
        {"123456789", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xFE0A},
        {"empty type-0 header", bytes(8, 0x00), 0x0000},
        {"type-0 frame of abc", {0, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x62, 0x63}, 0xA1DC},
        // Nothing is appended, so one or two bytes come back bit-reversed.
        {"one byte", {0x61}, 0x0086},
        {"two bytes", {0x61, 0x62}, 0x8646},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(crc_of(r.input), r.crc);
    }
}

TEST(FrameCrc, UsesOnlyTheLowEightBitsAndStartsAfreshOnClear) {
    par_crc_clear();
    par_crc_add(0x161);
    par_crc_add(static_cast<int16_t>(0xFF62));
    EXPECT_EQ(par_crc_value(), 0x8646);
    par_crc_clear();
    EXPECT_EQ(par_crc_value(), 0x0000);
}

// The byte-at-a-time update against the bit-by-bit rule, for every
// register value and every byte.  The register is brought to a value by
// two bytes, which enter it bit-reversed (nothing is appended).
TEST(FrameCrc, AgreesWithTheBitByBitRuleForEveryRegisterAndByte) {
    const auto bit_by_bit = [](uint16_t crc, uint8_t byte) {
        for (int k = 0; k < 8; ++k) {
            const bool carry = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>((crc << 1) | ((byte >> k) & 1));
            if (carry) crc = static_cast<uint16_t>(crc ^ 0x1021);
        }
        return crc;
    };
    const auto reversed = [](uint8_t b) {
        int r = 0;
        for (int k = 0; k < 8; ++k) r |= ((b >> k) & 1) << (7 - k);
        return static_cast<int16_t>(r);
    };
    int mismatches = 0;
    for (uint32_t reg = 0; reg <= 0xFFFF; ++reg) {
        for (uint32_t byte = 0; byte <= 0xFF; ++byte) {
            par_crc_clear();
            par_crc_add(reversed(static_cast<uint8_t>(reg >> 8)));
            par_crc_add(reversed(static_cast<uint8_t>(reg & 0xFF)));
            ASSERT_EQ(par_crc_value(), reg);
            par_crc_add(static_cast<int16_t>(byte));
            if (par_crc_value() != bit_by_bit(static_cast<uint16_t>(reg), static_cast<uint8_t>(byte)) &&
                ++mismatches <= 5) {
                ADD_FAILURE() << "register " << std::hex << reg << ", byte " << byte;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

class FrameOnTheWire : public frame_fixture {};

TEST_F(FrameOnTheWire, AbcFrameIsHeaderDataAndCrcHighByteFirst) {
    peers::receiver rx;
    rx.install();
    const bytes abc{0x61, 0x62, 0x63};
    ASSERT_EQ(par_send(3, 0, abc.data(), 1), 0);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0].bytes, (bytes{0, 0, 0, 0, 0, 0, 0, 3, 0x61, 0x62, 0x63, 0xA1, 0xDC}));
    EXPECT_TRUE(rx.frames[0].reported_good);
    EXPECT_EQ(par_send_crc[0], 0xA1);
    EXPECT_EQ(par_send_crc[1], 0xDC);
}

TEST_F(FrameOnTheWire, LengthBytesOfAnEmptyAndAFullFrame) {
    peers::receiver rx;
    rx.install();
    // An empty frame never reads its data pointer.
    ASSERT_EQ(par_send(0, 0, nullptr, 1), 0);
    const bytes full = pattern(2048);
    ASSERT_EQ(par_send(2048, 2, full.data(), 1), 0);
    ASSERT_EQ(rx.frames.size(), 2u);

    EXPECT_EQ(rx.frames[0].bytes, bytes(10, 0x00));

    const bytes &wire = rx.frames[1].bytes;
    ASSERT_EQ(wire.size(), 2058u);
    EXPECT_EQ(bytes(wire.begin(), wire.begin() + 8), (bytes{2, 0, 0, 0, 0, 0, 0x08, 0x00}));
    EXPECT_EQ(bytes(wire.begin() + 8, wire.end() - 2), full);
    EXPECT_TRUE(rx.frames[1].reported_good);
}

}  // namespace
}  // namespace frame_test
