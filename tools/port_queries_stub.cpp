// Stand-ins for the port layer's tool queries, weak so that the port
// layer's own definitions take their place as soon as they are linked.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parlink/port/cable.h"
#include "parlink/port/port.h"
#include "port_queries.h"

namespace {

// Indexed by the block number that port_block_of gives, so the order matters: block 1 is "lpt2"
// and block 3 is the card. The bases in port_rest_lines stand in the same order.
constexpr const char *cable_names[] = {"lpt1", "lpt2", "lpt3", "card"};

// The first directory variable that is set and not empty wins. With PARLINK_CABLE_DIR=/run/x,
// block 1 gives /run/x/lpt2; the other two choices put a parlink directory of their own in
// between. The block must be 0 to 3, since it is not checked here.
bool cable_path(int block, char *path, size_t size) {
    const char *dir = std::getenv("PARLINK_CABLE_DIR");
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    int length = 0;
    if (dir != nullptr && dir[0] != '\0') {
        length = std::snprintf(path, size, "%s/%s", dir, cable_names[block]);
    } else if (runtime != nullptr && runtime[0] != '\0') {
        length = std::snprintf(path, size, "%s/parlink/%s", runtime, cable_names[block]);
    } else {
        length = std::snprintf(path, size, "/tmp/parlink-%u/%s", static_cast<unsigned>(geteuid()),
                               cable_names[block]);
    }
    // snprintf returns the length the whole path needs, so a result of size or more means the path
    // was cut, and a cut path would name another file.
    return length > 0 && static_cast<size_t>(length) < size;
}

bool on_cable() { return std::strcmp(port_backend()->name, "cable") == 0; }

}  // namespace

__attribute__((weak)) int port_attach(uint16_t address) {
    const int block = port_block_of(address);
    if (block < 0) return 0;
    // The value read is dropped; the access itself is what counts, and it comes before
    // port_cable_end is asked which end this process has.
    port_in(static_cast<uint16_t>(address + PAR_REG_STATUS));
    if (on_cable()) return port_cable_end(block) >= 0 ? 1 : 0;
    return std::strcmp(port_backend()->name, "absent") == 0 ? 0 : 1;
}

__attribute__((weak)) int port_where(uint16_t address, char *text, size_t size) {
    const int block = port_block_of(address);
    if (block < 0 || size == 0) return 0;
    if (on_cable()) {
        char path[PATH_MAX];
        if (!cable_path(block, path, sizeof path)) return 0;
        std::snprintf(text, size, "the cable file %s", path);
    } else if (block < 3) {
        std::snprintf(text, size, "the device /dev/parport%d", block);
    } else {
        std::snprintf(text, size, "the interface card");
    }
    return 1;
}

// On -1 the caller's *info is untouched: the answer is built in a local and copied only at the
// end.
__attribute__((weak)) int port_cable_ends_of(uint16_t address, port_cable_ends *info) {
    const int block = port_block_of(address);
    if (block < 0 || !on_cable()) return -1;
    char path[PATH_MAX];
    if (!cable_path(block, path, sizeof path)) return -1;
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    port_cable_ends ends{};
    uint8_t header[PAR_CABLE_END1_OFFSET + 1] = {};
    // A file too short for the header, or without the magic, leaves exists at 0 but does not end
    // the query; header bytes that were not read stay zero.
    ends.exists = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                  std::memcmp(header, PAR_CABLE_MAGIC, PAR_CABLE_MAGIC_SIZE_BYTES) == 0;
    const off_t offsets[2] = {PAR_CABLE_END0_OFFSET, PAR_CABLE_END1_OFFSET};
    int *held[2] = {&ends.end0_held, &ends.end1_held};
    long *pids[2] = {&ends.end0_pid, &ends.end1_pid};
    ends.this_end = port_cable_end(block);
    for (int end = 0; end < 2; ++end) {
        // Built anew for each end, because F_GETLK overwrites it with the lock it found. Asking
        // for a write lock makes both read and write locks count as conflicts.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = offsets[end];
        lock.l_len = 1;
        // F_GETLK does not report record locks of the calling process, so this process's own end
        // has to be filled in from port_cable_end.
        if (ends.this_end == end) {
            *held[end] = 1;
            *pids[end] = getpid();
        } else if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) {
            *held[end] = 1;
            *pids[end] = lock.l_pid;
        }
        ends.data[end] = header[offsets[end]];
    }
    close(fd);
    *info = ends;
    return 0;
}

// Only blocks where this process holds an end are written, so the other end's lines and unused
// blocks are left alone.
__attribute__((weak)) void port_rest_lines() {
    const uint16_t bases[] = {PAR_LPT1_BASE, PAR_LPT2_BASE, PAR_LPT3_BASE, PAR_CARD_BASE};
    if (!on_cable()) return;
    for (int block = 0; block < 4; ++block) {
        if (port_cable_end(block) >= 0) port_out(bases[block], PAR_LINES_AT_REST);
    }
}
