// The mount over the real server in memory (the loopback: a memory file
// system and a memory wire), for the tests against the kernel:
// memory_mount MOUNTPOINT mounts an empty folder tree there in the
// foreground, prints "mounted" once the kernel has it, and answers until
// it is unmounted or receives SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include "mount/filesystem.h"
#include "mount/fuse_bridge.h"
#include "session/loopback.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memory_mount MOUNTPOINT\n");
        return 2;
    }
    session::loopback_settings ends;
    ends.client.name = "mount";
    session::loopback server(ends);
    if (const session::status hello = server.peer().hello(); !hello) {
        std::fprintf(stderr, "memory_mount: %s\n", hello.text.c_str());
        return 1;
    }
    mountfs::steady_clock time;
    mountfs::mount_settings settings;
    mountfs::filesystem fs(server.peer(), time, settings,
                           [](const std::string &line) { std::fprintf(stderr, "memory_mount: %s\n", line.c_str()); });
    if (const session::status there = fs.start({}); !there) {
        std::fprintf(stderr, "memory_mount: %s\n", there.text.c_str());
        return 1;
    }
    mountfs::kernel_mount kernel(fs, settings);
    if (const session::status mounted = kernel.mount(argv[1]); !mounted) {
        std::fprintf(stderr, "memory_mount: %s\n", mounted.text.c_str());
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    return kernel.run() == 0 ? 0 : 1;
}
