// The mounted folder's logic in one process over the real server and
// client on the loopback (a memory file system and a memory wire), the
// mount on its virtual clock: what reaches the server at close, the errno
// values, the caches, read-ahead, listings in pages, the link's state
// when the server stops answering, the deadline of a request, programs
// that give up, small requests first, and a hostile server's endless
// listing (a fault of the loopback's channel).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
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
    void put_link(const std::string &path) {
        tree([&](session::memory_fs &t) { t.add_link(path, "file"); });
    }
    void put_other(const std::string &path) {
        tree([&](session::memory_fs &t) { t.add_other(path); });
    }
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
    // Compression off: these tests count the time of data frames for
    // files of a known size (mount_compression below turns it on).
    static session::loopback_settings settings_of() {
        session::loopback_settings s;
        s.client.name = "mount";
        s.client.compress = {session::compression::how::off, 0};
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

// Data frames that stop coming, as from a server stopped part way: each
// data frame the client takes or sends moves the mount's clock on by
// step_ms (a slow link) until `after` of them have come since arm(); the
// next one waits (no frame either way) until release().
class data_stall {
public:
    explicit data_stall(virtual_clock &time) : time_(time) {}
    void hook(session::fault_channel &link) {
        link.on_data = [this](char, size_t) { on_frame(); };
    }
    void arm(uint64_t after, uint64_t step_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        after_ = after;
        step_ms_ = step_ms;
        seen_ = 0;
        reached_ = released_ = false;
    }
    void wait_reached() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return reached_; });
        // The mount's waiting thread looks at the frames every
        // millisecond: let it see the last one before the clock moves.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            after_ = UINT64_MAX;
            step_ms_ = 0;
        }
        changed_.notify_all();
    }

private:
    void on_frame() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (seen_++ < after_) {
            time_.advance(step_ms_);
            return;
        }
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    virtual_clock &time_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t after_ = UINT64_MAX, step_ms_ = 0, seen_ = 0;
    bool reached_ = false, released_ = false;
};

// A request of another program: on its own thread.
template <typename Fn>
std::future<int> later(Fn op) {
    return std::async(std::launch::async, op);
}
bool still_waits(std::future<int> &f) {
    return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
}

class mount_logic : public ::testing::Test {
protected:
    void SetUp() override {
        const session::status hello = server.peer().hello();
        ASSERT_TRUE(hello) << hello.text;
        const session::status there = fs.start({});
        ASSERT_TRUE(there) << there.text;
        stall.hook(server.loop().link());
    }
    void TearDown() override {
        stall.release();
        server.loop().link().set_hang(false);
    }

    static mount_settings settings_of() {
        mount_settings s;
        s.timeout_s = 2;
        return s;
    }

    uint64_t limit_ms() const { return request_limit_ms(2); }

    // A new file written in one go and closed: the result of the close.
    int write_file(const std::string &name, const std::string &content, size_t piece = 4096) {
        uint64_t handle = 0;
        attributes a;
        // A failed create leaves no handle to release, so this return skips the clean-up that the
        // later ones need.
        if (int error = fs.create(root_inode, name, 0644, O_WRONLY | O_CREAT, handle, a); error != 0) return error;
        for (size_t at = 0; at < content.size(); at += piece) {
            const std::string part = content.substr(at, piece);
            if (int error = fs.write(handle, at, reinterpret_cast<const uint8_t *>(part.data()), part.size());
                error != 0) {
                // The handle is given back on failure too, without a flush, so the part written so
                // far is not committed.
                fs.release(handle);
                return error;
            }
        }
        // Writes may have been gathered without reaching the server, so the result of the flush
        // decides whether the file was stored.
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
        // Moves on by what was returned, not by what was asked for, so short reads leave no gap.
        // An error ends the loop just as the end of the file does; callers notice it by comparing
        // the content.
        for (uint64_t at = 0;; at += bytes.size()) {
            if (fs.read(handle, at, piece, bytes) != 0 || bytes.empty()) break;
            all.append(bytes.begin(), bytes.end());
        }
        return all;
    }

    served_end server;
    virtual_clock time;
    data_stall stall{time};
    std::vector<std::string> log;
    filesystem fs{server.peer(), time, settings_of(), [this](const std::string &line) { log.push_back(line); }};
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    // i * 7 alone would repeat after 256 bytes; the i / 251 term shifts the later blocks, so
    // misplaced pieces show. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xff = 1.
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
    // Until the fsync the new name does not exist on the server, although the create and the write
    // succeeded.
    EXPECT_FALSE(server.has("log"));
    ASSERT_EQ(fs.fsync(handle), 0);
    EXPECT_EQ(server.content("log"), "first ");
    // The server's file is changed behind the mount's back before the
    // next write copies it: the commit names the checksum of what was
    // written here, and the server refuses it.
    server.put_file("log", "FIRST ");
    // The replaced content has the same six bytes of length, so a size comparison would miss the
    // change. The write itself succeeds; the refusal comes at the flush as EIO.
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
    EXPECT_EQ(a.size, 14U);                        // what was written here, before the close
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

// Every close puts in place what the file now is, an emptied one too, for
// the kernel does not wait for the release of the last one; the time and
// mode go in with the content, so that no look sees the one without the
// other (no STAMP after the commit).
TEST_F(mount_logic, EveryClosePutsTheFileInPlaceAnEmptiedOneTooWithItsModeAndTime) {
    struct one_case {
        const char *what;
        bool there_before;
        bool two_handles;  // writes through both, then ftruncate(fd2, 0)
    };
    for (const one_case &c : {one_case{"O_TRUNC and no write", true, false},
                              one_case{"two handles, writes, ftruncate to 0", false, true},
                              one_case{"a file there, two handles, ftruncate to 0", true, true}}) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("f") + std::to_string(c.there_before) + std::to_string(c.two_handles);
        if (c.there_before) server.put_file(name, "old content", 0640);
        uint64_t first = 0, second = 0;
        bool keep = false;
        attributes a;
        if (!c.there_before) {
            ASSERT_EQ(fs.create(root_inode, name, 0640, O_WRONLY | O_CREAT, first, a), 0);
        } else {
            ASSERT_EQ(fs.open(inode_of(name), O_WRONLY | (c.two_handles ? 0 : O_TRUNC), first, keep), 0);
        }
        const uint64_t ino = inode_of(name);
        if (c.two_handles) {
            ASSERT_EQ(fs.write(first, 0, reinterpret_cast<const uint8_t *>("data"), 4), 0);
            ASSERT_EQ(fs.open(ino, O_WRONLY, second, keep), 0);
            ASSERT_EQ(fs.write(second, 4, reinterpret_cast<const uint8_t *>("zz"), 2), 0);
            attribute_change change;
            change.size = 0;
            ASSERT_EQ(fs.setattr(ino, second, change, a), 0);
        }
        ASSERT_EQ(fs.getattr(ino, a), 0);
        const file_time shown = a.mtime;
        ASSERT_EQ(fs.flush(first), 0);
        EXPECT_TRUE(server.has(name));
        EXPECT_EQ(server.content(name), "");
        if (c.two_handles) {
            ASSERT_EQ(fs.flush(second), 0);
            EXPECT_EQ(fs.release(second), 0);
        }
        EXPECT_EQ(fs.release(first), 0);
        EXPECT_EQ(server.tree([&](session::memory_fs &t) { return t.find(name)->mode; }), 0640U);
        // The time the mount showed while it was written, to the nanosecond.
        EXPECT_EQ(server.tree([&](session::memory_fs &t) { return t.find(name)->mtime; }), shown);
        time.advance(5000);
        ASSERT_EQ(fs.getattr(ino, a), 0);
        EXPECT_EQ(a.size, 0U);
        EXPECT_EQ(a.mode, 0640U);
        EXPECT_EQ(a.mtime, shown);
    }
    EXPECT_EQ(server.sent("STAMP"), 0U);
    EXPECT_EQ(server.open_uploads(), 0U);
}

TEST_F(mount_logic, ModeAndTimeSetWhileAFileIsWrittenAreAppliedAfterItsCommit) {
    uint64_t handle = 0;
    attributes a;
    ASSERT_EQ(fs.create(root_inode, "x", 0600, O_WRONLY | O_CREAT, handle, a), 0);
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("abc"), 3), 0);
    attribute_change change;
    change.mode = 0751;
    change.mtime = file_time{1234567890, 5};
    // The new file is not on the server yet, so mode and time have to be held back until the
    // commit has put it there.
    ASSERT_EQ(fs.setattr(a.inode, handle, change, a), 0);
    ASSERT_EQ(fs.flush(handle), 0);
    fs.release(handle);
    // Lets the cached attributes grow old, so that getattr shows what the server holds and not
    // what setattr remembered.
    time.advance(5000);
    ASSERT_EQ(fs.getattr(a.inode, a), 0);
    EXPECT_EQ(a.mode, 0751U);
    EXPECT_EQ(a.mtime, (file_time{1234567890, 5}));
}

// R8.21: chmod, mkdir's mode and a created file's mode are set as given,
// the serving end's mask (022 here) not applied; set-id and sticky bits
// are refused with EPERM, not dropped.  Against an older server without
// CHMOD modes go as before (less its mask), and CHMOD is not asked again
// until a new hello.
TEST_F(mount_logic, ModesAreSetAsGivenAndSetIdBitsAreRefused) {
    const auto mode_at = [this](const std::string &path) {
        return server.tree([&](session::memory_fs &t) { return t.find(path)->mode; });
    };
    server.put_file("f", "f", 0644);
    const uint64_t f = inode_of("f");
    attributes a;
    attribute_change change;
    change.mode = 0777;
    ASSERT_EQ(fs.setattr(f, std::nullopt, change, a), 0);
    EXPECT_EQ(a.mode, 0777U);
    EXPECT_EQ(mode_at("f"), 0777U);
    ASSERT_EQ(fs.mkdir(root_inode, "d", 0777, a), 0);
    EXPECT_EQ(a.mode, 0777U);
    EXPECT_EQ(mode_at("d"), 0777U);
    uint64_t handle = 0;
    ASSERT_EQ(fs.create(root_inode, "new", 0666, O_WRONLY | O_CREAT, handle, a), 0);
    ASSERT_EQ(fs.flush(handle), 0);
    fs.release(handle);
    EXPECT_EQ(mode_at("new"), 0666U);
    server.put_file("there", "t", 0640);  // came at the other end: open(O_CREAT) keeps its mode
    ASSERT_EQ(fs.create(root_inode, "there", 0777, O_WRONLY | O_CREAT, handle, a), 0);
    ASSERT_EQ(fs.flush(handle), 0);
    fs.release(handle);
    EXPECT_EQ(mode_at("there"), 0640U);
    for (const uint32_t bits : {04755U, 02755U, 01777U}) {
        SCOPED_TRACE(bits);
        change.mode = bits;
        EXPECT_EQ(fs.setattr(f, std::nullopt, change, a), EPERM);
        EXPECT_EQ(fs.mkdir(root_inode, "s", bits, a), EPERM);
        EXPECT_EQ(fs.create(root_inode, "s", bits, O_WRONLY | O_CREAT, handle, a), EPERM);
    }
    EXPECT_EQ(mode_at("f"), 0777U);
    EXPECT_FALSE(server.has("s"));
    server.loop().link().set_unknown("CHMOD", true);
    const uint64_t asked = server.sent("CHMOD");
    for (const uint32_t bits : {0666U, 0777U}) {
        change.mode = bits;
        ASSERT_EQ(fs.setattr(f, std::nullopt, change, a), 0);
        EXPECT_EQ(mode_at("f"), bits & ~022U);
    }
    EXPECT_EQ(server.sent("CHMOD"), asked + 1);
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
    // Pages written here whose upload failed are not the file's: the file
    // is the same at the other end, but the next open drops them.
    ASSERT_EQ(fs.open(ino, O_WRONLY, handle, keep), 0);
    ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("TWO"), 3), 0);
    server.loop().served().fail_next("commit_upload", EIO);
    EXPECT_EQ(fs.flush(handle), EIO);
    fs.release(handle);
    EXPECT_EQ(server.content("f"), "two");
    ASSERT_EQ(fs.open(ino, O_RDONLY, handle, keep), 0);
    EXPECT_FALSE(keep);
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
    // Replacement is allowed here, so what refuses the rename is that a file cannot take the place
    // of a folder.
    EXPECT_EQ(fs.rename(root_inode, "other", root_inode, "d", false), EISDIR);
    ASSERT_EQ(fs.rename(root_inode, "d", root_inode, "e", false), 0);
    uint64_t handle = 0;
    bool keep = false;
    // This inode was looked up as d/f; after the rename it must lead to e/f without a new lookup.
    ASSERT_EQ(fs.open(f.inode, O_RDONLY, handle, keep), 0);
    EXPECT_EQ(read_all(handle), "inside");
    fs.release(handle);
    // The same kind of target as before, but with no replacement asked for EEXIST comes first, not
    // EISDIR.
    EXPECT_EQ(fs.rename(root_inode, "other", root_inode, "e", true), EEXIST);
    EXPECT_TRUE(server.has("other"));
}

// ---- The link gone ------------------------------------------------------

TEST_F(mount_logic, WhileTheLinkIsDownARequestWaitsASecondAtMostForTheNextHello) {
    server.put_file("f", "x");
    server.loop().link().set_down(true);
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_NE(log[0].find("the link is down"), std::string::npos) << log[0];
    EXPECT_EQ(fs.getattr(root_inode, a), 0);  // the mount point answers
    // The first request after that sends a hello at once; the next one
    // is due a second later: a request waits for it, and fails when it
    // gets no answer.
    const uint64_t hellos = server.sent("HELLO");
    time.advance(500);
    EXPECT_EQ(fs.lookup(root_inode, "f", a), EIO);
    EXPECT_EQ(server.sent("HELLO"), hellos + 1);
    time.advance(500);
    auto looking = later([&] { return fs.lookup(root_inode, "f", a); });
    EXPECT_TRUE(still_waits(looking));
    time.advance(499);
    EXPECT_TRUE(still_waits(looking));
    EXPECT_EQ(server.sent("HELLO"), hellos + 1);
    time.advance(1);
    EXPECT_EQ(looking.get(), EIO);
    EXPECT_EQ(server.sent("HELLO"), hellos + 2);
    // The server back: the first request after it succeeds, at the hello
    // due within its second.
    server.loop().link().set_down(false);
    time.advance(400);
    auto back = later([&] { return fs.lookup(root_inode, "f", a); });
    EXPECT_TRUE(still_waits(back));
    time.advance(599);
    EXPECT_TRUE(still_waits(back));
    time.advance(1);
    EXPECT_EQ(back.get(), 0);
    EXPECT_EQ(server.sent("HELLO"), hellos + 3);
    ASSERT_EQ(log.size(), 2U);
    EXPECT_NE(log[1].find("the link is back"), std::string::npos) << log[1];
}

TEST_F(mount_logic, AServerThatDoesNotAnswerCostsOneLimitThenEveryRequestFailsWithinASecond) {
    server.loop().link().set_hang(true);
    auto waiting = later([this] {
        attributes a;
        return fs.lookup(root_inode, "f", a);
    });
    EXPECT_TRUE(still_waits(waiting));
    attributes root;
    EXPECT_EQ(fs.getattr(root_inode, root), 0);  // while the link thread waits
    time.advance(limit_ms() - 1);
    EXPECT_TRUE(still_waits(waiting));
    time.advance(1);
    EXPECT_EQ(waiting.get(), EIO);
    // The call that hangs still holds the link: the hello due waits
    // behind it, and each request gives up a second after its entry.
    time.advance(500);
    for (int i = 0; i < 2; ++i) {
        auto next = later([this] {
            attributes a;
            return fs.lookup(root_inode, "g", a);
        });
        EXPECT_TRUE(still_waits(next));
        time.advance(999);
        EXPECT_TRUE(still_waits(next));
        time.advance(1);
        EXPECT_EQ(next.get(), EIO);
    }
}

TEST_F(mount_logic, ARequestFailsALimitAfterTheLinksLastFrameAndNeverWhileFramesCome) {
    server.put_file("big", pattern(2 * 1024 * 1024));
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("big"), O_RDONLY, handle, keep), 0);
    // 20 ms a data frame: the first piece (512 KiB) takes over 5 s, more
    // than the limit, and is waited for.
    stall.arm(UINT64_MAX, 20);
    std::vector<uint8_t> bytes;
    const uint64_t started = time.now_ms();
    ASSERT_EQ(fs.read(handle, 0, 4096, bytes), 0);
    EXPECT_GT(time.now_ms() - started, limit_ms());
    // Frames stop 50 frames (1 s) into the next piece: the request fails
    // a limit after the last one, not a limit after its start.
    stall.arm(50, 20);
    auto reading = later([&] {
        std::vector<uint8_t> more;
        return fs.read(handle, 1024 * 1024, 256 * 1024, more);
    });
    stall.wait_reached();
    time.advance(limit_ms() - 1);
    EXPECT_TRUE(still_waits(reading));
    time.advance(1);
    EXPECT_EQ(reading.get(), EIO);
    EXPECT_NE(log.back().find("the link is down"), std::string::npos) << log.back();
}

TEST_F(mount_logic, AProgramThatGivesUpEndsItsRequestAtOnceAndTheLinkGoesOn) {
    server.put_file("big", pattern(1024 * 1024));
    server.put_file("f", "x");
    uint64_t handle = 0;
    bool keep = false;
    ASSERT_EQ(fs.open(inode_of("big"), O_RDONLY, handle, keep), 0);
    stall.arm(5, 0);
    // The read that holds the link, and a lookup waiting for its turn.
    std::atomic<request_scope *> reader{nullptr}, looker{nullptr};
    auto as_request = [this](std::atomic<request_scope *> &slot, const std::function<int()> &op) {
        request_scope scope(time.now_ms());
        slot = &scope;
        const int result = op();
        slot = nullptr;
        return result;
    };
    auto reading = later([&] {
        return as_request(reader, [&] {
            std::vector<uint8_t> bytes;
            return fs.read(handle, 0, 4096, bytes);
        });
    });
    stall.wait_reached();
    auto looking = later([&] {
        return as_request(looker, [&] {
            attributes a;
            return fs.lookup(root_inode, "f", a);
        });
    });
    while (reader.load() == nullptr || looker.load() == nullptr) std::this_thread::yield();
    EXPECT_TRUE(still_waits(looking));
    reader.load()->interrupt();
    EXPECT_EQ(reading.get(), EINTR);  // no time passed on the mount's clock
    looker.load()->interrupt();
    EXPECT_EQ(looking.get(), EINTR);
    // The read given up finishes on its own; the next request waits for it.
    stall.release();
    attributes a;
    EXPECT_EQ(fs.lookup(root_inode, "f", a), 0);
    EXPECT_TRUE(fs.link_up());
    EXPECT_TRUE(log.empty());
}

// R8.13: a program killed while it writes a new file closes it with an
// interrupted flush (the kernel's, for a dying process); its upload ends
// at the server all the same, the part file removed and the upload slot
// free, and nothing is put in place.  Before, each such close left its
// upload open for an hour: eight of them took every slot of the session
// (8), and the next new file could not be written.
TEST_F(mount_logic, AnInterruptedCloseEndsItsUploadAtTheServer) {
    const std::string bytes = pattern(256 * 1024);
    for (int i = 0; i < 9; ++i) {
        const std::string name = "copy" + std::to_string(i);
        SCOPED_TRACE(name);
        uint64_t handle = 0;
        attributes a;
        ASSERT_EQ(fs.create(root_inode, name, 0644, O_WRONLY | O_CREAT, handle, a), 0);
        ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
        stall.arm(3, 0);
        std::atomic<request_scope *> closer{nullptr};
        auto closing = later([&] {
            request_scope scope(time.now_ms());
            closer = &scope;
            const int result = fs.flush(handle);
            closer = nullptr;
            return result;
        });
        stall.wait_reached();  // the flush sends what was written
        while (closer.load() == nullptr) std::this_thread::yield();
        closer.load()->interrupt();
        stall.release();
        EXPECT_NE(closing.get(), 0);
        fs.release(handle);
        EXPECT_FALSE(server.has(name));
        EXPECT_EQ(server.open_uploads(), 0U);
    }
    EXPECT_EQ(server.open_uploads(), 0U);
    EXPECT_EQ(write_file("after", "a"), 0);
    EXPECT_EQ(server.content("after"), "a");
}

TEST_F(mount_logic, ASmallRequestGoesOnTheLinkBeforeDataRequestsThatWait) {
    std::vector<uint64_t> handles;
    for (const char *name : {"a", "b", "c", "d"}) {
        server.put_file(name, pattern(256 * 1024));
        uint64_t handle = 0;
        bool keep = false;
        ASSERT_EQ(fs.open(inode_of(name), O_RDONLY, handle, keep), 0);
        handles.push_back(handle);
    }
    server.put_file("e", "small");
    const size_t before = server.loop().link().transfers().size();
    auto read_of = [this](uint64_t handle) {
        return later([this, handle] {
            std::vector<uint8_t> bytes;
            return fs.read(handle, 0, 4096, bytes);
        });
    };
    stall.arm(5, 0);
    std::vector<std::future<int>> reads;
    reads.push_back(read_of(handles[0]));
    stall.wait_reached();
    // Three more reads wait for the link, then a lookup.
    for (size_t i = 1; i < handles.size(); ++i) reads.push_back(read_of(handles[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto looking = later([this] {
        attributes a;
        return fs.lookup(root_inode, "e", a);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stall.release();
    EXPECT_EQ(looking.get(), 0);
    for (auto &r : reads) EXPECT_EQ(r.get(), 0);
    std::vector<std::string> words;
    const auto all = server.loop().link().transfers();
    for (size_t i = before; i < all.size(); ++i) words.push_back(all[i].first);
    const std::vector<std::string> expected = {"READ", "STAT", "READ", "READ", "READ"};
    EXPECT_EQ(words, expected);
}

// A hostile server whose every listing page holds 1,000 new names and
// says more follow (up to 1,200,000 names, so that a mount without a
// bound ends too): the listing fails at R13.1's bound, one page held.
TEST_F(mount_logic, AnEndlessListingFailsAtTheBoundWithItsMemoryBounded) {
    server.loop().link().set_endless_listing(1200000);
    const uint64_t pages_before = server.sent("LIST");
    uint64_t handle = 0;
    ASSERT_EQ(fs.opendir(root_inode, handle), 0);
    const size_t heap_before = mallinfo2().uordblks;
    size_t heap_most = heap_before;
    uint64_t index = 0;
    int error = 0;
    std::vector<folder_item> items;
    for (;;) {
        error = fs.readdir(handle, index, 64, items);
        if (error != 0 || items.empty()) break;
        index += items.size();
        if (index % 65536 < 64) heap_most = std::max(heap_most, mallinfo2().uordblks);
    }
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(index, 2 + 1000000U);  // ".", ".." and the bound's entries
    EXPECT_EQ(server.sent("LIST") - pages_before, 1001U);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("more than 1000000 entries"), std::string::npos) << log.back();
    EXPECT_EQ(fs.readdir(handle, index, 64, items), EIO);  // and stays so
    // One page held and at most entries_cached_max entries in the cache.
    EXPECT_LT(heap_most - heap_before, size_t{64} << 20);
    fs.releasedir(handle);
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

// A name over 255 bytes is too long for every operation that takes one,
// refused before anything is sent.
TEST_F(mount_logic, ANameOver255BytesIsTooLong) {
    const std::string name(256, 'n');
    server.put_file("there", "x");
    server.put_folder("folder");
    const uint64_t folder = inode_of("folder");
    const uint64_t stats = server.sent("STAT");
    attributes a;
    uint64_t handle = 0;
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"lookup", [&] { return fs.lookup(folder, name, a); }},
        {"create", [&] { return fs.create(folder, name, 0644, O_WRONLY | O_CREAT, handle, a); }},
        {"mkdir", [&] { return fs.mkdir(folder, name, 0755, a); }},
        {"unlink", [&] { return fs.unlink(folder, name); }},
        {"rmdir", [&] { return fs.rmdir(folder, name); }},
        {"rename to it", [&] { return fs.rename(root_inode, "there", folder, name, false); }},
    };
    for (const auto &[what, call] : calls) EXPECT_EQ(call(), ENAMETOOLONG) << what;
    EXPECT_EQ(server.sent("STAT"), stats);
    EXPECT_EQ(server.sent("UPLOAD") + server.sent("MKDIR") + server.sent("REMOVE") + server.sent("RMDIR") +
                  server.sent("RENAME"),
              0U);
    EXPECT_EQ(fs.lookup(folder, std::string(255, 'n'), a), ENOENT);  // 255 bytes is a name
}

// The names at the server that none of this folder's entries has, as a
// listing of the served tree's top shows them.
std::vector<std::string> served_names(served_end &server) {
    return server.tree([](session::memory_fs &t) {
        std::vector<std::string> names;
        for (const auto &[name, child] : t.find(".")->children) names.push_back(name);
        return names;
    });
}

std::vector<std::string> listed_names(filesystem &fs) {
    uint64_t dir = 0;
    std::vector<std::string> names;
    if (fs.opendir(root_inode, dir) != 0) return {"(opendir failed)"};
    std::vector<folder_item> items;
    for (uint64_t index = 2;; index += items.size()) {
        if (fs.readdir(dir, index, 100, items) != 0) return {"(readdir failed)"};
        if (items.empty()) break;
        for (const folder_item &item : items) names.push_back(item.name);
    }
    fs.releasedir(dir);
    return names;
}

// A file unlinked (or renamed over) while open keeps working through its
// handles until their last close: it reads, writes, is stat-ed (with no
// link left), while no listing or lookup shows it; the last close
// removes it at the server.
TEST_F(mount_logic, AFileUnlinkedWhileOpenWorksUntilItsLastClose) {
    enum class how { unlinked_there, unlinked_written_here, renamed_over };
    for (const how way : {how::unlinked_there, how::unlinked_written_here, how::renamed_over}) {
        SCOPED_TRACE(static_cast<int>(way));
        uint64_t handle = 0;
        bool keep = false;
        attributes a;
        if (way == how::unlinked_written_here) {
            ASSERT_EQ(fs.create(root_inode, "f", 0644, O_RDWR | O_CREAT, handle, a), 0);
            ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("content"), 7), 0);
        } else {
            server.put_file("f", "content");
            ASSERT_EQ(fs.open(inode_of("f"), O_RDWR, handle, keep), 0);
        }
        const uint64_t ino = inode_of("f");
        if (way == how::renamed_over) {
            server.put_file("g", "newer");
            ASSERT_EQ(fs.rename(root_inode, "g", root_inode, "f", false), 0);
            EXPECT_EQ(server.content("f"), "newer");
            EXPECT_EQ(listed_names(fs), std::vector<std::string>{"f"});
        } else {
            ASSERT_EQ(fs.unlink(root_inode, "f"), 0);
            EXPECT_EQ(fs.lookup(root_inode, "f", a), ENOENT);
            EXPECT_EQ(listed_names(fs), std::vector<std::string>{});
        }
        ASSERT_EQ(fs.getattr(ino, a), 0);
        EXPECT_EQ(a.size, 7U);
        EXPECT_TRUE(a.unlinked);
        EXPECT_EQ(read_all(handle), "content");
        ASSERT_EQ(fs.write(handle, 7, reinterpret_cast<const uint8_t *>(" more"), 5), 0);
        ASSERT_EQ(fs.fsync(handle), 0);
        EXPECT_EQ(read_all(handle), "content more");
        ASSERT_EQ(fs.getattr(ino, a), 0);
        EXPECT_EQ(a.size, 12U);
        EXPECT_EQ(served_names(server).size(), way == how::renamed_over ? 2U : 1U);  // the hidden one
        EXPECT_EQ(fs.release(handle), 0);
        EXPECT_EQ(served_names(server),
                  way == how::renamed_over ? std::vector<std::string>{"f"} : std::vector<std::string>{});
        EXPECT_EQ(fs.getattr(ino, a), ENOENT);
        if (way == how::renamed_over) {
            ASSERT_EQ(fs.unlink(root_inode, "f"), 0);
        }
    }
    EXPECT_EQ(server.open_uploads(), 0U);
}

// The hidden names are the mount's own: one met at the server (left by a
// mount that was killed) is never listed or looked up, and none is made.
TEST_F(mount_logic, HiddenNamesAreNeverListedNorMade) {
    const std::string hidden = ".parlink-unlinked-1234abcd-5";
    server.put_file(hidden, "left");
    server.put_file("shown", "x");
    EXPECT_EQ(listed_names(fs), std::vector<std::string>{"shown"});
    attributes a;
    uint64_t handle = 0;
    EXPECT_EQ(fs.lookup(root_inode, hidden, a), ENOENT);
    EXPECT_EQ(fs.create(root_inode, hidden, 0644, O_WRONLY | O_CREAT, handle, a), EPERM);
    EXPECT_EQ(fs.mkdir(root_inode, hidden, 0755, a), EPERM);
    EXPECT_EQ(fs.rename(root_inode, "shown", root_inode, hidden, false), EPERM);
}

// A change inside a folder drops the folder's cached attributes at once
// (here and, through the callback, the kernel's), so that its new time
// is seen; the top folder's too.
TEST_F(mount_logic, AChangeInsideAFolderShowsTheFoldersNewTime) {
    std::vector<uint64_t> told;
    fs.on_folder_changed([&](uint64_t inode) { told.push_back(inode); });
    server.put_folder("d");
    attributes a;
    ASSERT_EQ(fs.lookup(root_inode, "d", a), 0);
    const uint64_t folder = a.inode;
    struct one_case {
        const char *what;
        uint64_t inode;
        std::string path;
    };
    for (const one_case &c : {one_case{"a folder", folder, "d"}, one_case{"the top folder", root_inode, "."}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(fs.getattr(c.inode, a), 0);  // cached now
        const file_time before = a.mtime;
        told.clear();
        uint64_t handle = 0;
        attributes made;
        ASSERT_EQ(fs.create(c.inode, "new", 0644, O_WRONLY | O_CREAT, handle, made), 0);
        ASSERT_EQ(fs.write(handle, 0, reinterpret_cast<const uint8_t *>("x"), 1), 0);
        ASSERT_EQ(fs.flush(handle), 0);
        fs.release(handle);
        // The time the serving end's file system gives the folder for it.
        const file_time after{before.seconds + 7, 123456789};
        server.tree([&](session::memory_fs &t) { t.find(c.path)->mtime = after; });
        ASSERT_EQ(fs.getattr(c.inode, a), 0);
        EXPECT_EQ(a.mtime, after);
        EXPECT_NE(std::find(told.begin(), told.end(), c.inode), told.end());
    }
}

}  // namespace
}  // namespace mountfs
