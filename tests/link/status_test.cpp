// The status codes' public error numbers, and the rules of the last-status
// word: only the public transfer operations write it; opening, closing,
// raw access and reading it leave it as it was.
#include <gtest/gtest.h>

#include <cstdint>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace {

class last_status : public ::testing::Test {
protected:
    void SetUp() override { support::reset_library(); }
};

TEST_F(last_status, ErrorNumbersOfEveryStatusCode) {
    const struct {
        int16_t word;
        int16_t error_number;
    } rows[] = {
        {0, 0},      {-99, -2},   {-32, 63},   {-31, 37},   {-22, 12},   {-21, 11},   {-20, 10},
        {-5, 888},   {-3, 888},   {-4, -1},    {-2, 13},
        // Anything else, byte counts included.
        {-1, 999},   {-19, 999},  {-23, 999},  {-30, 999},  {-33, 999},  {-98, 999},  {-100, 999},
        {-6, 999},   {1, 999},    {5, 999},    {2048, 999}, {INT16_MAX, 999}, {INT16_MIN, 999},
    };
    for (const auto &r : rows) {
        par_last_error = r.word;
        EXPECT_EQ(par_get_error(), r.word);
        EXPECT_EQ(par_error_code(), r.error_number) << "word " << r.word;
        EXPECT_EQ(par_get_error(), r.word) << "reading the word leaves it";
    }
    EXPECT_TRUE(par_double::log().empty());
}

TEST_F(last_status, OpeningClosingAndRawAccessLeaveTheWordAsItWas) {
    const struct {
        const char *name;
        int16_t (*call)();
    } calls[] = {
        {"par_close closed", [] { return par_close(); }},
        {"par_get_status closed", [] { uint8_t s; return par_get_status(&s); }},
        {"par_put_data closed", [] { return par_put_data(1); }},
        {"par_check_busy closed", [] { return par_check_busy(); }},
        {"par_open(0, 1)", [] { return par_open(0, 1); }},
        {"par_open(2, 0)", [] { return par_open(2, 0); }},
        {"par_open(0, 0)", [] { return par_open(0, 0); }},
        {"par_open(0, 0) again", [] { return par_open(0, 0); }},
        {"par_get_status", [] { uint8_t s; return par_get_status(&s); }},
        {"par_put_data", [] { return par_put_data(0x15); }},
        {"par_check_busy", [] { return par_check_busy(); }},
        {"par_close", [] { return par_close(); }},
        {"par_open_card", [] { return par_open_card(); }},
        {"par_close_card", [] { return par_close_card(); }},
        {"par_open(1, 0) without a card", [] { par_double::set_card_present(false); return par_open(1, 0); }},
    };
    const int16_t words[] = {0, 5, -3};
    for (int16_t word : words) {
        support::reset_library();
        par_last_error = word;
        for (const auto &c : calls) {
            c.call();
            EXPECT_EQ(par_get_error(), word) << c.name;
        }
    }
}

// The contrast: a public transfer on a closed link stores -99, which the
// caller reads as error number -2, without touching a register.
TEST_F(last_status, ATransferOnAClosedLinkLeavesNotOpen) {
    par_last_error = 7;
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(par_send_buf(buffer, 4, 1), 0);
    EXPECT_EQ(par_get_error(), -99);
    EXPECT_EQ(par_error_code(), -2);
    EXPECT_TRUE(par_double::log().empty());
}

}  // namespace
