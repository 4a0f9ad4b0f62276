// `send` and `recv` against each other: files of the sizes whose chunking
// differs arrive whole, the result lines, the progress line on terminals
// of several widths and kinds and off a terminal, and the one-line reports
// of transfers that fail.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <random>

#include "support/screen.h"
#include "tool_runner.h"

namespace {

using tool_test::read_file;
using tool_test::run_tool;
using tool_test::scratch_dir;
using tool_test::tool_process;
using tool_test::write_file;

using tool_test::exit_ok;
using tool_test::exit_failed;
constexpr size_t first_chunk_bytes = 16;
constexpr size_t chunk_bytes = 2048;

// Random bytes that hold their own length at bytes 4 to 7, little-endian,
// as the receiving side's progress total expects.
std::string file_bytes(size_t size_bytes) {
    std::mt19937 random(static_cast<unsigned>(size_bytes));
    std::string bytes(size_bytes, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    for (size_t i = 0; i < 4 && 4 + i < size_bytes; ++i) {
        bytes[4 + i] = static_cast<char>((size_bytes >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string read_all(int fd) {
    std::string text;
    char block[512];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got <= 0) return text;  // EIO once every end of the terminal has closed
        text.append(block, static_cast<size_t>(got));
    }
}

TEST(ToolFileTransfer, FilesOfEveryChunkingArriveWholeAndReplaceTheOldFile) {
    const size_t sizes[] = {
        first_chunk_bytes + 1,                           // first chunk and a 1-byte last one
        first_chunk_bytes + chunk_bytes,                 // ends with an empty last chunk
        first_chunk_bytes + 2 * chunk_bytes + 100,       // middle chunks
    };
    for (const size_t size : sizes) {
        scratch_dir cable;
        scratch_dir work;
        const std::string bytes = file_bytes(size);
        write_file(work.path() / "in.bin", bytes);
        // recv empties a file that is there already.
        write_file(work.path() / "out.bin", std::string(3 * chunk_bytes, 'Z'));

        tool_process receiver({"recv", "out.bin"}, cable.path(), work.path());
        const auto sent = run_tool({"send", "in.bin"}, cable.path(), work.path());
        const auto received = receiver.wait();

        EXPECT_EQ(sent.exit_status, exit_ok) << size << ": " << sent.err;
        EXPECT_EQ(received.exit_status, exit_ok) << size << ": " << received.err;
        EXPECT_EQ(sent.out, "sent " + std::to_string(size) + " bytes from in.bin\n");
        EXPECT_EQ(received.out, "received " + std::to_string(size) + " bytes into out.bin\n");
        // Not a terminal: nothing but the result.
        EXPECT_EQ(sent.err, "");
        EXPECT_EQ(received.err, "");
        EXPECT_TRUE(read_file(work.path() / "out.bin") == bytes) << size << ": file differs";
    }
}

TEST(ToolFileTransfer, OnATerminalBothSidesDrawTheProgressBarToTheEnd) {
    scratch_dir cable;
    scratch_dir work;
    const size_t size = first_chunk_bytes + 20 * chunk_bytes + 5;
    write_file(work.path() / "in.bin", file_bytes(size));

    int sender_master = -1, sender_slave = -1, receiver_master = -1, receiver_slave = -1;
    ASSERT_EQ(openpty(&sender_master, &sender_slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&receiver_master, &receiver_slave, nullptr, nullptr, nullptr), 0);
    tool_process receiver({"recv", "out.bin"}, cable.path(), work.path(), receiver_slave);
    tool_process sender({"send", "in.bin"}, cable.path(), work.path(), sender_slave);
    close(sender_slave);
    close(receiver_slave);
    const std::string sender_screen = read_all(sender_master);
    const std::string receiver_screen = read_all(receiver_master);
    close(sender_master);
    close(receiver_master);
    const auto sent = sender.wait();
    const auto received = receiver.wait();

    EXPECT_EQ(sent.exit_status, exit_ok);
    EXPECT_EQ(received.exit_status, exit_ok);
    EXPECT_EQ(sent.out, "sent " + std::to_string(size) + " bytes from in.bin\n");
    for (const std::string &screen : {sender_screen, receiver_screen}) {
        EXPECT_EQ(screen.front(), '\r') << screen;
        EXPECT_TRUE(screen.ends_with("\n")) << screen;
    }
    // The sender knows its total; the receiver only counts.
    EXPECT_NE(sender_screen.find("] 100% 40.0 KiB / 40.0 KiB  "), std::string::npos) << sender_screen;
    EXPECT_NE(sender_screen.find("B/s  0:00 left"), std::string::npos) << sender_screen;
    EXPECT_NE(receiver_screen.find("\r40.0 KiB  "), std::string::npos) << receiver_screen;
    EXPECT_EQ(receiver_screen.find('%'), std::string::npos) << receiver_screen;
}

TEST(ToolFileTransfer, FailuresPrintOneLineWithStatusAndErrorNumber) {
    struct row {
        std::vector<std::string> args;
        size_t file_bytes;  // of in.bin; 0 for none
        std::string line;   // CABLE stands for the cable file
        bool cable_touched;
    };
    const std::string no_answer = "no answer from the other end on the cable file CABLE within 0 s (status -2, error 13)";
    const row rows[] = {
        {{"--timeout", "0", "send", "in.bin"}, 100, "parlink: sending in.bin failed: " + no_answer + "\n", true},
        // A file small enough for one frame waits for its answer the same way.
        {{"--timeout", "0", "send", "in.bin"}, first_chunk_bytes,
         "parlink: sending in.bin failed: " + no_answer + "\n", true},
        {{"--timeout", "0", "recv", "out.bin"}, 0, "parlink: receiving out.bin failed: " + no_answer + "\n", true},
        // A missing file is found before the link is opened.
        {{"send", "in.bin"}, 0, "parlink: cannot open in.bin for reading: No such file or directory\n", false},
    };
    for (const row &r : rows) {
        scratch_dir cable;
        scratch_dir work;
        if (r.file_bytes > 0) write_file(work.path() / "in.bin", file_bytes(r.file_bytes));
        const auto result = run_tool(r.args, cable.path(), work.path());
        std::string line = r.line;
        if (const size_t at = line.find("CABLE"); at != std::string::npos) {
            line.replace(at, 5, (cable.path() / "lpt1").string());
        }
        EXPECT_EQ(result.exit_status, exit_failed) << line;
        EXPECT_EQ(result.err, line);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(cable.empty(), !r.cable_touched) << line;
        // A failed receive leaves no file behind, temporary or final.
        EXPECT_FALSE(std::filesystem::exists(work.path() / "out.bin")) << line;
        size_t files = 0;
        for (const auto &entry : std::filesystem::directory_iterator(work.path())) files += entry.path().filename() != "in.bin";
        EXPECT_EQ(files, 0u) << line;
    }
}

// Both ends on terminals of a given width and TERM: the receiver shows
// its waiting line until the sender comes, then bytes and rate only (its
// total is unknown without --size), the sender its bar; no drawing is
// wider than the terminal, and TERM=dumb gets no control sequences.
TEST(ToolFileTransfer, TheLinesFitTheTerminalAndTermDumbGetsNoControlSequences) {
    struct row {
        unsigned short width;
        const char *term;
        bool size_given;
    };
    for (const row r : {row{40, "xterm", false}, row{120, "xterm", false}, row{80, "dumb", false},
                        row{120, "xterm", true}}) {
        const std::string name = std::to_string(r.width) + " " + r.term + (r.size_given ? " --size" : "");
        scratch_dir cable;
        scratch_dir work;
        const size_t size = first_chunk_bytes + 40 * chunk_bytes + 5;
        write_file(work.path() / "in.bin", file_bytes(size));
        winsize window{};
        window.ws_col = r.width;
        window.ws_row = 24;
        int send_master = -1, send_slave = -1, recv_master = -1, recv_slave = -1;
        ASSERT_EQ(openpty(&send_master, &send_slave, nullptr, nullptr, &window), 0);
        ASSERT_EQ(openpty(&recv_master, &recv_slave, nullptr, nullptr, &window), 0);
        const std::string term = std::string("TERM=") + r.term;
        std::vector<std::string> recv_args{"recv", "out.bin"};
        if (r.size_given) recv_args = {"--size", std::to_string(size), "recv", "out.bin"};
        tool_process receiver(recv_args, cable.path(), work.path(),
                              tool_test::launch{.env = {term}, .stderr_fd = recv_slave});
        // The receiver waits (its line is up) before the sender starts.
        std::string receiver_screen;
        pollfd waiting_line{recv_master, POLLIN, 0};
        while (receiver_screen.find("waiting") == std::string::npos && poll(&waiting_line, 1, 10000) > 0) {
            char block[256];
            const ssize_t got = read(recv_master, block, sizeof block);
            if (got <= 0) break;
            receiver_screen.append(block, static_cast<size_t>(got));
        }
        tool_process sender({"send", "in.bin"}, cable.path(), work.path(),
                            tool_test::launch{.env = {term}, .stderr_fd = send_slave});
        close(send_slave);
        close(recv_slave);
        const std::string sender_screen = read_all(send_master);
        receiver_screen += read_all(recv_master);
        close(send_master);
        close(recv_master);
        EXPECT_EQ(sender.wait().exit_status, exit_ok) << name;
        EXPECT_EQ(receiver.wait().exit_status, exit_ok) << name;

        EXPECT_TRUE(receiver_screen.starts_with("\rwaiting for the other end on ")) << name << receiver_screen;
        for (const std::string &screen : {sender_screen, receiver_screen}) {
            EXPECT_EQ(screen.find('\x1b') == std::string::npos, std::string(r.term) == "dumb") << name << ": " << screen;
            EXPECT_TRUE(screen.ends_with("\n")) << name << ": " << screen;
            for (const std::string &drawing : support::screen_drawings(screen)) {
                EXPECT_LT(drawing.size(), static_cast<size_t>(r.width)) << name << ": '" << drawing << "'";
            }
        }
        EXPECT_NE(sender_screen.find("100%"), std::string::npos) << name << ": " << sender_screen;
        EXPECT_EQ(receiver_screen.find('%') != std::string::npos, r.size_given) << name << ": " << receiver_screen;
        EXPECT_NE(receiver_screen.find("80.0 KiB"), std::string::npos) << name << ": " << receiver_screen;
    }
}

TEST(ToolFileTransfer, ForcedProgressOffATerminalIsPlainLines) {
    scratch_dir cable;
    scratch_dir work;
    write_file(work.path() / "in.bin", file_bytes(first_chunk_bytes + 3 * chunk_bytes));
    tool_process receiver({"--progress", "recv", "out.bin"}, cable.path(), work.path());
    EXPECT_EQ(run_tool({"send", "in.bin"}, cable.path(), work.path()).exit_status, exit_ok);
    const auto received = receiver.wait();
    EXPECT_EQ(received.exit_status, exit_ok);
    EXPECT_FALSE(received.err.empty());
    EXPECT_EQ(received.err.find('\r'), std::string::npos) << received.err;
    EXPECT_EQ(received.err.find('\x1b'), std::string::npos) << received.err;
    EXPECT_TRUE(received.err.ends_with("6.0 KiB  -- B/s\n") || received.err.find("6.0 KiB  ") != std::string::npos)
        << received.err;
}

}  // namespace
