// The fault settings taken from the environment on the simulated cable: a
// child process with PARLINK_FAULT_ variables holds one end, this process
// holds the other and drives its lines by hand, and the child reports what
// its status register shows and whether its own writes reach the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "parlink/port/cable.h"
#include "testing/double.h"
#include "parlink/port/port.h"
#include "support/scratch_dir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr uint16_t DATA = PAR_LPT1_BASE + PAR_REG_DATA;
constexpr uint16_t STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;
constexpr int LPT1 = 0;
constexpr uint8_t CHILD_WRITES = 0x15;
constexpr unsigned HANG_GUARD_S = 30;
constexpr uint8_t LINE_BITS = 0xF8;

// What an end reads while its peer drives `lines` through a sound cable.
uint8_t sound(uint8_t lines) { return par_double::status_for(lines); }

struct env_case {
    const char *what;
    std::vector<std::pair<const char *, const char *>> variables;
    // Whether the child's status reading is right, given the first and the
    // current lines that this process drove.
    std::function<bool(uint8_t first, uint8_t lines, uint8_t status)> reads_right;
    bool child_writes_arrive;
    size_t messages;  // lines on the child's standard error
};

class FaultOnCable : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("PARLINK_CABLE_DIR", (root_ / "cable").c_str(), 1);
        port_use_backend(port_cable_backend());
        port_out(DATA, 0x00);  // this process takes end 0
        ASSERT_EQ(port_cable_end(LPT1), 0);
    }
    void TearDown() override {
        port_cable_detach_all();
        par_double::install();
        unsetenv("PARLINK_CABLE_DIR");
    }

    // Runs one case: the child takes end 1 with the case's variables, writes
    // its data register once, then reads its status once for each value
    // that this end drives.
    void run(const env_case &c) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> driven = {0x00, 0x01, 0x02, 0x10, 0x1F, 0x15, 0x0A};
        int ask[2], answer[2];
        ASSERT_EQ(pipe(ask), 0);
        ASSERT_EQ(pipe(answer), 0);
        const fs::path err = root_ / "child.err";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(HANG_GUARD_S);
            close(ask[1]);
            close(answer[0]);
            std::FILE *log = std::freopen(err.c_str(), "w", stderr);
            for (char **e = environ; *e != nullptr;) {
                if (std::strncmp(*e, "PARLINK_FAULT_", 14) == 0) {
                    unsetenv(std::string(*e, std::strchr(*e, '=')).c_str());
                } else {
                    ++e;
                }
            }
            for (const auto &[name, value] : c.variables) setenv(name, value, 1);
            port_use_backend(nullptr);
            port_out(DATA, CHILD_WRITES);
            char go = 0;
            uint8_t status = 0;
            while (read(ask[0], &go, 1) == 1) {
                status = static_cast<uint8_t>(port_in(STATUS));
                if (write(answer[1], &status, 1) != 1) break;
            }
            if (log != nullptr) std::fflush(log);
            _exit(port_cable_end(LPT1) == 1 ? 0 : 1);
        }
        close(ask[0]);
        close(answer[1]);
        const uint8_t *cable = port_cable_watch(LPT1);
        ASSERT_NE(cable, nullptr);
        for (uint8_t lines : driven) {
            port_out(DATA, lines);
            const char go = 1;
            uint8_t status = 0;
            ASSERT_EQ(write(ask[1], &go, 1), 1);
            ASSERT_EQ(read(answer[0], &status, 1), 1);
            EXPECT_TRUE(c.reads_right(driven[0], lines, status))
                << "driving 0x" << std::hex << int(lines) << " the child read 0x" << int(status);
        }
        const uint8_t child_data = port_cable_load(cable, PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_DATA);
        EXPECT_EQ(child_data, c.child_writes_arrive ? CHILD_WRITES : PAR_LINES_AT_REST);
        close(ask[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(answer[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child held no end 1";
        std::ifstream in(err);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.messages) << text;
    }

    support::scratch_dir scratch_{"fault-cable"};
    fs::path root_ = scratch_.path();
};

TEST_F(FaultOnCable, EachSettingActsOnTheEndThatHasIt) {
    auto swap_d0_d1 = [](uint8_t l) {
        return static_cast<uint8_t>((l & ~0x03) | ((l & 0x01) << 1) | ((l & 0x02) >> 1));
    };
    const env_case cases[] = {
        {"no setting: a sound cable", {}, [](uint8_t, uint8_t l, uint8_t s) { return s == sound(l); }, true, 0},
        {"D0 and D1 swapped",
         {{"PARLINK_FAULT_WIRING", "10234"}},
         [&](uint8_t, uint8_t l, uint8_t s) { return s == sound(swap_d0_d1(l)); },
         true,
         0},
        {"strobe cut",
         {{"PARLINK_FAULT_WIRING", "0123x"}},
         [](uint8_t, uint8_t l, uint8_t s) { return s == sound(l & 0x0F); },
         true,
         0},
        {"cut off from the start",
         {{"PARLINK_FAULT_CUT", "0"}},
         [](uint8_t, uint8_t, uint8_t s) { return s == sound(0x00); },
         false,
         0},
        {"frozen from the start",
         {{"PARLINK_FAULT_FREEZE", "0:600000"}},
         [](uint8_t first, uint8_t, uint8_t s) { return s == sound(first); },
         true,
         0},
        {"a flip on every read",
         {{"PARLINK_FAULT_FLIP", "1"}, {"PARLINK_FAULT_SEED", "3"}},
         [](uint8_t, uint8_t l, uint8_t s) {
             const uint8_t difference = static_cast<uint8_t>(s ^ sound(l));
             return std::popcount(difference) == 1 && (difference & ~LINE_BITS) == 0;
         },
         true,
         0},
        {"a malformed setting is told once and ignored",
         {{"PARLINK_FAULT_FREEZE", "soon"}},
         [](uint8_t, uint8_t l, uint8_t s) { return s == sound(l); },
         true,
         1},
    };
    for (const env_case &c : cases) run(c);
}

}  // namespace
