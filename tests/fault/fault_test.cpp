// Tests of the faulty cable on the recording double, where the virtual
// clock drives the freeze and the cut: how each setting is read and
// refused, the rewired lines, the random flips, the frozen and the cut-off
// end, and that nothing stands between the library and the cable when no
// fault is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parlink/port/cable.h"
#include "testing/double.h"
#include "parlink/port/fault.h"
#include "parlink/port/port.h"
#include "parlink/port/ppdev.h"
#include "support/stderr_capture.h"

// Turns text values into port_fault_settings first, through port_fault_take and the environment
// readers, then puts such settings around the recording double with port_fault_wrap and compares
// what port_in returns with par_double::status_for of the lines that should be seen. The process
// environment and the backend in force are shared by the tests, so the environment tests clear
// their variables before and after, and the fixture installs the double on both sides of each
// test. The double has to be in force before the wrap, because the wrap goes around whatever
// port_backend() returns at that moment.
extern char **environ;

namespace {

constexpr uint16_t DATA = PAR_LPT1_BASE + PAR_REG_DATA;
constexpr uint16_t STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;
constexpr uint16_t CONTROL = PAR_LPT1_BASE + PAR_REG_CONTROL;
constexpr uint8_t LINE_BITS = 0xF8;  // status bits 3-7 carry the peer's D0-D4

// Compares member by member, with the wiring through memcmp because == on two arrays would compare
// their addresses. A member added to port_fault_settings must be added here too, or the tests
// below would not notice a wrong value in it.
bool same(const port_fault_settings &a, const port_fault_settings &b) {
    return a.flip_probability == b.flip_probability && a.seed == b.seed && a.freeze == b.freeze &&
           a.freeze_start_ms == b.freeze_start_ms && a.freeze_duration_ms == b.freeze_duration_ms && a.cut == b.cut &&
           a.cut_after_ms == b.cut_after_ms && a.rest_from == b.rest_from && a.rest_from_read == b.rest_from_read &&
           a.rewired == b.rewired &&
           std::memcmp(a.wiring, b.wiring, sizeof a.wiring) == 0;
}

// Removes every PARLINK_FAULT_ variable, so that a test starts with none.
void clear_fault_environment() {
    // The names are copied out before the first unsetenv, since removing a variable changes the
    // environ array and a walk over it at the same time could skip entries.
    std::vector<std::string> names;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PARLINK_FAULT_", 14) == 0) names.emplace_back(*e, std::strchr(*e, '=') - *e);
    }
    for (const std::string &name : names) unsetenv(name.c_str());
}

using support::stderr_capture;

// Counts newline characters, so a message counts as one line only if it ends in a newline.
size_t lines_of(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// ---- Settings ---------------------------------------------------------------------

TEST(FaultSettings, WellFormedValuesAreTaken) {
    struct row {
        const char *name;
        const char *value;
        port_fault_settings expected;
    };
    // Each expected value starts from the defaults and changes only what the row names, so the
    // comparison also shows that the other settings were left untouched.
    auto with = [](auto change) {
        port_fault_settings s;
        change(s);
        return s;
    };
    const row rows[] = {
        {"PARLINK_FAULT_FLIP", "0", with([](auto &) {})},
        {"PARLINK_FAULT_FLIP", "1", with([](auto &s) { s.flip_probability = 1.0; })},
        {"PARLINK_FAULT_FLIP", "1e-4", with([](auto &s) { s.flip_probability = 1e-4; })},
        {"PARLINK_FAULT_SEED", "0", with([](auto &s) { s.seed = 0; })},
        {"PARLINK_FAULT_SEED", "18446744073709551615", with([](auto &s) { s.seed = UINT64_MAX; })},
        {"PARLINK_FAULT_FREEZE", "500:2000", with([](auto &s) {
             s.freeze = true;
             s.freeze_start_ms = 500;
             s.freeze_duration_ms = 2000;
         })},
        {"PARLINK_FAULT_CUT", "4294967295", with([](auto &s) {
             // This is the largest value that 32 bits hold; the table of refused values has
             // 4294967296, one more, as a freeze start.
             s.cut = true;
             s.cut_after_ms = UINT32_MAX;
         })},
        {"PARLINK_FAULT_REST_FROM", "1", with([](auto &s) {
             s.rest_from = true;
             s.rest_from_read = 1;
         })},
        {"PARLINK_FAULT_WIRING", "10234", with([](auto &s) {
             // The position is the incoming line and the digit is the peer's line that feeds it.
             // Entries 2 to 4 are not set here, so the row also needs the default wiring to be
             // straight.
             s.rewired = true;
             s.wiring[0] = 1;
             s.wiring[1] = 0;
         })},
        {"PARLINK_FAULT_WIRING", "0123x", with([](auto &s) {
             s.rewired = true;
             s.wiring[4] = PAR_FAULT_LINE_CUT;
         })},
        {"PARLINK_FAULT_WIRING", "00000", with([](auto &s) {
             // One line of the peer may feed several incoming lines; a wiring need not be a
             // permutation.
             s.rewired = true;
             for (int8_t &w : s.wiring) w = 0;
         })},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        port_fault_settings s;
        EXPECT_EQ(port_fault_take(r.name, r.value, s), nullptr);
        EXPECT_TRUE(same(s, r.expected));
    }
}

TEST(FaultSettings, MalformedValuesAreRefusedWithTheirNameAndLeaveTheSettingsAlone) {
    const char *rows[][2] = {
        {"PARLINK_FAULT_FLIP", "abc"},      {"PARLINK_FAULT_FLIP", "-0.1"},
        {"PARLINK_FAULT_FLIP", "1.5"},      {"PARLINK_FAULT_FLIP", "nan"},
        {"PARLINK_FAULT_FLIP", "0.1x"},     {"PARLINK_FAULT_FLIP", " 0.1"},
        {"PARLINK_FAULT_SEED", "-1"},       {"PARLINK_FAULT_SEED", "18446744073709551616"},
        {"PARLINK_FAULT_SEED", "12a"},      {"PARLINK_FAULT_FREEZE", "500"},
        {"PARLINK_FAULT_FREEZE", "500:"},   {"PARLINK_FAULT_FREEZE", ":20"},
        {"PARLINK_FAULT_FREEZE", "1:2:3"},  {"PARLINK_FAULT_FREEZE", "4294967296:1"},
        {"PARLINK_FAULT_CUT", "-5"},        {"PARLINK_FAULT_CUT", "1.5"},
        {"PARLINK_FAULT_CUT", ""},          {"PARLINK_FAULT_WIRING", "0123"},
        {"PARLINK_FAULT_WIRING", "012345"}, {"PARLINK_FAULT_WIRING", "0123X"},
        {"PARLINK_FAULT_WIRING", "01235"},  {"PARLINK_FAULT_WIRING", "0 234"},
        {"PARLINK_FAULT_REST_FROM", "0"},  {"PARLINK_FAULT_REST_FROM", "-3"},
        {"PARLINK_FAULT_REST_FROM", "2x"}, {"PARLINK_FAULT_FLIPS", "0.1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r[0]) + "=" + r[1]);
        port_fault_settings s;
        const char *problem = port_fault_take(r[0], r[1], s);
        ASSERT_NE(problem, nullptr);
        EXPECT_NE(std::strstr(problem, r[0]), nullptr) << problem;
        // A refusal must not leave half a setting behind: "500:" has a good start time but no
        // duration, and the freeze start must still be the default.
        EXPECT_TRUE(same(s, port_fault_settings{}));
    }
}

TEST(FaultSettings, EachMalformedVariableGetsOneMessageAndTheOthersStillApply) {
    clear_fault_environment();
    setenv("PARLINK_FAULT_FLIP", "2", 1);
    setenv("PARLINK_FAULT_BOGUS", "1", 1);
    setenv("PARLINK_FAULT_WIRING", "10234", 1);
    setenv("PARLINK_FAULT_CUT", "", 1);  // empty: as if unset
    port_fault_settings s;
    stderr_capture err;
    port_fault_read_environment(s);
    const std::string text = err.text();
    clear_fault_environment();
    // The two messages are for the flip probability above 1 and for the unknown name. The empty
    // cut gives none, although port_fault_take refuses an empty value when it is handed one
    // directly.
    EXPECT_EQ(lines_of(text), 2u) << text;
    EXPECT_NE(text.find("PARLINK_FAULT_FLIP=2"), std::string::npos) << text;
    EXPECT_NE(text.find("PARLINK_FAULT_BOGUS"), std::string::npos) << text;
    EXPECT_EQ(s.flip_probability, 0.0);
    EXPECT_FALSE(s.cut);
    EXPECT_TRUE(s.rewired);
    EXPECT_EQ(s.wiring[0], 1);
}

TEST(FaultSettings, WithoutAFaultTheEnvironmentsBackendIsUsedAsItIs) {
    clear_fault_environment();
    // Comparing the pointers shows that no layer is put in between, which equal readings alone
    // would not show.
    EXPECT_EQ(port_fault_from_environment(port_cable_backend()), port_cable_backend());
    setenv("PARLINK_FAULT_SEED", "5", 1);  // a seed alone spoils nothing
    EXPECT_EQ(port_fault_from_environment(port_cable_backend()), port_cable_backend());
    setenv("PARLINK_FAULT_WIRING", "10234", 1);
    const par_port_backend *faulty = port_fault_from_environment(port_cable_backend());
    EXPECT_NE(faulty, port_cable_backend());
    EXPECT_STREQ(faulty->name, "faulty cable");
    {
        // The wiring fault is still set at this point, yet the ppdev backend comes back unwrapped,
        // with one line on standard error.
        stderr_capture err;
        EXPECT_EQ(port_fault_from_environment(port_ppdev_backend()), port_ppdev_backend());
        EXPECT_EQ(lines_of(err.text()), 1u);
    }
    clear_fault_environment();
}

// ---- The faulty backend on the double -------------------------------------------

class FaultyDouble : public ::testing::Test {
protected:
    void SetUp() override { par_double::install(); }
    // Installing the double again drops the wrapped backend, so that no fault reaches a later
    // test.
    void TearDown() override { par_double::install(); }
    // The faults put around the double, timed by its clock without moving it.
    static void wrap(const port_fault_settings &s) {
        port_use_backend(port_fault_wrap(port_backend(), s, par_double::now_ms));
    }
    static port_fault_settings wired(const char *wiring) {
        port_fault_settings s;
        // An ASSERT cannot stand here, because it returns without a value and this function
        // returns the settings.
        EXPECT_EQ(port_fault_take("PARLINK_FAULT_WIRING", wiring, s), nullptr);
        return s;
    }
    // The peer's lines are set on the double, but the read goes through the backend in force, so
    // the result includes its faults. Each call makes one status read.
    static uint8_t status_seeing(uint8_t peer_lines) {
        par_double::set_peer(peer_lines);
        return static_cast<uint8_t>(port_in(STATUS));
    }
};

TEST_F(FaultyDouble, EachIncomingLineReadsTheLineItsWireComesFrom) {
    for (const char *wiring : {"01234", "10234", "0123x", "43210", "x1234", "00000"}) {
        SCOPED_TRACE(wiring);
        wrap(wired(wiring));
        for (unsigned peer = 0; peer < 32; ++peer) {
            uint8_t expected = 0;
            for (int line = 0; line < PAR_FAULT_LINES; ++line) {
                const char from = wiring[line];
                if (from != 'x' && ((peer >> (from - '0')) & 1) != 0)
                    expected = static_cast<uint8_t>(expected | (1u << line));
            }
            EXPECT_EQ(status_seeing(static_cast<uint8_t>(peer)), par_double::status_for(expected)) << "peer " << peer;
        }
    }
}

TEST_F(FaultyDouble, StraightWiringGivesBackEveryStatusByteAndOtherRegistersPassUntouched) {
    wrap(wired("01234"));
    // Read number n returns the byte n, so the loop meets all 256 status values, including those
    // that differ only in bits 0 to 2, which carry no line.
    par_double::set_status_source([](uint64_t n) { return static_cast<uint8_t>(n); });
    for (unsigned raw = 0; raw < 256; ++raw) EXPECT_EQ(port_in(STATUS), raw);
    port_out(DATA, 0x15);
    port_out(CONTROL, 0x04);
    EXPECT_EQ(par_double::register_value(DATA), 0x15);
    EXPECT_EQ(port_in(DATA), 0x15);
    EXPECT_EQ(port_in(CONTROL), 0x04);
}

TEST_F(FaultyDouble, AFlipInvertsExactlyOneLineOfOneStatusRead) {
    constexpr uint64_t SEED = 42;
    SCOPED_TRACE("seed " + std::to_string(SEED));
    port_fault_settings s;
    s.flip_probability = 1.0;
    s.seed = SEED;
    wrap(s);
    par_double::set_peer(0x0A);
    int flips_of_line[PAR_FAULT_LINES] = {};
    for (int i = 0; i < 5000; ++i) {
        const uint8_t difference = static_cast<uint8_t>(port_in(STATUS) ^ par_double::status_for(0x0A));
        ASSERT_EQ(std::popcount(difference), 1) << "read " << i;
        ASSERT_EQ(difference & ~LINE_BITS, 0) << "read " << i;
        // Status bits 3 to 7 become indexes 0 to 4. The two ASSERTs above keep the index in range:
        // with no flipped bit, countr_zero would give 8 and the index would be 5.
        ++flips_of_line[std::countr_zero(difference) - 3];
    }
    for (int line = 0; line < PAR_FAULT_LINES; ++line) {
        // 5000 flips over five lines give about 1000 each with a standard deviation near 28, so
        // the limits lie some seven deviations away.
        EXPECT_GT(flips_of_line[line], 800) << "line " << line;
        EXPECT_LT(flips_of_line[line], 1200) << "line " << line;
    }
    EXPECT_EQ(port_in(DATA), 0x00) << "only status reads are spoilt";
}

TEST_F(FaultyDouble, FlipsComeAtTheirRateAndTheSeedFixesWhere) {
    constexpr uint64_t SEED = 7;
    SCOPED_TRACE("seed " + std::to_string(SEED));
    constexpr int READS = 200000;
    // Returns the positions of the spoilt reads rather than their number, so that two runs can be
    // compared flip by flip.
    auto flipped_reads = [&](uint64_t seed) {
        port_fault_settings s;
        s.flip_probability = 0.01;
        s.seed = seed;
        wrap(s);
        std::vector<int> at;
        for (int i = 0; i < READS; ++i) {
            if (port_in(STATUS) != par_double::status_for(0)) at.push_back(i);
        }
        return at;
    };
    const std::vector<int> first = flipped_reads(SEED);
    EXPECT_GT(first.size(), 1700u);  // 2000 expected, standard deviation 45
    EXPECT_LT(first.size(), 2300u);
    EXPECT_EQ(flipped_reads(SEED), first);
    EXPECT_NE(flipped_reads(SEED + 1), first);
}

TEST_F(FaultyDouble, AFrozenPeerShowsTheLinesOfTheWindowsFirstReadUntilTheWindowEnds) {
    // Wrapped at 1000, the window runs from 1100 up to but not including 1150, so the steps at
    // 1099, 1100, 1149 and 1150 test both of its edges.
    par_double::set_now_ms(1000);  // times count from the wrap
    port_fault_settings s;
    s.freeze = true;
    s.freeze_start_ms = 100;
    s.freeze_duration_ms = 50;
    wrap(s);
    struct step {
        uint32_t at_ms;
        uint8_t peer;
        uint8_t seen;
    };
    const step steps[] = {
        {1000, 0x05, 0x05}, {1099, 0x0A, 0x0A},                      // before the window: live
        {1100, 0x13, 0x13}, {1120, 0x1F, 0x13}, {1149, 0x00, 0x13},  // frozen at the first read inside
        {1150, 0x1F, 0x1F}, {1400, 0x02, 0x02},                      // live again
    };
    for (const step &st : steps) {
        par_double::set_now_ms(st.at_ms);
        EXPECT_EQ(status_seeing(st.peer), par_double::status_for(st.seen)) << "at " << st.at_ms << " ms";
    }
}

TEST_F(FaultyDouble, ACutEndSeesAPeerAtRestAndItsWritesNoLongerArrive) {
    port_fault_settings s;
    s.cut = true;
    s.cut_after_ms = 200;
    wrap(s);
    // The clock is set to absolute times here, which match cut_after_ms only if it stood at 0 when
    // the faults were wrapped.
    par_double::set_now_ms(199);
    EXPECT_EQ(status_seeing(0x15), par_double::status_for(0x15));
    port_out(DATA, 0x15);
    EXPECT_EQ(par_double::register_value(DATA), 0x15);
    par_double::set_now_ms(200);
    // The log is emptied after the write of 0x15 made before the cut, so that the check at the end
    // sees only what came after it.
    par_double::clear_log();
    for (const uint8_t peer : {uint8_t{0x15}, uint8_t{0x1F}, uint8_t{0x0F}}) EXPECT_EQ(status_seeing(peer), par_double::status_for(0x00));
    port_out(DATA, 0x00);
    port_out(CONTROL, 0x04);
    EXPECT_EQ(par_double::register_value(DATA), 0x15) << "the peer keeps seeing the last lines driven";
    // The test never writes 0x0C; it is what the control register held before, so the 0x04 did not
    // arrive.
    EXPECT_EQ(par_double::register_value(CONTROL), 0x0C);
    // The register values would not reveal a write that repeats the old value, so the log is
    // searched for writes as well.
    for (const par_double::access &a : par_double::log()) EXPECT_FALSE(a.write);
}

}  // namespace
