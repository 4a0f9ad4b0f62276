// The mounted folder's logic in one process over the real server and
// client on the loopback (a memory file system and a memory wire), the
// mount on its virtual clock: what reaches the server at close, the errno
// values, the caches, read-ahead, listings in pages, and the link's
// state when the server stops answering.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "mount/filesystem.h"
#include "session/loopback.h"
#include "session/wire.h"

namespace mountfs {
namespace {

// The serving end as the tests see it: the loopback, with the tree's
// set-up and looks, and its faults under the names of the calls.
class served_end {
public:
    served_end() : loop_(settings_of()) {}
    // A look at the served tree or a change of it, between the mount's calls.
    template <typename Fn>
    auto tree(Fn fn) {
        return loop_.served().with_tree(fn);
    }
    session::client &peer() { return loop_.peer(); }
    session::loopback &loop() { return loop_; }

    // A file put there anew gets a new time, as a file written does.
    void put_file(const std::string &path, const std::string &content, uint32_t mode = 0644) {
        tree([&](session::memory_fs &t) {
            session::memory_fs::node &made = t.add_file(path, content);
            made.mode = mode;
            made.mtime = {++time_, 0};
        });
    }
    void put_folder(const std::string &path) {
        tree([&](session::memory_fs &t) { t.add_folder(path).mtime = {++time_, 0}; });
    }
    void put_link(const std::string &path) { tree([&](session::memory_fs &t) { t.add_link(path, "file"); }); }
    void put_other(const std::string &path) { tree([&](session::memory_fs &t) { t.add_other(path); }); }
    bool has(const std::string &path) {
        return tree([&](session::memory_fs &t) { return t.exists(path); });
    }
    std::string content(const std::string &path) {
        return tree([&](session::memory_fs &t) { return t.content(path); });
    }
    void set_capacity(uint64_t bytes) {
        tree([&](session::memory_fs &t) { t.capacity = bytes; });
    }
    uint64_t used_bytes() {
        return tree([&](session::memory_fs &t) { return t.used_bytes(); });
    }
    // Part files of uploads not yet committed or abandoned.
    size_t open_uploads() {
        return tree([&](session::memory_fs &t) { return parts_below(*t.find(".")); });
    }
    // Commands the client sent by word ("HELLO" for a hello).
    uint64_t sent(const std::string &word) { return loop_.link().sent(word); }

private:
    static session::loopback_settings settings_of() {
        session::loopback_settings s;
        s.client.name = "mount";
        s.client.draw_session = [] { return uint32_t{0x5eed0001}; };
        return s;
    }
    static size_t parts_below(const session::memory_fs::node &folder) {
        size_t count = 0;
        for (const auto &[name, child] : folder.children) {
            if (session::is_part_name(name)) ++count;
            if (child->type == entry_type::folder) count += parts_below(*child);
        }
        return count;
    }

    session::loopback loop_;
    int64_t time_ = 1700000000;
};

class mount_logic : public ::testing::Test {
protected:
    void SetUp() override {
        const session::status hello = server.peer().hello();
        ASSERT_TRUE(hello) << hello.text;
        const session::status there = fs.start({});
        ASSERT_TRUE(there) << there.text;
    }

    static mount_settings settings_of() {
        mount_settings s;
        s.timeout_s = 2;
        return s;
    }

    uint64_t budget_ms() const { return 2000 + budget_extra_ms; }

    // A new file written in one go and closed: the result of the close.
    int write_file(const std::string &name, const std::string &content, size_t piece = 4096) {
        uint64_t handle = 0;
        attributes a;
        if (int error = fs.create(root_inode, name, 0644, O_WRONLY | O_CREAT, handle, a); error != 0) return error;
        for (size_t at = 0; at < content.size(); at += piece) {
            const std::string part = content.substr(at, piece);
            if (int error = fs.write(handle, at, reinterpret_cast<const uint8_t *>(part.data()), part.size());
                error != 0) {
                fs.release(handle);
                return error;
            }
        }
        const int closed = fs.flush(handle);
        fs.release(handle);
        return closed;
    }

    uint64_t inode_of(const std::string &name) {
        attributes a;
        EXPECT_EQ(fs.lookup(root_inode, name, a), 0) << name;
        return a.inode;
    }

    std::string read_all(uint64_t handle, size_t piece = 4096) {
        std::string all;
        std::vector<uint8_t> bytes;
        for (uint64_t at = 0;; at += bytes.size()) {
            if (fs.read(handle, at, piece, bytes) != 0 || bytes.empty()) break;
            all.append(bytes.begin(), bytes.end());
        }
        return all;
    }

    served_end server;
    virtual_clock time;
    std::vector<std::string> log;
    filesystem fs{server.peer(), time, settings_of(), [this](const std::string &line) { log.push_back(line); }};
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return bytes;
}

TEST_F(mount_logic, AClosedFileHoldsWhatWasWrittenAndIsCommittedOnceWithItsChecksum) {
    const std::string content = pattern(3 * 1024 * 1024 + 17);
    ASSERT_EQ(write_file("big", content, 128 * 1024), 0);
    EXPECT_EQ(server.content("big"), content);
    EXPECT_EQ(server.sent("COMMIT"), 1U);
    // Gathered into pieces of at most 1 MiB: four writes, not 25.
    EXPECT_EQ(server.sent("WRITE"), 4U);
    EXPECT_EQ(server.open_uploads(), 0U);
}

TEST_F(mount_logic, FsyncPutsTheFileInPlaceAndLaterWritesGoOnFromIt) {
    uint64_t handle = 0;
    attributes a;
    ASSERT_EQ(fs.create(root_inode, "log", 0644, O_WRONLY | O_CREAT, handle, a), 0);
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("first "), 6), 0);
    EXPECT_FALSE(server.has("log"));
    ASSERT_EQ(fs.fsync(handle), 0);
    EXPECT_EQ(server.content("log"), "first ");
    // The server's file is changed behind the mount's back before the
    // next write copies it: the commit names the checksum of what was
    // written here, and the server refuses it.
    server.put_file("log", "FIRST ");
    ASSERT_EQ(fs.write(handle, 6, reinterpret_cast<const uint8_t *>("second"), 6), 0);
    EXPECT_EQ(fs.flush(handle), EIO);
    fs.release(handle);
    EXPECT_EQ(server.content("log"), "FIRST ");
}

TEST_F(mount_logic, WritesAtOffsetsIntoAFileThatIsThereStartFromItsCopy) {
    server.put_file("f", "0123456789");
    const uint64_t ino = inode_of("f");
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(ino, O_RDWR, handle, keep), 0);
    ASSERT_EQ(fs.write(handle, 12, reinterpret_cast<const uint8_t *>("xy"), 2), 0);
    ASSERT_EQ(fs.write(handle, 3, reinterpret_cast<const uint8_t *>("AB"), 2), 0);
    attributes a;
    ASSERT_EQ(fs.getattr(ino, a), 0);
    EXPECT_EQ(a.size, 14U);  // what was written here, before the close
    EXPECT_EQ(server.content("f"), "0123456789");  // nothing appears before the close
    ASSERT_EQ(fs.flush(handle), 0);
    fs.release(handle);
    EXPECT_EQ(server.content("f"), std::string("012AB56789\0\0xy", 14));
}

// cp's copy_file_range of a whole file into a new or emptied one is one
// COPY at the server: no byte crosses the link, the copy has the mode cp
// gave it, and from the end of the file on nothing is copied.  Any other
// range is the kernel's to read and write (EOPNOTSUPP).
TEST_F(mount_logic, CopyFileRangeOfAWholeFileIsACopyAtTheServer) {
    const std::string content = pattern(3 * 1024 * 1024 + 5);
    server.put_file("src", content);
    server.put_file("old", "old bytes");
    uint64_t in = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("src"), O_RDONLY, in, keep), 0);
    for (const char *target : {"new", "old"}) {
        SCOPED_TRACE(target);
        uint64_t out = 0;
        attributes a;
        if (std::string(target) == "new") {
            ASSERT_EQ(fs.create(root_inode, target, 0600, O_WRONLY | O_CREAT, out, a), 0);
        } else {
            ASSERT_EQ(fs.open(inode_of(target), O_WRONLY | O_TRUNC, out, keep), 0);
        }
        uint64_t copied = 0;
        EXPECT_EQ(fs.copy_file_range(in, 0, out, 0, 1, copied), EOPNOTSUPP);  // not the whole file
        EXPECT_EQ(fs.copy_file_range(in, 0, out, 0, uint64_t{1} << 30, copied), 0);
        EXPECT_EQ(copied, content.size());
        EXPECT_EQ(fs.copy_file_range(in, content.size(), out, content.size(), 4096, copied), 0);
        EXPECT_EQ(copied, 0U);
        EXPECT_EQ(fs.copy_file_range(in, 0, out, 0, content.size(), copied), EOPNOTSUPP);  // into a full one
        ASSERT_EQ(fs.flush(out), 0);
        ASSERT_EQ(fs.release(out), 0);
        EXPECT_EQ(server.content(target), content);
        ASSERT_EQ(fs.getattr(inode_of(target), a), 0);
        EXPECT_EQ(a.size, content.size());
    }
    fs.release(in);
    EXPECT_EQ(server.sent("COPY"), 2U);
    EXPECT_EQ(server.sent("WRITE"), 0U);
    EXPECT_EQ(server.sent("COMMIT"), 0U);
    EXPECT_EQ(server.tree([](session::memory_fs &t) { return t.find("new")->mode; }), 0600U);
    EXPECT_EQ(server.open_uploads(), 0U);
}

// Against a server without COPY (an older parlink) copy_file_range is
// EOPNOTSUPP, the target's empty upload is back for the writes the kernel
// falls back to, and COPY is not asked again in that session.
TEST_F(mount_logic, CopyFileRangeAgainstAServerWithoutCopyFallsBackToWrites) {
    server.loop().link().set_unknown("COPY", true);
    server.put_file("src", "content");
    uint64_t in = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("src"), O_RDONLY, in, keep), 0);
    for (int round = 0; round < 2; ++round) {
        const std::string name = "copy" + std::to_string(round);
        uint64_t out = 0;
        attributes a;
        ASSERT_EQ(fs.create(root_inode, name, 0644, O_WRONLY | O_CREAT, out, a), 0);
        uint64_t copied = 0;
        EXPECT_EQ(fs.copy_file_range(in, 0, out, 0, 7, copied), EOPNOTSUPP);
        ASSERT_EQ(fs.write(out, 0, reinterpret_cast<const uint8_t *>("content"), 7), 0);
        ASSERT_EQ(fs.flush(out), 0);
        fs.release(out);
        EXPECT_EQ(server.content(name), "content");
    }
    fs.release(in);
    EXPECT_EQ(server.sent("COPY"), 1U);
    EXPECT_EQ(server.open_uploads(), 0U);
}

TEST_F(mount_logic, AFailedCommitGivesEioAndLeavesTheOldFile) {
    server.put_file("keep", "old");
    const uint64_t ino = inode_of("keep");
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(ino, O_WRONLY | O_TRUNC, handle, keep), 0);
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("new!"), 4), 0);
    server.loop().served().fail_next("commit_upload", EIO);
    EXPECT_EQ(fs.flush(handle), EIO);
    fs.release(handle);
    EXPECT_EQ(server.content("keep"), "old");
    EXPECT_EQ(server.open_uploads(), 0U);
}

TEST_F(mount_logic, AnFtruncateOfAnOpenFileWaitsForTheClose) {
    server.put_file("f", "old content");
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("f"), O_WRONLY, handle, keep), 0);
    attribute_change change;
    change.size = 0;
    attributes a;
    ASSERT_EQ(fs.setattr(a.inode = inode_of("f"), handle, change, a), 0);
    EXPECT_EQ(a.size, 0U);
    EXPECT_EQ(fs.flush(handle), 0);  // a copy of the descriptor closed: nothing written yet
    EXPECT_EQ(server.content("f"), "old content");
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("new"), 3), 0);
    server.loop().link().set_down(true);
    EXPECT_EQ(fs.flush(handle), EIO);
    fs.release(handle);
    EXPECT_EQ(server.content("f"), "old content");
}

TEST_F(mount_logic, ModeAndTimeSetWhileAFileIsWrittenAreAppliedAfterItsCommit) {
    uint64_t handle = 0;
    attributes a;
    ASSERT_EQ(fs.create(root_inode, "x", 0600, O_WRONLY | O_CREAT, handle, a), 0);
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    attribute_change change;
    change.mode = 0751;
    change.mtime = file_time{1234567890, 5};
    ASSERT_EQ(fs.setattr(a.inode, handle, change, a), 0);
    ASSERT_EQ(fs.flush(handle), 0);
    fs.release(handle);
    time.advance(5000);
    ASSERT_EQ(fs.getattr(a.inode, a), 0);
    EXPECT_EQ(a.mode, 0751U);
    EXPECT_EQ(a.mtime, (file_time{1234567890, 5}));
}

// The server's refusal of each kind reaches the program as its errno.
TEST_F(mount_logic, RefusalsMapToTheirErrnoValues) {
    server.put_folder("full");
    server.put_file("full/a", "a");
    server.put_file("here", "h");
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "missing", a), ENOENT);
    EXPECT_EQ(fs.mkdir(root_inode, "here", 0755, a), EEXIST);
    EXPECT_EQ(fs.rmdir(root_inode, "full"), ENOTEMPTY);
    EXPECT_EQ(fs.rename(root_inode, "here", root_inode, "full", true), EEXIST);  // no replace
    session::fault_fs &disk = server.loop().served();
    disk.fail_next("stat", EACCES);
    EXPECT_EQ(fs.lookup(root_inode, "secret", a), EACCES);
    server.set_capacity(server.used_bytes() + 1024 * 1024);  // a disk that fills
    EXPECT_EQ(write_file("large", pattern(2 * 1024 * 1024)), ENOSPC);
    EXPECT_FALSE(server.has("large"));
    server.set_capacity(UINT64_MAX);
    disk.fail_next("remove", EPERM);
    EXPECT_EQ(fs.unlink(root_inode, "here"), EACCES);
    disk.set_read_only(true);
    EXPECT_EQ(fs.unlink(root_inode, "here"), EROFS);
    disk.fail_next("stat", ELOOP);  // no other value leaves the mount
    EXPECT_EQ(fs.lookup(root_inode, "odd", a), EIO);
    // A refusal is an answer: BUSY (an upload of the path is open at the
    // server) fails the write, never the link.
    disk.set_read_only(false);
    session::client &other = server.loop().peer();  // an upload of the path held open in the session
    uint32_t held = 0;
    ASSERT_TRUE(other.upload_open({"busy"}, false, held));
    EXPECT_EQ(write_file("busy", "b"), EIO);
    EXPECT_TRUE(fs.link_up());
    for (const std::string &line : log) EXPECT_EQ(line.find("the link is down"), std::string::npos) << line;
    ASSERT_TRUE(other.upload_abandon(held));
    EXPECT_EQ(write_file("busy", "b"), 0);
}

TEST_F(mount_logic, LinksDevicesAndFifosOnTheServerAreNotShown) {
    server.put_file("file", "f");
    server.put_link("link");
    server.put_other("fifo");
    uint64_t dir = 0;
    ASSERT_EQ(fs.opendir(root_inode, dir), 0);
    std::vector<folder_item> items;
    ASSERT_EQ(fs.readdir(dir, 0, 100, items), 0);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[2].name, "file");
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "link", a), ENOENT);
    time.advance(5000);
    EXPECT_EQ(fs.lookup(root_inode, "fifo", a), ENOENT);
}

TEST_F(mount_logic, AListingComesInPagesAndFillsTheCacheForLookups) {
    server.loop().served().set_page_max(3);
    for (int i = 0; i < 10; ++i) server.put_file("f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
    uint64_t dir = 0;
    ASSERT_EQ(fs.opendir(root_inode, dir), 0);
    std::vector<std::string> names;
    std::vector<folder_item> items;
    // The kernel asks for a few entries at a time, from where it got to.
    for (uint64_t index = 0;; index += items.size()) {
        ASSERT_EQ(fs.readdir(dir, index, 4, items), 0);
        if (items.empty()) break;
        for (const folder_item &item : items) names.push_back(item.name);
    }
    fs.releasedir(dir);
    ASSERT_EQ(names.size(), 12U);
    EXPECT_EQ(names[11], "f9");
    EXPECT_EQ(server.sent("LIST"), 4U);
    const uint64_t stats = server.sent("STAT");
    attributes a;
    ASSERT_EQ(fs.lookup(root_inode, "f7", a), 0);
    EXPECT_EQ(a.size, 7U);
    EXPECT_EQ(fs.lookup(root_inode, "nothing", a), ENOENT);  // the listing was whole
    EXPECT_EQ(server.sent("STAT"), stats);
}

TEST_F(mount_logic, AttributesAreTrustedForTheCacheTimeAndThePageCacheKeptWhileAFileIsUnchanged) {
    server.put_file("f", "one");
    const uint64_t ino = inode_of("f");
    attributes a;
    const uint64_t stats = server.sent("STAT");
    ASSERT_EQ(fs.getattr(ino, a), 0);
    EXPECT_EQ(server.sent("STAT"), stats);
    time.advance(1001);
    ASSERT_EQ(fs.getattr(ino, a), 0);
    EXPECT_EQ(server.sent("STAT"), stats + 1);

    uint64_t handle = 0;
    bool keep = true;
    ASSERT_EQ(fs.open(ino, O_RDONLY, handle, keep), 0);
    EXPECT_FALSE(keep);  // the first open
    fs.release(handle);
    time.advance(1001);
    ASSERT_EQ(fs.open(ino, O_RDONLY, handle, keep), 0);
    EXPECT_TRUE(keep);
    fs.release(handle);
    server.put_file("f", "two");
    time.advance(1001);
    ASSERT_EQ(fs.open(ino, O_RDONLY, handle, keep), 0);
    EXPECT_FALSE(keep);
    EXPECT_EQ(read_all(handle), "two");
    fs.release(handle);
}

TEST_F(mount_logic, SequentialReadsFetchAheadInPieces) {
    const std::string content = pattern(2 * 1024 * 1024);
    server.put_file("f", content);
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("f"), O_RDONLY, handle, keep), 0);
    EXPECT_EQ(read_all(handle, 128 * 1024), content);
    // 2 MiB in pieces of 512 KiB, and one read that finds the end.
    EXPECT_EQ(server.sent("READ"), 5U);
    fs.release(handle);
}

// Each piece of a big read or write holds the one link for about 200 ms at
// most at the link's speed, so that another program's request is not kept
// waiting longer behind a copy: pieces stay whole on a fast link, shrink
// on the cable, and stop at 64 KiB (or the size a read asks for) on a
// crawling one.
TEST(mount_pieces, AreCutSoThatOnePieceHoldsTheLinkForAtMostTheirTime) {
    struct speed_case {
        uint64_t bytes_per_s;  // 0: no time at all
        uint64_t write_most, read_most;
    };
    const speed_case cases[] = {
        {0, transfer_max_bytes, 512 * 1024},
        {2400000, 2400000 / 5, 2400000 / 5},  // the simulated cable
        {100000, 64 * 1024, 128 * 1024},
    };
    const std::string content = pattern(4 * 1024 * 1024 + 5);
    const size_t kernel_piece = 128 * 1024;
    for (const speed_case &c : cases) {
        SCOPED_TRACE(c.bytes_per_s);
        served_end server;
        virtual_clock time;
        mount_settings settings;
        ASSERT_TRUE(server.peer().hello());
        filesystem fs{server.peer(), time, settings, [](const std::string &) {}};
        const session::status there = fs.start({});
        ASSERT_TRUE(there) << there.text;
        // A link of this speed: the mount's clock moves on by the time
        // the data frames take.
        uint64_t carried = 0;
        server.loop().link().on_data = [&](char, size_t bytes) {
            if (c.bytes_per_s == 0) return;
            const uint64_t before_ms = carried * 1000 / c.bytes_per_s;
            carried += bytes;
            time.advance(carried * 1000 / c.bytes_per_s - before_ms);
        };
        uint64_t handle = 0;
        attributes a;
        ASSERT_EQ(fs.create(root_inode, "f", 0644, O_WRONLY | O_CREAT, handle, a), 0);
        for (size_t at = 0; at < content.size(); at += kernel_piece) {
            const std::string part = content.substr(at, kernel_piece);
            ASSERT_EQ(fs.write(handle, at, reinterpret_cast<const uint8_t *>(part.data()), part.size()), 0);
        }
        ASSERT_EQ(fs.flush(handle), 0);
        fs.release(handle);
        EXPECT_EQ(server.content("f"), content);

        bool keep = false;
        ASSERT_EQ(fs.open(a.inode, O_RDONLY, handle, keep), 0);
        std::string back;
        std::vector<uint8_t> bytes;
        for (uint64_t at = 0;; at += bytes.size()) {
            ASSERT_EQ(fs.read(handle, at, kernel_piece, bytes), 0);
            if (bytes.empty()) break;
            back.append(bytes.begin(), bytes.end());
        }
        fs.release(handle);
        EXPECT_EQ(back, content);

        // The largest piece of each kind after the first (which finds the
        // speed), and at least half of what fits: pieces are not cut
        // smaller than they need to be.
        std::map<std::string, uint64_t> largest;
        std::map<std::string, int> seen;
        for (const auto &[word, size] : server.loop().link().transfers()) {
            if (seen[word]++ > 0) largest[word] = std::max(largest[word], size);
        }
        EXPECT_LE(largest["WRITE"], c.write_most);
        EXPECT_GE(largest["WRITE"], c.write_most / 2);
        EXPECT_LE(largest["READ"], c.read_most);
        EXPECT_GE(largest["READ"], c.read_most / 2);
    }
}

TEST_F(mount_logic, RenameMovesWhatIsBelowAndKeepsNoReplace) {
    server.put_folder("d");
    server.put_file("d/f", "inside");
    server.put_file("other", "o");
    attributes d;
    ASSERT_EQ(fs.lookup(root_inode, "d", d), 0);
    attributes f;
    ASSERT_EQ(fs.lookup(d.inode, "f", f), 0);
    EXPECT_EQ(fs.rename(root_inode, "other", root_inode, "d", false), EISDIR);
    ASSERT_EQ(fs.rename(root_inode, "d", root_inode, "e", false), 0);
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(f.inode, O_RDONLY, handle, keep), 0);
    EXPECT_EQ(read_all(handle), "inside");
    fs.release(handle);
    EXPECT_EQ(fs.rename(root_inode, "other", root_inode, "e", true), EEXIST);
    EXPECT_TRUE(server.has("other"));
}

// ---- The link gone ------------------------------------------------------

TEST_F(mount_logic, ALinkDownFailsAtOnceAndAHelloIsTriedAtMostOnceASecond) {
    server.put_file("f", "x");
    server.loop().link().set_down(true);
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("the link is down"), std::string::npos) << log[0];
    const uint64_t hellos = server.sent("HELLO");
    const uint64_t calls = server.sent("STAT") + hellos;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    EXPECT_EQ(server.sent("STAT") + server.sent("HELLO"), calls);
    EXPECT_EQ(fs.getattr(root_inode, a), 0);  // the mount point answers
    time.advance(1000);
    EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    EXPECT_EQ(server.sent("HELLO"), hellos + 1);  // one new hello
    EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    EXPECT_EQ(server.sent("HELLO"), hellos + 1);
    server.loop().link().set_down(false);
    time.advance(1000);
    EXPECT_EQ(fs.lookup(root_inode, "f", a), 0);
    ASSERT_EQ(log.size(), 2U);
    EXPECT_NE(log[1].find("the link is back"), std::string::npos) << log[1];
}

TEST_F(mount_logic, AServerThatDoesNotAnswerCostsOneBudgetThenEveryOperationFailsAtOnce) {
    server.loop().link().set_hang(true);
    auto waiting = std::async(std::launch::async, [this] {
        attributes a;
        return fs.lookup(root_inode, "f", a);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    attributes root;
    EXPECT_EQ(fs.getattr(root_inode, root), 0);  // while the link thread waits
    time.advance(budget_ms() - 1);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    time.advance(1);
    EXPECT_EQ(waiting.get(), EIO);
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "g", a), EIO);
    time.advance(1000);  // a hello is due, but the call that hangs holds the link
    EXPECT_EQ(fs.lookup(root_inode, "g", a), EIO);
    server.loop().link().set_hang(false);
}

TEST_F(mount_logic, AfterANewHelloFilesBeingWrittenFailAndFilesBeingReadGoOn) {
    server.put_file("r", "read me");
    uint64_t reading = 0, writing = 0;
    bool keep = false;
    attributes a;
    ASSERT_EQ(fs.open(inode_of("r"), O_RDONLY, reading, keep), 0);
    ASSERT_EQ(fs.create(root_inode, "w", 0644, O_WRONLY | O_CREAT, writing, a), 0);
    ASSERT_EQ(fs.write(writing, 0, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    server.loop().link().set_down(true);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(fs.read(reading, 0, 100, bytes), EIO);
    server.loop().link().set_down(false);
    server.loop().restart();
    time.advance(1000);
    EXPECT_EQ(read_all(reading), "read me");
    EXPECT_EQ(fs.write(writing, 3, reinterpret_cast<const uint8_t *>("d"), 1), EIO);
    EXPECT_EQ(fs.flush(writing), EIO);
    fs.release(writing);
    fs.release(reading);
    EXPECT_FALSE(server.has("w"));
}

// R4.4: a name whose path makes a command longer than one frame is
// refused before anything is sent, and the program is told ENAMETOOLONG.
TEST_F(mount_logic, ANameWhosePathDoesNotFitInACommandIsTooLong) {
    const std::string long_name(255, '\xff');  // 765 bytes encoded
    server.put_folder(long_name);
    server.put_folder(long_name + "/" + long_name);
    attributes a;
    ASSERT_EQ(fs.lookup(root_inode, long_name, a), 0);
    ASSERT_EQ(fs.lookup(a.inode, long_name, a), 0);
    const uint64_t deep = a.inode;
    const uint64_t stats = server.sent("STAT");
    EXPECT_EQ(fs.lookup(deep, long_name, a), ENAMETOOLONG);
    uint64_t handle = 0;
    EXPECT_EQ(fs.create(deep, long_name, 0644, O_WRONLY | O_CREAT, handle, a), ENAMETOOLONG);
    EXPECT_EQ(fs.mkdir(deep, long_name, 0755, a), ENAMETOOLONG);
    EXPECT_EQ(server.sent("STAT"), stats);
}

}  // namespace
}  // namespace mountfs
