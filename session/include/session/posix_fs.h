// The file-system seam on POSIX systems: every path is resolved below an
// open root folder, with openat2 and RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// where the kernel has it, else one name at a time with O_NOFOLLOW.
#ifndef PARLINK_SESSION_POSIX_FS_H
#define PARLINK_SESSION_POSIX_FS_H

#include <memory>
#include <string>

#include "session/fs.h"
#include "session/status.h"

namespace session {

// The seam rooted at the folder root (followed if it is a link: it is the
// user's own choice).  Null, with what failed, when the folder cannot be
// opened.
std::unique_ptr<file_system> open_posix_fs(const std::string &root, status &failed);

// Forces the name-by-name walk even where openat2 is there, so that the
// tests cover both ways.
void posix_fs_force_walk(bool force);

}  // namespace session

#endif
