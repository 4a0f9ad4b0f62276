// What the tool leaves behind when a transfer does not go to its end: a
// received file appears under its name only when it came whole (so `send
// data.bin` and `recv data.bin` in one folder work, and an old file
// survives any failure), a whole-file frame that comes after a dead
// sender's chunks ends no file, a file that changes while it is sent fails
// the send, and an end interrupted by a signal or by its cable file being cut
// short puts its lines at rest, removes its temporary file and says what
// it was doing in one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "parlink/frame/frame.h"
#include "parlink/parlink.h"
#include "parlink/port/hardware.h"
#include "session/frames.h"
#include "session/wire.h"
#include "tool_runner.h"

namespace {

using tool_test::library_peer;
using tool_test::read_file;
using tool_test::run_tool;
using tool_test::scratch_dir;
using tool_test::tool_process;
using tool_test::write_file;

using tool_test::exit_ok;
using tool_test::exit_failed;
// The opening handshake's first codes: the sender calls, the receiver
// answers.
constexpr uint8_t code_call = 5;
constexpr uint8_t code_answer = 3;

std::string pattern_bytes(size_t size_bytes) {
    std::string bytes(size_bytes, '\0');
    for (size_t i = 0; i < size_bytes; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    return bytes;
}

// The other end's lines as this end's status register shows them.
uint8_t other_lines() {
    uint8_t status = 0;
    par_get_status(&status);
    return port_lines_of(status);
}

bool other_lines_become(uint8_t lines) {
    return tool_test::becomes([lines] { return other_lines() == lines; });
}

// Every name in the folder but `except`.
std::vector<std::string> names_in(const std::filesystem::path &folder, const std::string &except = "") {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != except) names.push_back(name);
    }
    return names;
}

TEST(ToolIntegrity, SendAndRecvOfOneNameInOneFolderLeaveTheWholeFile) {
    scratch_dir cable;
    scratch_dir work;
    const std::string bytes = pattern_bytes(500000);
    write_file(work.path() / "data.bin", bytes);
    tool_process receiver({"recv", "data.bin"}, cable.path(), work.path());
    const auto sent = run_tool({"send", "data.bin"}, cable.path(), work.path());
    const auto received = receiver.wait();
    EXPECT_EQ(sent.exit_status, exit_ok) << sent.err;
    EXPECT_EQ(received.exit_status, exit_ok) << received.err;
    EXPECT_EQ(sent.out, "sent 500000 bytes from data.bin\n");
    EXPECT_EQ(received.out, "received 500000 bytes into data.bin\n");
    EXPECT_TRUE(read_file(work.path() / "data.bin") == bytes) << "data.bin differs";
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"data.bin"});
}

TEST(ToolIntegrity, AnOldFileSurvivesAFailedReceiveAndANewOneGetsTheUsualMode) {
    scratch_dir cable;
    scratch_dir work;
    write_file(work.path() / "keep.txt", "data\n");
    chmod((work.path() / "keep.txt").c_str(), 0640);
    const auto failed = run_tool({"--timeout", "0", "recv", "keep.txt"}, cable.path(), work.path());
    EXPECT_EQ(failed.exit_status, exit_failed);
    EXPECT_EQ(read_file(work.path() / "keep.txt"), "data\n");
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"keep.txt"});

    // A received file takes the old file's mode; a new one 0666 less the
    // umask, not the temporary file's 0600.
    const std::string bytes = pattern_bytes(3000);
    write_file(work.path() / "in.bin", bytes);
    for (const char *name : {"keep.txt", "new.bin"}) {
        tool_process receiver({"recv", name}, cable.path(), work.path());
        EXPECT_EQ(run_tool({"send", "in.bin"}, cable.path(), work.path()).exit_status, exit_ok);
        EXPECT_EQ(receiver.wait().exit_status, exit_ok);
        EXPECT_TRUE(read_file(work.path() / name) == bytes) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat((work.path() / "keep.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat((work.path() / "new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// The first sender died after two chunks; within the receiver's time
// limit a new sender sends one whole-file frame (a file of 16 bytes or
// fewer, or a put).  That frame is no end of the broken-off file: the
// receive fails and out.bin never appears.  The new sender's frame did
// arrive, so it says sent.
TEST(ToolIntegrity, AWholeFrameAfterADeadSendersChunksFailsTheReceive) {
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    const row rows[] = {
        {"a tiny send", {"send", "tiny.txt"}, "sent 8 bytes from tiny.txt\n"},
        {"a put", {"put", "XYZ"}, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir cable;
        scratch_dir work;
        write_file(work.path() / "tiny.txt", "tiny.txt");
        tool_process receiver({"--timeout", "10", "recv", "out.bin"}, cable.path(), work.path());
        library_peer first_sender(cable.path(), [] {
            const std::string chunk = pattern_bytes(2048);
            const auto *bytes = reinterpret_cast<const uint8_t *>(chunk.data());
            return par_send_data(16, 5, bytes, PAR_FRAME_FIRST) == 0 &&
                   par_send_data(2048, 5, bytes, PAR_FRAME_MIDDLE) == 0;
        });
        ASSERT_EQ(first_sender.wait(), 0) << "the first sender's chunks did not cross";
        const auto second = run_tool(r.args, cable.path(), work.path());
        EXPECT_EQ(second.exit_status, exit_ok) << second.err;
        EXPECT_EQ(second.out, r.out);
        const auto received = receiver.wait();
        EXPECT_EQ(received.exit_status, exit_failed) << received.out;
        EXPECT_EQ(received.out, "");
        EXPECT_NE(received.err.find("the transfer broke off"), std::string::npos) << received.err;
        EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"tiny.txt"});
    }
}

// The other end changes the file's length after the first chunk came:
// the send stops before its last chunk, so the other end fails as well
// (on its time limit) instead of completing a file of the wrong length.
TEST(ToolIntegrity, AFileThatChangesLengthDuringTheSendFailsBothEnds) {
    struct row {
        const char *name;
        bool grow;
    };
    for (const row r : {row{"grows", true}, row{"shrinks", false}}) {
        scratch_dir cable;
        scratch_dir work;
        const size_t size = 16 + 10 * 2048;
        const std::filesystem::path file = work.path() / "in.bin";
        write_file(file, pattern_bytes(size));
        static std::filesystem::path changed_file;
        static bool grow = false;
        changed_file = file;
        grow = r.grow;
        tool_process sender({"send", "in.bin"}, cable.path(), work.path());
        library_peer receiver(cable.path(), [&] {
            FILE *out = std::fopen((work.path() / "copy").c_str(), "wb");
            const bool ok = par_rcv_file(
                out,
                [](int32_t total, int32_t) {
                    if (total == 0) return;  // the first chunk only
                    if (grow) {
                        std::ofstream(changed_file, std::ios::app) << std::string(5000, 'g');
                    } else {
                        std::filesystem::resize_file(changed_file, 16 + 2048 + 7);
                    }
                },
                1);
            std::fclose(out);
            return ok;
        });
        EXPECT_NE(receiver.wait(), 0) << r.name << ": the other end completed the file";
        const auto result = sender.wait();
        EXPECT_EQ(result.exit_status, exit_failed) << r.name;
        const std::string later = r.grow ? "25496" : "2071";
        EXPECT_EQ(result.err, "parlink: in.bin changed while it was sent: 20496 bytes at the start, " + later +
                                  " bytes later; the send stopped before its last chunk\n")
            << r.name;
        EXPECT_EQ(result.out, "") << r.name;
    }
}

// The end under test is stopped in the middle of the opening handshake,
// its lines driven (the receiver's answer, the sender's call).
TEST(ToolIntegrity, AnInterruptedEndRestsItsLinesRemovesItsTemporaryFileAndSaysWhatItWasDoing) {
    struct row {
        const char *subcommand;
        int signal_number;
        int exit_status;
        const char *line;
    };
    const row rows[] = {
        {"recv", SIGINT, 130, "parlink: interrupted while receiving out.bin; nothing was written\n"},
        {"recv", SIGTERM, 143, "parlink: interrupted while receiving out.bin; nothing was written\n"},
        {"recv", SIGHUP, 129, "parlink: interrupted while receiving out.bin; nothing was written\n"},
        {"send", SIGTERM, 143, "parlink: interrupted while sending in.bin\n"},
    };
    for (const row &r : rows) {
        const std::string name = std::string(r.subcommand) + " " + strsignal(r.signal_number);
        scratch_dir cable;
        scratch_dir work;
        write_file(work.path() / "out.bin", "old contents\n");
        write_file(work.path() / "in.bin", pattern_bytes(5000));
        const bool receiving = std::string(r.subcommand) == "recv";
        tool_process end({r.subcommand, receiving ? "out.bin" : "in.bin"}, cable.path(), work.path());
        const pid_t end_pid = end.pid();
        library_peer other(cable.path(), [&] {
            if (receiving) {
                par_put_data(code_call | PAR_DATA_STROBE);
                if (!other_lines_become(code_answer | PAR_DATA_STROBE)) return false;
            } else if (!other_lines_become(code_call | PAR_DATA_STROBE)) {
                return false;
            }
            kill(end_pid, r.signal_number);
            return other_lines_become(PAR_LINES_AT_REST);
        });
        EXPECT_EQ(other.wait(), 0) << name << ": the lines did not come to rest";
        const auto result = end.wait();
        EXPECT_EQ(result.exit_status, r.exit_status) << name;
        EXPECT_EQ(result.err, r.line) << name;
        EXPECT_EQ(read_file(work.path() / "out.bin"), "old contents\n") << name;
        auto names = names_in(work.path());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"in.bin", "out.bin"})) << name;
    }
}

// R8.18, R8.13: a server ended by SIGTERM ends itself: the part file of
// its open upload is removed, it says so, and it exits 143.
TEST(ToolIntegrity, AServerEndedBySigtermRemovesThePartFilesOfItsOpenUploads) {
    scratch_dir cable;
    scratch_dir work;
    tool_process server({"--timeout", "5", "serve", "."}, cable.path(), work.path());
    const pid_t server_pid = server.pid();
    const std::filesystem::path folder = work.path();
    library_peer client(cable.path(), [&] {
        constexpr uint32_t id = 0x1a2b3c4d;
        const auto answer_holds = [](const std::string &words) {
            uint8_t bytes[2048];
            for (int frames = 0; frames < 20; ++frames) {
                int16_t length = 0;
                if (par_rcv_frame(bytes, &length, nullptr, 10) != 1) return false;
                if (std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length)).find(words) !=
                    std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        if (par_send_line(session::hello_text(1, id, "push").c_str(), 10) != 1 || !answer_holds("HELLO")) return false;
        const std::vector<uint8_t> upload =
            session::frame_bytes({session::frame_kind::command, id, 2, 0}, "UPLOAD a empty");
        if (par_send_buf(upload.data(), static_cast<int16_t>(upload.size()), 10) != 1) return false;
        if (!answer_holds("! UPLOAD 1 0 00000000")) return false;
        bool part_there = false;
        for (const auto &item : std::filesystem::directory_iterator(folder)) {
            part_there = part_there || session::is_part_name(item.path().filename().string());
        }
        kill(server_pid, SIGTERM);
        return part_there;
    });
    EXPECT_EQ(client.wait(), 0) << "the upload was not opened, or had no part file";
    const auto result = server.wait();
    EXPECT_EQ(result.exit_status, 143);
    const std::string line = "parlink serve: interrupted by SIGTERM; the part files of its open uploads were removed\n";
    EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
    EXPECT_TRUE(names_in(work.path()).empty());
}

// The file is cut only once the receiving end has answered the other
// end's call: it is then inside its receive, so its line must say what
// it was receiving.  The other end cuts it and leaves at once, without
// touching its own mapping of the file again.
TEST(ToolIntegrity, ACableFileCutShortUnderARunningEndEndsItWithOneLine) {
    scratch_dir cable;
    scratch_dir work;
    tool_process end({"--timeout", "30", "recv", "out.bin"}, cable.path(), work.path());
    const std::filesystem::path cable_file = cable.path() / "lpt1";
    library_peer other(cable.path(), [&] {
        par_put_data(code_call | PAR_DATA_STROBE);
        if (!other_lines_become(code_answer | PAR_DATA_STROBE)) return false;
        std::error_code failed;
        std::filesystem::resize_file(cable_file, 0, failed);
        std::_Exit(failed ? exit_failed : exit_ok);
    });
    ASSERT_EQ(other.wait(), 0) << "the receiving end did not answer, or the cable file was not cut";
    const auto result = end.wait();
    EXPECT_EQ(result.exit_status, exit_failed);
    EXPECT_EQ(result.err,
              "parlink: stopped by a bus error (SIGBUS): the cable file " + cable_file.string() +
                  " was cut short or removed under this end while receiving out.bin; nothing was written\n");
    EXPECT_TRUE(names_in(work.path()).empty());
}

}  // namespace
