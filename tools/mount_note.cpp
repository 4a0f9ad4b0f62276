// The mount's note: where it lives, writing it, and reading it.
#include "mount_note.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "link.h"
#include "parlink/port/queries.h"

namespace parlink_tool {

namespace {

// The folder: the cable's folder when one is named, else this user's
// runtime folder (as the simulated cable chooses it).
std::string note_folder() {
    // A variable set to an empty string counts as unset, so the choice falls through to the next
    // folder.
    if (const char *dir = std::getenv("PARLINK_CABLE_DIR"); dir != nullptr && dir[0] != '\0') return dir;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        return std::string(runtime) + "/parlink";
    }
    return "/tmp/parlink-" + std::to_string(geteuid());
}

// The address goes into the name in hexadecimal, so each port has its own note: kind "mount" at
// address 0x378 gives "mount-378".
std::string note_path(const options &opts, const char *kind = "mount") {
    char name[32];
    std::snprintf(name, sizeof name, "%s-%x", kind, static_cast<unsigned>(block_address(opts)));
    return note_folder() + "/" + name;
}

constexpr mode_t note_folder_mode = 0700;
constexpr mode_t note_mode = 0600;

// The process that holds the note at path locked, and the mount point
// the note names; false when no process holds it.
bool read_note(const std::string &path, pid_t &pid, std::string &mountpoint) {
    // O_NOFOLLOW makes the open fail when the note's own name is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // F_GETLK takes no lock: it asks who would block a write lock on the whole file (start and
    // length are zero) and sets l_type to F_UNLCK when nobody would. The kernel drops a lock when
    // its process ends, so a note left behind by a dead process counts as not held.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    char text[4200] = "";
    const ssize_t got = held ? pread(fd, text, sizeof text - 1, 0) : -1;
    // Closing any descriptor of a file drops all fcntl locks this process has on it, so the
    // process that holds a note must not read that note through here.
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // The first line, the process number as text, is skipped, since the pid comes from the lock
    // itself. A net note has nothing after that line, so it yields an empty mount point and still
    // true.
    char *line = std::strchr(text, '\n');
    if (line == nullptr) return false;
    *line++ = '\0';
    if (char *end = std::strchr(line, '\n')) *end = '\0';
    pid = lock.l_pid;
    mountpoint = line;
    return true;
}

// A mount point as /proc/self/mountinfo writes it: blank, tab, newline
// and backslash as a backslash and three octal digits.
std::string mountinfo_path(const std::string &field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, all octal digits; npos, when digits run to
        // the end, passes the comparison too. In /my\040dir the backslash is at 3 and the first
        // other character at 7, so 040 becomes a blank (32) and the loop goes on at 7.
        const bool escape = field[i] == '\\' && field.size() - i > 3 &&
                            field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (!escape) {
            path.push_back(field[i]);
            continue;
        }
        path.push_back(static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8)));
        i += 3;
    }
    return path;
}

// The absolute path of text without a look at its last name (a mount
// whose process has gone answers nothing there): its folder resolved and
// the name joined to it; "" when that cannot be.
std::string absolute_name(const char *text) {
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    // "/mnt/cable" splits into "/mnt" and "cable", "/cable" into "/" and "cable", and a bare
    // "cable" is looked up in the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The root leaves an empty name, and "." or ".." cannot be joined as a plain last name.
    if (name.empty() || name == "." || name == "..") return "";
    char *real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string whole = real;
    std::free(real);
    return (whole == "/" ? "" : whole) + "/" + name;
}

int write_note(const options &opts, const char *kind, const std::string &text, std::string &problem) {
    const std::string folder = note_folder();
    // A folder that exists already is fine. mkdir makes just the last folder of the path, so a
    // missing parent is an error.
    if (mkdir(folder.c_str(), note_folder_mode) != 0 && errno != EEXIST) {
        problem = "cannot make " + folder + ": " + std::strerror(errno);
        return -1;
    }
    const std::string path = note_path(opts, kind);
    // There is no O_TRUNC here: the open comes before the lock, and truncating now would wipe the
    // note of a process that still holds it.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, note_mode);
    if (fd < 0) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once.
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        problem = std::string("another ") + kind + " holds " + path;
        close(fd);
        return -1;
    }
    // Emptying the file first keeps the tail of a longer, older note from staying behind the new
    // text.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        problem = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and must keep it open as long as it claims the cable, because
    // closing it releases the lock. The file itself stays.
    return fd;
}

// On the simulated cable both ends share the folder: each net's note
// names its end.
constexpr const char *net_kinds[] = {"net", "net0", "net1"};

}  // namespace

int write_mount_note(const options &opts, const std::string &mountpoint, std::string &problem) {
    return write_note(opts, "mount", std::to_string(getpid()) + "\n" + mountpoint + "\n", problem);
}

int write_net_note(const options &opts, std::string &problem) {
    port_cable_ends ends{};
    // The index is the end plus one: -1, when the ends cannot be told, picks "net", 0 picks "net0"
    // and 1 picks "net1".
    const int end = port_cable_ends_of(block_address(opts), &ends) == 0 ? ends.this_end : -1;
    return write_note(opts, net_kinds[end + 1], std::to_string(getpid()) + "\n", problem);
}

bool find_mount_note(const options &opts, pid_t &pid, std::string &mountpoint) {
    return read_note(note_path(opts), pid, mountpoint) && !mountpoint.empty();
}

bool cable_held_by_net(const options &opts, std::string &line) {
    pid_t pid = 0;
    std::string unused;
    bool found = false;
    // Once a held note is found the others are not read, so pid stays that of the first holder.
    for (const char *kind : net_kinds) found = found || read_note(note_path(opts, kind), pid, unused);
    if (!found) return false;
    port_cable_ends ends{};
    // Where the ends are known, a net's note blocks nothing while one end is still free.
    if (port_cable_ends_of(block_address(opts), &ends) == 0 && (!ends.end0_held || !ends.end1_held)) return false;
    line = "this end of the cable is held by parlink net (process " + std::to_string(pid) +
           "): stop it (SIGINT or SIGTERM) to use the cable here";
    return true;
}

// read_note fills pid before the mount points are compared, so pid means something only when the
// result is true.
bool find_mount_at(const std::string &mountpoint, pid_t &pid) {
    const std::string folder = note_folder();
    DIR *notes = opendir(folder.c_str());
    if (notes == nullptr) return false;
    bool found = false;
    while (const dirent *item = readdir(notes)) {
        std::string noted;
        if (std::strncmp(item->d_name, "mount-", 6) != 0) continue;
        if (read_note(folder + "/" + item->d_name, pid, noted) && noted == mountpoint) {
            found = true;
            break;
        }
    }
    closedir(notes);
    return found;
}

bool is_parlink_mount(const std::string &path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, point;
        words >> id >> parent >> device >> root >> point;
        // The number of optional fields before the separator varies, so the type is looked for
        // after " - " and not at a fixed position.
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || mountinfo_path(point) != path) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type == "fuse.parlink") return true;
    }
    return false;
}

bool cable_held_by_mount(const options &opts, std::string &line) {
    pid_t pid = 0;
    std::string mountpoint;
    if (!find_mount_note(opts, pid, mountpoint)) return false;
    const std::string process = "parlink mount (process " + std::to_string(pid) + ")";
    // The note is locked before the folder is mounted and released after it is unmounted, so a
    // held note without a mount is a passing state.
    if (!is_parlink_mount(mountpoint)) {
        line = "this end of the cable is held by " + process +
               ", whose folder is not mounted (it is starting or ending): try again in a moment";
        return true;
    }
    line = "this end of the cable is held by " + process + ": use the folder " + mountpoint +
           ", or end it with parlink umount " + mountpoint;
    return true;
}

std::string mount_point_path(const char *text, std::string &problem, bool *gone) {
    std::string path;
    if (char *real = realpath(text, nullptr)) {
        path = real;
        std::free(real);
    } else if (errno == ENOTCONN) {
        path = absolute_name(text);
    }
    if (path.empty()) {
        problem = std::string("the mount point ") + text + ": " + std::strerror(errno);
        return "";
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // errno is saved because building the message may change it.
        const int error = errno;
        // A caller that passes gone accepts a mount whose process has ended and gets its path;
        // without it the same state is an error that names the remedy.
        if (error == ENOTCONN && gone != nullptr) {
            *gone = true;
            return path;
        }
        problem = "the mount point " + path + ": " + std::strerror(error);
        if (error == ENOTCONN) problem += " (a mount whose process has gone: parlink umount " + path + " removes it)";
        return "";
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = "the mount point " + path + " is not a folder";
        return "";
    }
    return path;
}

}  // namespace parlink_tool
