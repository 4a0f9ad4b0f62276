// `put` and `get` against each other: the frame's bytes arrive exactly,
// the empty frame and the largest one included.
#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using tool_test::run_tool;
using tool_test::scratch_dir;
using tool_test::tool_process;

using tool_test::exit_ok;
using tool_test::exit_failed;
// Runs `get` in the background and `put` in the foreground over a scratch cable, then compares
// what `get` printed with the text given to `put`. The scratch folder is both the cable folder and
// the working folder, so a listing of it shows whatever either process left there. The last test
// runs `get` alone and checks its failure message.
constexpr size_t frame_max_bytes = 2048;

TEST(ToolFrames, PutTextArrivesAsExactlyItsBytesAtGet) {
    const std::string texts[] = {"hello", "", "two words\r\n", std::string(frame_max_bytes, 'x')};
    for (const std::string &text : texts) {
        scratch_dir cable;
        tool_process getter({"get"}, cable.path(), cable.path());
        const auto put = run_tool({"put", text}, cable.path(), cable.path());
        const auto got = getter.wait();
        EXPECT_EQ(put.exit_status, exit_ok) << put.err;
        EXPECT_EQ(put.out, "");
        EXPECT_EQ(got.exit_status, exit_ok) << got.err;
        // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not 2048 bytes
        // of text.
        EXPECT_TRUE(got.out == text) << text.size() << " bytes put, " << got.out.size() << " got";
        EXPECT_EQ(got.err, "");
    }
}

TEST(ToolFrames, EachInterfaceOptionTalksOverItsOwnCable) {
    struct row {
        std::vector<std::string> options;
        const char *cable_file;
    };
    const row rows[] = {
        {{}, "lpt1"},
        {{"--port", "1"}, "lpt2"},
        {{"--port", "2"}, "lpt3"},
        {{"--card"}, "card"},
    };
    for (const row &r : rows) {
        scratch_dir cable;
        auto get_args = r.options;
        get_args.push_back("get");
        auto put_args = r.options;
        // The options go before the subcommand: the second row runs `--port 1 put ping` against
        // `--port 1 get`.
        put_args.insert(put_args.end(), {"put", "ping"});
        tool_process getter(get_args, cable.path(), cable.path());
        const auto put = run_tool(put_args, cable.path(), cable.path());
        const auto got = getter.wait();
        EXPECT_EQ(put.exit_status, exit_ok) << r.cable_file << ": " << put.err;
        EXPECT_EQ(got.out, "ping") << r.cable_file << ": " << got.err;
        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(cable.path())) {
            files.push_back(entry.path().filename().string());
        }
        // Exactly one file may exist: a run with `--port 1` that also created lpt1 would fail
        // here, even though the ping arrived.
        EXPECT_EQ(files, std::vector<std::string>{r.cable_file});
    }
}

TEST(ToolFrames, GetWithNoPeerSaysThatNoAnswerCameOnItsCableFile) {
    scratch_dir cable;
    // With a timeout of 0 the missing peer is reported without a wait, and the message repeats
    // that number as "within 0 s".
    const auto got = run_tool({"--timeout", "0", "get"}, cable.path(), cable.path());
    EXPECT_EQ(got.exit_status, exit_failed);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "parlink: receiving a frame failed: no answer from the other end on the cable file " +
                           (cable.path() / "lpt1").string() + " within 0 s (status -2, error 13)\n");
}

}  // namespace
