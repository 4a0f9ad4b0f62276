// Tests of the simulated cable: the file layout a fresh cable gets, the
// register access rules and the crossed wiring, the claiming of ends by
// several processes, the refusal of unsafe or foreign files, and two
// programs (one of them not built on parlink) talking through one cable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parlink/port/cable.h"
#include "parlink/port/port.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

constexpr uint16_t LPT1_DATA = PAR_LPT1_BASE + PAR_REG_DATA;
constexpr uint16_t LPT1_STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;
constexpr uint16_t LPT1_CONTROL = PAR_LPT1_BASE + PAR_REG_CONTROL;
constexpr int LPT1_BLOCK = 0;
constexpr size_t END0_DATA = 64, END0_CONTROL = 65, END0_ENABLE = 66;
constexpr size_t END1_DATA = 128, END1_CONTROL = 129;
constexpr uid_t NOBODY = 65534;
constexpr uint32_t GIVE_UP_MS = 10000;  // guards against a hang, measures nothing

bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A fresh cable file as the layout defines it, written out by hand.
bytes fresh_cable() {
    bytes image(4096, 0);
    std::memcpy(image.data(), "PARCABLE", 8);
    image[8] = 1;
    image[END0_CONTROL] = 0x0C;
    image[END1_CONTROL] = 0x0C;
    return image;
}

mode_t mode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The file mapped read-write by the test itself, which plays a peer's
// registers by hand without claiming an end.
class hand_mapping {
public:
    explicit hand_mapping(const fs::path &path) {
        int fd = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << path;
        void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(m, MAP_FAILED);
        bytes_ = static_cast<volatile uint8_t *>(m);
    }
    ~hand_mapping() { munmap(const_cast<uint8_t *>(bytes_), 4096); }
    volatile uint8_t &operator[](size_t offset) { return bytes_[offset]; }

private:
    volatile uint8_t *bytes_;
};

using support::count_of;
using support::stderr_capture;

// A thread blocked in a futex wait on a 32-bit word of a mapping, for as
// long as the word holds what it held (GIVE_UP_MS at most); made only
// once the thread is inside its wait.
class futex_waiter {
public:
    explicit futex_waiter(volatile uint8_t &byte) : word_(reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(&byte))) {
        thread_ = std::thread([this] {
            tid_ = static_cast<pid_t>(syscall(SYS_gettid));
            const timespec timeout{GIVE_UP_MS / 1000, 0};
            result_ = syscall(SYS_futex, word_, FUTEX_WAIT, *word_, &timeout, nullptr, 0);
        });
        const uint32_t start_ms = port_monotonic_ms();
        while (!waiting() && port_monotonic_ms() - start_ms < GIVE_UP_MS) {
        }
        EXPECT_TRUE(waiting());
    }
    ~futex_waiter() {
        if (thread_.joinable()) thread_.join();
    }
    // 0 when a wake ended the wait, -1 when it ran out or never began.
    long result() {
        thread_.join();
        return result_;
    }

private:
    bool waiting() const {
        std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/syscall");
        long number = -1;
        return tid_.load() != 0 && (in >> number) && number == SYS_futex;
    }
    uint32_t *word_;
    std::atomic<pid_t> tid_{0};
    long result_ = -1;
    std::thread thread_;
};

// Runs `body` in a child process, which then exits through exit() so that
// its clean-exit handlers run.
pid_t run_child(const std::function<int()> &body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) std::exit(body());
    return pid;
}

// The exit code of a child, or 128 + the signal that ended it.
int wait_child(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits until a child has made the cable file `path` whole.
bool wait_for_file(const fs::path &path) {
    uint32_t start_ms = port_monotonic_ms();
    std::error_code error;
    while (fs::file_size(path, error) != 4096) {
        if (port_monotonic_ms() - start_ms > GIVE_UP_MS) return false;
        usleep(1000);
    }
    return true;
}

bool wait_for_status(uint16_t address, uint8_t wanted) {
    uint32_t start_ms = port_monotonic_ms();
    while (port_in(address) != wanted) {
        if (port_monotonic_ms() - start_ms > GIVE_UP_MS) return false;
    }
    return true;
}

// The peer's five lines, taken back out of a status byte.
uint8_t lines_of(uint16_t status) {
    return static_cast<uint8_t>(((status >> 3) & 0x0F) | ((status & 0x80) != 0 ? 0x00 : 0x10));
}

// A child process that attaches to lpt1, optionally drives its data lines,
// tells which end it got and holds it until released (a byte on its pipe:
// later children inherit the pipe too) or killed.
class holder {
public:
    explicit holder(std::optional<uint8_t> data = std::nullopt) {
        int report[2], release[2];
        EXPECT_EQ(pipe(report), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = run_child([&] {
            close(report[0]);
            close(release[1]);
            port_in(LPT1_STATUS);
            if (data) port_out(LPT1_DATA, *data);
            auto end = static_cast<int8_t>(port_cable_end(LPT1_BLOCK));
            if (write(report[1], &end, 1) != 1) return 1;
            char byte;
            return read(release[0], &byte, 1) == 1 ? 0 : 1;
        });
        close(report[1]);
        close(release[0]);
        release_fd_ = release[1];
        int8_t end = -2;
        EXPECT_EQ(read(report[0], &end, 1), 1);
        close(report[0]);
        end_ = end;
    }
    ~holder() {
        release();
    }
    int end() const { return end_; }
    pid_t pid() const { return pid_; }
    int release() {
        if (pid_ < 0) return -1;
        char byte = 0;
        EXPECT_EQ(write(release_fd_, &byte, 1), 1);
        close(release_fd_);
        int code = wait_child(pid_);
        pid_ = -1;
        return code;
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        EXPECT_EQ(wait_child(pid_), 128 + SIGKILL);
        close(release_fd_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    int end_ = -2;
};

class CableTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_ / "cables";  // made by the port layer at the first attach
        setenv("PARLINK_CABLE_DIR", folder_.c_str(), 1);
        port_use_backend(port_cable_backend());
    }
    void TearDown() override {
        port_cable_detach_all();
        port_use_backend(nullptr);
        unsetenv("PARLINK_CABLE_DIR");
    }
    fs::path cable(const char *name) const { return folder_ / name; }

    // Puts a file in place of a cable before the first attach.
    void make_cable(const char *name, const bytes &content) {
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        write_file(cable(name), content);
        fs::permissions(cable(name), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }

    // Attaching lpt1 in this process is refused with one message holding
    // `why`; the port then answers nothing and takes no writes.
    void expect_refused(const char *why) {
        stderr_capture capture(root_ / "stderr");
        EXPECT_EQ(port_in(LPT1_STATUS), 0xFF);
        port_out(LPT1_DATA, 0x1F);
        port_out(LPT1_CONTROL, 0x04);
        EXPECT_EQ(port_in(LPT1_DATA), 0xFF);
        EXPECT_EQ(port_in(LPT1_CONTROL), 0xFF);
        EXPECT_EQ(port_cable_end(LPT1_BLOCK), -1);
        EXPECT_EQ(port_attach(LPT1_STATUS), 0) << "refused once, refused still, and told once";
        std::string text = capture.text();
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_EQ(count_of(text, "parlink:"), 1u) << text;
    }

    support::scratch_dir scratch_{"cable-test"};
    fs::path root_ = scratch_.path();
    fs::path folder_;
};

// ---- A fresh cable -------------------------------------------------------------

TEST_F(CableTest, FreshCableFilesHaveTheLayoutWhateverTheUmask) {
    mode_t saved_umask = umask(0277);  // would leave the owner without write rights
    EXPECT_EQ(port_in(0x37B), 0xFF) << "an address in no block";
    EXPECT_FALSE(fs::exists(folder_)) << "an address in no block attaches nothing";

    const struct {
        uint16_t address;
        const char *file;
        int block;
    } blocks[] = {{0x379, "lpt1", 0}, {0x27A, "lpt2", 1}, {0x3BC, "lpt3", 2}, {0x149, "card", 3}};
    for (const auto &b : blocks) {
        SCOPED_TRACE(b.file);
        port_in(b.address);
        EXPECT_EQ(port_cable_end(b.block), 0);
        EXPECT_EQ(read_file(cable(b.file)), fresh_cable());
        EXPECT_EQ(mode_of(cable(b.file)), 0600u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cable(b.file))));
    }
    EXPECT_EQ(mode_of(folder_), 0700u);
    umask(saved_umask);
}

TEST_F(CableTest, FolderDefaultsToParlinkInTheRuntimeDirectory) {
    unsetenv("PARLINK_CABLE_DIR");
    const char *saved = std::getenv("XDG_RUNTIME_DIR");
    std::string saved_runtime = saved != nullptr ? saved : "";
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    port_in(LPT1_STATUS);
    EXPECT_EQ(read_file(root_ / "parlink" / "lpt1"), fresh_cable());
    EXPECT_EQ(mode_of(root_ / "parlink"), 0700u);
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(CableTest, AttachingRestsTheDataLinesAndKeepsTheControlRegister) {
    bytes image = fresh_cable();
    image[END0_DATA] = 0x55;
    image[END0_CONTROL] = 0x2A;
    make_cable("lpt1", image);
    EXPECT_EQ(port_in(LPT1_CONTROL), 0x2A);
    EXPECT_EQ(port_in(LPT1_DATA), 0x00);
    EXPECT_EQ(read_file(cable("lpt1"))[END0_DATA], 0x00);
}

// ---- Register access --------------------------------------------------------------

TEST_F(CableTest, StatusCarriesThePeersLinesThroughTheCrossedWiring) {
    port_in(LPT1_STATUS);
    hand_mapping file(cable("lpt1"));
    const struct {
        uint8_t peer_data;
        uint8_t status;
    } cases[] = {
        {0x00, 0x87},  // at rest
        {0x01, 0x8F}, {0x02, 0x97}, {0x04, 0xA7}, {0x08, 0xC7},  // D0-D3 at bits 3-6
        {0x10, 0x07},  // D4 raised reads as bit 7 clear
        {0x0F, 0xFF},  // code 15, strobe dropped
        {0x15, 0x2F},  // code 5, strobe raised: a call
        {0x1F, 0x7F},
        {0xE0, 0x87},  // D5-D7 have no wire
        {0xFF, 0x7F},
    };
    for (const auto &c : cases) {
        file[END1_DATA] = c.peer_data;
        EXPECT_EQ(port_in(LPT1_STATUS), c.status) << "peer data " << int(c.peer_data);
        EXPECT_EQ(port_status_for(c.peer_data), c.status);
    }

    // A long run of equal readings (which gives up the processor now and
    // then) still sees a change at the very next read.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(port_in(LPT1_STATUS), 0x7F);
    file[END1_DATA] = 0x00;
    EXPECT_EQ(port_in(LPT1_STATUS), 0x87);
}

TEST_F(CableTest, EachAddressReachesItsOwnRegister) {
    port_in(LPT1_STATUS);
    port_in(PAR_CARD_ENABLE);
    hand_mapping lpt1(cable("lpt1"));
    hand_mapping card(cable("card"));

    port_out(LPT1_DATA, 0x5A);
    port_out(LPT1_CONTROL, 0x2B);
    EXPECT_EQ(lpt1[END0_DATA], 0x5A);
    EXPECT_EQ(lpt1[END0_CONTROL], 0x2B);
    EXPECT_EQ(port_in(LPT1_DATA), 0x5A);
    EXPECT_EQ(port_in(LPT1_CONTROL), 0x2B);
    lpt1[END0_CONTROL] = 0x04;  // read back from the file, not from a copy
    EXPECT_EQ(port_in(LPT1_CONTROL), 0x04);

    port_out(PAR_CARD_BASE + PAR_REG_DATA, 0x11);
    port_out(PAR_CARD_ENABLE, 0x10);
    EXPECT_EQ(card[END0_DATA], 0x11);
    EXPECT_EQ(card[END0_ENABLE], 0x10);
    EXPECT_EQ(port_in(PAR_CARD_ENABLE), 0x10);
    EXPECT_EQ(lpt1[END0_ENABLE], 0x00);

    // Writes that reach no register change no file.
    bytes lpt1_before = read_file(cable("lpt1"));
    bytes card_before = read_file(cable("card"));
    for (uint16_t address : {uint16_t{0x379}, uint16_t{0x141}, uint16_t{0x37B}, uint16_t{0x143}, uint16_t{0x148},
                             uint16_t{0x14A}, uint16_t{0x000}, uint16_t{0xFFFF}}) {
        port_out(address, 0x33);
        if (address != 0x379 && address != 0x141) {
            EXPECT_EQ(port_in(address), 0xFF) << address;
        }
    }
    EXPECT_EQ(read_file(cable("lpt1")), lpt1_before);
    EXPECT_EQ(read_file(cable("card")), card_before);
}

// ---- Claiming ends ----------------------------------------------------------------

TEST_F(CableTest, EndsAreTakenInOrderAndAThirdProgramFindsTheCableBusy) {
    holder first(0x03);
    holder second(0x0C);
    EXPECT_EQ(first.end(), 0);
    EXPECT_EQ(second.end(), 1);

    fs::path third_stderr = root_ / "third.stderr";
    pid_t third = run_child([&] {
        stderr_capture capture(third_stderr);
        uint16_t status = port_in(LPT1_STATUS);
        port_out(LPT1_DATA, 0x1F);
        bool answered = status != 0xFF || port_in(LPT1_DATA) != 0xFF || port_in(LPT1_STATUS) != 0xFF;
        std::fflush(stderr);
        return answered || port_cable_end(LPT1_BLOCK) != -1 ? 1 : 0;
    });
    EXPECT_EQ(wait_child(third), 0);
    bytes text_bytes = read_file(third_stderr);
    std::string text(text_bytes.begin(), text_bytes.end());
    EXPECT_NE(text.find("busy"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "parlink:"), 1u) << text;
    bytes file = read_file(cable("lpt1"));
    EXPECT_EQ(file[END0_DATA], 0x03) << "the refused program wrote nothing";
    EXPECT_EQ(file[END1_DATA], 0x0C);
}

TEST_F(CableTest, TheEndOfAKilledProgramIsFreeAgain) {
    holder first(0x1F);
    holder second;
    ASSERT_EQ(first.end(), 0);
    first.kill_now();
    EXPECT_EQ(read_file(cable("lpt1"))[END0_DATA], 0x1F) << "a killed end leaves its lines as they were";

    holder newcomer;
    EXPECT_EQ(newcomer.end(), 0);
    EXPECT_EQ(read_file(cable("lpt1"))[END0_DATA], 0x00);
}

// ---- Refusals ------------------------------------------------------------------------

TEST_F(CableTest, SymbolicLinkAsFolderIsRefused) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", folder_);
    expect_refused("symbolic link");
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(CableTest, SymbolicLinkAsCableFileIsRefused) {
    make_cable("elsewhere", fresh_cable());
    fs::create_symlink(cable("elsewhere"), cable("lpt1"));
    expect_refused("symbolic link");
    EXPECT_EQ(read_file(cable("elsewhere")), fresh_cable());
}

TEST_F(CableTest, AnotherUsersFolderOrCableFileIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    for (bool give_folder : {true, false}) {
        SCOPED_TRACE(give_folder ? "folder" : "cable file");
        port_cable_detach_all();
        fs::remove_all(folder_);
        make_cable("lpt1", fresh_cable());
        ASSERT_EQ(chown(give_folder ? folder_.c_str() : cable("lpt1").c_str(), NOBODY, NOBODY), 0);
        expect_refused("another user");
        EXPECT_EQ(read_file(cable("lpt1")), fresh_cable());
    }
}

TEST_F(CableTest, ATrailingSlashGetsNoSymbolicLinkPastTheCheck) {
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", folder_);
    setenv("PARLINK_CABLE_DIR", (folder_.string() + "/").c_str(), 1);
    expect_refused("symbolic link");
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

    port_cable_detach_all();
    fs::remove(folder_);
    setenv("PARLINK_CABLE_DIR", (folder_.string() + "//").c_str(), 1);
    EXPECT_EQ(port_attach(LPT1_STATUS), 1) << "a real folder named with slashes is the folder";
    EXPECT_EQ(read_file(cable("lpt1")), fresh_cable());
    char where[PATH_MAX + 32];
    port_where(LPT1_STATUS, where, sizeof where);
    EXPECT_EQ(std::string(where), "the cable file " + cable("lpt1").string());
}

TEST_F(CableTest, FoldersAndFilesOthersCouldWriteOrReachByAnotherNameAndFilesOthersCouldReadAreRefused) {
    const struct {
        const char *name;
        std::function<void(const fs::path &folder, const fs::path &file)> spoil;
        const char *why;
    } cases[] = {
        {"a second hard link", [](const fs::path &folder, const fs::path &file) {
             ASSERT_EQ(link(file.c_str(), (folder / "other-name").c_str()), 0);
         }, "more than one hard link"},
        {"file writable by group", [](const fs::path &, const fs::path &file) { chmod(file.c_str(), 0620); },
         "writable by group or others"},
        {"file writable by others", [](const fs::path &, const fs::path &file) { chmod(file.c_str(), 0602); },
         "writable by group or others"},
        {"folder writable by group", [](const fs::path &folder, const fs::path &) { chmod(folder.c_str(), 0770); },
         "writable by group or others"},
        {"folder writable by others", [](const fs::path &folder, const fs::path &) { chmod(folder.c_str(), 0703); },
         "writable by group or others"},
        {"file readable by group", [](const fs::path &, const fs::path &file) { chmod(file.c_str(), 0640); },
         "readable by group or others"},
        {"file readable by others", [](const fs::path &, const fs::path &file) { chmod(file.c_str(), 0604); },
         "readable by group or others"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        port_cable_detach_all();
        fs::remove_all(folder_);
        make_cable("lpt1", fresh_cable());
        c.spoil(folder_, cable("lpt1"));
        expect_refused(c.why);
        EXPECT_EQ(read_file(cable("lpt1")), fresh_cable());
    }

    // A folder that others may read and enter shows them names, not lines:
    // it is used, and so is a file only its owner may read and write.
    port_cable_detach_all();
    fs::remove_all(folder_);
    make_cable("lpt1", fresh_cable());
    chmod(folder_.c_str(), 0755);
    EXPECT_EQ(port_attach(LPT1_STATUS), 1);

    // A watcher refuses a file that others may read, too, and leaves it so.
    port_cable_detach_all();
    chmod(cable("lpt1").c_str(), 0644);
    stderr_capture capture(root_ / "stderr");
    EXPECT_EQ(port_cable_watch(LPT1_BLOCK), nullptr);
    EXPECT_NE(capture.text().find("readable by group or others"), std::string::npos) << capture.text();
    EXPECT_EQ(mode_of(cable("lpt1")), 0644u);
}

// A child takes the header lock of lpt1 (as an end does for a few system
// calls while it checks the header) and keeps it until released, or for
// `hold_us` microseconds when that is given.
class header_lock_holder {
public:
    explicit header_lock_holder(const fs::path &file, useconds_t hold_us = 0) : timed_(hold_us > 0) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = run_child([&] {
            alarm(30);  // a guard against a hang, measures nothing
            close(ready[0]);
            close(release_[1]);
            int fd = open(file.c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = 0;
            lock.l_len = 1;
            const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) return 1;
            if (hold_us > 0) return usleep(hold_us) == 0 ? 0 : 1;
            char byte;
            return read(release_[0], &byte, 1) == 1 ? 0 : 1;
        });
        close(ready[1]);
        close(release_[0]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 1);
        close(ready[0]);
    }
    ~header_lock_holder() { release(); }
    void release() {
        if (pid_ < 0) return;
        char byte = 0;
        if (!timed_) {
            EXPECT_EQ(write(release_[1], &byte, 1), 1);
        }
        close(release_[1]);
        EXPECT_EQ(wait_child(pid_), 0);
        pid_ = -1;
    }

private:
    bool timed_;
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST_F(CableTest, AHeaderLockHeldTooLongIsRefusedAsBusyAndABriefOneIsWaitedFor) {
    make_cable("lpt1", fresh_cable());
    {
        header_lock_holder stuck(cable("lpt1"));
        expect_refused("busy");
        stderr_capture capture(root_ / "stderr");
        EXPECT_EQ(port_cable_watch(LPT1_BLOCK), nullptr) << "a watcher does not wait for ever either";
        EXPECT_NE(capture.text().find("header lock"), std::string::npos);
    }
    port_cable_detach_all();
    header_lock_holder brief(cable("lpt1"), 100000);  // the attach below finds it held
    EXPECT_EQ(port_attach(LPT1_STATUS), 1);
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), 0);
}

TEST_F(CableTest, AnEndClearsItsOwnSleepingWordWhenItAttaches) {
    constexpr size_t END0_SLEEPING = 192, END1_SLEEPING = 256;
    bytes image = fresh_cable();
    image[END0_SLEEPING] = 3;  // left raised by ends that died while blocked
    image[END0_SLEEPING + 3] = 1;
    image[END1_SLEEPING] = 5;
    make_cable("lpt1", image);
    ASSERT_EQ(port_attach(LPT1_STATUS), 1);
    // Read through this end's own mapping: closing any other descriptor of
    // the file would drop this process's claim.
    const uint8_t *view = port_cable_watch(LPT1_BLOCK);
    ASSERT_NE(view, nullptr);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(port_cable_load(view, static_cast<uint16_t>(END0_SLEEPING + i)), 0);
    EXPECT_EQ(port_cable_load(view, END1_SLEEPING), 5) << "the other end's word is the other end's";
    holder second;
    EXPECT_EQ(second.end(), 1);
    EXPECT_EQ(port_cable_load(view, END1_SLEEPING), 0);
}

TEST_F(CableTest, FileThatIsNoCableIsRefusedAndLeftUntouched) {
    bytes wrong_magic = fresh_cable();
    wrong_magic[0] = 'p';
    bytes wrong_version = fresh_cable();
    wrong_version[8] = 2;
    bytes zeroes(4096, 0);
    bytes too_long = fresh_cable();
    too_long.push_back(0);
    const struct {
        const char *name;
        bytes content;
        const char *why;
    } cases[] = {
        {"wrong magic", wrong_magic, "PARCABLE"},
        {"all zeroes", zeroes, "PARCABLE"},
        {"wrong version", wrong_version, "version 2"},
        {"short", bytes(100, 0x41), "100 bytes"},
        {"long", too_long, "4097 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        port_cable_detach_all();
        make_cable("lpt1", c.content);
        expect_refused(c.why);
        EXPECT_EQ(read_file(cable("lpt1")), c.content) << "a refused file is never rewritten";

        // A refused block is not attached again at later accesses, even
        // once its file has become a good cable.
        write_file(cable("lpt1"), fresh_cable());
        EXPECT_EQ(port_in(LPT1_STATUS), 0xFF);
        EXPECT_EQ(port_cable_end(LPT1_BLOCK), -1);
    }
}

// ---- Watching ---------------------------------------------------------------------

TEST_F(CableTest, WatchingMapsTheFileWithoutClaimingAnEnd) {
    {
        stderr_capture capture(root_ / "stderr");
        EXPECT_EQ(port_cable_watch(LPT1_BLOCK), nullptr);
        EXPECT_NE(capture.text().find("parlink:"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(folder_)) << "watching creates nothing";

    holder first(0x13);
    const uint8_t *view = port_cable_watch(LPT1_BLOCK);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(port_cable_load(view, END0_DATA), 0x13);
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), -1);
    holder second(0x07);
    EXPECT_EQ(second.end(), 1) << "the watcher holds no end";
    EXPECT_EQ(port_cable_load(view, END1_DATA), 0x07);
}

// A watcher blocked on an end's data word while no end is attached wakes
// when an end attaches, even though the attach writes the value the word
// already holds and no sleeping word is raised.
TEST_F(CableTest, AnEndThatAttachesWakesAWatcherBlockedOnItsDataWord) {
    make_cable("lpt1", fresh_cable());
    hand_mapping m(cable("lpt1"));
    futex_waiter watcher(m[END0_DATA]);  // attach only once the watcher is inside its wait
    const auto attach_start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_attach(LPT1_STATUS), 1);
    const auto attach_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - attach_start).count();
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), 0);
    EXPECT_EQ(watcher.result(), 0) << "the watcher waited out its timeout";
    // Having woken a watcher, the end gave it time to start polling before
    // its first access (a lower bound: the pause is a sleep of that length).
    EXPECT_GE(attach_us, PAR_CABLE_WATCHER_WAKE_US);
}

// A watch's wait that a word's wake ends reports an end (poll at once),
// without first looking at the claims: the end that woke it may already
// be in its exchange.  Here nothing attaches, so only the wake can say so.
TEST_F(CableTest, AWatchWokenByItsWordPollsAtOnce) {
    make_cable("lpt1", fresh_cable());
    bool made = true;
    port_watch *watch = port_watch_begin(LPT1_DATA, &made);
    ASSERT_NE(watch, nullptr);
    hand_mapping m(cable("lpt1"));
    auto *word = reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(&m[END1_DATA]));
    std::atomic<bool> polled{false};
    std::thread watcher([&] {
        const uint32_t start_ms = port_monotonic_ms();
        while (port_monotonic_ms() - start_ms < GIVE_UP_MS) {
            if (port_watch_wait_for_an_end(watch, 0) == 0) {
                polled = true;
                return;
            }
        }
    });
    const uint32_t start_ms = port_monotonic_ms();
    while (!polled && port_monotonic_ms() - start_ms < GIVE_UP_MS) {
        syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        std::this_thread::yield();
    }
    watcher.join();
    EXPECT_TRUE(polled) << "every wait ran out: a woken watch went back to sleep";
}

// ---- Queries for tools ---------------------------------------------------------------

TEST_F(CableTest, ToolQueriesNameTheFileAndShowWhoHoldsEachEndWithoutTakingOne) {
    char where[PATH_MAX + 32];
    const std::string lpt1_where = "the cable file " + cable("lpt1").string();
    EXPECT_EQ(port_where(LPT1_CONTROL, where, sizeof where), static_cast<int>(lpt1_where.size()));
    EXPECT_EQ(std::string(where), lpt1_where);
    EXPECT_EQ(port_where(0x37B, where, sizeof where), -1);
    char closed_where[PAR_WHERE_BYTES];
    EXPECT_EQ(par_where(closed_where, sizeof closed_where), static_cast<int16_t>(std::strlen(where)));
    EXPECT_STREQ(closed_where, where) << "a closed link names the cable of printer port 0";
    port_cable_ends info{};
    info.exists = 7;
    ASSERT_EQ(port_cable_ends_of(LPT1_DATA, &info), 0);
    EXPECT_EQ(info.exists, 0) << "no cable yet";
    EXPECT_EQ(info.end0_held + info.end1_held, 0);
    EXPECT_EQ(info.this_end, -1);
    EXPECT_FALSE(fs::exists(folder_)) << "asking creates nothing";

    holder first(0x13);
    ASSERT_EQ(port_cable_ends_of(LPT1_DATA, &info), 0);
    EXPECT_EQ(info.exists, 1);
    EXPECT_EQ(info.end0_held, 1);
    EXPECT_EQ(info.end0_pid, static_cast<long>(first.pid()));
    EXPECT_EQ(info.end1_held, 0);
    EXPECT_EQ(info.this_end, -1);
    EXPECT_EQ(info.data[0], 0x13);

    EXPECT_EQ(port_attach(LPT1_STATUS), 1);
    ASSERT_EQ(port_cable_end(LPT1_BLOCK), 1);
    port_out(LPT1_DATA, 0x0A);
    ASSERT_EQ(port_cable_ends_of(LPT1_DATA, &info), 0);
    EXPECT_EQ(info.this_end, 1);
    EXPECT_EQ(info.end1_held, 1);
    EXPECT_EQ(info.end1_pid, static_cast<long>(getpid()));
    EXPECT_EQ(info.end0_pid, static_cast<long>(first.pid()));
    EXPECT_EQ(info.data[0], 0x13);
    EXPECT_EQ(info.data[1], 0x0A);
    {
        stderr_capture capture(root_ / "stderr");
        holder third;
        EXPECT_EQ(third.end(), -1) << "asking did not drop this process's claim";
    }

    EXPECT_EQ(port_where(LPT1_DATA, where, sizeof where), static_cast<int>(lpt1_where.size()));
    EXPECT_EQ(std::string(where), lpt1_where);
    char cut[20];
    EXPECT_EQ(port_where(LPT1_DATA, cut, sizeof cut), static_cast<int>(lpt1_where.size()));
    EXPECT_EQ(std::string(cut), std::string("the cable file ") + cable("lpt1").string().substr(0, 4));
}

// The monitor's watch: a missing cable is made as its first end makes it,
// a valid one is watched as it is, a bad one is refused and left alone;
// the watch shows both ends' lines and holds no end.
TEST_F(CableTest, AWatchMakesAMissingCableAndShowsBothEndsLinesWithoutAnEnd) {
    bool made = false;
    port_watch *watch = port_watch_begin(LPT1_DATA, &made);
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(made);
    EXPECT_EQ(fs::status(folder_).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(cable("lpt1")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    const bytes made_file = read_file(cable("lpt1"));
    ASSERT_EQ(made_file.size(), PAR_CABLE_SIZE_BYTES);
    EXPECT_EQ(std::string(made_file.begin(), made_file.begin() + 8), "PARCABLE");
    EXPECT_EQ(made_file[PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_CONTROL], 0x0C);
    EXPECT_EQ(port_watch_lines(watch), 0u);
    {
        holder first(0x13);
        holder second(0x1A);
        EXPECT_EQ(second.end(), 1) << "the watch holds no end";
        EXPECT_EQ(port_watch_lines(watch), 0x13u | (0x1Au << PORT_WATCH_LINES_PER_END));
        EXPECT_EQ(port_watch_wait_for_an_end(watch, port_watch_lines(watch)), 0) << "ends attached: poll on";
    }
    EXPECT_EQ(port_watch_wait_for_an_end(watch, 0x1F), 1) << "the lines differ: look again";
    EXPECT_EQ(port_watch_wait_for_an_end(watch, 0), 1) << "no end attached: it blocked";
    EXPECT_EQ(read_file(cable("lpt1")).size(), PAR_CABLE_SIZE_BYTES);
    port_cable_detach_all();
    EXPECT_NE(port_watch_begin(LPT1_DATA, &made), nullptr);
    EXPECT_FALSE(made) << "a cable that is there is watched as it is";

    port_cable_detach_all();
    make_cable("lpt2", bytes(100, 0x41));
    {
        stderr_capture capture(root_ / "stderr");
        EXPECT_EQ(port_watch_begin(PAR_LPT2_BASE, &made), nullptr);
        EXPECT_NE(capture.text().find("100 bytes"), std::string::npos) << capture.text();
    }
    EXPECT_FALSE(made);
    EXPECT_EQ(read_file(cable("lpt2")), bytes(100, 0x41)) << "never rewritten";
}

TEST_F(CableTest, ToolQueriesOnABadFileOrAnotherBackendAnswerMinusOne) {
    make_cable("lpt1", bytes(100, 0x41));
    port_cable_ends info{};
    info.this_end = 7;
    {
        stderr_capture capture(root_ / "stderr");
        EXPECT_EQ(port_cable_ends_of(LPT1_DATA, &info), -1);
        const std::string text = capture.text();
        EXPECT_NE(text.find("100 bytes"), std::string::npos) << text;
        EXPECT_EQ(count_of(text, "parlink:"), 1u) << text;
    }
    EXPECT_EQ(info.this_end, 7) << "untouched";
    port_use_backend(port_absent_backend());
    EXPECT_EQ(port_cable_ends_of(LPT1_DATA, &info), -1);
    EXPECT_EQ(port_attach(LPT1_DATA), 0);
    uint32_t held_ms = 7;
    EXPECT_EQ(port_peer_held(LPT1_DATA, &held_ms), -1) << "a backend that cannot tell";
    EXPECT_EQ(held_ms, 7u);
}

// An end sees whether a program holds the other one, and for how long
// since it first saw that program there; another holder is counted
// afresh.  The library's
// par_peer_held says it in seconds.
TEST_F(CableTest, AnEndSeesWhetherAndSinceWhenAProgramHoldsTheOtherEnd) {
    uint32_t held_ms = 0;
    EXPECT_EQ(port_peer_held(LPT1_DATA, &held_ms), -1) << "this process holds no end";
    EXPECT_EQ(par_peer_held(), PAR_ERR_NOT_OPEN);
    ASSERT_EQ(port_attach(LPT1_STATUS), 1);
    ASSERT_EQ(port_cable_end(LPT1_BLOCK), 0);
    EXPECT_EQ(port_peer_held(LPT1_DATA, &held_ms), 0);
    holder first(0x05);
    ASSERT_EQ(first.end(), 1);
    const uint32_t seen_ms = port_monotonic_ms();
    ASSERT_EQ(port_peer_held(LPT1_DATA, &held_ms), 1);
    EXPECT_LT(held_ms, 1000u);
    ASSERT_EQ(port_peer_held(LPT1_DATA, &held_ms), 1);
    EXPECT_LE(held_ms, port_monotonic_ms() - seen_ms) << "counted from the first look";
    first.kill_now();
    EXPECT_EQ(port_peer_held(LPT1_DATA, &held_ms), 0);
    holder second;
    ASSERT_EQ(second.end(), 1);
    const uint32_t second_seen_ms = port_monotonic_ms();
    ASSERT_EQ(port_peer_held(LPT1_DATA, &held_ms), 1);
    EXPECT_LE(held_ms, port_monotonic_ms() - second_seen_ms);
}

volatile sig_atomic_t rested_in_handler = 0;
void rest_on_signal(int) {
    port_rest_lines();
    rested_in_handler = 1;
}

TEST_F(CableTest, ASignalHandlerPutsTheLinesOfEveryAttachedEndAtRest) {
    struct sigaction action {}, saved {};
    action.sa_handler = rest_on_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    raise(SIGUSR1);  // nothing attached: nothing to do
    EXPECT_EQ(rested_in_handler, 1);

    port_out(LPT1_DATA, 0x1F);
    port_out(PAR_CARD_BASE + PAR_REG_DATA, 0x15);
    port_out(LPT1_CONTROL, 0x04);
    raise(SIGUSR1);
    bytes lpt1 = read_file(cable("lpt1"));
    EXPECT_EQ(lpt1[END0_DATA], 0x00);
    EXPECT_EQ(lpt1[END0_CONTROL], 0x04) << "only the data lines";
    EXPECT_EQ(read_file(cable("card"))[END0_DATA], 0x00);
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), 0) << "still attached";

    port_cable_detach_all();
    raise(SIGUSR1);  // detached: the unmapped files are not touched
    sigaction(SIGUSR1, &saved, nullptr);
}

// The handler's write is a data write like any other: a peer blocked on
// this end's word with its sleeping word raised is woken by it.
TEST_F(CableTest, ASignalHandlersRestWakesABlockedPeer) {
    constexpr size_t END1_SLEEPING = 256;
    make_cable("lpt1", fresh_cable());
    hand_mapping m(cable("lpt1"));  // made first: closing its descriptor later would drop the claim
    ASSERT_EQ(port_attach(LPT1_STATUS), 1);
    ASSERT_EQ(port_cable_end(LPT1_BLOCK), 0);
    port_out(LPT1_DATA, 0x1F);
    struct sigaction action {}, saved {};
    action.sa_handler = rest_on_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    m[END1_SLEEPING] = 1;  // end 1 blocks, as a peer does
    futex_waiter peer(m[END0_DATA]);
    raise(SIGUSR1);
    const long woken = peer.result();
    sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_EQ(m[END0_DATA], 0x00);
    EXPECT_EQ(woken, 0) << "the peer waited out its timeout";
}

// A SIGBUS handler of a child whose cable file is cut short under it: it
// writes what port_cable_file_at finds at the faulting address to fd 3.
void name_the_cut_cable(int, siginfo_t *info, void *) {
    const char *path = port_cable_file_at(info->si_addr);
    const char *text = path != nullptr ? path : "(not a cable)";
    if (write(3, text, std::strlen(text)) < 0) _exit(4);
    _exit(3);
}

TEST_F(CableTest, AnAccessToACableFileCutShortFaultsAtAnAddressThatNamesTheFile) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = run_child([&] {
        alarm(30);  // a guard against a hang, measures nothing
        close(report[0]);
        close(go[1]);
        dup2(report[1], 3);
        struct sigaction action {};
        action.sa_sigaction = name_the_cut_cable;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
        port_in(LPT1_STATUS);
        if (port_cable_file_at(&report) != nullptr) return 5;  // no cable there
        char byte;
        if (read(go[0], &byte, 1) != 1) return 1;  // the file is cut short now
        port_in(LPT1_STATUS);
        return 2;  // no fault
    });
    close(report[1]);
    close(go[0]);
    ASSERT_TRUE(wait_for_file(cable("lpt1")));
    ASSERT_EQ(truncate(cable("lpt1").c_str(), 0), 0);
    char byte = 0;
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    EXPECT_EQ(wait_child(child), 3);
    char text[PATH_MAX] = {};
    EXPECT_GT(read(report[0], text, sizeof text - 1), 0);
    EXPECT_EQ(std::string(text), cable("lpt1").string());
    close(report[0]);
    close(go[1]);
}

// ---- Two programs on one cable ------------------------------------------------------

// A child takes the other end and copies back every line value it sees;
// each value this side writes must come back at its status register.
TEST_F(CableTest, ValuesCrossTheCableBothWaysAndACleanExitRestsTheLines) {
    ASSERT_EQ(port_in(LPT1_STATUS), 0x87);
    ASSERT_EQ(port_cable_end(LPT1_BLOCK), 0);
    constexpr uint8_t ALL_LINES = 0x1F;  // D0-D4: the last value sent

    pid_t child = run_child([] {
        port_in(LPT1_STATUS);
        if (port_cable_end(LPT1_BLOCK) != 1) return 2;  // not the parent's end, inherited
        uint32_t start_ms = port_monotonic_ms();
        for (uint8_t copied = 0x00; copied != ALL_LINES;) {
            uint8_t seen = lines_of(port_in(LPT1_STATUS));
            if (seen != copied) port_out(LPT1_DATA, copied = seen);
            if (port_monotonic_ms() - start_ms > GIVE_UP_MS) return 3;
        }
        while (lines_of(port_in(LPT1_STATUS)) != 0x00) {  // the parent has seen the last value
            if (port_monotonic_ms() - start_ms > GIVE_UP_MS) return 4;
        }
        return 0;  // exits with all lines still raised
    });
    for (uint8_t value = 0x01; value <= ALL_LINES; ++value) {
        port_out(LPT1_DATA, value);
        if (!wait_for_status(LPT1_STATUS, port_status_for(value))) {
            ADD_FAILURE() << "value " << int(value) << " did not come back";
            break;
        }
    }
    port_out(LPT1_DATA, 0x00);
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(port_in(LPT1_STATUS), 0x87) << "the child's clean exit put its lines at rest";
    EXPECT_EQ(read_file(cable("lpt1"))[END1_DATA], 0x00);
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), 0);
}

TEST_F(CableTest, AProgramWrittenFromTheLayoutAloneSitsAtTheOtherEnd) {
    port_in(LPT1_STATUS);
    ASSERT_EQ(port_cable_end(LPT1_BLOCK), 0);
    std::string path = cable("lpt1").string();
    char *argv[] = {const_cast<char *>(PARLINK_FOREIGN_PEER), path.data(), nullptr};
    pid_t peer = -1;
    ASSERT_EQ(posix_spawn(&peer, PARLINK_FOREIGN_PEER, nullptr, nullptr, argv, environ), 0);

    std::vector<uint8_t> values;
    for (int v = 1; v < 32; ++v) values.push_back(static_cast<uint8_t>(v));
    values.push_back(0xA5);  // D5-D7 travel in the file but reach no status bit
    for (uint8_t value : values) {
        port_out(LPT1_DATA, value);
        if (!wait_for_status(LPT1_STATUS, port_status_for(value))) {
            ADD_FAILURE() << "value " << int(value) << " did not come back";
            break;
        }
    }
    port_out(LPT1_DATA, 0xE0);  // the peer's signal to finish
    ASSERT_EQ(wait_child(peer), 0);
    EXPECT_EQ(port_in(LPT1_STATUS), 0x87);
}

// ---- Waiting on still lines ------------------------------------------------------

// An end whose wait reads the clock blocks once the lines have been still
// for a while, with its sleeping word raised; the peer's next data write
// wakes it (or the block's timeout ends it), the wait sees the new lines,
// and the word is lowered again.
TEST_F(CableTest, AnEndBlockedOnStillLinesRaisesItsSleepingWordAndSeesThePeersWrite) {
    constexpr size_t END0_SLEEPING = 192;
    const pid_t waiter = run_child([] {
        const uint32_t start_ms = clock_ms();
        while (port_in(LPT1_STATUS) == 0x87) {
            if (clock_ms() - start_ms > GIVE_UP_MS) return 2;
        }
        return port_in(LPT1_STATUS) == 0x07 ? 0 : 3;  // the peer's strobe, code 0
    });
    // The waiter takes end 0 (nobody else is on this cable) and blocks.
    const uint32_t start_ms = port_monotonic_ms();
    const auto initialised = [&] {
        std::error_code error;
        return fs::file_size(cable("lpt1"), error) == 4096;
    };
    while (!initialised() && port_monotonic_ms() - start_ms < GIVE_UP_MS) {
    }
    ASSERT_TRUE(initialised());
    hand_mapping m(cable("lpt1"));
    const auto sleeping = [&] {
        return static_cast<uint32_t>(m[END0_SLEEPING] | (m[END0_SLEEPING + 1] << 8) | (m[END0_SLEEPING + 2] << 16) |
                                     (m[END0_SLEEPING + 3] << 24));
    };
    while (sleeping() == 0 && port_monotonic_ms() - start_ms < GIVE_UP_MS) {
    }
    ASSERT_NE(sleeping(), 0u) << "the waiting end never blocked";
    port_out(LPT1_DATA, 0x10);  // this process takes end 1 and raises its strobe
    EXPECT_EQ(port_cable_end(LPT1_BLOCK), 1);
    EXPECT_EQ(wait_child(waiter), 0);
    EXPECT_EQ(sleeping(), 0u);
}

}  // namespace
