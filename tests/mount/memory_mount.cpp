// The mount over the real server in memory (the loopback: a memory file
// system and a memory wire), for the tests against the kernel:
// memory_mount [--no-copy] MOUNTPOINT mounts an empty folder tree there
// in the foreground, prints "mounted" once the kernel has it, and answers
// until it is unmounted or receives SIGINT or SIGTERM.  The server's log
// goes to standard error, a line each after "server: ", with the mount's
// (a line for each error it answers, as with -v).  --no-copy: the
// server is one of an older parlink, which does not know COPY.
#include <cstdio>
#include <string>

#include "mount/filesystem.h"
#include "mount/fuse_bridge.h"
#include "session/loopback.h"

int main(int argc, char **argv) {
    const bool no_copy = argc == 3 && std::string(argv[1]) == "--no-copy";
    if (argc != 2 && !no_copy) {
        std::fprintf(stderr, "usage: memory_mount [--no-copy] MOUNTPOINT\n");
        return 2;
    }
    const char *mountpoint = argv[argc - 1];
    session::loopback_settings ends;
    ends.client.name = "mount";
    ends.server.log = [](const std::string &line) { std::fprintf(stderr, "server: %s\n", line.c_str()); };
    session::loopback server(ends);
    server.link().set_unknown("COPY", no_copy);
    if (const session::status hello = server.peer().hello(); !hello) {
        std::fprintf(stderr, "memory_mount: %s\n", hello.text.c_str());
        return 1;
    }
    mountfs::steady_clock time;
    mountfs::mount_settings settings;
    settings.verbose = true;  // a line for each error answered
    mountfs::filesystem fs(server.peer(), time, settings,
                           [](const std::string &line) { std::fprintf(stderr, "memory_mount: %s\n", line.c_str()); });
    if (const session::status there = fs.start({}); !there) {
        std::fprintf(stderr, "memory_mount: %s\n", there.text.c_str());
        return 1;
    }
    mountfs::kernel_mount kernel(fs, settings);
    if (const session::status mounted = kernel.mount(mountpoint); !mounted) {
        std::fprintf(stderr, "memory_mount: %s\n", mounted.text.c_str());
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    return kernel.run() == 0 ? 0 : 1;
}
