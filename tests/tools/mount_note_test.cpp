// While a mount holds this end of the cable, the other session commands
// say so (naming its folder only while that is mounted: see
// tests/mount/umount_test.sh) and leave the cable alone; umount refuses a
// folder that is no parlink mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "mount_note.h"
#include "tool_runner.h"

namespace {

using tool_test::run_tool;
using tool_test::scratch_dir;

TEST(MountNote, SessionCommandsPointToTheMountedFolderAndLeaveTheCable) {
    scratch_dir cable;
    scratch_dir work;
    tool_test::write_file(work.path() / "x", "to push");
    ASSERT_EQ(setenv("PARLINK_CABLE_DIR", cable.path().c_str(), 1), 0);
    parlink_tool::options opts;
    std::string problem;
    const int note = parlink_tool::write_mount_note(opts, "/home/someone/other", problem);
    ASSERT_GE(note, 0) << problem;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"ls"}, {"push", "x"}, {"pull", "x"},
                                                 {"mkdir", "x"}, {"quit"}}) {
        const auto result = run_tool(args, cable.path(), work.path());
        EXPECT_EQ(result.exit_status, tool_test::exit_failed) << args[0];
        // The note's folder is not mounted (the kernel test has one that is).
        EXPECT_NE(result.err.find("held by parlink mount (process " + std::to_string(getpid()) +
                                  "), whose folder is not mounted (it is starting or ending)"),
                  std::string::npos)
            << args[0] << ": " << result.err;
        EXPECT_EQ(result.err.find("/home/someone/other"), std::string::npos) << args[0] << ": " << result.err;
        EXPECT_EQ(support::count_of(result.err, "\n"), 1U) << args[0] << ": " << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(cable.path() / "lpt1")) << "a command touched the cable";
    close(note);
    // With the mount gone, the note is stale and not believed.
    pid_t pid = 0;
    std::string mountpoint;
    EXPECT_FALSE(parlink_tool::find_mount_note(opts, pid, mountpoint));
    unsetenv("PARLINK_CABLE_DIR");
}

TEST(MountNote, UmountRefusesAFolderThatIsNoParlinkMount) {
    scratch_dir cable;
    scratch_dir work;
    const auto result = run_tool({"umount", work.path().string()}, cable.path(), work.path());
    EXPECT_EQ(result.exit_status, tool_test::exit_failed);
    EXPECT_NE(result.err.find("is not a parlink mount"), std::string::npos) << result.err;
}

}  // namespace
