// Whole file-copy sessions between `parlink serve` and the client
// subcommands, each a process of its own over a simulated cable of the
// test's own: a tree pushed and pulled back whole with its times and
// modes, the refusals a server gives, a file changed in flight caught and
// sent again, and a killed client or server followed by a run that resumes the broken file; and the progress line on
// terminals of several widths and kinds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/ioctl.h>
#include <csignal>
#include <cctype>

#include "session_runner.h"
#include "support/screen.h"

namespace {

namespace fs = std::filesystem;
using session_test::raw_exchange;
using session_test::run_tool;
using session_test::tool_run;
using support::read_file;
using support::write_file;

// Runs the parlink tool end to end and judges it by exit status, printed text and the files left
// on both sides. The Session fixture gives each test a scratch folder with a cable, a served and a
// local side, and starts a server; client runs one subcommand to its end, and stop_server ends the
// server and hands over its log. Tests outside the fixture put a fake_server, a plain receiver or
// nobody at the other end. Tests that disturb a copy midway watch the part file grow to know when
// to act, and the terminal tests read the master side of a pseudo terminal.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// The same seed gives the same bytes in every run, so a failure can be repeated. Each number is
// cut to its low 8 bits.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Gives access and modification the same time and then sets the mode; chmod alters neither of the
// two times. A failed ASSERT leaves just this helper, so the calling test goes on.
void set_time_and_mode(const fs::path &path, time_t seconds, long nanoseconds, mode_t mode) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The regular files and folders below root with their contents, modes and
// times, as one comparable text (links and other entries are left out).
std::string tree_facts(const fs::path &root, bool with_folder_times) {
    std::vector<std::string> lines;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat describes a link itself, so a link falls through both tests below instead of
        // showing up as what it leads to.
        if (lstat(item.path().c_str(), &info) != 0) continue;
        const std::string name = fs::relative(item.path(), root).string();
        char facts[96];
        // Permission bits as four octal digits, then the time to the nanosecond, as in " 0644
        // 1500000001.123456789".
        std::snprintf(facts, sizeof facts, " %04o %lld.%09ld", static_cast<unsigned>(info.st_mode & 07777),
                      static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
        if (S_ISREG(info.st_mode)) {
            // std::hash gives equal values for equal contents within one program run, which is
            // enough because both texts of a comparison are made in the same test.
            lines.push_back("f " + name + facts + " " + std::to_string(std::hash<std::string>{}(read_file(item.path()))));
        } else if (S_ISDIR(info.st_mode)) {
            // Without folder times the mode is left out too, and the name stands alone.
            lines.push_back("d " + name + (with_folder_times ? facts : ""));
        }
    }
    // Folder iteration follows no set order; sorting makes the texts of two trees comparable.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

// A served folder, a client folder and a cable, with the server running.
class Session : public testing::Test {
protected:
    // Both folders must exist first: tool_run changes into served before it starts the tool, and
    // its child ends with 127 if it cannot.
    void SetUp() override {
        fs::create_directories(served());
        fs::create_directories(local());
        start_server();
    }

    fs::path cable() const { return scratch.path() / "cable"; }
    fs::path served() const { return scratch.path() / "served"; }
    fs::path local() const { return scratch.path() / "local"; }

    // make_unique starts the new server before the assignment destroys the old one, so a test that
    // restarts must stop or kill the running server beforehand. extra lands after serve, as
    // options of that subcommand, while settings go into the environment.
    void start_server(const std::vector<std::string> &extra = {}, const std::vector<std::string> &settings = {}) {
        std::vector<std::string> args{"--timeout", "2", "serve"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<tool_run>(args, cable(), served(), settings);
    }

    // Blocks until the subcommand has ended. Tests that act during a copy build a tool_run or
    // child_program of their own instead.
    support::process_result client(const std::vector<std::string> &args,
                                   const std::vector<std::string> &settings = {}) {
        std::vector<std::string> words{"--timeout", "2"};
        words.insert(words.end(), args.begin(), args.end());
        return run_tool(words, cable(), local(), settings);
    }

    // wait comes back after the process has ended, so the result holds the complete log. No server
    // is left afterwards: a test must call start_server before its next client.
    support::process_result stop_server() {
        const auto quit = client({"quit"});
        EXPECT_EQ(quit.exit_status, exit_ok) << quit.err;
        return server->wait();
    }

    // Declared before server and so destroyed after it: the server is killed before its folder is
    // taken away.
    support::scratch_dir scratch{"session"};
    std::unique_ptr<tool_run> server;
};

// Pushes one tree, pushes it again, lists it and pulls it back. The file sizes sit at edges, such
// as 0, 16 and 17, or 2047, 2048 and 4096. They add up to 320424 bytes, and 320424 / 1024 =
// 312.91, hence the 312.9 KiB that both summaries must show.
TEST_F(Session, ATreeGoesAndComesBackWholeWithItsTimesAndModes) {
    const fs::path tree = local() / "tree";
    fs::create_directories(tree / "nested" / "deeper");
    fs::create_directories(tree / "empty folder");
    const struct {
        const char *name;
        size_t size;
        mode_t mode;
    } files[] = {
        {"empty", 0, 0644},
        {"sixteen", 16, 0600},
        {"seventeen", 17, 0755},
        {"nested/one frame less one", 2047, 0644},
        {"nested/on the chunk edge", 2048, 0444},
        {"nested/two chunks", 4096, 0640},
        {"nested/deeper/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", 5000, 0644},
        {"nested/deeper/300 KiB", 300 * 1024, 0600},
    };
    unsigned seed = 1;
    for (const auto &file : files) {
        write_file(tree / file.name, random_bytes(file.size, seed));
        // seed runs from 1 to 8, so each file has a second of its own. Odd seeds add 123456789 ns
        // and even ones nothing, which covers times with and without a fraction. The mode must
        // come after the write, as one of the files becomes read-only.
        set_time_and_mode(tree / file.name, 1500000000 + seed, 123456789 * (seed % 2), file.mode);
        ++seed;
    }
    // Has to follow the writing above, because a new entry in a folder moves that folder's
    // modification time.
    set_time_and_mode(tree / "nested" / "deeper", 1400000000, 5, 0750);
    set_time_and_mode(tree / "nested", 1400000001, 0, 0755);
    // The link and the FIFO below are the 2 skipped in the summaries. Met inside a pushed folder
    // they do not fail the run, and tree_facts passes over them, so the trees still compare equal.
    fs::create_symlink("/etc/passwd", tree / "link");
    ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);

    const auto pushed = client({"push", "tree"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.out.find("pushed 8 files, 312.9 KiB in "), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("; 0 unchanged, 0 failed, 2 skipped\n"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.err.find("tree/link: skipped: a symbolic link"), std::string::npos) << pushed.err;
    EXPECT_NE(pushed.err.find("tree/fifo: skipped: a device, FIFO or socket"), std::string::npos) << pushed.err;
    EXPECT_EQ(tree_facts(served() / "tree", true), tree_facts(tree, true));
    EXPECT_FALSE(fs::exists(served() / "tree" / "link"));

    // Sizes and times now agree on both sides, so the 8 files count as unchanged and 0 B are sent,
    // while the two special entries are skipped afresh.
    const auto again = client({"push", "tree"});
    EXPECT_EQ(again.exit_status, exit_ok) << again.err;
    EXPECT_NE(again.out.find("pushed 0 files, 0 B in "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("; 8 unchanged, 0 failed, 2 skipped"), std::string::npos) << again.out;

    const auto listed = client({"ls", "-l", "tree/nested/deeper"});
    EXPECT_EQ(listed.exit_status, exit_ok) << listed.err;
    EXPECT_NE(listed.out.find("f 0600       307200 "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(" caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt\n"), std::string::npos) << listed.out;

    const auto pulled = client({"pull", "--to", "back", "tree"});
    EXPECT_EQ(pulled.exit_status, exit_ok) << pulled.err;
    EXPECT_NE(pulled.out.find("pulled 8 files, 312.9 KiB in "), std::string::npos) << pulled.out;
    // This copy went to the server and back, so it equals the source only if both directions kept
    // contents, times and modes.
    EXPECT_EQ(tree_facts(local() / "back" / "tree", true), tree_facts(tree, true));

    const auto stopped = stop_server();
    EXPECT_EQ(stopped.exit_status, exit_ok);
    // The log writes the path percent-encoded, %20 for a blank and two hex digits for each byte
    // beyond ASCII, while ls above printed the name itself.
    EXPECT_NE(stopped.err.find("PUT tree/nested/deeper/caf%C3%A9%20%E6%97%A5%E6%9C%AC.txt: 5000 bytes, verified"),
              std::string::npos)
        << stopped.err;
    EXPECT_NE(stopped.err.find("QUIT: the client ended the server"), std::string::npos);
    // No part file is left anywhere.
    for (const auto &item : fs::recursive_directory_iterator(scratch.path())) {
        EXPECT_EQ(item.path().string().find("parlink-part"), std::string::npos) << item.path();
    }
}

// R18.4 to R18.6, R18.11: a tree of text, random bytes and a file that
// is all one byte, pushed and pulled at version 3 over the cable: every
// file whole; -v says which went compressed and which raw; the summary
// says what crossed the cable; --compress=off sends everything raw.
TEST_F(Session, AMixedTreeGoesCompressedAndRawAndComesBackWhole) {
    const fs::path tree = local() / "mixed";
    fs::create_directories(tree / "include");
    std::string header;
    for (int i = 0; header.size() < 400 * 1024; ++i) {
        header += "#define PARLINK_NAME_" + std::to_string(i) + " (" + std::to_string(i * 7 % 1000) + ")\n";
    }
    write_file(tree / "include" / "names.h", header);
    write_file(tree / "noise.gz", random_bytes(300 * 1024, 31));
    write_file(tree / "zeros", std::string(200 * 1024, '\0'));
    write_file(tree / "small.txt", "hello\n");
    const auto pushed = client({"push", "-v", "mixed"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_EQ(tree_facts(served() / "mixed", false), tree_facts(tree, false));
    EXPECT_NE(pushed.out.find("mixed/include/names.h (400.0 KiB, compressed)"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("mixed/noise.gz (300.0 KiB, raw)"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("mixed/zeros (200.0 KiB, compressed)"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find(" on the cable, "), std::string::npos) << pushed.out;

    const auto pulled = client({"pull", "-v", "--to", "back", "mixed"});
    EXPECT_EQ(pulled.exit_status, exit_ok) << pulled.err;
    EXPECT_EQ(tree_facts(local() / "back" / "mixed", false), tree_facts(tree, false));
    EXPECT_NE(pulled.out.find("names.h (400.0 KiB, compressed)"), std::string::npos) << pulled.out;
    EXPECT_NE(pulled.out.find("noise.gz (300.0 KiB, raw)"), std::string::npos) << pulled.out;

    const auto plain = client({"pull", "-v", "--compress=off", "--to", "plain", "mixed"});
    EXPECT_EQ(plain.exit_status, exit_ok) << plain.err;
    EXPECT_EQ(tree_facts(local() / "plain" / "mixed", false), tree_facts(tree, false));
    EXPECT_NE(plain.out.find("names.h (400.0 KiB, raw)"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find(" on the cable, "), std::string::npos) << plain.out;
    const auto wrong = client({"pull", "--compress=20", "mixed"});
    EXPECT_EQ(wrong.exit_status, exit_usage);
    EXPECT_NE(wrong.err.find("--compress takes auto, off or a level from 1 to 19, not '20'"), std::string::npos)
        << wrong.err;
}

TEST_F(Session, ALargeFileArrivesWhole) {
    constexpr size_t size = 20 * 1024 * 1024;
    write_file(local() / "large.bin", random_bytes(size, 7));
    const auto start = std::chrono::steady_clock::now();
    // --progress draws off a terminal too, as plain lines.
    const auto pushed = client({"--progress", "push", "--to", "a/b", "large.bin"});
    const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.out.find("pushed 1 file, 20.0 MiB in "), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.err.find("[1/1] large.bin  0% 0 B / 20.0 MiB  all 0 B / 20.0 MiB"), std::string::npos)
        << pushed.err;
    EXPECT_EQ(pushed.err.find('\r'), std::string::npos);
    EXPECT_TRUE(read_file(served() / "a" / "b" / "large.bin") == read_file(local() / "large.bin"));
    std::printf("20 MiB pushed in %.1f s\n", took_s);
}

// Over the cable: a re-push and a pull of a file changed in places go as
// deltas, as -v says (R19.11); --whole-file sends it whole.
TEST_F(Session, AChangedFileGoesAsADeltaBothWaysAndArrivesByteForByte) {
    std::string bytes = random_bytes(2 * 1024 * 1024, 8);
    write_file(local() / "changed.bin", bytes);
    ASSERT_EQ(client({"push", "changed.bin"}).exit_status, exit_ok);
    for (size_t at = 1000; at + 1024 < bytes.size(); at += 256 * 1024) {
        bytes.replace(at, 1024, random_bytes(1024, static_cast<unsigned>(at)));
    }
    write_file(local() / "changed.bin", bytes);
    const auto pushed = client({"push", "-v", "changed.bin"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.out.find("copied as a delta changed.bin (2.0 MiB)"), std::string::npos) << pushed.out;
    EXPECT_TRUE(read_file(served() / "changed.bin") == bytes);

    bytes.replace(5000, 3000, random_bytes(3000, 9));
    write_file(served() / "changed.bin", bytes);
    const auto pulled = client({"pull", "-v", "changed.bin"});
    EXPECT_EQ(pulled.exit_status, exit_ok) << pulled.err;
    EXPECT_NE(pulled.out.find("copied as a delta changed.bin"), std::string::npos) << pulled.out;
    EXPECT_TRUE(read_file(local() / "changed.bin") == bytes);

    bytes[7] ^= 1;
    write_file(local() / "changed.bin", bytes);
    const auto whole = client({"push", "-v", "--whole-file", "changed.bin"});
    EXPECT_EQ(whole.exit_status, exit_ok) << whole.err;
    EXPECT_NE(whole.out.find("copied changed.bin (2.0 MiB"), std::string::npos) << whole.out;
    EXPECT_TRUE(read_file(served() / "changed.bin") == bytes);
}

TEST_F(Session, TheServerRefusesEveryPathOutsideItsFolderAndSaysWhy) {
    fs::create_directories(scratch.path() / "outside");
    write_file(scratch.path() / "outside" / "secret", "secret");
    fs::create_directory_symlink(scratch.path() / "outside", served() / "out");
    fs::create_symlink(scratch.path() / "outside" / "secret", served() / "secret-link");
    const std::string long_name(256, 'n');
    const struct {
        std::string line;
        std::string reply;
    } rows[] = {
        {"1 LIST . -", "? SESSION no such session; say HELLO first"},          // R6.7
        {"2 HELLO parlink-session 1", "? 2 this server speaks parlink-session 2,3, not parlink-session 1"},  // R5.5
        {"3 HELLO parlink-session 2 1a2b3c4d push", "! 3 HELLO parlink-session 2 1a2b3c4d rw new 8"},
        {"4 LIST /etc -", "? PATH an absolute path"},
        {"5 LIST a/../.. -", "? PATH \"..\" is not allowed"},
        {"6 GET a%00b - - - -", "? PATH a NUL byte in the path"},
        {"7 LIST " + long_name + " -", "? PATH a name longer than 255 bytes"},
        {"8 LIST out/secret -", "? LINK the path goes through a symbolic link"},
        {"9 GET secret-link - - - -", "? LINK the path goes through a symbolic link"},
        {"10 PUT out/planted 1 00000000 0.000000000 0644 0", "? LINK the path goes through a symbolic link"},
        {"11 MKDIR out/new", "? LINK the path goes through a symbolic link"},
        {"12 LIST caf\xC3\xA9 -", "? SYNTAX a command is words of printable ASCII with single blanks"},
        {"13 PUT x 1 nothex 0.000000000 0644 0", "? SYNTAX PUT takes PATH SIZE CRC MTIME MODE KEEP"},
        {"14 GET missing - - - -", "? NOENT no such file or folder"},
        {"15 FROB", "? UNKNOWN unknown command"},
        {"16 RENAME out/secret x 0", "? LINK the path goes through a symbolic link"},
        {"17 REMOVE out/secret", "? LINK the path goes through a symbolic link"},
    };
    std::vector<std::string> lines;
    for (const auto &row : rows) lines.push_back(row.line);
    const std::vector<std::string> replies = raw_exchange(cable(), lines);
    ASSERT_EQ(replies.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(replies[i], rows[i].reply) << rows[i].line;
    EXPECT_EQ(fs::directory_iterator(scratch.path() / "outside")->path().filename(), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "outside"), fs::directory_iterator()), 1);

    // The client refuses such paths itself, before the link.
    const auto refused = client({"ls", "../x"});
    EXPECT_EQ(refused.exit_status, exit_usage);
    EXPECT_NE(refused.err.find("'../x': \"..\" is not allowed"), std::string::npos) << refused.err;
}

// Each row is the one entry of a folder listing. ".." and "." name the parent or the folder
// itself, and a slash, written plainly or as %2F, would reach into another folder, so the pull
// must fail without writing anything.
TEST(SessionClient, NamesFromTheServerKeepToTheSameRules) {
    const struct {
        const char *entry;
        const char *complaint;
    } rows[] = {
        {"f 3 0.000000000 0644 ..\n", "the server sent the name .., which no folder entry can have"},
        {"d 0 0.000000000 0755 .\n", "the server sent the name ., which no folder entry can have"},
        {"f 3 0.000000000 0644 a%2Fb\n", "the server sent the name a%2Fb, which no folder entry can have"},
        {"f 3 0.000000000 0644 a/b\n", "the server sent the name a/b, which no folder entry can have"},
    };
    for (const auto &row : rows) {
        support::scratch_dir scratch("session-client");
        const fs::path work = scratch.path() / "work";
        fs::create_directories(work / "into");
        // Declared after scratch, so the child is killed and reaped at the end of the round before
        // its cable folder goes.
        session_test::fake_server server(scratch.path(), {{"! LIST d 0.000000000 0755 1 0", {row.entry}}});
        const auto pulled = run_tool({"--timeout", "2", "pull", "--to", "into", "."}, scratch.path(), work);
        EXPECT_EQ(pulled.exit_status, exit_failed) << row.entry;
        EXPECT_NE(pulled.err.find(row.complaint), std::string::npos) << row.entry << pulled.err;
        EXPECT_TRUE(fs::is_empty(work / "into")) << row.entry;
        // into/.. is work itself, so a file stored under ".." would show up here beside into.
        EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1) << row.entry;
    }
}

// cp against a serving end whose parlink has no server-side copy: the
// server's ? UNKNOWN (R3.2) is said in words, and the command fails.
// (The replies: b's STAT, a's STAT that bounds the copy's wait, COPY.)
TEST(SessionClient, CpAgainstAnOlderServerSaysItHasNoServerSideCopy) {
    support::scratch_dir scratch("session-cp");
    session_test::fake_server server(scratch.path(), {{"? NOENT no such file or folder", {}},
                                                      {"! STAT f 1 0.000000000 0644", {}},
                                                      {"? UNKNOWN unknown command", {}}});
    const auto copied = run_tool({"--timeout", "2", "cp", "a", "b"}, scratch.path(), scratch.path());
    EXPECT_EQ(copied.exit_status, exit_failed);
    EXPECT_NE(copied.err.find("cp a b: the other end's parlink has no server-side copy"), std::string::npos)
        << copied.err;
}

// df counts as df(1): used is the size less the free count, the
// superuser's reserve apart (R8.20); against a server without FREE, used
// is all that is not available, and df says that it counts the reserve.
TEST(SessionClient, DfCountsUsedAsDfDoesAndSaysWhenTheReserveIsCounted) {
    const struct {
        const char *answer;
        const char *counts;
        bool reserve_counted;
    } rows[] = {
        {"! FREE 100 300 1000", ".                        1000            700            100   88%\n", false},
        {"? UNKNOWN unknown command", ".                        1000            900            100   90%\n", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.answer);
        support::scratch_dir scratch("session-df");
        std::vector<session_test::fake_server::answer> answers = {{row.answer, {}}};
        if (row.reserve_counted) answers.push_back({"! SPACE 100 1000", {}});
        session_test::fake_server server(scratch.path(), answers);
        const auto shown = run_tool({"--timeout", "2", "df"}, scratch.path(), scratch.path());
        EXPECT_EQ(shown.exit_status, exit_ok) << shown.err;
        EXPECT_NE(shown.out.find(row.counts), std::string::npos) << shown.out;
        EXPECT_EQ(shown.out.find("counts the blocks reserved") != std::string::npos, row.reserve_counted) << shown.out;
    }
}

// As a user meets a hostile server: `ls` refuses an endless listing at
// once, and the names it prints carry no control sequence.
TEST(SessionClient, LsRefusesAnEndlessListingAndEscapesControlBytes) {
    support::scratch_dir scratch("session-ls");
    {
        // Announces 6 entries and sends no data, so the refusal has to come from the count alone.
        // The block ends this server before the next one opens the same cable.
        session_test::fake_server server(scratch.path(), {{"! LIST d 0.000000000 0755 6 0", {}}});
        const auto listed = run_tool({"--timeout", "2", "ls", "--max-entries", "5"}, scratch.path(), scratch.path());
        EXPECT_EQ(listed.exit_status, exit_failed);
        EXPECT_NE(listed.err.find("the server announces 6 more entries, more than the 5 a listing may have here"),
                  std::string::npos)
            << listed.err;
    }
    // The name decodes to C2 9B, a control character in UTF-8, and to ESC [ 2 J, which clears a
    // terminal. ls has to print these control bytes as \x and two hex digits and leave the
    // printable characters around them as they are.
    session_test::fake_server server(scratch.path(),
                                     {{"! LIST d 0.000000000 0755 1 0", {"f 3 0.000000000 0644 a%C2%9B31m%1B%5B2J\n"}}});
    const auto listed = run_tool({"--timeout", "2", "ls"}, scratch.path(), scratch.path());
    EXPECT_EQ(listed.exit_status, exit_ok) << listed.err;
    EXPECT_NE(listed.out.find("a\\xC2\\x9B31m\\x1B[2J"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find('\x1b'), std::string::npos);
}

TEST_F(Session, AReadOnlyServerRefusesEveryChange) {
    // The fixture started a server that can write; it has to end before the read-only one takes
    // over the cable.
    stop_server();
    start_server({"--read-only"});
    write_file(local() / "file", "data");
    const std::vector<std::string> replies = raw_exchange(
        cable(), {"1 HELLO parlink-session 2 1a2b3c4d push", "2 MKDIR x", "3 PUT x 1 00000000 0.000000000 0644 0",
                  "4 STAMP . 0.000000000 0777", "5 REMOVE ../a"});
    const std::string refused = "? READONLY the served folder is read-only";  // R7.4: before the path
    // HELLO still succeeds but says ro where a writable server says rw, so a client can learn this
    // before it tries a change.
    EXPECT_EQ(replies, (std::vector<std::string>{"! 1 HELLO parlink-session 2 1a2b3c4d ro new 8", refused, refused,
                                                 refused, refused}));
    const auto pushed = client({"push", "file"});
    EXPECT_EQ(pushed.exit_status, exit_failed);
    EXPECT_NE(pushed.err.find("file: failed: refused: the served folder is read-only"), std::string::npos)
        << pushed.err;
    EXPECT_NE(pushed.out.find("0 unchanged, 1 failed"), std::string::npos) << pushed.out;
    // is_empty counts hidden names too, so a part file left behind would fail this just as a
    // stored file would.
    EXPECT_TRUE(fs::is_empty(served()));
}

TEST_F(Session, AFileChangedWhileItIsSentIsSentAgain) {
    constexpr size_t size = 3 * 1000 * 1000;
    write_file(local() / "growing.log", random_bytes(size, 4));
    tool_run push({"--timeout", "2", "push", "growing.log"}, cable(), local());
    // The part file shows that the copy is under way. 262144 of 3000000 bytes is about 9 percent,
    // which leaves time to change the source before the push ends.
    ASSERT_TRUE(session_test::wait_for_size(served() / ".growing.log.parlink-part", 256 * 1024, 600));
    // The same length with other bytes, so the size cannot give the change away.
    const std::string changed = random_bytes(size, 5);
    {
        // Written in place, as a program appending to its log would.
        std::fstream file(local() / "growing.log", std::ios::in | std::ios::out | std::ios::binary);
        // Opening with in and out does not truncate the file. The end of the block closes it,
        // which flushes the new bytes before the push is waited for.
        file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    }
    const auto pushed = push.wait();
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.err.find("growing.log: the file changed while it was sent; sending it again"),
              std::string::npos)
        << pushed.err;
    // The server must end up with the new bytes alone; a mix of old and new ones would differ.
    EXPECT_TRUE(read_file(served() / "growing.log") == changed);
}

TEST_F(Session, AClientKilledMidFileIsResumedByTheNextPush) {
    constexpr size_t size = 3 * 1000 * 1000;
    const std::string bytes = random_bytes(size, 6);
    write_file(local() / "big.bin", bytes);
    {
        tool_run push({"--timeout", "2", "push", "big.bin"}, cable(), local());
        ASSERT_TRUE(session_test::wait_for_size(served() / ".big.bin.parlink-part", 256 * 1024, 600));
        // SIGKILL leaves the client no chance to finish or clean up, so what the next push finds
        // is the server's part file.
        push.kill_now();
    }
    // The bytes gather under the part name; the real name must not appear before the file is
    // whole.
    EXPECT_FALSE(fs::exists(served() / "big.bin"));
    const auto again = client({"push", "big.bin"});
    EXPECT_EQ(again.exit_status, exit_ok) << again.err;
    // The summary counts the whole file, 3000000 / 1048576 = 2.86 MiB, although the resumed run
    // did not have to send all of it.
    EXPECT_NE(again.out.find("pushed 1 file, 2.9 MiB in "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(", 1 resumed"), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(served() / "big.bin") == bytes);
    EXPECT_FALSE(fs::exists(served() / ".big.bin.parlink-part"));
    // One server process took both pushes, so its log also shows that it outlived the broken one.
    const auto stopped = stop_server();
    EXPECT_NE(stopped.err.find("PUT big.bin: 3000000 bytes (resumed at "), std::string::npos) << stopped.err;
}

TEST_F(Session, APullKilledMidFileIsResumedByTheNextPull) {
    constexpr size_t size = 3 * 1000 * 1000;
    const std::string bytes = random_bytes(size, 9);
    write_file(served() / "big.bin", bytes);
    {
        tool_run pull({"--timeout", "2", "pull", "big.bin"}, cable(), local());
        // In a pull the part file grows at the client's end, so the wait watches local and not
        // served.
        ASSERT_TRUE(session_test::wait_for_size(local() / ".big.bin.parlink-part", 256 * 1024, 600));
        pull.kill_now();
    }
    EXPECT_FALSE(fs::exists(local() / "big.bin"));
    const auto again = client({"pull", "big.bin"});
    EXPECT_EQ(again.exit_status, exit_ok) << again.err;
    EXPECT_NE(again.out.find("pulled 1 file, 2.9 MiB in "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(", 1 resumed"), std::string::npos) << again.out;
    EXPECT_TRUE(read_file(local() / "big.bin") == bytes);
    EXPECT_FALSE(fs::exists(local() / ".big.bin.parlink-part"));
}

TEST_F(Session, AServerKilledAndStartedAgainResumesTheFile) {
    constexpr size_t size = 3 * 1000 * 1000;
    const std::string bytes = random_bytes(size, 8);
    write_file(local() / "big.bin", bytes);
    tool_run push({"--timeout", "2", "push", "big.bin"}, cable(), local());
    ASSERT_TRUE(session_test::wait_for_size(served() / ".big.bin.parlink-part", 256 * 1024, 600));
    // Killed and reaped before start_server, so the old and the new server do not use the cable
    // and the part file at the same time.
    server->kill_now();
    start_server();
    auto pushed = push.wait();
    // Either run may be the one that resumes, so the output of both is gathered before the word is
    // looked for.
    std::string outputs = pushed.out;
    if (pushed.exit_status != exit_ok) {
        // The client gave up before the server was back: the next run resumes.
        pushed = client({"push", "big.bin"});
        outputs += pushed.out;
    }
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(outputs.find(", 1 resumed"), std::string::npos) << outputs;
    EXPECT_TRUE(read_file(served() / "big.bin") == bytes);
}

// What a push drew on its terminal while the test narrowed it: the
// screen, and where in it each width took over.
struct narrowed_screen {
    std::string screen;
    std::vector<std::pair<size_t, int>> widths;  // (screen offset, width from there on)
};

// Reads the push's terminal until it closes; after every few drawings the
// terminal gets the next of widths (with a SIGWINCH to the push), and
// after the last one's drawings the push gets SIGINT.
narrowed_screen read_while_narrowing(int master, support::child_program &push, const std::vector<int> &widths) {
    narrowed_screen seen;
    size_t stage = 0;
    size_t drawings_at_change = 0;
    seen.widths.emplace_back(0, widths[0]);
    char block[512];
    for (ssize_t got; (got = read(master, block, sizeof block)) > 0;) {
        seen.screen.append(block, static_cast<size_t>(got));  // EIO once the push has closed it
        const auto drawn = static_cast<size_t>(std::count(seen.screen.begin(), seen.screen.end(), '\r'));
        if (stage >= widths.size() || drawn < drawings_at_change + 4) continue;
        drawings_at_change = drawn;
        if (++stage == widths.size()) {
            push.send_signal(SIGINT);
            continue;
        }
        winsize window{};
        window.ws_col = static_cast<unsigned short>(widths[stage]);
        window.ws_row = 24;
        ioctl(master, TIOCSWINSZ, &window);
        push.send_signal(SIGWINCH);
        seen.widths.emplace_back(seen.screen.size(), widths[stage]);
    }
    return seen;
}

// Every figure of a drawing whole: each number with a unit has one of the
// units, and none ends the drawing cut from its unit.
bool units_whole(const std::string &drawing) {
    for (size_t at = 0; at + 1 < drawing.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(drawing[at])) || drawing[at + 1] != ' ') continue;
        size_t end = at + 2;
        while (end < drawing.size() && std::isalpha(static_cast<unsigned char>(drawing[end]))) ++end;
        const std::string unit = drawing.substr(at + 2, end - at - 2);
        if (unit != "B" && unit != "KiB" && unit != "MiB" && unit != "GiB" && unit != "left" && unit != "on") {
            return false;
        }
    }
    return drawing.empty() || !std::isdigit(static_cast<unsigned char>(drawing.back()));
}

// A push on a terminal narrowed from 80 columns to 60, 40 and 30 while it
// runs (a SIGWINCH each time), for TERM=xterm and TERM=dumb: no drawing
// is wider than the width in force (the first after a change aside, which
// may have been under way), no figure is cut, the name is shortened in
// its middle and only once the rate and the time left are gone, and
// TERM=dumb gets no control sequences.  Its Ctrl-C first takes the line
// away, then says what it kept; the same push run again resumes.
TEST_F(Session, TheProgressLineFollowsTheTerminalAsItNarrowsAndCtrlCSaysWhatWasKept) {
    const std::string long_name = "a-rather-long-name-for-the-progress-line.bin";
    fs::create_directories(local() / "tree");
    write_file(local() / "tree" / "small.txt", "a few bytes");
    const std::vector<int> widths{80, 60, 40, 30};
    for (const char *term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        fs::remove_all(served() / "tree");
        write_file(local() / "tree" / long_name, random_bytes(12 << 20, 11));
        winsize window{};
        window.ws_col = static_cast<unsigned short>(widths[0]);
        window.ws_row = 24;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &window), 0);
        support::program_setup setup;
        setup.settings = {std::string("TERM=") + term, "PARLINK_CABLE_DIR=" + cable().string()};
        setup.work_dir = local();
        setup.errors = support::error_output::fd;
        setup.error_fd = slave;
        support::child_program push({PARLINK_TOOL_PATH, "--timeout", "2", "push", "tree"}, setup);
        close(slave);
        const narrowed_screen seen = read_while_narrowing(master, push, widths);
        close(master);
        const std::string &screen = seen.screen;
        EXPECT_EQ(push.wait().exit_status, 130) << screen;
        EXPECT_EQ(screen.find('\x1b') == std::string::npos, std::string(term) == "dumb") << screen;
        ASSERT_EQ(seen.widths.size(), widths.size()) << "the push ended before the terminal was narrowed";
        for (size_t n = 0; n < seen.widths.size(); ++n) {
            const auto [from, width] = seen.widths[n];
            const size_t to = n + 1 < seen.widths.size() ? seen.widths[n + 1].first : screen.size();
            std::vector<std::string> drawings = support::screen_drawings(screen.substr(from, to - from));
            if (n > 0 && !drawings.empty()) drawings.erase(drawings.begin());
            for (const std::string &drawing : drawings) {
                if (drawing.rfind("parlink: ", 0) == 0) continue;  // the line that stays
                EXPECT_LT(drawing.size(), static_cast<size_t>(width)) << width << ": '" << drawing << "'";
                EXPECT_TRUE(units_whole(drawing)) << width << ": '" << drawing << "'";
                if (drawing.find("...") == std::string::npos) continue;
                EXPECT_EQ(drawing.find("/s"), std::string::npos) << width << ": '" << drawing << "'";
                EXPECT_EQ(drawing.find(" left"), std::string::npos) << width << ": '" << drawing << "'";
                EXPECT_EQ(drawing.rfind("[1/2] tree/a-", 0), 0u) << width << ": '" << drawing << "'";
            }
        }
        EXPECT_NE(screen.find("-line.bin  0% 0 B / 12.0 MiB  all 0 B / 12.0 MiB"), std::string::npos) << screen;
        EXPECT_NE(screen.find("...line.bin  "), std::string::npos) << screen;
        const size_t said = screen.find("parlink: interrupted: ");
        ASSERT_NE(said, std::string::npos) << screen;
        EXPECT_NE(screen.find(" of tree/" + long_name + " kept; run the same command to resume\r\n", said),
                  std::string::npos)
            << screen.substr(said);
        const std::string erased = std::string(term) == "dumb" ? std::string(29, ' ') + "\r" : "\r\x1b[K";
        EXPECT_EQ(screen.rfind(erased, said), said - erased.size()) << screen.substr(said > 200 ? said - 200 : 0);
        if (std::string(term) == "dumb") continue;
        const auto again = client({"push", "tree"});
        EXPECT_EQ(again.exit_status, exit_ok) << again.err;
        EXPECT_NE(again.out.find("pushed 2 files, "), std::string::npos) << again.out;
        EXPECT_NE(again.out.find(", 1 resumed"), std::string::npos) << again.out;
        EXPECT_EQ(read_file(served() / "tree" / long_name), read_file(local() / "tree" / long_name));
    }
}

// Both texts are 12 bytes long, so no outcome here hangs on a difference in size. Keeping a file
// is not a failure: those runs exit with 0 and count it as 1 kept.
TEST_F(Session, NoClobberKeepsFilesAtEitherEnd) {
    write_file(served() / "keep.txt", "server's own");
    write_file(local() / "keep.txt", "client's own");
    const auto pushed = client({"push", "--no-clobber", "keep.txt"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.out.find("pushed 0 files, 0 B in "), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find(", 1 kept"), std::string::npos) << pushed.out;
    EXPECT_EQ(read_file(served() / "keep.txt"), "server's own");
    const auto pulled = client({"pull", "--no-clobber", "keep.txt"});
    EXPECT_EQ(pulled.exit_status, exit_ok) << pulled.err;
    EXPECT_NE(pulled.out.find(", 1 kept"), std::string::npos) << pulled.out;
    EXPECT_EQ(read_file(local() / "keep.txt"), "client's own");
    // Without it the file is replaced.
    const auto replaced = client({"pull", "keep.txt"});
    EXPECT_EQ(replaced.exit_status, exit_ok) << replaced.err;
    EXPECT_EQ(read_file(local() / "keep.txt"), "server's own");
}

}  // namespace

// R11.5: `recv` and `get` at one end and a session client at the other.
// The plain receiver stores nothing and names what the other end runs; the
// client shows the receiver's answer to its hello.  Both fail.
TEST(SessionCrossTalk, APlainReceiverRefusesASessionClientAndTheClientSaysWhy) {
    const struct {
        std::vector<std::string> receiver, client;
        const char *receiver_says, *client_says;
    } cases[] = {
        {{"recv", "out.bin"}, {"push", "file"},
         "recv refused what came: the other end is running parlink push, a session client; run parlink serve here",
         "the other end refused the hello: the other end runs parlink recv, not parlink serve"},
        {{"get"}, {"ls"},
         "get refused what came: the other end is running parlink ls, a session client; run parlink serve here",
         "the other end refused the hello: the other end runs parlink get, not parlink serve"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.receiver[0]);
        support::scratch_dir scratch("session-cross-talk");
        const fs::path cable = scratch.path() / "cable", here = scratch.path() / "here", there = scratch.path() / "there";
        fs::create_directories(here);
        fs::create_directories(there);
        write_file(there / "file", "data");
        std::vector<std::string> receiving{"--timeout", "3"};
        receiving.insert(receiving.end(), c.receiver.begin(), c.receiver.end());
        // Runs in the background while the client goes through to its end; wait collects it
        // afterwards.
        tool_run receiver(receiving, cable, here);
        std::vector<std::string> asking{"--timeout", "3"};
        asking.insert(asking.end(), c.client.begin(), c.client.end());
        const auto client = run_tool(asking, cable, there);
        const auto received = receiver.wait();
        EXPECT_EQ(received.exit_status, exit_failed);
        EXPECT_NE(received.err.find(c.receiver_says), std::string::npos) << received.err;
        EXPECT_TRUE(received.out.empty()) << received.out;
        // What the receiver prints goes to temporary files elsewhere, so anything found in here
        // would be something it stored.
        EXPECT_TRUE(fs::is_empty(here)) << "the receiver stored something";
        EXPECT_EQ(client.exit_status, exit_failed);
        EXPECT_NE(client.err.find(c.client_says), std::string::npos) << client.err;
    }
}

// R10.7: with no server, a client on a terminal shows one waiting line
// naming where the link is, counting the seconds while its hello's send
// blocks, and takes it away before it says that nobody answered; with
// --quiet it shows none.
TEST(SessionNoServer, AClientOnATerminalShowsTheWaitingLineAndTakesItAway) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        support::scratch_dir scratch("session-no-server");
        const fs::path cable = scratch.path() / "cable";
        winsize window{};
        window.ws_col = 120;
        window.ws_row = 24;
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &window), 0);
        support::program_setup setup;
        setup.settings = {"TERM=xterm", "PARLINK_CABLE_DIR=" + cable.string()};
        setup.work_dir = scratch.path();
        setup.errors = support::error_output::fd;
        setup.error_fd = slave;
        std::vector<std::string> words{PARLINK_TOOL_PATH, "--timeout", "2", "ls"};
        if (quiet) words.insert(words.begin() + 1, "--quiet");
        support::child_program ls(words, setup);
        close(slave);
        std::string screen;
        char block[512];
        for (ssize_t got; (got = read(master, block, sizeof block)) > 0;) screen.append(block, static_cast<size_t>(got));
        close(master);
        EXPECT_EQ(ls.wait().exit_status, exit_failed) << screen;
        const size_t said = screen.find("parlink: no answer from the other end on the cable file ");
        ASSERT_NE(said, std::string::npos) << screen;
        const size_t shown = screen.find("waiting for parlink serve on the cable file ");
        if (quiet) {
            EXPECT_EQ(shown, std::string::npos) << screen;
            continue;
        }
        ASSERT_NE(shown, std::string::npos) << screen;
        EXPECT_LT(shown, said);
        const size_t one_second = screen.find(" ... 1 s");
        EXPECT_NE(one_second, std::string::npos) << screen;
        EXPECT_LT(one_second, said);
        EXPECT_EQ(screen.rfind("\r\x1b[K", said), said - 4) << screen;  // erased just before
    }
}

// A link named on the command line is followed, as cp -H and scp do,
// and the copy has the link's name; a name that cannot be copied fails
// the run.
TEST_F(Session, ALinkNamedOnTheCommandLineIsFollowed) {
    write_file(local() / "real.txt", "the content");
    fs::create_symlink("real.txt", local() / "link");
    const auto pushed = client({"push", "link"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    // 11 B is the length of the text behind the link, not of the 8-character path that the link
    // holds.
    EXPECT_NE(pushed.out.find("pushed 1 file, 11 B in "), std::string::npos) << pushed.out;
    EXPECT_EQ(read_file(served() / "link"), "the content");

    fs::create_symlink("nowhere", local() / "dangling");
    const auto dangling = client({"push", "dangling"});
    EXPECT_EQ(dangling.exit_status, exit_failed);
    EXPECT_NE(dangling.err.find("cannot push dangling: a symbolic link that leads nowhere"), std::string::npos)
        << dangling.err;

    ASSERT_EQ(mkfifo((local() / "fifo").c_str(), 0600), 0);
    // A FIFO named outright counts as failed, whereas one met inside a pushed folder is skipped.
    // real.txt, named after it, still goes through, so one bad name does not stop the rest.
    const auto fifo = client({"push", "fifo", "real.txt"});
    EXPECT_EQ(fifo.exit_status, exit_failed);
    EXPECT_NE(fifo.err.find("fifo: cannot be copied: a device, FIFO or socket"), std::string::npos) << fifo.err;
    EXPECT_NE(fifo.out.find("pushed 1 file, 11 B in "), std::string::npos) << fifo.out;
    EXPECT_NE(fifo.out.find("1 failed"), std::string::npos) << fifo.out;
}

// A folder pushed as rsync users push it: a dry run first, excludes,
// a line for each file, links inside skipped and then followed, and
// --delete making the copy match.
TEST_F(Session, APushedFolderWithDryRunExcludesLinksAndDelete) {
    const fs::path tree = local() / "tree";
    fs::create_directories(tree / "sub");
    write_file(tree / "a.txt", "aaaa");
    write_file(tree / "b.o", "object");
    write_file(tree / "sub" / "c.txt", "cc");
    fs::create_symlink("sub", tree / "link");

    const auto dry = client({"push", "-n", "--exclude", "*.o", "tree"});
    EXPECT_EQ(dry.exit_status, exit_ok) << dry.err;
    EXPECT_NE(dry.out.find("would copy tree/a.txt (4 B, new)\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would skip tree/link: a symbolic link\n"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("b.o"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("dry run: would have pushed 2 files, 6 B;"), std::string::npos) << dry.out;
    EXPECT_TRUE(fs::is_empty(served()));

    const auto pushed = client({"push", "-v", "--exclude", "*.o", "tree"});
    EXPECT_EQ(pushed.exit_status, exit_ok) << pushed.err;
    EXPECT_NE(pushed.out.find("copied tree/a.txt (4 B, raw)\n"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("skipped tree/link\n"), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find("pushed 2 files, 6 B in "), std::string::npos) << pushed.out;
    EXPECT_NE(pushed.out.find(", 1 skipped"), std::string::npos) << pushed.out;
    EXPECT_FALSE(fs::exists(served() / "tree" / "b.o"));
    EXPECT_FALSE(fs::exists(served() / "tree" / "link"));

    const auto followed = client({"push", "--links=follow", "--exclude", "*.o", "tree"});
    EXPECT_EQ(followed.exit_status, exit_ok) << followed.err;
    EXPECT_EQ(read_file(served() / "tree" / "link" / "c.txt"), "cc");

    fs::remove(tree / "a.txt");
    write_file(served() / "tree" / "sub" / "stray", "s");
    const auto dry_delete = client({"push", "-n", "--delete", "--exclude", "*.o", "tree"});
    EXPECT_EQ(dry_delete.exit_status, exit_ok) << dry_delete.err;
    EXPECT_NE(dry_delete.out.find("would delete tree/a.txt (4 B)\n"), std::string::npos) << dry_delete.out;
    EXPECT_NE(dry_delete.out.find("would delete tree/sub/stray (1 B)\n"), std::string::npos) << dry_delete.out;
    EXPECT_TRUE(fs::exists(served() / "tree" / "a.txt"));
    const auto deleted = client({"push", "-v", "--delete", "--exclude", "*.o", "tree"});
    EXPECT_EQ(deleted.exit_status, exit_ok) << deleted.err;
    EXPECT_NE(deleted.out.find("deleted tree/a.txt (4 B)\n"), std::string::npos) << deleted.out;
    EXPECT_NE(deleted.out.find(", 2 deleted"), std::string::npos) << deleted.out;
    EXPECT_FALSE(fs::exists(served() / "tree" / "a.txt"));
    EXPECT_FALSE(fs::exists(served() / "tree" / "sub" / "stray"));
    EXPECT_TRUE(fs::exists(served() / "tree" / "link" / "c.txt"));  // the link's name is in the source
}

// Patterns in pull are matched at the serving end; no match fails.
TEST_F(Session, PullMatchesRemotePatternsAndDeletesWhatTheSourceLacks) {
    fs::create_directories(served() / "docs");
    write_file(served() / "docs" / "a.txt", "a");
    write_file(served() / "docs" / "b.txt", "bb");
    write_file(served() / "docs" / "c.md", "ccc");
    const auto pulled = client({"pull", "-v", "docs/*.txt"});
    EXPECT_EQ(pulled.exit_status, exit_ok) << pulled.err;
    EXPECT_NE(pulled.out.find("pulled 2 files, 3 B in "), std::string::npos) << pulled.out;
    // The matched files land directly in local, without the folder docs that the pattern names.
    EXPECT_EQ(read_file(local() / "a.txt"), "a");
    EXPECT_EQ(read_file(local() / "b.txt"), "bb");
    EXPECT_FALSE(fs::exists(local() / "c.md"));

    // A pattern without a match fails the run, so a mistyped one does not pass for an empty copy.
    const auto none = client({"pull", "docs/*.pdf"});
    EXPECT_EQ(none.exit_status, exit_failed);
    EXPECT_NE(none.err.find("docs/*.pdf: no match at the serving end"), std::string::npos) << none.err;

    // old and the file in it are counted one by one, hence the 2 deleted. a.txt and b.txt from the
    // first pull lie beside docs, outside what --delete looks at.
    fs::create_directories(local() / "docs" / "old");
    write_file(local() / "docs" / "old" / "stale", "x");
    const auto mirrored = client({"pull", "--delete", "docs"});
    EXPECT_EQ(mirrored.exit_status, exit_ok) << mirrored.err;
    EXPECT_NE(mirrored.out.find(", 2 deleted"), std::string::npos) << mirrored.out;
    EXPECT_FALSE(fs::exists(local() / "docs" / "old"));
    EXPECT_EQ(read_file(local() / "docs" / "c.md"), "ccc");
}

TEST_F(Session, LsShowsNamesOrLongLinesAndListsFoldersBelowWithR) {
    fs::create_directories(served() / "top" / "inner");
    write_file(served() / "top" / "file", "12345");
    write_file(served() / "top" / "inner" / "deep", "");
    const auto names = client({"ls", "top"});
    EXPECT_EQ(names.exit_status, exit_ok) << names.err;
    // The whole output is compared: a folder carries a "/" at its end, and a single folder listed
    // without -R gets no heading.
    EXPECT_EQ(names.out, "file\ninner/\n");
    const auto tree = client({"ls", "-R", "-l", "top"});
    EXPECT_EQ(tree.exit_status, exit_ok) << tree.err;
    // rfind with position 0 can match at the very start alone, so the output has to begin with the
    // heading and a file's line.
    EXPECT_EQ(tree.out.rfind("top:\nf ", 0), 0u) << tree.out;
    // The size is right-aligned in 12 columns after a separating blank: 12 blanks and "5" here, 7
    // blanks and "307200" in the tree test.
    EXPECT_NE(tree.out.find("            5 "), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find("\n\ntop/inner:\nf "), std::string::npos) << tree.out;
    EXPECT_NE(tree.out.find(" deep\n"), std::string::npos) << tree.out;
}

// The bash completion asks the serving end for the names of the folder
// typed so far, also after global options, after push's --to and for
// mkdir (with -p or not, its folders only); pull's --to and serve take
// folders here.  With no server it offers nothing remote, and no local
// names in their place.
TEST_F(Session, BashCompletionCompletesRemotePathsThroughLs) {
    fs::create_directories(served() / "docs" / "archive");
    write_file(served() / "docs" / "alpha.txt", "");
    write_file(served() / "docs" / "beta.txt", "");
    fs::create_directories(local() / "docs-here");
    const std::string tool_dir = fs::path(PARLINK_TOOL_PATH).parent_path().string();
    const char *path = std::getenv("PATH");
    support::program_setup setup;
    setup.settings = {"PATH=" + tool_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                      "PARLINK_CABLE_DIR=" + cable().string()};
    setup.work_dir = local();
    const auto complete = [&](const std::string &line) {
        const auto completed = support::run_program(
            {"bash", "-c",
             "source \"$1\"; COMP_WORDS=($2 ''); [[ $2 == *' ' ]] || unset 'COMP_WORDS[-1]'; "
             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _parlink; printf '%s\\n' \"${COMPREPLY[@]}\"",
             "completion", PARLINK_COMPLETION_PATH, line},
            setup);
        EXPECT_EQ(completed.exit_status, exit_ok) << completed.err;
        return completed.out == "\n" ? std::string() : completed.out;
    };
    const struct {
        const char *line;
        const char *offered;
    } rows[] = {
        {"parlink pull docs/a", "docs/alpha.txt\ndocs/archive/\n"},
        {"parlink --timeout 2 --umask 022 ls docs/b", "docs/beta.txt\n"},
        {"parlink push --to docs/", "docs/archive/\n"},
        {"parlink pull --to docs", "docs-here\n"},
        {"parlink --umask 022 serve docs", "docs-here\n"},
        {"parlink mkdir -p docs/a", "docs/archive/\n"},
        {"parlink mkdir docs/", "docs/archive/\n"},
    };
    for (const auto &row : rows) EXPECT_EQ(complete(row.line), row.offered) << row.line;
    stop_server();
    EXPECT_EQ(complete("parlink push --to docs"), "");
    EXPECT_EQ(complete("parlink pull docs"), "");
}

// cp: the copy is made at the serving end with FROM's mode and time, into
// a folder under its own name, and replaces an entry only with -f.
TEST_F(Session, CpCopiesAtTheServingEndAndReplacesOnlyWithF) {
    write_file(served() / "one", "11");
    fs::permissions(served() / "one", fs::perms(0640));
    fs::last_write_time(served() / "one", fs::file_time_type::clock::now() - std::chrono::hours(48));
    fs::create_directories(served() / "into");
    const auto made = client({"cp", "one", "two"});
    EXPECT_EQ(made.exit_status, exit_ok) << made.err;
    EXPECT_EQ(read_file(served() / "two"), "11");
    EXPECT_EQ(fs::status(served() / "two").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(served() / "two"), fs::last_write_time(served() / "one"));
    write_file(served() / "three", "333");
    const auto refused = client({"cp", "one", "three"});
    EXPECT_EQ(refused.exit_status, exit_failed);
    EXPECT_NE(refused.err.find("cp one three: something is at three already (-f replaces it)"), std::string::npos)
        << refused.err;
    EXPECT_EQ(read_file(served() / "three"), "333");
    EXPECT_EQ(client({"cp", "-f", "one", "three"}).exit_status, exit_ok);
    EXPECT_EQ(read_file(served() / "three"), "11");
    EXPECT_EQ(client({"cp", "one", "into"}).exit_status, exit_ok);
    EXPECT_EQ(read_file(served() / "into" / "one"), "11");
    const auto folder = client({"cp", "into", "four"});
    EXPECT_EQ(folder.exit_status, exit_failed);
    EXPECT_NE(folder.err.find("cp into four: a folder"), std::string::npos) << folder.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(served()), fs::directory_iterator()), 4);  // no part file
}

// The folder rules of mv, mkdir and ls as mv(1), mkdir(1) and ls(1) keep
// them: into "." or a path written with a closing slash, a folder that is
// there already, a file named as a folder.
TEST_F(Session, MvMkdirAndLsKeepTheFolderRulesOfTheirNamesakes) {
    fs::create_directories(served() / "newdir");
    fs::create_directories(served() / "box");
    write_file(served() / "newdir" / "f1", "1");
    write_file(served() / "newdir" / "f2", "2");
    write_file(served() / "plain", "p");
    struct case_row {
        std::vector<std::string> words;
        int exit_status;
        const char *err;  // what the one line says, or "" for none
    } const cases[] = {
        {{"mv", "newdir/f1", "."}, exit_ok, ""},
        {{"mv", "newdir/f2", "box/"}, exit_ok, ""},
        {{"mv", "plain", "nowhere/"}, exit_failed, "mv plain nowhere/: not a folder"},
        {{"mkdir", "box"}, exit_failed, "mkdir box: a folder of that name is there already"},
        {{"mkdir", "plain"}, exit_failed, "mkdir plain: something of that name is there already"},
        {{"mkdir", "-p", "box"}, exit_ok, ""},
        {{"mkdir", "-p", "deep/er/est"}, exit_ok, ""},
        {{"mkdir", "deep/other/one"}, exit_failed, "mkdir deep/other/one: "},
        {{"mkdir", "-p", "plain/below"}, exit_failed, "mkdir plain: something of that name is there already, not a folder"},
        {{"ls", "f1/"}, exit_failed, "ls f1/: not a folder"},
        {{"ls", "f1"}, exit_ok, ""},
    };
    for (const case_row &row : cases) {
        const auto result = client(row.words);
        EXPECT_EQ(result.exit_status, row.exit_status) << row.words[0] << " " << row.words[1] << ": " << result.err;
        if (row.err[0] != '\0') {
            EXPECT_NE(result.err.find(row.err), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
    EXPECT_EQ(read_file(served() / "f1"), "1");
    EXPECT_EQ(read_file(served() / "box" / "f2"), "2");
    EXPECT_EQ(read_file(served() / "plain"), "p");
    EXPECT_TRUE(fs::is_directory(served() / "deep" / "er" / "est"));
}

// The file commands over protocol version 2: rm, rmdir, mv and df, and
// each refused by a read-only server.
TEST_F(Session, RmRmdirMvAndDfChangeAndShowTheServedFolder) {
    fs::create_directories(served() / "tree" / "inner");
    write_file(served() / "tree" / "inner" / "f", "1");
    write_file(served() / "one", "1");
    write_file(served() / "two", "22");
    fs::create_directories(served() / "empty");

    const auto folder = client({"rm", "tree"});
    EXPECT_EQ(folder.exit_status, exit_failed);
    EXPECT_NE(folder.err.find("rm tree: a folder (rm -r removes it"), std::string::npos) << folder.err;
    const auto removed = client({"rm", "-r", "tree", "one"});
    EXPECT_EQ(removed.exit_status, exit_ok) << removed.err;
    EXPECT_FALSE(fs::exists(served() / "tree"));
    EXPECT_FALSE(fs::exists(served() / "one"));
    EXPECT_EQ(client({"rm", "one"}).exit_status, exit_failed);
    EXPECT_EQ(client({"rm", "-f", "one"}).exit_status, exit_ok);

    const auto kept = client({"mv", "two", "empty/../two"});
    EXPECT_EQ(kept.exit_status, exit_usage) << kept.err;
    write_file(served() / "three", "333");
    const auto refused = client({"mv", "two", "three"});
    EXPECT_EQ(refused.exit_status, exit_failed);
    EXPECT_NE(refused.err.find("(-f replaces it)"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(served() / "three"), "333");
    EXPECT_EQ(client({"mv", "-f", "two", "three"}).exit_status, exit_ok);
    EXPECT_EQ(read_file(served() / "three"), "22");
    EXPECT_EQ(client({"mv", "three", "empty"}).exit_status, exit_ok);
    EXPECT_EQ(read_file(served() / "empty" / "three"), "22");

    EXPECT_EQ(client({"rmdir", "empty"}).exit_status, exit_failed);  // not empty
    fs::remove(served() / "empty" / "three");
    EXPECT_EQ(client({"rmdir", "empty"}).exit_status, exit_ok);
    EXPECT_FALSE(fs::exists(served() / "empty"));

    const auto space = client({"df"});
    EXPECT_EQ(space.exit_status, exit_ok) << space.err;
    EXPECT_NE(space.out.find("avail"), std::string::npos) << space.out;
    EXPECT_EQ(space.out.find("reserved"), std::string::npos) << space.out;

    stop_server();
    start_server({"--read-only"});
    write_file(served() / "stays", "s");
    for (const std::vector<std::string> &change : {std::vector<std::string>{"rm", "stays"},
                                                   {"mv", "stays", "moved"}, {"cp", "stays", "copied"},
                                                   {"rmdir", "nothing"}}) {
        const auto result = client(change);
        EXPECT_EQ(result.exit_status, exit_failed) << change[0];
        EXPECT_NE(result.err.find("read-only"), std::string::npos) << change[0] << ": " << result.err;
    }
    EXPECT_TRUE(fs::exists(served() / "stays"));
}
