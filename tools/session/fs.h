// The file-system seam of the file-copy session: the few operations the
// protocol needs on the folder it serves or fills, each on a path already
// split into names and checked by check_path, each answering 0 or an
// errno value.  The protocol (server.cpp, client.cpp) sees files only
// through this interface; posix_fs.cpp is the implementation for POSIX
// systems, and a build for another platform brings its own.
//
// Every implementation keeps to the same rules: a path never leaves the
// root folder, no symbolic link is followed (a link met on the way or at
// the end is refused with ELOOP), and a file is written only under its
// part-file name (see part_name) and renamed over its final name by
// commit_part.
#ifndef PARLINK_TOOLS_SESSION_FS_H
#define PARLINK_TOOLS_SESSION_FS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace session {

using path_names = std::vector<std::string>;

enum class entry_type : char {
    file = 'f',    // a regular file
    folder = 'd',  // a folder
    link = 'l',    // a symbolic link (never followed)
    other = 'o',   // a device, FIFO or socket
};

struct entry {
    std::string name;
    entry_type type = entry_type::other;
    uint64_t size = 0;  // files only; 0 for the rest
    file_time mtime;
    uint32_t mode = 0;  // permission bits
};

// A file open for reading from its start.
class reader {
public:
    virtual ~reader() = default;
    // Up to size bytes into bytes: the count read, 0 at the end, or
    // -errno.
    virtual int64_t read(uint8_t *bytes, size_t size) = 0;
    // Go on reading at offset from the start; 0 or errno.
    virtual int seek(uint64_t offset) = 0;
};

// A part file open for writing at its end.
class writer {
public:
    virtual ~writer() = default;
    virtual int write(const uint8_t *bytes, size_t size) = 0;
    // Everything written reaches storage; 0 or errno.
    virtual int finish() = 0;
};

class file_system {
public:
    virtual ~file_system() = default;
    // The entry at path itself, without following a link there.
    virtual int stat(const path_names &path, entry &out) = 0;
    // The entries of the folder at path, sorted by name, without "." and
    // "..", and without part files.
    virtual int list(const path_names &path, std::vector<entry> &out) = 0;
    // Make the folder at path; one that is there already is fine, a file
    // of that name gives EEXIST.
    virtual int make_folder(const path_names &path) = 0;
    // Set the permission bits and the modification time of path.
    virtual int set_stamp(const path_names &path, file_time mtime, uint32_t mode) = 0;
    // Open the file at path (or, with part set, its part file) for
    // reading; anything but a regular file is refused with EINVAL.
    virtual int open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) = 0;
    // The size of path's part file; ENOENT when it has none.
    virtual int part_size(const path_names &path, uint64_t &size) = 0;
    // Open path's part file for writing, created when missing and cut
    // to keep_bytes (which must not exceed its size).
    virtual int open_part(const path_names &path, uint64_t keep_bytes,
                          std::unique_ptr<writer> &out) = 0;
    // Give the part file its mode and time, and rename it over path.
    virtual int commit_part(const path_names &path, file_time mtime, uint32_t mode) = 0;
    // Remove path's part file, if any.
    virtual int drop_part(const path_names &path) = 0;
    // The words for an errno value from one of the calls above.
    virtual std::string error_words(int error) = 0;
};

// The name of the part file of a file called name, in the same folder:
// ".NAME.parlink-part", with a long name shortened and marked with the
// crc32 of the whole name so that it still fits in 255 bytes.
std::string part_name(const std::string &name);
// Whether a folder entry's name is that of a part file.
bool is_part_name(const std::string &name);

}  // namespace session

#endif
