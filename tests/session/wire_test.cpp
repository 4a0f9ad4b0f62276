// The session's text forms and its file-system seam on their own: every
// refusal of the path rules, the one encoding of each name, the fields'
// strict parsing, and the POSIX seam keeping to the served folder in both
// of its ways of resolving a path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "session/fs.h"
#include "session/memory_fs.h"
#include "session/posix_fs.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "session/wire.h"

namespace {

using session::check_path;

TEST(SessionPaths, EveryRuleRefusesWithItsReason) {
    // The limits are met from just outside: 256 bytes for a name, 4096 for a path. The path of
    // 4096 p's is also a single name that is too long, so its reason shows that the path's length
    // is tested first. The string with the NUL is given its length, as it would otherwise end at
    // the NUL.
    const struct {
        std::string path;
        const char *reason;
    } refused[] = {
        {"", "an empty path"},
        {"/etc/passwd", "an absolute path"},
        {"..", "\"..\" is not allowed"},
        {"a/../../b", "\"..\" is not allowed"},
        {"a/..", "\"..\" is not allowed"},
        {"a//b", "an empty name in the path"},
        {"a/", "an empty name in the path"},
        {"./a", "\".\" inside a path"},
        {std::string("a\0b", 3), "a NUL byte in the path"},
        {std::string(256, 'n'), "a name longer than 255 bytes"},
        {std::string(4096, 'p'), "a path longer than 4095 bytes"},
    };
    for (const auto &row : refused) {
        const session::path_check check = check_path(row.path);
        EXPECT_EQ(check.reason, row.reason) << "path of " << row.path.size() << " bytes";
        // A refused path leaves no names behind. The names alone can't tell a refusal, though: "."
        // is accepted and has none either, so callers must ask ok() or look at the reason.
        EXPECT_TRUE(check.names.empty());
    }
    EXPECT_TRUE(check_path(".").ok());
    EXPECT_TRUE(check_path(".").names.empty());
    // Only a name that is exactly ".." is refused; one that merely starts with two dots is
    // ordinary, and so are blanks and bytes beyond ASCII.
    EXPECT_EQ(check_path("a b/é/..x").names, (std::vector<std::string>{"a b", "é", "..x"}));
    EXPECT_TRUE(check_path(std::string(255, 'n')).ok());

    // check_name gives the reason itself, with an empty string for a good name. It is stricter
    // than check_path on ".", which may be a whole path but not the name of an entry.
    EXPECT_EQ(session::check_name("a/b"), "a '/' in a folder entry's name");
    EXPECT_EQ(session::check_name("."), "\".\" as a folder entry's name");
    EXPECT_EQ(session::check_name(".."), "\"..\" is not allowed");
    EXPECT_EQ(session::check_name(".hidden"), "");
}

TEST(SessionNames, EachPathHasOneEncodingThatHoldsNoBlankOrMark) {
    const std::string path = "dir with space/caf\xC3\xA9 100%!?.txt";
    const std::string text = session::encode_path(path);
    // The slash between names stays as it is, and the escapes use capital digits. '%' is escaped
    // too, or a name that holds "%20" could not be told from one with a blank.
    EXPECT_EQ(text, "dir%20with%20space/caf%C3%A9%20100%25%21%3F.txt");
    EXPECT_EQ(session::decode_path(text), path);
    // Each of these is a second way to write something, or no way at all: an escape cut short or
    // with a wrong digit, small hex digits, an escaped letter or slash that needs no escape, and a
    // blank, tab or '!' left bare.
    for (const char *bad : {"a%2", "a%2g", "a%c3", "%41", "%2F", "a b", "a\tb", "a!b"}) {
        EXPECT_FALSE(session::decode_path(bad).has_value()) << bad;
    }
    std::string every;
    // Starts at 1, since a path can't hold a NUL byte.
    for (int byte = 1; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
    EXPECT_EQ(session::decode_path(session::encode_path(every)), every);
}

TEST(SessionFields, ParsersTakeOnlyTheFormTheWritersMake) {
    EXPECT_EQ(session::parse_size("0"), 0U);
    // The largest size is 2^63 - 1; one more is refused below, though it would still fit in 64
    // unsigned bits.
    EXPECT_EQ(session::parse_size("9223372036854775807"), 9223372036854775807U);
    for (const char *bad : {"", "01", "-1", "1.0", "9223372036854775808", "12a"}) {
        EXPECT_FALSE(session::parse_size(bad).has_value()) << bad;
    }
    // Eight small hex digits with leading zeros; shorter, longer or capital forms are refused
    // below.
    EXPECT_EQ(session::crc_text(0x0000ABCDU), "0000abcd");
    EXPECT_EQ(session::parse_crc("0000abcd"), 0x0000ABCDU);
    for (const char *bad : {"abcd", "0000ABCD", "0000abcdx", "g000abcd"}) {
        EXPECT_FALSE(session::parse_crc(bad).has_value()) << bad;
    }
    const session::file_time time{1766431567, 250000000};
    EXPECT_EQ(session::time_text(time), "1766431567.250000000");
    EXPECT_EQ(session::parse_time("1766431567.250000000"), time);
    // -6 + 0.999999999 is -5.000000001: the seconds go down to the next whole number so that the
    // nanoseconds stay positive.
    EXPECT_EQ(session::parse_time("-5.000000001"), (session::file_time{-6, 999999999}));  // R3.4
    // Exactly nine decimals are required, and zero has no form with a minus sign.
    for (const char *bad : {"1766431567", "1766431567.25", "1.0000000000", "x.000000000", "-0.000000000"}) {
        EXPECT_FALSE(session::parse_time(bad).has_value()) << bad;
    }
    // The file type bits are dropped: 0100755 has the same permission bits as 0755.
    EXPECT_EQ(session::mode_text(0100755), "0755");
    EXPECT_EQ(session::parse_mode("0644"), 0644U);
    // Three or five digits, a first digit other than 0, and an 8, which is no octal digit, are all
    // refused.
    for (const char *bad : {"644", "4755", "0648", "00644"}) {
        EXPECT_FALSE(session::parse_mode(bad).has_value()) << bad;
    }
}

// R12.9, R13.5
TEST(SessionText, ControlBytesAndBadUtf8AreEscapedForATerminalAndForAReply) {
    // The two forms differ in one row: valid UTF-8 such as é stays readable in shown_text, while
    // echo_text escapes it byte by byte. Both escape the backslash, so a literal \x1B in a name
    // can't be mistaken for an escaped byte. The literals with 31m are split because a hex escape
    // would otherwise take in the digits after it.
    const struct {
        std::string bytes;
        const char *shown;
        const char *echoed;
    } rows[] = {
        {"plain", "plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\\xC3\\xA9"},
        {"\x1B[2J", "\\x1B[2J", "\\x1B[2J"},
        {"a\x7F", "a\\x7F", "a\\x7F"},
        {"\xC2\x9B" "31m", "\\xC2\\x9B31m", "\\xC2\\x9B31m"},  // C1 CSI as UTF-8
        {"\x9B" "31m", "\\x9B31m", "\\x9B31m"},                // C1 as a raw byte
        {"\xE2\x82", "\\xE2\\x82", "\\xE2\\x82"},              // cut short
        {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},              // overlong
        {"back\\slash", "back\\x5Cslash", "back\\x5Cslash"},
        {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(session::shown_text(row.bytes), row.shown) << row.shown;
        EXPECT_EQ(session::echo_text(row.bytes), row.echoed) << row.echoed;
    }
}

TEST(SessionPartFiles, NamesFitAndAreKnownAgain) {
    EXPECT_EQ(session::part_name("a.txt"), ".a.txt.parlink-part");
    const std::string long_name(255, 'x');
    const std::string part = session::part_name(long_name);
    EXPECT_LE(part.size(), 255U);
    EXPECT_NE(part, session::part_name(std::string(254, 'x') + "y"));
    EXPECT_TRUE(session::is_part_name(part));
    EXPECT_TRUE(session::is_part_name(".a.txt.parlink-part"));
    EXPECT_FALSE(session::is_part_name("a.txt.parlink-part"));
    EXPECT_FALSE(session::is_part_name(".parlink-part"));
    // The server's own: a part file's name inside, which no command may
    // give, so no PUT's part file is ever called so.
    const std::string work = session::work_part_name("upload-0123456789abcdef-1");
    EXPECT_EQ(work, "..upload-0123456789abcdef-1.parlink-part.parlink-part");
    EXPECT_TRUE(session::is_part_name(work));
    EXPECT_TRUE(session::is_part_name(work.substr(1, work.size() - 1 - 13)));
    EXPECT_TRUE(session::is_work_part_name(work));
    for (const std::string &put : {std::string("a.txt~1a2b3c4d-1"), std::string("x.parlink-part"), long_name,
                                   "." + long_name, std::string(241, 'x'), std::string(242, 'x')}) {
        EXPECT_FALSE(session::is_work_part_name(session::part_name(put))) << put;
    }
}

// R8.2: a folder read a page at a time, in one pass that keeps only the
// page's names: pages join to the whole folder sorted by the names' bytes
// (unsigned, shorter first), part files left out; AFTER need not be a
// name there; a folder over the bound is not read; the reading stops when
// its watcher says so.  The same on every seam.
std::vector<std::string> paged_names() {
    // Seven names for the order of bytes and 2100 numbered ones, 2107 in all. The numbers run from
    // 10000 to 12099, all of five digits, so their order as text is their order as numbers.
    std::vector<std::string> names{"a", "a\x01", "ab", "Z", "\xC3\xA9", "\xFF", "~"};
    for (int i = 0; i < 2100; ++i) names.push_back("n" + std::to_string(10000 + i));
    return names;
}

// The caller must have filled the folder with paged_names and exactly one part file; the bound
// check below counts on that one extra name.
void expect_pages(session::file_system &fs, const session::path_names &folder) {
    std::vector<std::string> sorted = paged_names();
    // std::string compares its characters as unsigned, so "\xFF" sorts last even where char is
    // signed. The two checks that follow make sure of it.
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.front(), "Z");
    ASSERT_EQ(sorted.back(), "\xFF");
    std::vector<std::string> joined;
    std::string after;
    // Pages of 1000 cut 2107 names into 1000, 1000 and 107, so only the third has nothing after
    // it. The last name of each page is the AFTER of the next.
    for (const bool more : {true, true, false}) {
        session::folder_page page;
        ASSERT_EQ(fs.list_page(folder, after, 1000, session::folder_names_max, {}, page), 0);
        EXPECT_EQ(page.more, more);
        ASSERT_FALSE(page.entries.empty());
        for (const session::entry &e : page.entries) joined.push_back(e.name);
        after = page.entries.back().name;
    }
    EXPECT_EQ(joined, sorted);
    session::folder_page page;
    // This name isn't in the folder; it sorts between n10499 and n10500, so the page starts at
    // n10500.
    ASSERT_EQ(fs.list_page(folder, "n10499x", 2, session::folder_names_max, {}, page), 0);
    ASSERT_EQ(page.entries.size(), 2U);
    EXPECT_EQ(page.entries[0].name, "n10500");
    EXPECT_EQ(page.entries[1].name, "n10501");
    EXPECT_TRUE(page.more);
    // Past the last name the page is empty and the call still succeeds. The page is used again on
    // purpose: the entries of the call before must be gone.
    ASSERT_EQ(fs.list_page(folder, "\xFF", 1000, session::folder_names_max, {}, page), 0);
    EXPECT_TRUE(page.entries.empty());
    EXPECT_FALSE(page.more);
    // The bound counts every name read, part files among them.
    EXPECT_EQ(fs.list_page(folder, "", 1000, sorted.size(), {}, page), EFBIG);
    EXPECT_EQ(fs.list_page(folder, "", 1000, sorted.size() + 1, {}, page), 0);
    uint64_t seen = 0;
    // The watcher is given the count of names read so far and ends the reading by returning false,
    // here from 1000 on.
    const auto stop = [&seen](uint64_t read) {
        seen = read;
        return read < 1000;
    };
    EXPECT_EQ(fs.list_page(folder, "", 1000, session::folder_names_max, stop, page), ECANCELED);
    EXPECT_GE(seen, 1000U);
    // Well short of the 2108 names there, so the watcher has to be asked often enough to stop the
    // reading soon after it says so.
    EXPECT_LT(seen, 1500U);
}

// R8.2, on the memory seam.
TEST(MemorySeam, AFolderIsReadAPageAtATime) {
    session::memory_fs fs;
    for (const std::string &name : paged_names()) fs.add_file("many/" + name, "");
    fs.add_file("many/" + session::part_name("n10001"), "");
    expect_pages(fs, {"many"});
}

// The served folder holds a file, a folder, a link to a folder outside
// and a link to a folder inside; outside lies a secret.
class PosixSeam : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        session::posix_fs_force_walk(GetParam());
        const auto root = scratch.path() / "served";
        std::filesystem::create_directories(root / "inner");
        std::filesystem::create_directories(scratch.path() / "outside");
        support::write_file(scratch.path() / "outside" / "secret", "secret");
        support::write_file(root / "inner" / "file", "inside");
        std::filesystem::create_directory_symlink(scratch.path() / "outside", root / "out");
        std::filesystem::create_directory_symlink("inner", root / "in");
        std::filesystem::create_symlink(scratch.path() / "outside" / "secret", root / "secret-link");
        session::status opened;
        fs = session::open_posix_fs(root.string(), opened);
        ASSERT_TRUE(fs) << opened.text;
    }
    void TearDown() override { session::posix_fs_force_walk(false); }

    // Declared before fs, so that fs is destroyed first, while the folder it was opened on is
    // still there.
    support::scratch_dir scratch{"session-seam"};
    std::unique_ptr<session::file_system> fs;
};

// R4.3, R12.1
TEST_P(PosixSeam, NoSymbolicLinkIsFollowedOnTheWayOrAtTheEnd) {
    std::unique_ptr<session::reader> source;
    EXPECT_EQ(fs->open_read({"out", "secret"}, false, source), ELOOP);
    // This link leads to a folder inside the served one and is refused all the same: where a link
    // ends up makes no difference.
    EXPECT_EQ(fs->open_read({"in", "file"}, false, source), ELOOP);
    EXPECT_EQ(fs->open_read({"secret-link"}, false, source), ELOOP);
    std::vector<session::entry> entries;
    EXPECT_EQ(fs->list({"out"}, entries), ELOOP);
    EXPECT_EQ(fs->make_folder({"out", "new"}), ELOOP);
    std::unique_ptr<session::writer> sink;
    EXPECT_EQ(fs->open_part({"out", "planted"}, 0, sink), ELOOP);
    // The error code alone would not show that nothing was created before the refusal.
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "outside" / ".planted.parlink-part"));
    EXPECT_EQ(fs->set_stamp({"secret-link"}, session::file_time{0, 0}, 0777), ELOOP);
    EXPECT_EQ(support::read_file(scratch.path() / "outside" / "secret"), "secret");
    EXPECT_EQ(fs->error_words(ELOOP), "the path goes through a symbolic link");

    EXPECT_EQ(fs->open_read({"inner", "file"}, false, source), 0);
    session::entry link;
    // stat reports on the link itself and does not fail, so a client can still see that it is
    // there.
    ASSERT_EQ(fs->stat({"out"}, link), 0);
    EXPECT_EQ(link.type, session::entry_type::link);
}

TEST_P(PosixSeam, APartFileIsRenamedOverTheFileWithItsTimeAndMode) {
    std::unique_ptr<session::writer> sink;
    ASSERT_EQ(fs->open_part({"inner", "file"}, 0, sink), 0);
    ASSERT_EQ(sink->write(reinterpret_cast<const uint8_t *>("new"), 3), 0);
    // The part file is finished before it is committed; until the commit it stays beside the old
    // file, and part_size still finds it.
    ASSERT_EQ(sink->finish(), 0);
    std::vector<session::entry> entries;
    ASSERT_EQ(fs->list({"inner"}, entries), 0);
    ASSERT_EQ(entries.size(), 1U);  // the part file is not listed
    uint64_t part_bytes = 0;
    ASSERT_EQ(fs->part_size({"inner", "file"}, part_bytes), 0);
    EXPECT_EQ(part_bytes, 3U);
    ASSERT_EQ(fs->commit_part({"inner", "file"}, session::file_time{1000000000, 5}, 0640), 0);
    const auto file = scratch.path() / "served" / "inner" / "file";
    EXPECT_EQ(support::read_file(file), "new");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640U);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(info.st_mtim.tv_nsec, 5);
    // The part file was renamed and not copied, so nothing is left under its name.
    EXPECT_EQ(fs->part_size({"inner", "file"}, part_bytes), ENOENT);
}

// R11.2: a rename that must not replace (a plain transfer's) leaves a file
// that came to the name after it was picked, and the part file stays for
// another name.
TEST_P(PosixSeam, ACommitThatMustNotReplaceLeavesAFileThatCameMeanwhile) {
    const auto root = scratch.path() / "served";
    const std::string part = session::work_part_name("send-test-1");
    std::unique_ptr<session::ranged_file> file;
    ASSERT_EQ(fs->open_upload({"taken"}, part, file), 0);
    ASSERT_EQ(file->write_at(0, reinterpret_cast<const uint8_t *>("sent"), 4), 0);
    for (const char *there : {"taken", "inner"}) {
        SCOPED_TRACE(there);
        if (std::string(there) == "taken") support::write_file(root / "taken", "came meanwhile");
        EXPECT_EQ(fs->commit_upload({there}, part, *file, session::file_time{1, 0}, 0644, false), EEXIST);
    }
    EXPECT_EQ(support::read_file(root / "taken"), "came meanwhile");
    EXPECT_EQ(support::read_file(root / "inner" / "file"), "inside");
    ASSERT_EQ(fs->commit_upload({"free"}, part, *file, session::file_time{1, 0}, 0644, false), 0);
    EXPECT_EQ(support::read_file(root / "free"), "sent");
    EXPECT_FALSE(std::filesystem::exists(root / part));
}

// Other users of the served folder plant a part file as a second name of
// a file outside, a FIFO and a file with two names: none is opened for
// writing, none changes mode, nothing of the outside file is read.
TEST_P(PosixSeam, PlantedFilesAreNeverWrittenThroughOrOpened) {
    const auto root = scratch.path() / "served";
    const auto secret = scratch.path() / "outside" / "secret";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(link(secret.c_str(), (root / ".planted.parlink-part").c_str()), 0);
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(link((root / "inner" / "file").c_str(), (root / "second").c_str()), 0);

    uint64_t size = 0;
    EXPECT_EQ(fs->part_size({"planted"}, size), EMLINK);
    std::unique_ptr<session::reader> source;
    EXPECT_EQ(fs->open_read({"planted"}, true, source), EMLINK);
    std::unique_ptr<session::writer> sink;
    EXPECT_EQ(fs->open_part({"planted"}, 3, sink), EMLINK);
    // A new part file takes the name's place; the outside file stays.
    ASSERT_EQ(fs->open_part({"planted"}, 0, sink), 0);
    ASSERT_EQ(sink->write(reinterpret_cast<const uint8_t *>("new"), 3), 0);
    ASSERT_EQ(sink->finish(), 0);
    EXPECT_EQ(support::read_file(secret), "secret");
    struct stat info {};
    ASSERT_EQ(lstat((root / ".planted.parlink-part").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1U);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    EXPECT_EQ(fs->set_stamp({"fifo"}, session::file_time{0, 0}, 0777), EINVAL);
    EXPECT_EQ(fs->open_read({"fifo"}, false, source), EINVAL);
    EXPECT_EQ(fs->set_stamp({"second"}, session::file_time{0, 0}, 0777), EMLINK);
    // R12.5: read by either name only while linked reads are allowed.
    EXPECT_EQ(fs->open_read({"second"}, false, source), 0);
    fs->set_linked_reads(false);
    EXPECT_EQ(fs->open_read({"second"}, false, source), EMLINK);
    EXPECT_EQ(fs->open_read({"inner", "file"}, false, source), EMLINK);
    ASSERT_EQ(lstat((root / "fifo").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(lstat((root / "second").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 0777, 0777U);
    ASSERT_EQ(lstat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// Old part files go: those past the age (an hour for an upload's), then
// the oldest beyond the count; those named to be kept (of open uploads,
// R12.8) stay and count.
TEST_P(PosixSeam, TheSweepKeepsPartFilesBoundedInNumberAndAge) {
    const auto folder = scratch.path() / "served" / "inner";
    const time_t now = time(nullptr);
    for (int i = 0; i < 5; ++i) {
        const auto part = folder / ("." + std::to_string(i) + ".parlink-part");
        support::write_file(part, "x");
        const timespec times[2] = {{now - 100 + i, 0}, {now - 100 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, part.c_str(), times, 0), 0);
    }
    const auto old = folder / ".old.parlink-part";
    support::write_file(old, "x");
    const timespec long_ago[2] = {{now - 30 * 24 * 3600, 0}, {now - 30 * 24 * 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), long_ago, 0), 0);
    session::part_limits limits;
    limits.per_folder = 3;
    ASSERT_EQ(fs->sweep_parts({"inner", "next"}, limits, {".0.parlink-part"}), 0);
    EXPECT_FALSE(std::filesystem::exists(old));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::filesystem::exists(folder / ("." + std::to_string(i) + ".parlink-part")), i == 0 || i == 4)
            << i;
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "file"));
    // An upload's part file goes after an hour; a PUT's stays.
    const struct {
        std::string name;
        time_t age_s;
        bool stays;
    } rows[] = {{session::work_part_name("upload-0123456789abcdef-1"), 3700, false},
                {session::work_part_name("upload-0123456789abcdef-2"), 3500, true},
                {session::part_name("put"), 3700, true}};
    for (const auto &row : rows) {
        support::write_file(folder / row.name, "x");
        const timespec then[2] = {{now - row.age_s, 0}, {now - row.age_s, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (folder / row.name).c_str(), then, 0), 0);
    }
    ASSERT_EQ(fs->sweep_parts({"inner", "next"}, session::part_limits{}, {}), 0);
    for (const auto &row : rows) EXPECT_EQ(std::filesystem::exists(folder / row.name), row.stays) << row.name;
}

// R8.2, on the POSIX seam.
TEST_P(PosixSeam, AFolderIsReadAPageAtATime) {
    const auto folder = scratch.path() / "served" / "many";
    std::filesystem::create_directory(folder);
    for (const std::string &name : paged_names()) support::write_file(folder / name, "");
    // The one part file that expect_pages needs: it must not show up in a page but does count
    // toward the bound.
    support::write_file(folder / session::part_name("n10001"), "");
    expect_pages(*fs, {"many"});
}

// Runs each PosixSeam test twice. The value goes to posix_fs_force_walk in SetUp, and the name
// given for it appears in the test's name.
INSTANTIATE_TEST_SUITE_P(BothWays, PosixSeam, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &param_info) {
                             return param_info.param ? "NameByName" : "Openat2";
                         });

}  // namespace
