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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/port/port.h"

namespace {

constexpr int BLOCK_COUNT = PAR_BLOCK_COUNT;
constexpr const char *BLOCK_FILE_NAMES[BLOCK_COUNT] = {"lpt1", "lpt2", "lpt3", "card"};
constexpr uint16_t END_OFFSETS[2] = {PAR_CABLE_END0_OFFSET, PAR_CABLE_END1_OFFSET};

constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr const char *FOLDER_IN_RUNTIME_DIR = "parlink";
constexpr const char *FOLDER_IN_TMP_PREFIX = "/tmp/parlink-";

// After this many status reads in a row that gave the same value, the next
// status read first gives up the processor, so that a peer sharing it gets
// to run and change its lines.
constexpr uint32_t SAME_STATUS_READS_BEFORE_YIELD = 64;

enum class attach_state : uint8_t { not_tried, attached, refused };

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

bool exit_hooks_registered = false;
uint8_t last_status = 0;
uint32_t same_status_reads = 0;

// Why the last attach or watch failed, for its one message.
char reason[PATH_MAX + 256];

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

uint8_t polled_status(const uint8_t *peer) {
    if (same_status_reads >= SAME_STATUS_READS_BEFORE_YIELD) {
        sched_yield();
        same_status_reads = 0;
    }
    uint8_t status = port_status_for(load(peer + PAR_CABLE_REG_DATA));
    if (status == last_status) {
        ++same_status_reads;
    } else {
        last_status = status;
        same_status_reads = 0;
    }
    return status;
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
    return b->state == attach_state::attached ? b : nullptr;
}

uint16_t cable_in(uint16_t address) {
    const par_place place = port_place_of(address);
    cable_block *b = attached_block(place.block);
    if (b == nullptr) return PAR_NOTHING_ANSWERS;
    switch (place.reg) {
        case par_register::data: return load(b->own + PAR_CABLE_REG_DATA);
        case par_register::status: return polled_status(b->peer);
        case par_register::control: return load(b->own + PAR_CABLE_REG_CONTROL);
        case par_register::enable: return load(b->own + PAR_CABLE_REG_ENABLE);
        case par_register::none: break;
    }
    return PAR_NOTHING_ANSWERS;
}

void cable_out(uint16_t address, uint8_t value) {
    const par_place place = port_place_of(address);
    cable_block *b = attached_block(place.block);
    if (b == nullptr) return;
    switch (place.reg) {
        case par_register::data: store(b->own + PAR_CABLE_REG_DATA, value); break;
        case par_register::control: store(b->own + PAR_CABLE_REG_CONTROL, value); break;
        case par_register::enable: store(b->own + PAR_CABLE_REG_ENABLE, value); break;
        case par_register::status:
        case par_register::none: break;
    }
}

const par_port_backend cable = {"cable", cable_in, cable_out, port_monotonic_ms};

// ---- Finding and checking the cable file --------------------------------------

const char *variable(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The cable folder, read from the environment now.
bool find_folder(char (&folder)[PATH_MAX]) {
    int length;
    if (const char *dir = variable("PARLINK_CABLE_DIR")) {
        length = std::snprintf(folder, sizeof folder, "%s", dir);
    } else if (const char *runtime = variable("XDG_RUNTIME_DIR")) {
        length = std::snprintf(folder, sizeof folder, "%s/%s", runtime, FOLDER_IN_RUNTIME_DIR);
    } else {
        length = std::snprintf(folder, sizeof folder, "%s%u", FOLDER_IN_TMP_PREFIX, static_cast<unsigned>(geteuid()));
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof folder) return fail("the cable folder's name is too long");
    return true;
}

bool is_symbolic_link(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Opens the cable folder (creating it with mode 0700 when `create` is
// set); -1 when it is missing, a symbolic link or another user's.
int open_folder(const char *folder, bool create) {
    bool created = create && mkdir(folder, FOLDER_MODE) == 0;
    if (create && !created && errno != EEXIST) {
        return fail("cannot create the cable folder %s: %s", folder, std::strerror(errno)), -1;
    }
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (is_symbolic_link(folder)) return fail("the cable folder %s is a symbolic link", folder), -1;
        return fail("cannot open the cable folder %s: %s", folder, std::strerror(error)), -1;
    }
    struct stat st {};
    const char *problem = nullptr;
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (st.st_uid != geteuid()) {
        problem = "it belongs to another user";
    } else if (created && fchmod(fd, FOLDER_MODE) != 0) {  // mode exactly 0700 whatever the umask
        problem = std::strerror(errno);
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
        if (errno == ENOENT) return fail("there is no cable file %s", path), -1;
        return fail("cannot open the cable file %s: %s", path, std::strerror(errno)), -1;
    }
    struct stat st {};
    const char *problem = nullptr;
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "it is not a regular file";
    } else if (st.st_uid != geteuid()) {
        problem = "it belongs to another user";
    } else if (created && fchmod(fd, FILE_MODE) != 0) {  // mode exactly 0600 whatever the umask
        problem = std::strerror(errno);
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
    int result;
    do {
        result = fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR && command == F_SETLKW);
    return result == 0;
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
        return fail("cannot initialise the cable file %s: %s", path, written < 0 ? std::strerror(errno) : "short write");
    }
    return true;
}

bool header_is_valid(int fd, const char *path, bool may_initialise) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return fail("cannot examine the cable file %s: %s", path, std::strerror(errno));
    if (st.st_size == 0) {
        if (may_initialise) return initialise(fd, path);
        return fail("the cable file %s is empty: no end has attached yet", path);
    }
    if (st.st_size != static_cast<off_t>(PAR_CABLE_SIZE_BYTES)) {
        return fail("the cable file %s has %lld bytes, not %u: it is not a cable", path,
                    static_cast<long long>(st.st_size), static_cast<unsigned>(PAR_CABLE_SIZE_BYTES));
    }
    uint8_t header[PAR_CABLE_VERSION_OFFSET + 4];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        return fail("cannot read the cable file %s", path);
    }
    if (std::memcmp(header + PAR_CABLE_MAGIC_OFFSET, PAR_CABLE_MAGIC, PAR_CABLE_MAGIC_SIZE_BYTES) != 0) {
        return fail("the cable file %s does not begin with %s: it is not a cable", path, PAR_CABLE_MAGIC);
    }
    uint32_t version = get_le32(header + PAR_CABLE_VERSION_OFFSET);
    if (version != PAR_CABLE_VERSION) {
        return fail("the cable file %s has layout version %u; this program knows version %u", path,
                    static_cast<unsigned>(version), static_cast<unsigned>(PAR_CABLE_VERSION));
    }
    return true;
}

// Checks (or, for an end that attaches, initialises) the header while
// holding the lock on its first byte, so no one sees half a header.
bool check_header(int fd, const char *path, bool may_initialise) {
    short type = may_initialise ? F_WRLCK : F_RDLCK;
    if (!lock_byte(fd, F_SETLKW, type, PAR_CABLE_HEADER_LOCK_OFFSET)) {
        return fail("cannot lock the header of the cable file %s: %s", path, std::strerror(errno));
    }
    bool valid = header_is_valid(fd, path, may_initialise);
    lock_byte(fd, F_SETLK, F_UNLCK, PAR_CABLE_HEADER_LOCK_OFFSET);
    return valid;
}

// Opens and checks the cable file of a block; -1 after a reason.
int open_checked(int block, bool writable, char (&path)[PATH_MAX + 8]) {
    char folder[PATH_MAX];
    if (!find_folder(folder)) return -1;
    std::snprintf(path, sizeof path, "%s/%s", folder, BLOCK_FILE_NAMES[block]);
    int folder_fd = open_folder(folder, writable);
    if (folder_fd < 0) return -1;
    int fd = open_cable_file(folder_fd, BLOCK_FILE_NAMES[block], path, writable);
    close(folder_fd);
    if (fd >= 0 && !check_header(fd, path, writable)) {
        close(fd);
        return -1;
    }
    return fd;
}

// ---- Attaching and detaching -----------------------------------------------------

// A child of fork holds none of its parent's claims (fcntl locks are not
// inherited), so it must not drive the parent's end: it forgets the
// inherited attachments and attaches afresh at its next access.
void forget_after_fork() {
    for (cable_block &b : blocks) {
        if (b.state == attach_state::attached) {
            munmap(b.mapping, PAR_CABLE_SIZE_BYTES);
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
            return fail("cannot claim an end of the cable %s: %s", path, std::strerror(errno)), -1;
        }
    }
    return fail("the cable %s is busy: both of its ends are held by other programs", path), -1;
}

void attach(int block) {
    cable_block &b = blocks[block];
    register_exit_hooks();
    b.state = attach_state::refused;
    char path[PATH_MAX + 8] = "";
    int fd = open_checked(block, true, path);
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
    store(b.own + PAR_CABLE_REG_DATA, PAR_LINES_AT_REST);  // a machine just switched on
}

}  // namespace

const par_port_backend *port_cable_backend() { return &cable; }

int port_cable_end(int block) {
    if (block < 0 || block >= BLOCK_COUNT) return -1;
    return blocks[block].state == attach_state::attached ? blocks[block].end : -1;
}

const uint8_t *port_cable_watch(int block) {
    if (block < 0 || block >= BLOCK_COUNT) {
        port_tell("there is no register block %d to watch", block);
        return nullptr;
    }
    cable_block &b = blocks[block];
    if (b.watch != nullptr) return b.watch;
    if (b.state == attach_state::attached) return b.mapping;  // this process's own end: no second descriptor
    char path[PATH_MAX + 8] = "";
    int fd = open_checked(block, false, path);
    void *mapping = MAP_FAILED;
    if (fd >= 0) {
        mapping = mmap(nullptr, PAR_CABLE_SIZE_BYTES, PROT_READ, MAP_SHARED, fd, 0);
        if (mapping == MAP_FAILED) {
            fail("cannot map the cable file %s: %s", path, std::strerror(errno));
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
    return b.watch;
}

uint8_t port_cable_load(const uint8_t *mapping, uint16_t offset) { return load(mapping + offset); }

void port_cable_detach_all() {
    for (cable_block &b : blocks) {
        if (b.state == attach_state::attached) {
            store(b.own + PAR_CABLE_REG_DATA, PAR_LINES_AT_REST);
            munmap(b.mapping, PAR_CABLE_SIZE_BYTES);
            close(b.fd);  // releases the end
        }
        b.state = attach_state::not_tried;
        b.end = -1;
        if (b.watch != nullptr) {
            munmap(const_cast<uint8_t *>(b.watch), PAR_CABLE_SIZE_BYTES);
            close(b.watch_fd);
            b.watch = nullptr;
        }
    }
}
