// The benchmarks' own cable end (see bench_cable.h).
#include "bench_cable.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench_cable {
namespace {

constexpr off_t cable_size = 4096;
constexpr char cable_magic[] = "PARCABLE";
constexpr uint32_t cable_version = 1;
// Each offset serves twice: it is where an end's registers start in the mapping, and it is the
// byte whose lock claims that end.
constexpr off_t end_offsets[2] = {64, 128};
constexpr uint8_t control_power_on = 0x0C;
constexpr uint8_t rest = 0x00;

// Prints errno as it stands, so call it before anything else can overwrite the failed call's code.
[[noreturn]] void die(const char *program, const char *what) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
    std::exit(1);
}

// F_SETLKW waits for a holder to let go; F_SETLK returns false at once. These locks belong to the
// process, and closing any descriptor of the file drops them.
bool lock_byte(int fd, int command, short type, off_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return fcntl(fd, command, &lock) == 0;
}

}  // namespace

end attach(const char *program) {
    const char *folder = std::getenv("PARLINK_CABLE_DIR");
    if (folder == nullptr || folder[0] == '\0') {
        std::fprintf(stderr, "%s: set PARLINK_CABLE_DIR\n", program);
        std::exit(2);
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/lpt1", folder);
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die(program, path);
    // Held from the size test to the end of the check or the write, so that two programs starting
    // together cannot both find the file empty.
    if (!lock_byte(fd, F_SETLKW, F_WRLCK, 0)) die(program, "locking the header");
    struct stat st {};
    if (fstat(fd, &st) != 0) die(program, path);
    if (st.st_size == 0) {
        uint8_t image[cable_size] = {};
        std::memcpy(image, cable_magic, 8);
        // Lowest byte first: version 1 becomes 1, 0, 0, 0 in bytes 8 to 11.
        for (int i = 0; i < 4; ++i) image[8 + i] = static_cast<uint8_t>(cable_version >> (8 * i));
        for (off_t e : end_offsets) image[e + 1] = control_power_on;
        if (pwrite(fd, image, sizeof image, 0) != static_cast<ssize_t>(sizeof image)) die(program, "initialising");
    } else {
        uint8_t header[12];
        if (st.st_size != cable_size || pread(fd, header, sizeof header, 0) != 12 ||
            std::memcmp(header, cable_magic, 8) != 0 || header[8] != cable_version) {
            // A mismatch sets no errno, so die would otherwise print a stale reason.
            errno = EINVAL;
            die(program, "not a cable file");
        }
    }
    lock_byte(fd, F_SETLK, F_UNLCK, 0);
    void *mapping = mmap(nullptr, cable_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) die(program, "mapping the cable");
    // End 0 is tried first. If another process holds it, e becomes 1, giving own at byte 128 and
    // peer at byte 64.
    const int e = lock_byte(fd, F_SETLK, F_WRLCK, end_offsets[0])   ? 0
                  : lock_byte(fd, F_SETLK, F_WRLCK, end_offsets[1]) ? 1
                                                                    : -1;
    if (e < 0) die(program, "both ends are held");
    auto *bytes = static_cast<uint8_t *>(mapping);
    end result{bytes + end_offsets[e], bytes + end_offsets[1 - e]};
    // Only the data register is reset; a value left by an earlier holder would otherwise still
    // reach the peer. Control stays as found.
    store(result.own + reg_data, rest);
    return result;  // the descriptor stays open: it holds the claim
}

}  // namespace bench_cable
