// Two ends that both run `send`: neither receives, so whatever one end took
// in of the other's file while it was sending must be named there, and
// that end must fail; no end may say "sent" while nobody says anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tool_runner.h"

namespace {

using tool_test::becomes;
using tool_test::run_tool;
using tool_test::scratch_dir;
using tool_test::tool_process;
using tool_test::write_file;

using tool_test::exit_ok;
using tool_test::exit_failed;
constexpr const char *held_words = "the other end was sending too: ";

// End 0's data register in the cable file of printer port 0, read from the
// file as its layout gives it (offset 64), without attaching.
int end0_lines(const std::filesystem::path &cable_dir) {
    std::ifstream file(cable_dir / "lpt1", std::ios::binary);
    char data = 0;
    if (!file.seekg(64) || !file.get(data)) return -1;
    return static_cast<unsigned char>(data);
}

// A sender's call: code 5 with its strobe raised.
constexpr int calling = 0x10 | 5;

TEST(ToolCollision, WhenBothEndsSendTheEndThatTookFramesInNamesItAndFails) {
    // A file that fits whole into the other end's collision buffer, and one
    // that does not, so that the small one's sender can finish.
    const struct {
        size_t a_bytes;
        size_t b_bytes;
    } cases[] = {{5000, 600}, {600, 5000}, {1200, 1200}};
    for (const auto &sizes : cases) {
        scratch_dir cable;
        scratch_dir work;
        write_file(work.path() / "a.bin", std::string(sizes.a_bytes, 'a'));
        write_file(work.path() / "b.bin", std::string(sizes.b_bytes, 'b'));
        // B starts once A is calling, so that B finds the cable taken and
        // takes A's frames in.  Two ends that call at the same instant both
        // break off and fail with nothing taken in, which proves nothing
        // here; on a loaded machine two ends started together often do.
        tool_process a({"--timeout", "2", "send", "a.bin"}, cable.path(), work.path());
        ASSERT_TRUE(becomes([&] { return end0_lines(cable.path()) == calling; })) << "A never called";
        const auto b = run_tool({"--timeout", "1", "send", "b.bin"}, cable.path(), work.path());
        const auto a_result = a.wait();
        const bool a_told = a_result.err.find(held_words) != std::string::npos;
        const bool b_told = b.err.find(held_words) != std::string::npos;
        SCOPED_TRACE(std::to_string(sizes.a_bytes) + " / " + std::to_string(sizes.b_bytes) + "\nA: " +
                     a_result.err + "\nB: " + b.err);
        // Somebody took frames in, and said so.
        EXPECT_TRUE(a_told || b_told);
        // An end that says so fails; an end may say "sent" only when the other
        // end says where its frames went.
        EXPECT_TRUE(!a_told || a_result.exit_status == exit_failed);
        EXPECT_TRUE(!b_told || b.exit_status == exit_failed);
        EXPECT_TRUE(a_result.exit_status != exit_ok || b_told);
        EXPECT_TRUE(b.exit_status != exit_ok || a_told);
    }
}

}  // namespace
