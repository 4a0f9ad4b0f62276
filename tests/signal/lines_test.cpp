// The operations that drive this side's lines and the instant tests of the
// peer's lines: the exact writes each makes, and what each reading of the
// status register means, whatever status bits 0-2 hold.
#include <gtest/gtest.h>

#include "signal/signal_fixture.h"

namespace signal_test {
namespace {

using par_double::access;
using par_double::rd;
using par_double::wr;

class lines : public signal_fixture {};

TEST_F(lines, EachLineOperationMakesExactlyItsWrites) {
    struct row {
        const char *name;
        void (*operation)();
        bytes writes;
    };
    const row rows[] = {
        {"clear_data", [] { par_clear_data(); }, {0x00}},
        {"set_data_idle", [] { par_set_data_idle(); }, {0x0F}},
        {"put_code(5)", [] { par_put_code(5); }, {0x05, 0x15}},
        {"put_code(0)", [] { par_put_code(0); }, {0x00, 0x10}},
        {"put_code(15)", [] { par_put_code(15); }, {0x0F, 0x1F}},
        // Bits above bit 3 of the code are ignored.
        {"put_code(0x1A)", [] { par_put_code(0x1A); }, {0x0A, 0x1A}},
        {"put_code(-1)", [] { par_put_code(-1); }, {0x0F, 0x1F}},
        {"put_code(0x7FF3)", [] { par_put_code(0x7FF3); }, {0x03, 0x13}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        par_double::clear_log();
        r.operation();
        std::vector<access> expected;
        for (uint8_t value : r.writes) expected.push_back(wr(DATA, value));
        EXPECT_EQ(par_double::without_times(par_double::log()), expected);
    }
}

// One row per pattern of the peer's five lines (status bits 3-7); each is
// tried with every value of the unused bits 0-2.
TEST_F(lines, InstantTestsReadOnceAndIgnoreStatusBitsZeroToTwo) {
    struct row {
        uint8_t lines;  // status AND 0xF8
        int16_t busy;
        int16_t calling;
    };
    const row rows[] = {
        {0x80, 0, 0},  // at rest
        {0x00, 1, 0},  // code 0, strobe raised (a byte acknowledge)
        {0x28, 1, 1},  // code 5, strobe raised: a call
        {0xA8, 0, 0},  // code 5, strobe dropped
        {0x18, 1, 0},  // code 3, strobe raised
        {0x50, 1, 0},  // code 10, strobe raised
        {0x78, 1, 0},  // code 15, strobe raised
        {0xF8, 0, 0},  // code 15, strobe dropped
    };
    for (const row &r : rows) {
        for (uint8_t low = 0; low < 8; ++low) {
            const uint8_t status = static_cast<uint8_t>(r.lines | low);
            SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << int{status});
            par_double::set_status_source([status](uint64_t) { return status; });
            par_double::clear_log();
            EXPECT_EQ(par_is_busy(), r.busy);
            EXPECT_EQ(par_is_calling(), r.calling);
            EXPECT_EQ(par_double::without_times(par_double::log()),
                      (std::vector<access>{rd(STATUS, status), rd(STATUS, status)}));
        }
    }
}

}  // namespace
}  // namespace signal_test
