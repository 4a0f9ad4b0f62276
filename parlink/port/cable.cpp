// The simulated-cable backend: every register block is a small shared file
// that the two ends map into memory.  The first access to a block attaches
// it (finds or creates the file, checks or initialises its header, claims
// a free end by an fcntl lock); from then on every register access is one
// atomic byte load or store on the mapping, with no lock and no system
// call, so that two programs on one machine see each other's lines at once
// and in order.  A block whose attach is refused says why once and then
// behaves as a port where no hardware answers.
#include "parlink/port/cable.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/port/assert.h"
#include "parlink/port/platform.h"
#include "parlink/port/wait.h"

namespace {

constexpr int BLOCK_COUNT = PAR_BLOCK_COUNT;
constexpr const char *BLOCK_FILE_NAMES[BLOCK_COUNT] = {"lpt1", "lpt2", "lpt3", "card"};
constexpr uint16_t END_OFFSETS[2] = {PAR_CABLE_END0_OFFSET, PAR_CABLE_END1_OFFSET};

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr const char *FOLDER_IN_RUNTIME_DIR = "parlink";
constexpr const char *FOLDER_IN_TMP_PREFIX = "/tmp/parlink-";

enum class attach_state : uint8_t { not_tried, attached, refused };

constexpr uint16_t SLEEPING_OFFSETS[2] = {PAR_CABLE_END0_SLEEPING_OFFSET, PAR_CABLE_END1_SLEEPING_OFFSET};

// Longest path of a cable file: the folder, "/" and the file's name.
constexpr size_t PATH_BYTES = PATH_MAX + 8;
static_assert(sizeof "the cable file " - 1 + PATH_BYTES <= PAR_WHERE_BYTES, "par_where has room for every cable file");

// Waiting for a header lock held by another end: a try every so often.
constexpr long HEADER_LOCK_RETRY_NS = 1000000;

struct cable_block {
    attach_state state;
    int8_t end;        // 0 or 1 while attached, else -1
    int fd;            // holds the claim on the end while attached
    uint8_t *mapping;  // the whole file, read-write, while attached
    uint8_t *own;      // registers of the end held
    uint8_t *peer;     // registers of the other end
    int watch_fd;      // kept open: closing any descriptor of the file would drop this process's claim
    const uint8_t *watch;
};

constexpr cable_block UNATTACHED = {attach_state::not_tried, -1, -1, nullptr, nullptr, nullptr, -1, nullptr};
cable_block blocks[BLOCK_COUNT] = {UNATTACHED, UNATTACHED, UNATTACHED, UNATTACHED};

// Who holds the other end of an attached block, as this end last saw:
// its process id (0 the kernel did not say), and when it was first seen
// holding it.
struct peer_seen {
    bool held;
    long pid;
    uint32_t since_ms;
};
peer_seen peers[BLOCK_COUNT];

// The cable file of each block that an attach or a watch has looked for.
char paths[BLOCK_COUNT][PATH_BYTES];

// What a signal handler may touch: each attached end's data register, and
// each mapping (attached or watched) with its extent.  Set once a mapping
// is complete and cleared before it is unmapped.
std::atomic<uint8_t *> rest_targets[BLOCK_COUNT];
std::atomic<const uint8_t *> mapped[BLOCK_COUNT][2];  // [block][0 attached, 1 watched]
static_assert(std::atomic<uint8_t *>::is_always_lock_free, "a signal handler reads these");

bool exit_hooks_registered = false;

// Why the last attach or watch failed, for its one message, and whether
// it failed because the folder or the file does not exist (yet).
char reason[PATH_MAX + 256];
bool nothing_there = false;

[[gnu::format(printf, 1, 2)]] bool fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    return false;
}

// ---- The data path ----------------------------------------------------------

uint8_t load(const uint8_t *byte) {
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(byte)).load(std::memory_order_acquire);
}

void store(uint8_t *byte, uint8_t value) { std::atomic_ref<uint8_t>(*byte).store(value, std::memory_order_release); }

uint32_t *word_at(uint8_t *mapping, uint16_t offset) { return reinterpret_cast<uint32_t *>(mapping + offset); }

long futex(uint32_t *word, int operation, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

// The block the library drives, found without the address decoder: the
// addresses of its status and data registers and what their accesses
// touch.  Set at the first access to an attached block through the
// decoder, cleared before the block is let go.
struct hot_block {
    uint16_t status_address;  // 0: none (no block starts at 0)
    uint16_t data_address;
    uint8_t *own_data;
    const uint8_t *peer_data;
    uint32_t *own_word;       // the 32-bit word holding own_data, for FUTEX_WAKE
    uint32_t *peer_word;      // the one holding peer_data, for FUTEX_WAIT
    uint32_t *own_sleeping;   // this end's sleeping word
    uint32_t *peer_sleeping;  // the peer's
};

hot_block hot = {};

void make_hot(int block) {
    const cable_block &b = blocks[block];
    hot.status_address = static_cast<uint16_t>(PAR_BLOCK_BASES[block] + PAR_REG_STATUS);
    hot.data_address = static_cast<uint16_t>(PAR_BLOCK_BASES[block] + PAR_REG_DATA);
    hot.own_data = b.own + PAR_CABLE_REG_DATA;
    hot.peer_data = b.peer + PAR_CABLE_REG_DATA;
    hot.own_word = word_at(b.mapping, END_OFFSETS[b.end]);
    hot.peer_word = word_at(b.mapping, END_OFFSETS[1 - b.end]);
    hot.own_sleeping = word_at(b.mapping, SLEEPING_OFFSETS[b.end]);
    hot.peer_sleeping = word_at(b.mapping, SLEEPING_OFFSETS[1 - b.end]);
}

void forget_hot(int block) {
    if (hot.status_address == PAR_BLOCK_BASES[block] + PAR_REG_STATUS) hot = {};
}

static_assert(PAR_CABLE_END0_OFFSET % 4 == 0 && PAR_CABLE_END1_OFFSET % 4 == 0, "futex words are aligned");
// The file's 32-bit words (the sleeping words, and the words futexes wait
// on) are little-endian; they are used here as this machine's own words.
static_assert(std::endian::native == std::endian::little, "the cable's 32-bit words are this machine's words");
static_assert(PAR_CABLE_REG_DATA == 0, "the data register opens its end's futex word");

// Blocking on the cable: this end's sleeping word raised, the status read
// once more, then a futex wait on the peer's word for as long as it holds
// what was read (at most the longest block), the sleeping word lowered.
// A peer that writes its data register sees the raised word and wakes
// this end; one that knows nothing of the words leaves the timeout to end
// the wait.
void block_on_cable(void *) {
    std::atomic_ref<uint32_t> sleeping(*hot.own_sleeping);
    sleeping.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = std::atomic_ref<uint32_t>(*hot.peer_word).load(std::memory_order_seq_cst);
    const auto peer_data = static_cast<uint8_t>(seen >> (8 * PAR_CABLE_REG_DATA));
    if (port_status_for(peer_data) == port_library_waiter.last) {
        const timespec timeout{0, static_cast<long>(PAR_WAIT_FUTEX_MAX_US) * 1000};
        futex(hot.peer_word, FUTEX_WAIT, seen, &timeout);  // EAGAIN, EINTR, ETIMEDOUT: read again
    }
    sleeping.fetch_sub(1, std::memory_order_seq_cst);
}

// The wiring as a table, one entry per value of the peer's data register.
constexpr std::array<uint8_t, 256> STATUS_FOR = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned data = 0; data < 256; ++data) table[data] = port_status_for(static_cast<uint8_t>(data));
    return table;
}();

[[gnu::always_inline]] inline uint8_t status_of_hot() {
    port_wait_before_read(port_library_waiter, block_on_cable, nullptr);
    const uint8_t status = STATUS_FOR[load(hot.peer_data)];
    port_wait_after_read(port_library_waiter, status);
    return status;
}

// A data write: a sequentially consistent store, so that the read of the
// peer's sleeping word that follows cannot come before it; a wake-up only
// when the peer is blocked.
[[gnu::always_inline]] inline void write_and_wake(uint8_t *data, uint32_t *own_word, uint32_t *peer_sleeping, uint8_t value) {
    std::atomic_ref<uint8_t>(*data).store(value, std::memory_order_seq_cst);
    if (std::atomic_ref<uint32_t>(*peer_sleeping).load(std::memory_order_seq_cst) != 0) [[unlikely]] {
        futex(own_word, FUTEX_WAKE, INT_MAX, nullptr);
    }
}

[[gnu::always_inline]] inline void write_hot_data(uint8_t value) {
    write_and_wake(hot.own_data, hot.own_word, hot.peer_sleeping, value);
    port_wait_new_wait(port_library_waiter);
}

void write_data(const cable_block &b, uint8_t value) {
    write_and_wake(b.own + PAR_CABLE_REG_DATA, word_at(b.mapping, END_OFFSETS[b.end]),
                   word_at(b.mapping, SLEEPING_OFFSETS[1 - b.end]), value);
}

void attach(int block);

// The attached block of an address, attaching it at its first access;
// nullptr when the address is in no block or the block was refused.
cable_block *attached_block(int block) {
    if (block < 0) return nullptr;
    cable_block *b = &blocks[block];
    if (b->state == attach_state::not_tried) [[unlikely]] {
        attach(block);
    }
    if (b->state != attach_state::attached) return nullptr;
    make_hot(block);
    return b;
}

[[gnu::noinline]] uint16_t cable_in_decoded(uint16_t address) {
    const par_place place = port_place_of(address);
    cable_block *b = attached_block(place.block);
    if (b == nullptr) return PAR_NOTHING_ANSWERS;
    switch (place.reg) {
        case par_register::data: return load(b->own + PAR_CABLE_REG_DATA);
        case par_register::status: return status_of_hot();
        case par_register::control: return load(b->own + PAR_CABLE_REG_CONTROL);
        case par_register::enable: return load(b->own + PAR_CABLE_REG_ENABLE);
        case par_register::none: break;
    }
    return PAR_NOTHING_ANSWERS;
}

[[gnu::noinline]] void cable_out_decoded(uint16_t address, uint8_t value) {
    const par_place place = port_place_of(address);
    cable_block *b = attached_block(place.block);
    if (b == nullptr) return;
    switch (place.reg) {
        case par_register::data: write_hot_data(value); break;
        case par_register::control: store(b->own + PAR_CABLE_REG_CONTROL, value); break;
        case par_register::enable: store(b->own + PAR_CABLE_REG_ENABLE, value); break;
        case par_register::status:
        case par_register::none: break;
    }
}

uint16_t cable_in(uint16_t address) {
    if (address == hot.status_address) [[likely]] return status_of_hot();
    return cable_in_decoded(address);
}

void cable_out(uint16_t address, uint8_t value) {
    if (address == hot.data_address) [[likely]] {
        write_hot_data(value);
        return;
    }
    cable_out_decoded(address, value);
}


// ---- Finding and checking the cable file --------------------------------------

const char *variable(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The cable folder, read from the environment now.  Trailing slashes are
// dropped, so that the folder's own name is what the symbolic-link check
// sees ("link/" would otherwise be followed to the folder it names).
bool find_folder(char (&folder)[PATH_MAX]) {
    int length;
    const char *source = "PARLINK_CABLE_DIR";
    if (const char *dir = variable(source)) {
        length = std::snprintf(folder, sizeof folder, "%s", dir);
    } else if (const char *runtime = variable(source = "XDG_RUNTIME_DIR")) {
        length = std::snprintf(folder, sizeof folder, "%s/%s", runtime, FOLDER_IN_RUNTIME_DIR);
    } else {
        length = std::snprintf(folder, sizeof folder, "%s%u", FOLDER_IN_TMP_PREFIX, static_cast<unsigned>(geteuid()));
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) {
        return fail("the cable folder that %s names (%.40s...) is longer than %d bytes", source, folder, PATH_MAX - 1);
    }
    while (length > 1 && folder[length - 1] == '/') folder[--length] = '\0';
    return true;
}

// The path of the cable file of `block` in `folder`.
void path_in(const char *folder, int block, char (&path)[PATH_BYTES]) {
    const char *separator = std::strcmp(folder, "/") == 0 ? "" : "/";
    std::snprintf(path, sizeof path, "%s%s%s", folder, separator, BLOCK_FILE_NAMES[block]);
}

bool is_symbolic_link(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Why a folder or file that this process found is not safe to use as a
// cable, or nullptr.  Another user, or anyone but the owner with write
// rights, could drive the lines or swap the file; anyone but the owner
// who may read the file could watch both ends' lines (a folder that
// others may read shows them names, not lines, and is used); a second
// hard link could be a name that someone else controls.
const char *unsafe(const struct stat &st, bool is_file) {
    if (st.st_uid != geteuid()) return "it belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others (chmod go-w fixes that)";
    if (is_file && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return "it is readable by group or others, who could watch both ends' lines (chmod go-r fixes that)";
    }
    if (is_file && st.st_nlink > 1) return "it has more than one hard link";
    return nullptr;
}

// Opens the cable folder (creating it with mode 0700 when `create` is
// set); -1 when it is missing, a symbolic link, another user's or open to
// others' writes.
int open_folder(const char *folder, bool create) {
    bool created = create && mkdir(folder, FOLDER_MODE) == 0;
    if (create && !created && errno != EEXIST) {
        return fail("cannot create the cable folder %s: %s", folder, std::strerror(errno)), -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (is_symbolic_link(folder)) return fail("the cable folder %s is a symbolic link", folder), -1;
        nothing_there = error == ENOENT;
        return fail("cannot open the cable folder %s: %s", folder, std::strerror(error)), -1;
    }
    struct stat st {};
    const char *problem = nullptr;
    if (created && fchmod(fd, FOLDER_MODE) != 0) {  // mode exactly 0700 whatever the umask
        problem = std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else {
        problem = unsafe(st, false);
    }
    if (problem != nullptr) {
        close(fd);
        return fail("the cable folder %s is refused: %s", folder, problem), -1;
    }
    return fd;
}

// Opens the cable file `name` in the folder: read-write, created with mode
// 0600 when missing, if `writable`; else read-only and never created.
int open_cable_file(int folder_fd, const char *name, const char *path, bool writable) {
    int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    bool created = false;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        if (writable) {
            fd = openat(folder_fd, name, flags | O_CREAT | O_EXCL, FILE_MODE);
            created = fd >= 0;
            if (fd >= 0 || errno != EEXIST) break;
        }
        fd = openat(folder_fd, name, flags);
        if (fd >= 0 || errno != ENOENT || !writable) break;  // gone in between: create it once more
    }
    if (fd < 0) {
        if (errno == ELOOP) return fail("the cable file %s is a symbolic link", path), -1;
        if (errno == ENOENT) {
            nothing_there = true;
            return fail("there is no cable file %s", path), -1;
        }
        return fail("cannot open the cable file %s: %s", path, std::strerror(errno)), -1;
    }
    struct stat st {};
    const char *problem = nullptr;
    if (created && fchmod(fd, FILE_MODE) != 0) {  // mode exactly 0600 whatever the umask
        problem = std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "it is not a regular file";
    } else {
        problem = unsafe(st, true);
    }
    if (problem != nullptr) {
        close(fd);
        return fail("the cable file %s is refused: %s", path, problem), -1;
    }
    return fd;
}

bool lock_byte(int fd, int command, short type, off_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return fcntl(fd, command, &lock) == 0;
}

// Takes the header lock, waiting at most PAR_CABLE_HEADER_LOCK_WAIT_MS for
// an end that holds it: another end holds it only for a few system calls,
// so one that holds it longer is stuck, and waiting for it for ever would
// hang this program with it.
bool lock_header(int fd, short type, const char *path) {
    const uint32_t start_ms = port_monotonic_ms();
    while (!lock_byte(fd, F_SETLK, type, PAR_CABLE_HEADER_LOCK_OFFSET)) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            return fail("cannot lock the header of the cable file %s: %s", path, std::strerror(errno));
        }
        if (port_monotonic_ms() - start_ms >= PAR_CABLE_HEADER_LOCK_WAIT_MS) {
            return fail("the cable file %s is busy: another program has held its header lock for %u s", path,
                        static_cast<unsigned>(PAR_CABLE_HEADER_LOCK_WAIT_MS / 1000));
        }
        const timespec pause = {0, HEADER_LOCK_RETRY_NS};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void put_le32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t *at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

// Gives an empty file its first contents in one write, so that a program
// killed half-way leaves either an empty file or a whole one.
bool initialise(int fd, const char *path) {
    uint8_t image[PAR_CABLE_SIZE_BYTES] = {};
    std::memcpy(image + PAR_CABLE_MAGIC_OFFSET, PAR_CABLE_MAGIC, PAR_CABLE_MAGIC_SIZE_BYTES);
    put_le32(image + PAR_CABLE_VERSION_OFFSET, PAR_CABLE_VERSION);
    for (uint16_t end : END_OFFSETS) image[end + PAR_CABLE_REG_CONTROL] = PAR_CONTROL_POWER_ON;
    ssize_t written = pwrite(fd, image, sizeof image, 0);
    if (written != static_cast<ssize_t>(sizeof image)) {
        return fail("cannot initialise the cable file %s: %s", path,
                    written < 0 ? std::strerror(errno) : "the write was cut short");
    }
    return true;
}

// How a file's header stands.
enum class header : uint8_t { valid, empty, refused };

header examine_header(int fd, const char *path, bool may_initialise) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fail("cannot examine the cable file %s: %s", path, std::strerror(errno));
        return header::refused;
    }
    if (st.st_size == 0) {
        if (may_initialise) return initialise(fd, path) ? header::valid : header::refused;
        fail("the cable file %s is empty: no end has attached yet", path);
        return header::empty;
    }
    if (st.st_size != static_cast<off_t>(PAR_CABLE_SIZE_BYTES)) {
        fail("the cable file %s has %lld bytes, not %u: it is not a cable", path, static_cast<long long>(st.st_size),
             static_cast<unsigned>(PAR_CABLE_SIZE_BYTES));
        return header::refused;
    }
    uint8_t bytes[PAR_CABLE_VERSION_OFFSET + 4];
    const ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        fail("cannot read the cable file %s: %s", path, got < 0 ? std::strerror(errno) : "the read was cut short");
        return header::refused;
    }
    if (std::memcmp(bytes + PAR_CABLE_MAGIC_OFFSET, PAR_CABLE_MAGIC, PAR_CABLE_MAGIC_SIZE_BYTES) != 0) {
        fail("the cable file %s does not begin with %s: it is not a cable", path, PAR_CABLE_MAGIC);
        return header::refused;
    }
    uint32_t version = get_le32(bytes + PAR_CABLE_VERSION_OFFSET);
    if (version != PAR_CABLE_VERSION) {
        fail("the cable file %s has layout version %u; this program knows version %u", path,
             static_cast<unsigned>(version), static_cast<unsigned>(PAR_CABLE_VERSION));
        return header::refused;
    }
    return header::valid;
}

// Checks (or, for an end that attaches, initialises) the header while
// holding the lock on its first byte, so no one sees half a header.
header check_header(int fd, const char *path, bool may_initialise) {
    if (!lock_header(fd, may_initialise ? F_WRLCK : F_RDLCK, path)) return header::refused;
    const header result = examine_header(fd, path, may_initialise);
    lock_byte(fd, F_SETLK, F_UNLCK, PAR_CABLE_HEADER_LOCK_OFFSET);
    return result;
}

// Opens the cable file of a block into `fd` and checks its header; the
// header's state, after a reason unless valid.  The file's path is kept
// for messages.
header open_checked(int block, bool writable, int &fd) {
    fd = -1;
    nothing_there = false;
    char(&path)[PATH_BYTES] = paths[block];
    path[0] = '\0';
    char folder[PATH_MAX];
    if (!find_folder(folder)) return header::refused;
    path_in(folder, block, path);
    int folder_fd = open_folder(folder, writable);
    if (folder_fd < 0) return header::refused;
    fd = open_cable_file(folder_fd, BLOCK_FILE_NAMES[block], path, writable);
    close(folder_fd);
    if (fd < 0) return header::refused;
    const header result = check_header(fd, path, writable);
    if (result != header::valid) {
        close(fd);
        fd = -1;
    }
    return result;
}

// ---- Attaching and detaching -----------------------------------------------------

// Unmaps a mapping that a signal handler may be looking at: its entries
// go first.
void unmap(int block, int kind, const uint8_t *mapping) {
    if (kind == 0) {
        rest_targets[block].store(nullptr);
        forget_hot(block);
    }
    mapped[block][kind].store(nullptr);
    munmap(const_cast<uint8_t *>(mapping), PAR_CABLE_SIZE_BYTES);
}

// A child of fork holds none of its parent's claims (fcntl locks are not
// inherited), so it must not drive the parent's end: it forgets the
// inherited attachments and attaches afresh at its next access.
void forget_after_fork() {
    for (int block = 0; block < BLOCK_COUNT; ++block) {
        cable_block &b = blocks[block];
        if (b.state == attach_state::attached) {
            unmap(block, 0, b.mapping);
            close(b.fd);
        }
        b.state = attach_state::not_tried;
        b.end = -1;
    }
}

void register_exit_hooks() {
    if (exit_hooks_registered) return;
    exit_hooks_registered = true;
    std::atexit(port_cable_detach_all);
    pthread_atfork(nullptr, nullptr, forget_after_fork);
}

// Takes end 0 if free, else end 1; -1 when both are held.
int claim_end(int fd, const char *path) {
    for (int end = 0; end < 2; ++end) {
        if (lock_byte(fd, F_SETLK, F_WRLCK, END_OFFSETS[end])) return end;
        if (errno != EACCES && errno != EAGAIN) {
            return fail("cannot claim an end of the cable file %s: %s", path, std::strerror(errno)), -1;
        }
    }
    return fail("the cable file %s is busy: both of its ends are held by other programs", path), -1;
}

void attach(int block) {
    cable_block &b = blocks[block];
    register_exit_hooks();
    b.state = attach_state::refused;
    const char *path = paths[block];
    int fd = -1;
    open_checked(block, true, fd);
    void *mapping = MAP_FAILED;
    if (fd >= 0) {
        mapping = mmap(nullptr, PAR_CABLE_SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED) fail("cannot map the cable file %s: %s", path, std::strerror(errno));
    }
    int end = mapping != MAP_FAILED ? claim_end(fd, path) : -1;
    if (end < 0) {
        if (mapping != MAP_FAILED) munmap(mapping, PAR_CABLE_SIZE_BYTES);
        if (fd >= 0) close(fd);
        port_tell("%s; the port does not answer", reason);
        return;
    }
    b.fd = fd;
    b.end = static_cast<int8_t>(end);
    b.mapping = static_cast<uint8_t *>(mapping);
    b.own = b.mapping + END_OFFSETS[end];
    b.peer = b.mapping + END_OFFSETS[1 - end];
    b.state = attach_state::attached;
    peers[block] = {};
    // A machine just switched on.  The write wakes whoever waits on this
    // end's word, whatever the sleeping words hold: a watcher blocked while
    // no end was attached learns at once that one is.
    const uint32_t peer_sleeping = std::atomic_ref<uint32_t>(*word_at(b.mapping, SLEEPING_OFFSETS[1 - end]))
                                       .load(std::memory_order_seq_cst);
    std::atomic_ref<uint8_t>(*(b.own + PAR_CABLE_REG_DATA)).store(PAR_LINES_AT_REST, std::memory_order_seq_cst);
    const long woken = futex(word_at(b.mapping, END_OFFSETS[end]), FUTEX_WAKE, INT_MAX, nullptr);
    // More woken than the peer's sleeping word accounts for: a watcher was
    // blocked.  It takes its processor back only after the kernel's wake-up
    // latency (tens of microseconds, milliseconds on a busy or virtual
    // machine), and two ends that are both there can finish a short
    // exchange sooner than that, all of it unseen.  So this end gives the
    // watcher PAR_CABLE_WATCHER_WAKE_US before its first access: once an attach, and
    // only while someone watches.  A signal ends the pause early.
    if (woken > static_cast<long>(peer_sleeping)) {
        const timespec pause{0, static_cast<long>(PAR_CABLE_WATCHER_WAKE_US) * 1000};
        nanosleep(&pause, nullptr);
    }
    // A program that died while blocked on this end may have left its
    // sleeping word raised; this end is not blocked.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(b.mapping + SLEEPING_OFFSETS[end]))
        .store(0, std::memory_order_release);
    mapped[block][0].store(b.mapping);
    rest_targets[block].store(b.own + PAR_CABLE_REG_DATA);
}

bool valid_block(int block) { return block >= 0 && block < BLOCK_COUNT; }

// Who holds the claim lock of `end` as seen through `fd`: 0 free, else 1
// with the holder's process id (0 when the kernel does not say).
bool end_is_held(int fd, int end, long &pid) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = END_OFFSETS[end];
    lock.l_len = 1;
    if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return false;
    pid = static_cast<long>(lock.l_pid > 0 ? lock.l_pid : 0);
    return true;
}

// ---- The table's queries ------------------------------------------------------------

int cable_attach(int block) { return attached_block(valid_block(block) ? block : -1) != nullptr ? 1 : 0; }

// "the cable file PATH" for `block`: the file attached (or refused, or
// watched), else the one the cable folder variables name now.
int cable_where(int block, char *text, size_t size) {
    if (!valid_block(block)) return -1;
    const cable_block &b = blocks[block];
    if ((b.state != attach_state::not_tried || b.watch != nullptr) && paths[block][0] != '\0') {
        return std::snprintf(text, size, "the cable file %s", paths[block]);
    }
    char folder[PATH_MAX];
    char path[PATH_BYTES];
    if (!find_folder(folder)) {
        return std::snprintf(text, size, "the cable file %s in a folder whose name is too long",
                             BLOCK_FILE_NAMES[block]);
    }
    path_in(folder, block, path);
    return std::snprintf(text, size, "the cable file %s", path);
}

int cable_ends(int block, port_cable_ends *info) {
    if (!valid_block(block) || info == nullptr) return -1;
    cable_block &b = blocks[block];
    port_cable_ends found{};
    found.this_end = -1;
    // A descriptor this process already has is used as it is: closing a
    // second one of the same file would drop this process's claim.
    int fd = b.state == attach_state::attached ? b.fd : b.watch != nullptr ? b.watch_fd : -1;
    bool opened_here = false;
    if (fd < 0) {
        const header state = open_checked(block, false, fd);
        if (state == header::empty || nothing_there) {
            *info = found;  // no cable yet: nothing attached
            return 0;
        }
        if (state != header::valid) {
            port_tell("%s", reason);
            return -1;
        }
        opened_here = true;
    }
    found.exists = 1;
    for (int end = 0; end < 2; ++end) {
        long pid = 0;
        bool held = false;
        if (b.state == attach_state::attached && b.end == end) {
            held = true;
            pid = static_cast<long>(getpid());
            found.this_end = end;
        } else {
            held = end_is_held(fd, end, pid);
        }
        uint8_t data = 0;
        if (pread(fd, &data, 1, END_OFFSETS[end] + PAR_CABLE_REG_DATA) != 1) data = 0;
        (end == 0 ? found.end0_held : found.end1_held) = held ? 1 : 0;
        (end == 0 ? found.end0_pid : found.end1_pid) = pid;
        found.data[end] = data;
    }
    if (opened_here) close(fd);
    *info = found;
    return 0;
}

// The other end's claim lock (F_GETLK, which takes no lock and writes
// nothing): held since this end first saw its holder.
int cable_peer_held(int block, uint32_t *held_ms) {
    if (!valid_block(block) || held_ms == nullptr) return -1;
    const cable_block &b = blocks[block];
    if (b.state != attach_state::attached) return -1;
    peer_seen &seen = peers[block];
    long pid = 0;
    if (!end_is_held(b.fd, 1 - b.end, pid)) {
        seen.held = false;
        return 0;
    }
    const uint32_t now = port_monotonic_ms();
    if (!seen.held || seen.pid != pid) seen = {true, pid, now};
    *held_ms = now - seen.since_ms;
    return 1;
}

// port_wait_for_peer on the cable: as block_on_cable, for the block given
// and the status the caller read, and woken by cable_wake_wait too.
void cable_wait_peer(int block, uint8_t status, uint32_t timeout_us) {
    const cable_block &b = blocks[block];
    if (b.state != attach_state::attached) {
        port_sleep_us(timeout_us < PAR_WAIT_PEER_SLEEP_MAX_US ? timeout_us : PAR_WAIT_PEER_SLEEP_MAX_US);
        return;
    }
    uint32_t *peer_word = word_at(b.mapping, END_OFFSETS[1 - b.end]);
    std::atomic_ref<uint32_t> sleeping(*word_at(b.mapping, SLEEPING_OFFSETS[b.end]));
    sleeping.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = std::atomic_ref<uint32_t>(*peer_word).load(std::memory_order_seq_cst);
    if (STATUS_FOR[static_cast<uint8_t>(seen >> (8 * PAR_CABLE_REG_DATA))] == status) {
        const uint32_t us = timeout_us < PAR_WAIT_FUTEX_MAX_US ? timeout_us : PAR_WAIT_FUTEX_MAX_US;
        const timespec timeout{0, static_cast<long>(us) * 1000};
        futex(peer_word, FUTEX_WAIT, seen, &timeout);  // EAGAIN, EINTR, ETIMEDOUT, a wake: the caller looks again
    }
    sleeping.fetch_sub(1, std::memory_order_seq_cst);
}

void cable_wake_wait(int block) {
    const cable_block &b = blocks[block];
    if (b.state != attach_state::attached) return;
    futex(word_at(b.mapping, END_OFFSETS[1 - b.end]), FUTEX_WAKE, INT_MAX, nullptr);
}

// From a signal handler: a data write like any other, so a peer blocked
// on this end's word is woken at once, not at its timeout.  The handler's
// caller keeps its errno.
void cable_rest_lines() {
    const int saved_errno = errno;
    for (int block = 0; block < BLOCK_COUNT; ++block) {
        uint8_t *data = rest_targets[block].load();
        auto *mapping = const_cast<uint8_t *>(mapped[block][0].load());
        if (data == nullptr) continue;
        if (mapping == nullptr) {
            store(data, PAR_LINES_AT_REST);
            continue;
        }
        const int end = data == mapping + END_OFFSETS[0] ? 0 : 1;
        write_and_wake(data, word_at(mapping, END_OFFSETS[end]), word_at(mapping, SLEEPING_OFFSETS[1 - end]),
                       PAR_LINES_AT_REST);
    }
    errno = saved_errno;
}

const par_port_backend cable = {
    .name = "cable",
    .in = cable_in,
    .out = cable_out,
    .clock = port_monotonic_ms,
    .attach = cable_attach,
    .where = cable_where,
    .ends = cable_ends,
    .rest_lines = cable_rest_lines,
    .wait_peer = cable_wait_peer,
    .wake_wait = cable_wake_wait,
    .peer_held = cable_peer_held,
    .takes_faults = true,
    .cable_file = true,
};

}  // namespace

const par_port_backend *port_cable_backend() { return &cable; }

int port_cable_end(int block) {
    if (!valid_block(block)) return -1;
    return blocks[block].state == attach_state::attached ? blocks[block].end : -1;
}

const char *port_cable_file_at(const void *address) {
    const auto *byte = static_cast<const uint8_t *>(address);
    for (int block = 0; block < BLOCK_COUNT; ++block) {
        for (std::atomic<const uint8_t *> &m : mapped[block]) {
            const uint8_t *start = m.load();
            if (start != nullptr && byte >= start && byte < start + PAR_CABLE_SIZE_BYTES) return paths[block];
        }
    }
    return nullptr;
}

namespace {

// The read-only view of `block`'s cable file, mapped at the first call.
// With `make`, a cable file that does not exist yet or is still empty is
// first made as its first end would make it (the folder, the file and its
// header, with the same checks), and *made tells so.
const uint8_t *watch_block(int block, bool make, bool *made) {
    if (!valid_block(block)) {
        port_tell("there is no register block %d to watch", block);
        return nullptr;
    }
    cable_block &b = blocks[block];
    if (b.watch != nullptr) return b.watch;
    if (b.state == attach_state::attached) return b.mapping;  // this process's own end: no second descriptor
    int fd = -1;
    const header state = open_checked(block, false, fd);
    if (fd < 0 && make && (nothing_there || state == header::empty)) {
        // This process holds no end of the file, so closing the maker's
        // descriptor drops no claim.
        int maker = -1;
        open_checked(block, true, maker);
        if (maker >= 0) {
            close(maker);
            if (made != nullptr) *made = true;
            open_checked(block, false, fd);
        }
    }
    void *mapping = MAP_FAILED;
    if (fd >= 0) {
        mapping = mmap(nullptr, PAR_CABLE_SIZE_BYTES, PROT_READ, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED) {
            fail("cannot map the cable file %s: %s", paths[block], std::strerror(errno));
            close(fd);
        }
    }
    if (mapping == MAP_FAILED) {
        port_tell("%s; nothing to watch", reason);
        return nullptr;
    }
    register_exit_hooks();
    b.watch_fd = fd;
    b.watch = static_cast<const uint8_t *>(mapping);
    mapped[block][1].store(b.watch);
    return b.watch;
}

}  // namespace

// A watch of both ends.
struct port_watch {
    int block;
    const uint8_t *view;
};

namespace {

port_watch watches[BLOCK_COUNT] = {};

constexpr uint8_t WATCH_LINES_MASK = PAR_LINES_MASK;
static_assert(WATCH_LINES_MASK == (1u << PORT_WATCH_LINES_PER_END) - 1, "a watch's levels hold each end's five lines");

uint32_t levels_of_data(uint8_t end0, uint8_t end1) {
    return static_cast<uint32_t>(end0 & WATCH_LINES_MASK) |
           (static_cast<uint32_t>(end1 & WATCH_LINES_MASK) << PORT_WATCH_LINES_PER_END);
}

uint32_t levels_of(const uint8_t *view) {
    return levels_of_data(load(view + PAR_CABLE_END0_OFFSET + PAR_CABLE_REG_DATA),
                          load(view + PAR_CABLE_END1_OFFSET + PAR_CABLE_REG_DATA));
}

// Where the kernel lacks futex_waitv a watcher waits on end 0's word
// alone, and so for a shorter time: end 1's attach does not wake it.
constexpr long END0_WAIT_MAX_NS = 1000000;
bool waitv_available = true;

uint32_t word_of(const uint8_t *view, int end) {
    const auto *word = reinterpret_cast<const uint32_t *>(view + END_OFFSETS[end]);
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load(std::memory_order_seq_cst);
}

}  // namespace

const uint8_t *port_cable_watch(int block) { return watch_block(block, false, nullptr); }

port_watch *port_watch_begin(uint16_t address, bool *made) {
    if (made != nullptr) *made = false;
    const int block = port_block_of(address);
    const uint8_t *view = watch_block(block, true, made);
    if (view == nullptr) return nullptr;
    port_watch &w = watches[block];
    w = {block, view};
    return &w;
}

uint32_t port_watch_lines(const port_watch *w) {
    PAR_ASSERT(w != nullptr && w->view != nullptr);
    return levels_of(w->view);
}

// The words are read before the claims, so that an end attaching after
// the look at the claims either changes a word or wakes it after the wait
// below has begun.  Claims that cannot be seen count as held: it polls.
int port_watch_wait_for_an_end(port_watch *w, uint32_t levels) {
    PAR_ASSERT(w != nullptr && w->view != nullptr);
    const uint32_t words[2] = {word_of(w->view, 0), word_of(w->view, 1)};
    const auto data_of = [](uint32_t word) { return static_cast<uint8_t>(word >> (8 * PAR_CABLE_REG_DATA)); };
    if (levels_of_data(data_of(words[0]), data_of(words[1])) != levels) return 1;  // changed: look again
    if (port_cable_any_end_held(w->block) != 0) return 0;
    if (waitv_available) {
        futex_waitv waiters[2] = {};
        for (int end = 0; end < 2; ++end) {
            waiters[end].val = words[end];
            waiters[end].uaddr = reinterpret_cast<uintptr_t>(w->view + END_OFFSETS[end]);
            waiters[end].flags = FUTEX_32;
        }
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += static_cast<long>(PAR_WAIT_FUTEX_MAX_US) * 1000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        // Woken (index of the word, not a timeout): an end has just
        // attached or written, so poll at once; the claims are looked at
        // again within the next 10 ms of polling.  A wake that was a
        // watcher's own signal or a word another program wrote costs one
        // such stretch of polling.
        if (syscall(SYS_futex_waitv, waiters, 2, 0, &deadline, CLOCK_MONOTONIC) >= 0) return 0;
        if (errno != ENOSYS) return 1;
        waitv_available = false;
    }
    const timespec timeout{0, END0_WAIT_MAX_NS};
    const long woken = futex(const_cast<uint32_t *>(reinterpret_cast<const uint32_t *>(w->view + END_OFFSETS[0])),
                             FUTEX_WAIT, words[0], &timeout);
    return woken == 0 ? 0 : 1;
}

uint8_t port_cable_load(const uint8_t *mapping, uint16_t offset) { return load(mapping + offset); }

int port_cable_any_end_held(int block) {
    if (!valid_block(block) || blocks[block].watch == nullptr) return -1;
    // One look over both claim bytes: no one locks the bytes between them.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = END_OFFSETS[0];
    lock.l_len = END_OFFSETS[1] - END_OFFSETS[0] + 1;
    if (fcntl(blocks[block].watch_fd, F_GETLK, &lock) != 0) return -1;
    return lock.l_type == F_UNLCK ? 0 : 1;
}

void port_cable_detach_all() {
    for (int block = 0; block < BLOCK_COUNT; ++block) {
        cable_block &b = blocks[block];
        if (b.state == attach_state::attached) {
            write_data(b, PAR_LINES_AT_REST);
            unmap(block, 0, b.mapping);
            close(b.fd);  // releases the end
        }
        b.state = attach_state::not_tried;
        b.end = -1;
        if (b.watch != nullptr) {
            unmap(block, 1, b.watch);
            close(b.watch_fd);
            b.watch = nullptr;
        }
        watches[block] = {};
        paths[block][0] = '\0';
    }
}
