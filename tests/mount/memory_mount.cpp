// The mount over the server in memory, for the tests against the kernel:
// memory_mount MOUNTPOINT mounts an empty folder tree there in the
// foreground, prints "mounted" once the kernel has it, and answers until
// it is unmounted or receives SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include "mount/filesystem.h"
#include "mount/fuse_bridge.h"
#include "mount/memory_remote.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memory_mount MOUNTPOINT\n");
        return 2;
    }
    mountfs::memory_remote server;
    mountfs::steady_clock time;
    mountfs::mount_settings settings;
    mountfs::filesystem fs(server, time, settings,
                           [](const std::string &line) { std::fprintf(stderr, "memory_mount: %s\n", line.c_str()); });
    std::string problem;
    if (fs.start({}, problem) != 0) {
        std::fprintf(stderr, "memory_mount: %s\n", problem.c_str());
        return 1;
    }
    mountfs::kernel_mount kernel(fs, settings);
    if (!kernel.mount(argv[1], problem)) {
        std::fprintf(stderr, "memory_mount: %s\n", problem.c_str());
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    return kernel.run() == 0 ? 0 : 1;
}
