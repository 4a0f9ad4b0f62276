// A peer at the far end of a simulated cable, written only from the cable
// file's published layout and with plain POSIX calls, none of parlink's:
// it shows that a program of someone else's can sit at the other end.
//
// Usage: foreign_peer CABLE_FILE
// It checks the header, claims end 1 while end 0 is held, then copies every
// value that end 0 writes to its own data register, until end 0 writes
// 0xE0; then it goes back to rest and exits.  Exit codes name what failed.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The layout of a cable file.
constexpr off_t FILE_SIZE_BYTES = 4096;
constexpr char MAGIC[] = "PARCABLE";
constexpr size_t MAGIC_SIZE_BYTES = 8;
constexpr size_t VERSION_OFFSET = 8;
constexpr uint32_t VERSION = 1;
constexpr off_t HEADER_LOCK_OFFSET = 0;
constexpr off_t END0 = 64;
constexpr off_t END1 = 128;
constexpr size_t DATA = 0;
constexpr size_t CONTROL = 1;
constexpr uint8_t CONTROL_POWER_ON = 0x0C;
constexpr uint8_t AT_REST = 0x00;

// What this program and its test agree on.
constexpr uint8_t LAST_VALUE = 0xE0;
constexpr long GIVE_UP_AFTER_S = 20;
// Polls without a change before giving up the processor to the other end.
constexpr int SAME_READS_BEFORE_YIELD = 64;

enum exit_code : int {
    ok = 0,
    usage = 1,
    cannot_open = 2,
    bad_header = 3,
    end0_not_held = 4,
    end1_not_free = 5,
    bad_control = 6,
    gave_up = 7,
};

bool lock(int fd, int command, short type, off_t offset, struct flock *out = nullptr) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = offset;
    l.l_len = 1;
    int result = fcntl(fd, command, &l);
    if (out != nullptr) *out = l;
    return result == 0;
}

bool header_ok(int fd) {
    if (!lock(fd, F_SETLKW, F_WRLCK, HEADER_LOCK_OFFSET)) return false;
    struct stat st {};
    unsigned char header[VERSION_OFFSET + 4] = {};
    bool good = fstat(fd, &st) == 0 && st.st_size == FILE_SIZE_BYTES &&
                pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                std::memcmp(header, MAGIC, MAGIC_SIZE_BYTES) == 0;
    uint32_t version = 0;
    for (int i = 3; i >= 0; --i) version = (version << 8) | header[VERSION_OFFSET + static_cast<size_t>(i)];
    lock(fd, F_SETLK, F_UNLCK, HEADER_LOCK_OFFSET);
    return good && version == VERSION;
}

uint8_t load(uint8_t *byte) { return std::atomic_ref<uint8_t>(*byte).load(std::memory_order_acquire); }
void store(uint8_t *byte, uint8_t value) { std::atomic_ref<uint8_t>(*byte).store(value, std::memory_order_release); }

long now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: foreign_peer CABLE_FILE\n");
        return usage;
    }
    int fd = open(argv[1], O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return cannot_open;
    if (!header_ok(fd)) return bad_header;
    struct flock holder {};
    if (!lock(fd, F_GETLK, F_WRLCK, END0, &holder) || holder.l_type == F_UNLCK) return end0_not_held;
    if (!lock(fd, F_SETLK, F_WRLCK, END1)) return end1_not_free;

    void *mapping = mmap(nullptr, FILE_SIZE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) return cannot_open;
    uint8_t *cable = static_cast<uint8_t *>(mapping);
    uint8_t *mine = cable + END1;
    uint8_t *theirs = cable + END0;
    store(mine + DATA, AT_REST);
    if (load(mine + CONTROL) != CONTROL_POWER_ON) return bad_control;

    long give_up_s = now_s() + GIVE_UP_AFTER_S;
    uint8_t copied = AT_REST;
    for (int same_reads = 0;; ++same_reads) {
        uint8_t seen = load(theirs + DATA);
        if (seen == LAST_VALUE) break;
        if (seen != copied) {
            store(mine + DATA, seen);
            copied = seen;
            same_reads = 0;
        } else if (same_reads >= SAME_READS_BEFORE_YIELD) {
            sched_yield();
            same_reads = 0;
            if (now_s() > give_up_s) return gave_up;
        }
    }
    store(mine + DATA, AT_REST);
    return ok;
}
