// Tests of the port layer's seam: where the library's messages go (one
// line with the prefix on standard error, or the text alone to a test's
// sink), and the hardware description's decoder from an I/O address to
// its block and register, and the tools' queries on the test double and
// on a port where nothing answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "parlink/port/cable.h"
#include "parlink/port/fault.h"
#include "parlink/port/port.h"
#include "testing/double.h"
#include "support/stderr_capture.h"

namespace {

// The sink is a plain function pointer and cannot capture, so what it receives lands in this
// file-wide list. A test clears the list before it sets the sink.
std::vector<std::string> told;
void keep(const char *message) { told.emplace_back(message); }

// Each part has its own capture, in its own scope, so that one part's output cannot show up in the
// next.
TEST(PortTell, OneLineWithThePrefixOnStandardErrorOrTheTextAloneToTheSink) {
    {
        support::stderr_capture err;
        port_tell("cannot open %s: %s", "the cable file /x/lpt1", "No such file or directory");
        EXPECT_EQ(err.text(), "parlink: cannot open the cable file /x/lpt1: No such file or directory\n");
    }
    told.clear();
    port_set_tell_sink(keep);
    {
        support::stderr_capture err;
        port_tell("%d%%", 50);
        EXPECT_EQ(err.text(), "") << "a sink takes the message in place of standard error";
    }
    // Null sends messages back to standard error. The long message below depends on it, and so
    // does every later test that captures the text.
    port_set_tell_sink(nullptr);
    // The sink gets the formatted text, here 50 put into "%d%%", without the prefix or the line
    // end.
    EXPECT_EQ(told, std::vector<std::string>{"50%"});

    // A message longer than the seam's room is cut, not overrun.
    const std::string long_name(2000, 'a');
    support::stderr_capture err;
    port_tell("%s", long_name.c_str());
    const std::string text = err.text();
    // The bound covers the whole line. Of the 2000 letters fewer than 600 can remain, yet the
    // prefix and the closing line end must both survive the cut.
    EXPECT_LT(text.size(), 600u);
    EXPECT_EQ(text.substr(0, 12), "parlink: aaa");
    EXPECT_EQ(text.back(), '\n');
}

TEST(Hardware, ThirteenAddressesReachARegisterAndEveryOtherAddressNone) {
    using reg = par_register;
    // Three blocks of three registers and one of four make the thirteen. The fourth block's enable
    // register stands apart at 0x149, so 0x143 to 0x148 must decode to nothing.
    const std::map<uint16_t, std::pair<int, reg>> registers = {
        {0x378, {0, reg::data}}, {0x379, {0, reg::status}}, {0x37A, {0, reg::control}},
        {0x278, {1, reg::data}}, {0x279, {1, reg::status}}, {0x27A, {1, reg::control}},
        {0x3BC, {2, reg::data}}, {0x3BD, {2, reg::status}}, {0x3BE, {2, reg::control}},
        {0x140, {3, reg::data}}, {0x141, {3, reg::status}}, {0x142, {3, reg::control}},
        {0x149, {3, reg::enable}},
    };
    // The counter is wider than an address, because a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (uint32_t address = 0; address <= 0xFFFF; ++address) {
        const par_place place = port_place_of(static_cast<uint16_t>(address));
        const auto known = registers.find(static_cast<uint16_t>(address));
        if (known == registers.end()) {
            // These two stop the test at the first miss, since a broken decoder could otherwise
            // report tens of thousands of failures.
            ASSERT_EQ(place.block, -1) << std::hex << address;
            ASSERT_EQ(place.reg, reg::none) << std::hex << address;
        } else {
            EXPECT_EQ(place.block, known->second.first) << std::hex << address;
            EXPECT_EQ(place.reg, known->second.second) << std::hex << address;
            EXPECT_EQ(port_block_of(static_cast<uint16_t>(address)), known->second.first);
        }
    }
}

TEST(ToolQueries, TheDoubleAlwaysAnswersAndTheAbsentPortNever) {
    par_double::install();
    char where[64];
    EXPECT_EQ(port_attach(PAR_LPT2_BASE), 1);
    // The result is the length of the phrase without its terminating null. The status address is
    // asked for, but the phrase names the base of its block, 0x278.
    EXPECT_EQ(port_where(PAR_LPT2_BASE + PAR_REG_STATUS, where, sizeof where), 39);
    EXPECT_STREQ(where, "the double backend's registers at 0x278");
    port_cable_ends info{};
    EXPECT_EQ(port_cable_ends_of(PAR_LPT1_BASE, &info), -1);
    EXPECT_TRUE(par_double::log().empty()) << "no query touches a register";

    port_use_backend(port_absent_backend());
    EXPECT_EQ(port_attach(PAR_CARD_ENABLE), 0);
    EXPECT_EQ(port_where(PAR_CARD_ENABLE, where, sizeof where), 42);
    EXPECT_STREQ(where, "no port (PARLINK_BACKEND names no backend)");
    {
        support::stderr_capture err;
        // An address outside the blocks gets a message of its own, which names the address.
        EXPECT_EQ(port_attach(0x300), 0);
        EXPECT_EQ(err.text(), "parlink: there is no register block at I/O address 0x300\n");
    }
    port_rest_lines();  // nothing attached anywhere: nothing happens
    par_double::install();
}

// A wrapper answers every query as the backend it wraps.
TEST(ToolQueries, TheFaultyCableAnswersAsTheBackendItWraps) {
    port_fault_settings faults;
    faults.cut = true;
    char where[64];
    par_double::install();
    port_use_backend(port_fault_wrap(port_absent_backend(), faults, par_double::now_ms));
    EXPECT_STREQ(port_backend_name(), "faulty cable");
    EXPECT_EQ(port_backend_has_cable_file(), 0);
    EXPECT_EQ(port_attach(PAR_LPT1_BASE), 0);
    EXPECT_EQ(port_where(PAR_LPT1_BASE, where, sizeof where), 42);
    EXPECT_STREQ(where, "no port (PARLINK_BACKEND names no backend)");
    par_double::install();
    port_use_backend(port_fault_wrap(port_backend(), faults, par_double::now_ms));
    EXPECT_EQ(port_attach(PAR_LPT3_BASE), 1);
    EXPECT_EQ(port_where(PAR_LPT3_BASE, where, sizeof where), 39);
    EXPECT_STREQ(where, "the double backend's registers at 0x3BC");
    port_cable_ends info{};
    EXPECT_EQ(port_cable_ends_of(PAR_LPT3_BASE, &info), -1);
    // The monitor and status ask the capability, not the name: faults
    // around the simulated cable keep it a cable.
    port_use_backend(port_fault_wrap(port_cable_backend(), faults, par_double::now_ms));
    EXPECT_STREQ(port_backend_name(), "faulty cable");
    EXPECT_EQ(port_backend_has_cable_file(), 1);
    par_double::install();
}

}  // namespace
