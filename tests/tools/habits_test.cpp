// The tool as people use it from a shell: a refused port ends a command
// at once, a silent other end is named with its cable file, files of
// every size and standard streams cross, special files and failed writes
// get their reasons, the help texts, and waiting for the other end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "parlink/parlink.h"
#include "tool_runner.h"

namespace {

using tool_test::becomes;
using tool_test::launch;
using tool_test::library_peer;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::scratch_dir;
using tool_test::tool_process;
using tool_test::write_file;

using tool_test::exit_ok;
using tool_test::exit_failed;
// Runs the tool as a process of its own and checks its exit status, standard output and standard
// error, often against the exact text. Each test makes its own scratch folders, so cable files and
// outputs do not pass from one test to another. Where two tool ends meet, the first runs in the
// background as a tool_process, the second runs to its end through run_tool, and only then is the
// first waited for. Tests that depend on who attached first poll the locks in the cable file with
// end_held before they start the next process.
constexpr int exit_usage = 2;

// The same size gives the same bytes: 11, 48, 85 and so on, cut to eight bits, so index 7 gives
// 270 - 256 = 14. As 37 is odd, 256 bytes pass before the pattern repeats, and lost or shifted
// data shows up in a comparison.
std::string pattern_bytes(size_t size_bytes) {
    std::string bytes(size_bytes, '\0');
    for (size_t i = 0; i < size_bytes; ++i) bytes[i] = static_cast<char>(i * 37 + 11);
    return bytes;
}

// Counts newlines, so a report counts as one line only if it ends with its newline; an unfinished
// line counts as 0.
size_t lines_in(const std::string &text) { return support::count_of(text, "\n"); }

// Whether some process holds end 0 of the cable file (its claim lock).
bool end_held(const std::filesystem::path &cable_file, off_t end_offset) {
    // Nothing is locked here, the kernel is only asked. F_GETLK does not report locks of the
    // calling process, so the answer is about other processes. A file that does not exist yet
    // gives false, which lets callers poll before the first end has created it.
    const int fd = open(cable_file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct flock lock {};
    // Asking for a write lock makes a read lock of another process count as a conflict too.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // One byte stands for one end: the callers pass 64 for end 0 and 128 for the other end.
    lock.l_start = end_offset;
    lock.l_len = 1;
    // F_GETLK overwrites the structure: l_type becomes F_UNLCK when the lock could be had,
    // otherwise it describes the lock in the way.
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    // Closing any descriptor of a file drops the record locks this process has on it, so end_held
    // must not be called from a process that itself holds an end.
    close(fd);
    return held;
}

// ---- A refused port or cable --------------------------------------------

TEST(ToolFailFast, ARefusedPortEndsTheCommandAtOnceWithItsOneMessage) {
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;  // @WORK@ stands for the working folder
        const char *words;            // in the one line
    };
    const row rows[] = {
        {"unknown backend", {"recv", "out.bin"}, {"PARLINK_BACKEND=wire"}, "PARLINK_BACKEND"},
        {"cable folder is a file", {"send", "in.bin"}, {"PARLINK_CABLE_DIR=@WORK@/in.bin"}, "in.bin"},
        {"no parallel port", {"check"}, {"PARLINK_BACKEND=ppdev"}, "/dev/parport0"},
        {"no parallel port", {"--timeout", "60", "get"}, {"PARLINK_BACKEND=ppdev"}, "/dev/parport0"},
    };
    for (const row &r : rows) {
        // Both rows of this name need a machine without the device, so they are skipped where
        // /dev/parport0 exists; a new row that depends on its absence must carry the same name.
        if (std::string(r.name) == "no parallel port" && std::filesystem::exists("/dev/parport0")) continue;
        scratch_dir cable;
        scratch_dir work;
        write_file(work.path() / "in.bin", pattern_bytes(100));
        launch how;
        // Taken by value because the placeholder is replaced in it, while the rows are const.
        for (std::string setting : r.env) {
            if (const size_t at = setting.find("@WORK@"); at != std::string::npos) {
                // The 6 is the length of "@WORK@". The setting then names in.bin in the working
                // folder, the regular file written above, where a folder is needed.
                setting.replace(at, 6, work.path().string());
                how.cable_dir_as_given = true;
            }
            how.env.push_back(setting);
        }
        const auto result = run_tool(r.args, cable.path(), work.path(), how);
        EXPECT_EQ(result.exit_status, exit_failed) << r.name;
        // For `check` this means that not even the start of its table came out before the refusal.
        EXPECT_EQ(result.out, "") << r.name << ": a table or result was printed";
        EXPECT_EQ(lines_in(result.err), 1u) << r.name << ": " << result.err;
        EXPECT_NE(result.err.find(r.words), std::string::npos) << r.name << ": " << result.err;
        EXPECT_FALSE(std::filesystem::exists(work.path() / "out.bin")) << r.name;
    }
}

TEST(ToolFailFast, ABusyCableEndsTheCheckWithoutATable) {
    scratch_dir cable;
    const std::filesystem::path release = cable.path() / "release";
    // Keeps a peer attached until the release file appears or becomes gives up, so a test that
    // stops early does not leave it holding the cable for good.
    const auto hold = [&] {
        becomes([&] { return std::filesystem::exists(release); });
        return true;
    };
    library_peer first(cable.path(), hold);
    // The second peer starts only after the first has its lock, which settles that the first is at
    // offset 64 and the second at 128. Both must be held before `check` runs, or it would find a
    // free end.
    ASSERT_TRUE(becomes([&] { return end_held(cable.path() / "lpt1", 64); }));
    library_peer second(cable.path(), hold);
    ASSERT_TRUE(becomes([&] { return end_held(cable.path() / "lpt1", 128); }));
    const auto result = run_tool({"check"}, cable.path(), cable.path());
    // Must come after `check` has ended and before the waits below: earlier the cable would no
    // longer be busy, later the peers would sit in hold until their polling ran out.
    write_file(release, "");
    EXPECT_EQ(result.exit_status, exit_failed);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lines_in(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find("busy"), std::string::npos) << result.err;
    first.wait();
    second.wait();
}

// ---- Saying where -------------------------------------------------------

TEST(ToolWhere, StatusShowsTheCableFileItsEndsWithTheirProcessAndTheLines) {
    scratch_dir cable;
    const std::string file = (cable.path() / "lpt1").string();
    // Run on an empty folder, so the answer must come without any end having created the cable
    // file.
    const auto before = run_tool({"status"}, cable.path(), cable.path());
    EXPECT_EQ(before.exit_status, exit_ok);
    EXPECT_EQ(before.out, "backend:   cable\nport:      printer port 0 (0x378)\nwhere:     the cable file " + file +
                              "\ncable:     not set up yet: no end has attached\n");

    tool_process receiver({"--timeout", "30", "get"}, cable.path(), cable.path());
    // Without this wait `status` could run before the receiver has attached and report end 0 as
    // free.
    ASSERT_TRUE(becomes([&] { return end_held(file, 64); }));
    const auto during = run_tool({"status"}, cable.path(), cable.path());
    EXPECT_EQ(during.exit_status, exit_ok);
    EXPECT_NE(during.out.find("end 0:     held by process " + std::to_string(receiver.pid()) + "\n"),
              std::string::npos)
        << during.out;
    EXPECT_NE(during.out.find("end 1:     free\n"), std::string::npos) << during.out;
    EXPECT_NE(during.out.find("lines:     end 0 drives 0x00, end 1 drives 0x00"), std::string::npos) << during.out;
    EXPECT_NE(during.out.find("one end is attached and waits for the other"), std::string::npos) << during.out;
    // Gives the waiting `get` its frame, so that it ends by itself. It also shows that `status`
    // did not disturb the receiver or take the free end.
    EXPECT_EQ(run_tool({"put", "x"}, cable.path(), cable.path()).exit_status, exit_ok);
    EXPECT_EQ(receiver.wait().out, "x");
}

TEST(ToolWhere, ARelativeCableFolderIsTakenFromTheCurrentFolderWithAWarning) {
    scratch_dir work;
    write_file(work.path() / "in.bin", pattern_bytes(3000));
    // Both processes get the same relative setting and the same working folder, so both arrive at
    // the same cable file.
    launch how{.env = {"PARLINK_CABLE_DIR=cable"}, .cable_dir_as_given = true};
    std::filesystem::create_directory(work.path() / "cable");
    // Sets the mode to exactly 0700, whatever the umask left on the new folder.
    std::filesystem::permissions(work.path() / "cable", std::filesystem::perms::owner_all);
    tool_process receiver({"recv", "out.bin"}, work.path(), work.path(), how);
    const auto sent = run_tool({"send", "in.bin"}, work.path(), work.path(), how);
    const auto received = receiver.wait();
    const std::string warning = "parlink: PARLINK_CABLE_DIR=cable is relative; using " + (work.path() / "cable").string() + "\n";
    EXPECT_EQ(sent.exit_status, exit_ok) << sent.err;
    EXPECT_EQ(received.exit_status, exit_ok) << received.err;
    // Compared whole: the warning comes once in each process, and nothing else is on standard
    // error.
    EXPECT_EQ(sent.err, warning);
    EXPECT_EQ(received.err, warning);
    EXPECT_TRUE(std::filesystem::exists(work.path() / "cable" / "lpt1"));
}

// ---- Files of any size and the standard streams ----------------------------

TEST(ToolAnyFile, FilesOfZeroToSixteenBytesGoAsOneFrameAndArriveWhole) {
    // 16 is the largest size that still goes as one frame, and 0 checks that an empty file is a
    // transfer too, with its own result lines.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{16}}) {
        scratch_dir cable;
        scratch_dir work;
        const std::string bytes = pattern_bytes(size);
        write_file(work.path() / "in.bin", bytes);
        // Longer than the largest new file, so writing over it without cutting it off would leave
        // a tail and fail the last comparison.
        write_file(work.path() / "out.bin", "old contents that are longer than the new ones");
        tool_process receiver({"recv", "out.bin"}, cable.path(), work.path());
        const auto sent = run_tool({"send", "in.bin"}, cable.path(), work.path());
        const auto received = receiver.wait();
        EXPECT_EQ(sent.exit_status, exit_ok) << size << ": " << sent.err;
        EXPECT_EQ(received.exit_status, exit_ok) << size << ": " << received.err;
        EXPECT_EQ(sent.out, "sent " + std::to_string(size) + " bytes from in.bin\n");
        EXPECT_EQ(received.out, "received " + std::to_string(size) + " bytes into out.bin\n");
        EXPECT_EQ(read_file(work.path() / "out.bin"), bytes) << size;
    }
}

TEST(ToolStreams, SendReadsStandardInputAndRecvWritesStandardOutput) {
    struct row {
        const char *name;
        size_t size;
        bool pipe;  // else standard input is the file itself
    };
    for (const row r : {row{"pipe", 5000, true}, row{"small pipe", 5, true}, row{"file", 3000, false}}) {
        scratch_dir cable;
        scratch_dir work;
        const std::string bytes = pattern_bytes(r.size);
        write_file(work.path() / "in.bin", bytes);
        launch from;
        // Through a pipe the sender cannot look up the size beforehand, while a redirected file
        // has one. The 5-byte row ends within the first 16 bytes, the 5000-byte row needs further
        // chunks.
        if (r.pipe) {
            from.stdin_pipe_from = (work.path() / "in.bin").string();
        } else {
            from.stdin_path = (work.path() / "in.bin").string();
        }
        tool_process receiver({"recv", "-"}, cable.path(), work.path());
        const auto sent = run_tool({"send", "-"}, cable.path(), work.path(), from);
        const auto received = receiver.wait();
        EXPECT_EQ(sent.exit_status, exit_ok) << r.name << ": " << sent.err;
        EXPECT_EQ(received.exit_status, exit_ok) << r.name << ": " << received.err;
        EXPECT_EQ(sent.out, "sent " + std::to_string(r.size) + " bytes from standard input\n") << r.name;
        // The data alone on standard output; the result line on standard error.
        EXPECT_TRUE(received.out == bytes) << r.name;
        EXPECT_EQ(received.err, "received " + std::to_string(r.size) + " bytes into standard output\n") << r.name;
    }
}

TEST(ToolStreams, QuietPrintsNothingButFailures) {
    scratch_dir cable;
    scratch_dir work;
    write_file(work.path() / "in.bin", pattern_bytes(3000));
    tool_process receiver({"-q", "recv", "out.bin"}, cable.path(), work.path());
    const auto sent = run_tool({"--quiet", "send", "in.bin"}, cable.path(), work.path());
    const auto received = receiver.wait();
    EXPECT_EQ(sent.exit_status, exit_ok);
    EXPECT_EQ(received.exit_status, exit_ok);
    // Joining the four streams checks them at once: a single byte on any of them makes the result
    // differ from "".
    EXPECT_EQ(sent.out + sent.err + received.out + received.err, "");
    // Quiet must not swallow errors: with no peer and a timeout of 0 the one failure line still
    // has to appear.
    const auto failed = run_tool({"-q", "--timeout", "0", "get"}, cable.path(), work.path());
    EXPECT_EQ(failed.exit_status, exit_failed);
    EXPECT_EQ(lines_in(failed.err), 1u);
}

// ---- Special files and failed writes --------------------------------------

TEST(ToolSpecialFiles, FoldersFifosAndDevicesAreRefusedWithWhatTheyAre) {
    scratch_dir cable;
    scratch_dir work;
    std::filesystem::create_directory(work.path() / "folder");
    // No process ever opens this FIFO for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(mkfifo((work.path() / "fifo").c_str(), 0600), 0);
    struct row {
        std::vector<std::string> args;
        std::string line;
    };
    const row rows[] = {
        {{"send", "folder"}, "parlink: folder is a folder; send takes a regular file\n"},
        // Opened without blocking: no writer is needed to refuse it.
        {{"send", "fifo"}, "parlink: fifo is a FIFO; send a pipe's data with 'parlink send -'\n"},
        {{"send", "/dev/null"}, "parlink: /dev/null is a character device; send takes a regular file\n"},
        {{"recv", "folder"}, "parlink: folder is a folder; recv writes a file: name one inside it\n"},
        {{"recv", "/dev/null"},
         "parlink: /dev/null is a character device; recv writes regular files only (use 'recv -' for standard "
         "output)\n"},
    };
    for (const row &r : rows) {
        const auto result = run_tool(r.args, cable.path(), work.path());
        EXPECT_EQ(result.exit_status, exit_failed) << r.line;
        EXPECT_EQ(result.err, r.line);
        // The rows share one cable folder; it stays empty only if each refusal comes before the
        // link is opened.
        EXPECT_TRUE(cable.empty()) << r.line << ": the link was opened";
    }
}

TEST(ToolSpecialFiles, AWriteThatFailsGivesItsReasonAndExitOne) {
    scratch_dir cable;
    scratch_dir work;
    write_file(work.path() / "in.bin", pattern_bytes(10000));
    // A file-size limit of 4 KiB: the temporary file cannot take it all.
    tool_process receiver({"recv", "out.bin"}, cable.path(), work.path(), launch{.file_size_limit_kib = 4});
    // The sender's result is not judged, since its peer gives up at 4096 of 10000 bytes. The
    // timeout of 1 s keeps it from waiting long for a receiver that has gone.
    run_tool({"--timeout", "1", "send", "in.bin"}, cable.path(), work.path());
    const auto received = receiver.wait();
    EXPECT_EQ(received.exit_status, exit_failed);
    EXPECT_NE(received.err.find("File too large"), std::string::npos) << received.err;
    EXPECT_EQ(received.out, "");
    EXPECT_FALSE(std::filesystem::exists(work.path() / "out.bin"));
    // The one entry allowed is in.bin, so a partly written temporary file would make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(work.path()), {}), 1) << "a temporary file is left";

    // Standard output on a full device: the result line cannot be written.
    tool_process receiver2({"recv", "out.bin"}, cable.path(), work.path());
    // Writes to /dev/full fail with ENOSPC. The transfer itself has a receiver and can finish, yet
    // the command must fail because its result line was lost.
    const auto sent = run_tool({"send", "in.bin"}, cable.path(), work.path(), launch{.stdout_path = "/dev/full"});
    receiver2.wait();
    EXPECT_EQ(sent.exit_status, exit_failed);
    EXPECT_EQ(sent.err, "parlink: writing standard output failed: No space left on device\n");
}

// ---- Help, version, waiting ------------------------------------------------

TEST(ToolHelp, VersionShortHelpAndHelpForOneSubcommand) {
    scratch_dir cable;
    const auto version = run_tool({"--version"}, cable.path(), cable.path());
    EXPECT_EQ(version.exit_status, exit_ok);
    // PARLINK_VERSION is a string literal joined at compile time, so the tool and this test have
    // to be built with the same header.
    EXPECT_EQ(version.out, "parlink " PARLINK_VERSION "\n");
    const auto help = run_tool({"-h"}, cable.path(), cable.path());
    EXPECT_EQ(help.exit_status, exit_ok);
    EXPECT_EQ(help.out, run_tool({"help"}, cable.path(), cable.path()).out);
    EXPECT_TRUE(help.out.starts_with("Usage: parlink")) << help.out;
    const auto one = run_tool({"help", "recv"}, cable.path(), cable.path());
    EXPECT_EQ(one.exit_status, exit_ok);
    EXPECT_TRUE(one.out.starts_with("Usage: parlink [OPTION]... recv FILE\n")) << one.out;
    EXPECT_NE(one.out.find("temporary file"), std::string::npos) << one.out;
    const auto unknown = run_tool({"help", "fly"}, cable.path(), cable.path());
    // A wrong word on the command line gives 2, kept apart from exit_failed, which stands for work
    // that was tried and failed.
    EXPECT_EQ(unknown.exit_status, exit_usage);
    EXPECT_NE(unknown.err.find("no help for unknown subcommand 'fly'"), std::string::npos);
    EXPECT_TRUE(cable.empty());
}

TEST(ToolWait, TheWaitEndsWhenTheOtherEndStartsOrSaysThatItDidNot) {
    scratch_dir cable;
    scratch_dir work;
    const std::string file = (cable.path() / "lpt1").string();
    // No peer is ever started here, so the wait has to run out after its 1 s and be reported as
    // such, before any out.bin exists.
    const auto alone = run_tool({"--wait", "1", "recv", "out.bin"}, cable.path(), work.path());
    EXPECT_EQ(alone.exit_status, exit_failed);
    EXPECT_EQ(alone.err, "parlink: the other end did not start on the cable file " + file + " within 1 s (--wait)\n");
    EXPECT_FALSE(std::filesystem::exists(work.path() / "out.bin"));

    // Each side waits for the other in turn: the receiver first, then the
    // sender, each started once the first holds its end.
    write_file(work.path() / "in.bin", pattern_bytes(5000));
    for (const bool receiver_first : {true, false}) {
        // Without this the second round could pass on the file that the first round received.
        std::filesystem::remove(work.path() / "out.bin");
        const std::vector<std::string> recv_args{"--wait", "0", "--timeout", "1", "recv", "out.bin"};
        const std::vector<std::string> send_args{"--wait", "0", "--timeout", "1", "send", "in.bin"};
        tool_process first(receiver_first ? recv_args : send_args, cable.path(), work.path());
        // Makes sure the first command is attached and waiting before its peer starts. This works
        // in the second round as well, because both processes of the first round have ended by
        // then and their locks went with them.
        ASSERT_TRUE(becomes([&] { return end_held(file, 64); }));
        const auto second = run_tool(receiver_first ? send_args : recv_args, cable.path(), work.path());
        const auto first_result = first.wait();
        EXPECT_EQ(second.exit_status, exit_ok) << second.err;
        EXPECT_EQ(first_result.exit_status, exit_ok) << first_result.err;
        EXPECT_EQ(read_file(work.path() / "out.bin"), read_file(work.path() / "in.bin"));
    }
}

}  // namespace
