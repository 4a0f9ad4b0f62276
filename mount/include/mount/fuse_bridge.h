// The mounted folder on the kernel's FUSE interface (libfuse3's
// low-level API): each request is handed to the filesystem's logic on
// one of libfuse's worker threads, so that a request that waits for the
// link never holds up one that needs no link (the mount point's own
// attributes).
#ifndef PARLINK_MOUNT_FUSE_BRIDGE_H
#define PARLINK_MOUNT_FUSE_BRIDGE_H

#include <string>

#include "mount/filesystem.h"

struct fuse_session;

namespace mountfs {

class kernel_mount {
public:
    kernel_mount(filesystem &fs, const mount_settings &settings);
    ~kernel_mount();  // unmounts when still mounted
    kernel_mount(const kernel_mount &) = delete;
    kernel_mount &operator=(const kernel_mount &) = delete;

    // Mounts at mountpoint and takes SIGINT, SIGTERM and SIGHUP to end
    // the mount (the process ends 1 s after one at the latest, also while
    // a request waits for the other end); or why it cannot mount.
    status mount(const std::string &mountpoint);
    // Answers requests until the folder is unmounted or a signal ends
    // it; then unmounts.  0, or -1 when the loop failed.
    int run();

    filesystem &fs() { return fs_; }
    const mount_settings &settings() const { return settings_; }

private:
    filesystem &fs_;
    mount_settings settings_;
    fuse_session *session_ = nullptr;
    bool mounted_ = false;
    bool handlers_ = false;
};

}  // namespace mountfs

#endif
