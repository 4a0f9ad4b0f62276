// parlink umount: ends a parlink mount at once (a lazy unmount), then the
// mount's process.  It needs no libfuse, so that every build has it.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "link.h"
#include "mount_note.h"
#include "tool.h"

namespace parlink_tool {

namespace {

// Whether path is the mount point of a parlink mount, from mountinfo.
bool is_parlink_mount(const std::string &path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream words(line);
        std::string id, parent, device, root, point, rest;
        words >> id >> parent >> device >> root >> point;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || point != path) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type == "fuse.parlink") return true;
    }
    return false;
}

}  // namespace

int run_umount(const options &opts, arguments args) {
    std::string problem;
    const std::string mountpoint = mount_point_path(args[0], problem);
    if (mountpoint.empty()) {
        report_problem(problem);
        return exit_failed;
    }
    if (!is_parlink_mount(mountpoint)) {
        report_problem(mountpoint + " is not a parlink mount");
        return exit_failed;
    }
    // Lazy: the folder is gone from here at once, also while files are
    // open; the mount's process then ends, and open files fail.
    bool detached = geteuid() == 0 && umount2(mountpoint.c_str(), MNT_DETACH) == 0;
    if (!detached) {
        const pid_t child = fork();
        if (child == 0) {
            execlp("fusermount3", "fusermount3", "-u", "-z", "-q", mountpoint.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        detached = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!detached) {
        report_problem("unmounting " + mountpoint + " failed (fusermount3 -u -z said why)");
        return exit_failed;
    }
    pid_t pid = 0;
    std::string noted;
    if (find_mount_note(opts, pid, noted) && noted == mountpoint) kill(pid, SIGTERM);
    return exit_ok;
}

}  // namespace parlink_tool
