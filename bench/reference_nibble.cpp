// The speed limit of the simulated cable for the nibble byte transfer: a
// program that moves a file's bytes with exactly the line changes of the
// link's byte transfer (high nibble with the strobe raised, acknowledge,
// low nibble with the strobe dropped, acknowledge dropped) over a cable
// file of the same layout, with the same atomic accesses and the same
// yielding after a run of equal status reads, but with the cable mapped
// directly and no frames, no handshakes, no CRC and no time limits.  The
// throughput benchmark runs it beside `parlink send`/`parlink recv`.
//
//   reference_nibble [--yield-after N] send FILE          sends FILE's bytes
//   reference_nibble [--yield-after N] recv FILE LENGTH   receives LENGTH bytes
//
// --yield-after N gives up the processor after N equal status reads in
// place of the port layer's number; 0 never gives it up (the ceiling of
// the medium when each end has a processor of its own), 1 gives it up at
// every wait (the cost of one switch between the ends on one processor).
//
// The cable is $PARLINK_CABLE_DIR/lpt1 (the folder must be set and exist).
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The cable file's layout, written down here from the published layout
// rather than taken from the library, as any program at the other end of
// the cable would have it.
constexpr off_t cable_size = 4096;
constexpr char cable_magic[] = "PARCABLE";
constexpr uint32_t cable_version = 1;
constexpr off_t end_offsets[2] = {64, 128};
constexpr uint8_t control_power_on = 0x0C;

// Lines and status bits of the byte transfer.
constexpr uint8_t strobe = 0x10;
constexpr uint8_t code_mask = 0x0F;
constexpr uint8_t status_strobe_dropped = 0x80;
constexpr uint8_t rest = 0x00;

// The same politeness as the library's port layer: after this many status
// reads in a row with the same value, give up the processor once.
constexpr uint32_t port_layer_reads_before_yield = 64;

constexpr size_t chunk_bytes = 2048;

uint32_t same_reads_before_yield = port_layer_reads_before_yield;  // 0: never
uint8_t *own_data = nullptr;         // this end's data register
const uint8_t *peer_data = nullptr;  // the other end's data register
uint8_t last_status = 0;
uint32_t same_status_reads = 0;

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "reference_nibble: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void put(uint8_t value) { std::atomic_ref<uint8_t>(*own_data).store(value, std::memory_order_release); }

uint8_t status() {
    if (same_reads_before_yield != 0 && same_status_reads >= same_reads_before_yield) {
        sched_yield();
        same_status_reads = 0;
    }
    const uint8_t peer =
        std::atomic_ref<uint8_t>(*const_cast<uint8_t *>(peer_data)).load(std::memory_order_acquire);
    const uint8_t s = static_cast<uint8_t>(0x07 | ((peer & code_mask) << 3) | ((peer & strobe) ? 0 : 0x80));
    if (s == last_status) {
        ++same_status_reads;
    } else {
        last_status = s;
        same_status_reads = 0;
    }
    return s;
}

uint8_t wait_raised() {
    uint8_t s;
    while (((s = status()) & status_strobe_dropped) != 0) {
    }
    return s;
}

uint8_t wait_dropped() {
    uint8_t s;
    while (((s = status()) & status_strobe_dropped) == 0) {
    }
    return s;
}

bool lock_byte(int fd, int command, short type, off_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return fcntl(fd, command, &lock) == 0;
}

// Attaches to lpt1 as the layout prescribes: header checked (or written
// into an empty file) under the lock on byte 0, a free end claimed by its
// lock, own data register at rest.
void attach() {
    const char *folder = std::getenv("PARLINK_CABLE_DIR");
    if (folder == nullptr || folder[0] == '\0') {
        std::fprintf(stderr, "reference_nibble: set PARLINK_CABLE_DIR\n");
        std::exit(2);
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/lpt1", folder);
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die(path);
    if (!lock_byte(fd, F_SETLKW, F_WRLCK, 0)) die("locking the header");
    struct stat st {};
    if (fstat(fd, &st) != 0) die(path);
    if (st.st_size == 0) {
        uint8_t image[cable_size] = {};
        std::memcpy(image, cable_magic, 8);
        for (int i = 0; i < 4; ++i) image[8 + i] = static_cast<uint8_t>(cable_version >> (8 * i));
        for (off_t end : end_offsets) image[end + 1] = control_power_on;
        if (pwrite(fd, image, sizeof image, 0) != static_cast<ssize_t>(sizeof image)) die("initialising");
    } else {
        uint8_t header[12];
        if (st.st_size != cable_size || pread(fd, header, sizeof header, 0) != 12 ||
            std::memcmp(header, cable_magic, 8) != 0 || header[8] != cable_version) {
            errno = EINVAL;
            die("not a cable file");
        }
    }
    lock_byte(fd, F_SETLK, F_UNLCK, 0);
    void *mapping = mmap(nullptr, cable_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) die("mapping the cable");
    int end = lock_byte(fd, F_SETLK, F_WRLCK, end_offsets[0]) ? 0 : lock_byte(fd, F_SETLK, F_WRLCK, end_offsets[1]) ? 1 : -1;
    if (end < 0) die("both ends are held");
    own_data = static_cast<uint8_t *>(mapping) + end_offsets[end];
    peer_data = static_cast<uint8_t *>(mapping) + end_offsets[1 - end];
    put(rest);
}

int send(const char *path) {
    std::FILE *in = std::fopen(path, "rb");
    if (in == nullptr) die(path);
    attach();
    static uint8_t chunk[chunk_bytes];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        for (size_t i = 0; i < count; ++i) {
            wait_dropped();
            put(static_cast<uint8_t>((chunk[i] >> 4) | strobe));
            wait_raised();
            put(static_cast<uint8_t>(chunk[i] & code_mask));
        }
    }
    wait_dropped();  // the last low nibble has been taken
    put(rest);
    std::fclose(in);
    return 0;
}

int receive(const char *path, long long length) {
    std::FILE *out = std::fopen(path, "wb");
    if (out == nullptr) die(path);
    attach();
    static uint8_t chunk[chunk_bytes];
    while (length > 0) {
        const size_t count = length < static_cast<long long>(chunk_bytes) ? static_cast<size_t>(length) : chunk_bytes;
        for (size_t i = 0; i < count; ++i) {
            wait_raised();
            const uint8_t first = status();
            put(strobe);
            wait_dropped();
            const uint8_t second = status();
            put(rest);
            chunk[i] = static_cast<uint8_t>(((first << 1) & 0xF0) | ((second >> 3) & code_mask));
        }
        if (std::fwrite(chunk, 1, count, out) != count) die(path);
        length -= static_cast<long long>(count);
    }
    if (std::fclose(out) != 0) die(path);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 2 && std::strcmp(argv[1], "--yield-after") == 0) {
        same_reads_before_yield = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        argc -= 2;
        argv += 2;
    }
    if (argc == 3 && std::strcmp(argv[1], "send") == 0) return send(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "recv") == 0) return receive(argv[2], std::atoll(argv[3]));
    std::fprintf(stderr, "usage: reference_nibble [--yield-after N] send FILE | recv FILE LENGTH\n");
    return 2;
}
