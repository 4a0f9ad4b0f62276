// Line traces read back by sigrok-cli, as a viewer would read them: the
// per-access recordings of both ends of one frame and a monitor's trace
// of the same exchange, the monitor's naming of every line of both ends,
// its stop on SIGINT and SIGTERM, its refusals, and a recording's trace
// messages.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/port/cable.h"
#include "trace/child.h"

namespace {

namespace fs = std::filesystem;
using trace_test::child;
using trace_test::child_result;
using trace_test::cable_setting;
using trace_test::run;
using trace_test::scratch_dir;
using trace_test::tool;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr uint8_t strobe = 0x10;
constexpr uint8_t code_lines = 0x0F;
constexpr auto growth_wait_limit = std::chrono::seconds(10);

// Header, the three bytes of "abc" and the CRC.
constexpr size_t abc_frame_bytes = 8 + 3 + 2;

// A trace as sigrok-cli read it: the wires' names and the succession of
// distinct states, bit i of a state being wire i.
struct trace {
    std::vector<std::string> names;
    std::vector<uint32_t> states;

    // The succession of distinct values of the five lines named
    // PREFIXd0..PREFIXd3 and PREFIXstrobe, the strobe as bit 4.
    std::vector<int> lines(const std::string &prefix) const {
        std::vector<int> columns;
        for (const char *line : {"d0", "d1", "d2", "d3", "strobe"}) {
            int column = -1;
            for (size_t i = 0; i < names.size(); ++i) {
                if (names[i] == prefix + line) column = static_cast<int>(i);
            }
            EXPECT_GE(column, 0) << "no wire " << prefix << line;
            columns.push_back(column);
        }
        std::vector<int> values;
        for (const uint32_t state : states) {
            int value = 0;
            for (size_t bit = 0; bit < columns.size(); ++bit) {
                if (columns[bit] >= 0 && ((state >> columns[bit]) & 1U) != 0) value |= 1 << bit;
            }
            if (values.empty() || values.back() != value) values.push_back(value);
        }
        return values;
    }

    // How often the wire named `name` changed.
    int changes_of(const std::string &name) const {
        int column = -1;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) column = static_cast<int>(i);
        }
        EXPECT_GE(column, 0) << "no wire " << name;
        int changes = 0;
        for (size_t i = 1; i < states.size() && column >= 0; ++i) {
            changes += static_cast<int>(((states[i] ^ states[i - 1]) >> column) & 1U);
        }
        return changes;
    }
};

// The code on the lines each time the strobe rose: the handshake codes
// and the bytes' high nibbles of a sender, the codes and acknowledges of a
// receiver.
std::vector<int> raised_codes(const std::vector<int> &lines) {
    std::vector<int> codes;
    for (size_t i = 0; i < lines.size(); ++i) {
        if ((lines[i] & strobe) != 0 && (i == 0 || (lines[i - 1] & strobe) == 0)) codes.push_back(lines[i] & code_lines);
    }
    return codes;
}

bool is_subsequence(const std::vector<int> &part, const std::vector<int> &whole) {
    size_t at = 0;
    for (const int value : whole) {
        if (at < part.size() && part[at] == value) ++at;
    }
    return at == part.size();
}

bool have_sigrok() { return run({"sigrok-cli", "--version"}, {}).exit_status == 0; }

#define REQUIRE_SIGROK()                                                                       \
    do {                                                                                       \
        if (!have_sigrok()) {                                                                  \
            if (geteuid() == 0) FAIL() << "sigrok-cli is missing: scripts/test.sh installs it"; \
            GTEST_SKIP() << "sigrok-cli is not installed (Debian package sigrok-cli)";          \
        }                                                                                      \
    } while (0)

// The trace in `path` as sigrok-cli reads it: every state at least once
// (idle stretches squeezed to one sample), as comma-separated samples.
std::optional<trace> read_trace(const fs::path &path) {
    const child_result read = run({"sigrok-cli", "-I", "vcd:compress=1", "-i", path.string(), "-O", "csv"}, {});
    if (read.exit_status != 0) {
        ADD_FAILURE() << "sigrok-cli could not read " << path << ": " << read.err;
        return std::nullopt;
    }
    trace result;
    std::istringstream lines(read.out);
    std::string line;
    const std::string channels = "; Channels (";
    while (std::getline(lines, line)) {
        if (line.rfind(channels, 0) == 0) {
            std::istringstream names(line.substr(line.find("): ") + 3));
            std::string name;
            while (std::getline(names, name, ',')) result.names.push_back(name.substr(name.find_first_not_of(' ')));
            continue;
        }
        if (line.empty() || line[0] < '0' || line[0] > '1') continue;  // comments, META and the type row
        uint32_t state = 0;
        for (size_t i = 0, wire = 0; i < line.size(); i += 2, ++wire) {
            if (line[i] == '1') state |= 1U << wire;
        }
        if (result.states.empty() || result.states.back() != state) result.states.push_back(state);
    }
    if (result.names.empty() || result.states.empty()) {
        ADD_FAILURE() << "sigrok-cli found no wires or no samples in " << path << ":\n" << read.out;
        return std::nullopt;
    }
    return result;
}

// Waits until the file at `path` is longer than `size` bytes.
bool wait_for_growth(const fs::path &path, uintmax_t size) {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + growth_wait_limit;
    bool grown = false;
    while (!(grown = fs::file_size(path) > size)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            if (read(fd, events, sizeof events) < 0) break;
        }
    }
    close(fd);
    return grown;
}

std::string record_setting(const fs::path &path) { return "PARLINK_RECORD_VCD=" + path.string(); }

TEST(LineTrace, RecordingsOfAFrameShowEveryHandshakeCodeAndTheMonitorSeesThemInOrder) {
    REQUIRE_SIGROK();
    scratch_dir dir;
    const fs::path watched = dir.path() / "monitor.vcd";
    const fs::path sent = dir.path() / "put.vcd";
    const fs::path received = dir.path() / "get.vcd";
    trace_test::ready_cable(dir.path());
    child monitor({tool(), "monitor", "--vcd", watched.string()}, {cable_setting(dir.path())});
    ASSERT_NE(monitor.first_error_line().find("watching printer port 0"), std::string::npos);

    child getter({tool(), "get"}, {cable_setting(dir.path()), record_setting(received)});
    ASSERT_TRUE(trace_test::wait_for_claim(dir.path(), 0)) << "get did not attach";
    const child_result put = run({tool(), "put", "abc"}, {cable_setting(dir.path()), record_setting(sent)});
    const child_result got = getter.wait();
    EXPECT_EQ(put.exit_status, exit_ok) << put.err;
    EXPECT_EQ(got.out, "abc") << got.err;
    monitor.send_signal(SIGINT);
    const child_result stopped = monitor.wait();
    EXPECT_EQ(stopped.exit_status, exit_ok) << stopped.err;

    const auto sender = read_trace(sent);
    const auto receiver = read_trace(received);
    const auto monitored = read_trace(watched);
    ASSERT_TRUE(sender && receiver && monitored);

    // Neither recording can miss a state: its own writes, and the other
    // end's lines at every reading that ended one of its waits.
    const std::vector<int> calls = raised_codes(sender->lines("own_"));
    const std::vector<int> answers = raised_codes(receiver->lines("own_"));
    ASSERT_EQ(calls.size(), 2 + abc_frame_bytes + 1);
    EXPECT_EQ(calls[0], 5);
    EXPECT_EQ(calls[1], 10);
    EXPECT_EQ(calls.back(), 9);
    std::vector<int> expected_answers{3, 12};
    expected_answers.insert(expected_answers.end(), abc_frame_bytes, 0);  // one acknowledge a byte
    expected_answers.push_back(1);                                        // the frame was good
    EXPECT_EQ(answers, expected_answers);
    EXPECT_EQ(raised_codes(receiver->lines("peer_")), calls);
    EXPECT_EQ(raised_codes(sender->lines("peer_")), answers);
    for (const auto &recording : {*sender, *receiver}) {
        EXPECT_EQ(recording.lines("own_").back(), 0) << "ends at rest";
        EXPECT_EQ(recording.changes_of("trace"), 0) << "nothing failed";
    }

    // The monitor may miss short states, but what it saw came in this
    // order, on the ends that get (end 0) and put (end 1) held, from rest
    // to rest.
    const std::vector<int> end0 = monitored->lines("e0_");
    const std::vector<int> end1 = monitored->lines("e1_");
    EXPECT_TRUE(is_subsequence(raised_codes(end1), calls)) << "end 1 shows codes put never presented";
    EXPECT_TRUE(is_subsequence(raised_codes(end0), answers)) << "end 0 shows codes get never presented";
    EXPECT_EQ(end0.front(), 0);
    EXPECT_EQ(end0.back(), 0);
    EXPECT_EQ(end1.front(), 0);
    EXPECT_EQ(end1.back(), 0);
}

TEST(LineTrace, MonitorNamesEachLineOfEachEndAndClosesTheFileOnSigintAndSigterm) {
    REQUIRE_SIGROK();
    struct row {
        int end;
        int stop_signal;
    };
    for (const row r : {row{0, SIGINT}, row{1, SIGTERM}}) {
        SCOPED_TRACE("end " + std::to_string(r.end));
        scratch_dir dir;
        const fs::path watched = dir.path() / "monitor.vcd";
        trace_test::ready_cable(dir.path());
        // A receiver at rest holds end 0 when this test is to drive end 1.
        std::optional<child> holder;
        if (r.end == 1) {
            holder.emplace(std::vector<std::string>{tool(), "--timeout", "60", "get"},
                           std::vector<std::string>{cable_setting(dir.path())});
            ASSERT_TRUE(trace_test::wait_for_claim(dir.path(), 0));
        }
        child monitor({tool(), "monitor", "--vcd", watched.string()}, {cable_setting(dir.path())});
        ASSERT_NE(monitor.first_error_line().find("watching"), std::string::npos);

        // Each line alone, then rest; each value is held until the monitor
        // has written it out, so that none can be missed.
        setenv("PARLINK_CABLE_DIR", dir.path().c_str(), 1);
        ASSERT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
        EXPECT_EQ(port_cable_end(0), r.end);
        const std::vector<int> walk{0x01, 0x02, 0x04, 0x08, 0x10, 0x00};
        for (const int value : walk) {
            const uintmax_t size = fs::file_size(watched);
            par_put_data(static_cast<uint8_t>(value));
            ASSERT_TRUE(wait_for_growth(watched, size)) << "the monitor did not write " << value;
        }
        par_close();
        port_cable_detach_all();
        unsetenv("PARLINK_CABLE_DIR");

        monitor.send_signal(r.stop_signal);
        const child_result stopped = monitor.wait();
        EXPECT_EQ(stopped.exit_status, exit_ok) << stopped.err;
        EXPECT_EQ(stopped.out, "recorded 6 changes into " + watched.string() + "\n");
        const auto monitored = read_trace(watched);
        ASSERT_TRUE(monitored);
        EXPECT_EQ(monitored->names,
                  (std::vector<std::string>{"e0_d0", "e0_d1", "e0_d2", "e0_d3", "e0_strobe", "e1_d0", "e1_d1",
                                            "e1_d2", "e1_d3", "e1_strobe"}));
        std::vector<int> driven{0x00};
        driven.insert(driven.end(), walk.begin(), walk.end());
        const std::string driving = "e" + std::to_string(r.end) + "_";
        const std::string resting = "e" + std::to_string(1 - r.end) + "_";
        EXPECT_EQ(monitored->lines(driving), driven);
        EXPECT_EQ(monitored->lines(resting), std::vector<int>{0x00});
    }
}

TEST(LineTrace, MonitorRefusesWhatItCannotWatchOrWrite) {
    scratch_dir dir;
    scratch_dir empty;
    trace_test::ready_cable(dir.path());
    const std::string trace_file = (dir.path() / "t.vcd").string();
    const fs::path not_a_folder = empty.path() / "plain";
    support::write_file(not_a_folder, "");
    struct row {
        std::vector<std::string> args;
        const fs::path *cable;
        int exit_status;
        const char *message;
    };
    const row rows[] = {
        {{"monitor"}, &dir.path(), exit_usage, "monitor needs --vcd FILE"},
        {{"--vcd", trace_file, "put", "x"}, &dir.path(), exit_usage, "--vcd goes with monitor only"},
        // A missing cable file the monitor makes; a folder it cannot use it refuses.
        {{"monitor", "--vcd", trace_file}, &not_a_folder, exit_failed, "Not a directory"},
        {{"monitor", "--vcd", (dir.path() / "no" / "t.vcd").string()}, &dir.path(), exit_failed, "cannot create"},
    };
    for (const row &r : rows) {
        std::vector<std::string> argv{tool()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const child_result result = run(argv, {cable_setting(*r.cable)});
        EXPECT_EQ(result.exit_status, r.exit_status) << r.message;
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
}

TEST(LineTrace, RecordingMarksEachTraceMessageAndListsItAtTheEnd) {
    REQUIRE_SIGROK();
    scratch_dir dir;
    const fs::path recorded = dir.path() / "put.vcd";
    // Nobody answers the call.
    const child_result put =
        run({tool(), "--timeout", "0", "put", "x"}, {cable_setting(dir.path()), record_setting(recorded)});
    EXPECT_EQ(put.exit_status, exit_failed);
    const auto recording = read_trace(recorded);
    ASSERT_TRUE(recording);
    EXPECT_EQ(raised_codes(recording->lines("own_")), std::vector<int>{5});
    EXPECT_EQ(recording->lines("own_").back(), 0) << "the failed call leaves the lines at rest";
    EXPECT_EQ(recording->lines("peer_"), std::vector<int>{0x00});
    EXPECT_EQ(recording->changes_of("trace"), 2);
    const std::string text = trace_test::read_file(recorded);
    const size_t notes = text.rfind("$comment");
    ASSERT_NE(notes, std::string::npos);
    EXPECT_NE(text.find(" f=par_send_detect  2\n", notes), std::string::npos) << text.substr(notes);
    EXPECT_NE(text.find(" f=par_send  can't detect\n", notes), std::string::npos) << text.substr(notes);
}

}  // namespace
