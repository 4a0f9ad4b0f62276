// The mount's note: where it lives, writing it, and reading it.
#include "mount_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link.h"
#include "parlink/port/queries.h"

namespace parlink_tool {

namespace {

// The folder: the cable's folder when one is named, else this user's
// runtime folder (as the simulated cable chooses it).
std::string note_folder() {
    if (const char *dir = std::getenv("PARLINK_CABLE_DIR"); dir != nullptr && dir[0] != '\0') return dir;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/parlink";
    }
    return "/tmp/parlink-" + std::to_string(geteuid());
}

std::string note_path(const options &opts, const char *kind = "mount") {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%x", kind, static_cast<unsigned>(block_address(opts)));
    return note_folder() + "/" + name;
}

constexpr mode_t note_folder_mode = 0700;
constexpr mode_t note_mode = 0600;

}  // namespace

namespace {

int write_note(const options &opts, const char *kind, const std::string &text, std::string &problem) {
    const std::string folder = note_folder();
    if (mkdir(folder.c_str(), note_folder_mode) != 0 && errno != EEXIST) {
        problem = "cannot make " + folder + ": " + std::strerror(errno);
        return -1;
    }
    const std::string path = note_path(opts, kind);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, note_mode);
    if (fd < 0) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        problem = std::string("another ") + kind + " holds " + path;
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int write_mount_note(const options &opts, const std::string &mountpoint, std::string &problem) {
    return write_note(opts, "mount", std::to_string(getpid()) + "\n" + mountpoint + "\n", problem);
}

namespace {

// On the simulated cable both ends share the folder: each net's note
// names its end.
constexpr const char *net_kinds[] = {"net", "net0", "net1"};

}  // namespace

int write_net_note(const options &opts, std::string &problem) {
    port_cable_ends ends{};
    const int end = port_cable_ends_of(block_address(opts), &ends) == 0 ? ends.this_end : -1;
    return write_note(opts, net_kinds[end + 1], std::to_string(getpid()) + "\n", problem);
}

namespace {

// The process holding the note of `kind`, with the note's second line.
bool find_note(const options &opts, const char *kind, pid_t &pid, std::string &second_line) {
    const int fd = open(note_path(opts, kind).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    char text[4200] = "";
    const ssize_t got = held ? pread(fd, text, sizeof text - 1, 0) : -1;
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    char *line = std::strchr(text, '\n');
    if (line == nullptr) return false;
    *line++ = '\0';
    if (char *end = std::strchr(line, '\n')) *end = '\0';
    pid = lock.l_pid;
    second_line = line;
    return true;
}

}  // namespace

bool find_mount_note(const options &opts, pid_t &pid, std::string &mountpoint) {
    return find_note(opts, "mount", pid, mountpoint) && !mountpoint.empty();
}

bool cable_held_by_net(const options &opts, std::string &line) {
    pid_t pid = 0;
    std::string unused;
    bool found = false;
    for (const char *kind : net_kinds) found = found || find_note(opts, kind, pid, unused);
    if (!found) return false;
    port_cable_ends ends{};
    if (port_cable_ends_of(block_address(opts), &ends) == 0 && (!ends.end0_held || !ends.end1_held)) return false;
    line = "this end of the cable is held by parlink net (process " + std::to_string(pid) +
           "): stop it (SIGINT or SIGTERM) to use the cable here";
    return true;
}

bool cable_held_by_mount(const options &opts, std::string &line) {
    pid_t pid = 0;
    std::string mountpoint;
    if (!find_mount_note(opts, pid, mountpoint)) return false;
    line = "this end of the cable is held by parlink mount (process " + std::to_string(pid) + "): use the folder " +
           mountpoint + ", or end it with parlink umount " + mountpoint;
    return true;
}

std::string mount_point_path(const char *text, std::string &problem) {
    char *real = realpath(text, nullptr);
    if (real == nullptr) {
        problem = std::string("the mount point ") + text + ": " + std::strerror(errno);
        return "";
    }
    std::string path = real;
    std::free(real);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "the mount point " + path + " is not a folder";
        return "";
    }
    return path;
}

}  // namespace parlink_tool
