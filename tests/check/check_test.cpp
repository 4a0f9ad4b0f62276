// `parlink check` at both ends of a simulated cable: a good cable passes
// whether the ends start together or one of them a whole cycle later; a
// miswired one (swapped and cut lines, from PARLINK_FAULT_WIRING at one
// end) shows up in that end's table alone; an end without a partner gives
// up after its time limit.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/port/cable.h"
#include "parlink/port/port.h"
#include "trace/child.h"

namespace {

namespace fs = std::filesystem;
using trace_test::cable_setting;
using trace_test::child;
using trace_test::child_result;
using trace_test::run;
using trace_test::scratch_dir;
using trace_test::tool;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int line_count = 5;
constexpr uint8_t sync_lines = 0x1F;
constexpr auto watch_limit = std::chrono::seconds(10);

using verdicts = std::array<std::string, line_count>;
const verdicts all_good{"good", "good", "good", "good", "good"};

// The verdict column of the table that check printed, row by row.
std::optional<verdicts> table_of(const std::string &out) {
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    const size_t column = line.find("verdict");
    if (column == std::string::npos) return std::nullopt;
    verdicts result;
    for (int row = 0; row < line_count; ++row) {
        if (!std::getline(lines, line) || line.rfind("D" + std::to_string(row), 0) != 0 || line.size() <= column) {
            return std::nullopt;
        }
        result[static_cast<size_t>(row)] = line.substr(column);
    }
    return result;
}

void expect_passed(const child_result &end, const char *which) {
    EXPECT_EQ(end.exit_status, exit_ok) << which << ":\n" << end.out << end.err;
    EXPECT_EQ(table_of(end.out), all_good) << which << ":\n" << end.out;
    EXPECT_NE(end.out.find("all five lines are good"), std::string::npos) << which;
}

// Waits until end 0 of printer port 0's cable in `dir` has begun its
// pattern's sync twice, so that an end started now starts a whole cycle
// later.
bool wait_for_second_sync(const fs::path &dir) {
    setenv("PARLINK_CABLE_DIR", dir.c_str(), 1);
    const uint8_t *view = port_cable_watch(0);
    unsetenv("PARLINK_CABLE_DIR");
    if (view == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + watch_limit;
    int syncs = 0;
    bool in_sync = false;
    while (syncs < 2 && std::chrono::steady_clock::now() < deadline) {
        const bool now_in_sync =
            (port_cable_load(view, PAR_CABLE_END0_OFFSET + PAR_CABLE_REG_DATA) & sync_lines) == sync_lines;
        if (now_in_sync && !in_sync) ++syncs;
        in_sync = now_in_sync;
        sched_yield();
    }
    port_cable_detach_all();
    return syncs == 2;
}

// Whether PARLINK_FAULT_WIRING takes effect on this cable: an end with
// "10234" reads the other end's D0 on its own D1.  A forked child reads
// while `parlink put` calls with code 5 (D0 and D2) and its strobe.
bool wiring_fault_takes_effect(const fs::path &dir) {
    child caller({tool(), "--timeout", "5", "put", "x"}, {cable_setting(dir)});
    const pid_t reader = fork();
    if (reader == 0) {
        setenv("PARLINK_CABLE_DIR", dir.c_str(), 1);
        setenv("PARLINK_FAULT_WIRING", "10234", 1);
        port_use_backend(nullptr);  // chosen afresh, with the setting
        par_open(PAR_INTERFACE_PRINTER, 0);
        const auto deadline = std::chrono::steady_clock::now() + watch_limit;
        uint8_t status = 0x80;
        while ((status & 0x80) != 0 && std::chrono::steady_clock::now() < deadline) par_get_status(&status);
        constexpr uint8_t peer_d0_seen_at_d1 = 0x10;  // status bit 4
        _exit((status & 0x80) == 0 && (status & peer_d0_seen_at_d1) != 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(reader, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CableCheck, AGoodCablePassesAtBothEndsHoweverLateOneStarts) {
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "second end a cycle later" : "ends together");
        scratch_dir dir;
        trace_test::ready_cable(dir.path());
        child first({tool(), "check"}, {cable_setting(dir.path())});
        if (late) {
            ASSERT_TRUE(wait_for_second_sync(dir.path())) << "the first end drove no pattern";
        }
        const child_result second = run({tool(), "check"}, {cable_setting(dir.path())});
        expect_passed(first.wait(), "first end");
        expect_passed(second, "second end");
    }
}

TEST(CableCheck, AMiswiredCableShowsInTheTableOfTheEndWhoseLinesAreWrong) {
    {
        scratch_dir probe;
        if (!wiring_fault_takes_effect(probe.path())) {
            GTEST_SKIP() << "PARLINK_FAULT_WIRING has no effect on this cable";
        }
    }
    struct row {
        const char *wiring;
        verdicts expected;
    };
    const row rows[] = {
        {"10234", {"crossed with D1", "crossed with D0", "good", "good", "good"}},
        {"04231", {"good", "crossed with D4", "good", "good", "crossed with D1"}},
        {"0123x", {"good", "good", "good", "good", "stuck low"}},
        {"x1234", {"stuck low", "good", "good", "good", "good"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.wiring);
        scratch_dir dir;
        child faulty({tool(), "check"}, {cable_setting(dir.path()), std::string("PARLINK_FAULT_WIRING=") + r.wiring});
        const child_result sound = run({tool(), "check"}, {cable_setting(dir.path())});
        const child_result miswired = faulty.wait();
        expect_passed(sound, "the end with a sound cable");
        EXPECT_EQ(miswired.exit_status, exit_failed) << miswired.out << miswired.err;
        EXPECT_EQ(table_of(miswired.out), r.expected) << miswired.out;
    }
}

TEST(CableCheck, WithoutAnOtherEndEveryLineIsStuckLowAfterTheTimeLimit) {
    scratch_dir dir;
    const child_result alone = run({tool(), "--timeout", "0", "check"}, {cable_setting(dir.path())});
    EXPECT_EQ(alone.exit_status, exit_failed);
    EXPECT_EQ(table_of(alone.out), (verdicts{"stuck low", "stuck low", "stuck low", "stuck low", "stuck low"}))
        << alone.out;
    EXPECT_NE(alone.err.find("did not come within 0 s"), std::string::npos) << alone.err;
}

}  // namespace
