// The file-system seam of the file-copy session: the few operations the
// protocol needs on the folder it serves or fills, each on a path already
// split into names and checked by check_path, each answering 0 or an
// errno value.  The protocol (server.cpp, client.cpp) sees files only
// through this interface; posix_fs.h is the implementation for POSIX
// systems, memory_fs.h one in memory for tests.
//
// Every implementation keeps to the same rules: a path never leaves the
// root folder; no symbolic link is followed (a link met on the way or at
// the end is refused with ELOOP); devices, FIFOs and sockets are never
// opened (EINVAL); a file with more than one link is never written or
// changed in place (EMLINK), nor read once set_linked_reads(false) says
// so; and a file is written only under its part-file name (see
// part_name), created afresh and exclusively, and renamed over its final
// name by commit_part.
#ifndef PARLINK_SESSION_FS_H
#define PARLINK_SESSION_FS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/wire.h"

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

// An upload's part file, open for ranged writing and reading.
class ranged_file {
public:
    virtual ~ranged_file() = default;
    // A write past the end fills the gap with zero bytes; 0 or errno.
    virtual int write_at(uint64_t offset, const uint8_t *bytes, size_t size) = 0;
    // Up to size bytes from offset: the count read, 0 at the end, or -errno.
    virtual int64_t read_at(uint64_t offset, uint8_t *bytes, size_t size) = 0;
    virtual int resize(uint64_t size) = 0;
    // Everything written reaches storage; 0 or errno.
    virtual int sync() = 0;
    virtual uint64_t size() = 0;
    // The bytes the file takes on disk: a sparse file's holes take none.
    virtual uint64_t held_bytes() = 0;
};

// One page of a folder's entries (file_system::list_page).
struct folder_page {
    std::vector<entry> entries;  // sorted by their names' bytes
    bool more = false;           // entries sort after the last one
};

// Told the names read so far while a folder is read; false stops it.
using reading_fn = std::function<bool(uint64_t names_read)>;

// The most names a folder may have to be read at all, unless the caller
// says otherwise.
inline constexpr uint64_t folder_names_max = 1000000;

// Picks, from names met in any order, the first `count` of those that
// sort after `after` ("" for all) by their bytes (unsigned, shorter first
// when one starts the other), and whether more come after them.  It
// holds count + 1 names at most, however many it is offered, so that a
// page of a folder costs memory by its own size, not the folder's.
class page_picker {
public:
    page_picker(std::string after, size_t count) : after_(std::move(after)), count_(count) {}
    void offer(const std::string &name);
    // The names picked, in order; more when a name beyond them was met.
    std::vector<std::string> take(bool &more);

private:
    std::string after_;
    size_t count_;
    std::vector<std::string> heap_;  // a max-heap of the smallest names met
};

// How many part files one folder keeps, and for how long, in the sweep
// before a new part file is made there.
struct part_limits {
    size_t per_folder = 16;
    int64_t age_s = 7 * 24 * 3600;
    int64_t upload_age_s = 3600;  // the part files of uploads (work_part_name)
};

class file_system {
public:
    virtual ~file_system() = default;
    // The entry at path itself, without following a link there.
    virtual int stat(const path_names &path, entry &out) = 0;
    // Up to count entries of the folder at path whose names sort after
    // `after` ("" for all), sorted by name, without "." and ".." and part
    // files.  The folder is read in one pass through a page_picker, so
    // the memory taken is that of the page; a folder of more than
    // names_max names (part files among them) gives EFBIG.  reading (may
    // be empty) is told the names read every so often; its false stops
    // the pass with ECANCELED.  An entry gone before it was looked at is
    // left out.
    virtual int list_page(const path_names &path, const std::string &after, size_t count, uint64_t names_max,
                          const reading_fn &reading, folder_page &out) = 0;
    // Every name of the folder at path in one pass, in the folder's own
    // order, without "." and ".." and part files: each is given to
    // each_name with the count of names read so far (part files among
    // them); its false stops the pass with ECANCELED.  A folder of more
    // than names_max names gives EFBIG.
    using name_fn = std::function<bool(std::string &&name, uint64_t names_read)>;
    virtual int read_names(const path_names &path, uint64_t names_max, const name_fn &each_name) = 0;
    // All the entries of the folder at path, as list_page gives them.
    int list(const path_names &path, std::vector<entry> &out, uint64_t names_max = folder_names_max);
    // Make the folder at path; one that is there already is fine, a file
    // of that name gives EEXIST.
    virtual int make_folder(const path_names &path) = 0;
    // Set the permission bits and the modification time of the file or
    // folder at path: EINVAL for anything else (which is not opened),
    // EMLINK for a file with more than one link.
    virtual int set_stamp(const path_names &path, file_time mtime, uint32_t mode) = 0;
    // Open the file at path (or, with part set, its part file) for
    // reading; anything but a regular file is refused with EINVAL, a
    // part file with more than one link or of another owner with EMLINK.
    virtual int open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) = 0;
    // The size of path's part file: ENOENT when it has none, EMLINK when
    // it has more than one link or another owner (it is not to be used).
    virtual int part_size(const path_names &path, uint64_t &size) = 0;
    // Open path's part file for writing.  keep_bytes 0: a part file there
    // is removed and a new one created exclusively (mode 0600).  Else the
    // part file there (one link, this owner, at least keep_bytes long) is
    // cut to keep_bytes and written on.
    virtual int open_part(const path_names &path, uint64_t keep_bytes, std::unique_ptr<writer> &out) = 0;
    // Give the part file its mode and time, and rename it over path.
    virtual int commit_part(const path_names &path, file_time mtime, uint32_t mode) = 0;
    // Remove path's part file, if any.
    virtual int drop_part(const path_names &path) = 0;
    // In the folder of path: remove this owner's part files older than
    // limits.age_s (those of uploads, is_work_part_name, older than
    // limits.upload_age_s), then the oldest of them until fewer than
    // limits.per_folder are left, so that one more fits.  The part files
    // named in keep (those of open uploads) are never removed; they count
    // among those left.
    virtual int sweep_parts(const path_names &path, const part_limits &limits,
                            const std::vector<std::string> &keep) = 0;
    // The bytes free for writing in the folder of path.
    virtual int free_bytes(const path_names &path, uint64_t &bytes) = 0;
    // The bytes free for this user and the whole size of the file system
    // that holds path.
    virtual int space(const path_names &path, uint64_t &avail, uint64_t &total) = 0;
    // Remove the file, link or other entry at path (nothing is followed or
    // opened); EISDIR for a folder.
    virtual int remove(const path_names &path) = 0;
    // Remove the folder at path, which holds nothing but part files of
    // this user with one link (removed with it); ENOTEMPTY otherwise.
    virtual int remove_folder(const path_names &path) = 0;
    // Move the entry at from (a link itself) to to; replace false: an
    // entry at to gives EEXIST and nothing moves.
    virtual int rename(const path_names &from, const path_names &to, bool replace) = 0;
    // Create the part file named part (a part file's name) in the folder
    // of path, exclusively, after whatever held the name was removed.
    virtual int open_upload(const path_names &path, const std::string &part, std::unique_ptr<ranged_file> &out) = 0;
    // Give the part file its time and mode and rename it over path, when
    // the part file named part is still the one file holds; EAGAIN when it
    // was moved or removed.  replace false: an entry at path, however
    // lately it came, gives EEXIST and nothing moves.  The folder is
    // synced.
    virtual int commit_upload(const path_names &path, const std::string &part, ranged_file &file, file_time mtime,
                              uint32_t mode, bool replace) = 0;
    // Remove the part file named part in the folder of path, if any.
    virtual int drop_upload(const path_names &path, const std::string &part) = 0;
    // Whether this user may make and remove entries in the folder at
    // path: 0, or EACCES, EROFS or the reason the folder cannot be
    // reached.
    virtual int may_write_in(const path_names &path) = 0;
    // The words for an errno value from one of the calls above.
    virtual std::string error_words(int error) = 0;

    // Whether open_read may read a file (not a part file) with more than
    // one link; refused (EMLINK) once this is false.  Its other names may
    // lie outside the folder, where the reader could not reach it.
    // A seam that wraps another passes it on.
    virtual void set_linked_reads(bool allowed) { linked_reads_ = allowed; }

protected:
    bool linked_reads_ = true;
};

// The words common to every seam for the errno values it uses.
std::string seam_error_words(int error);

}  // namespace session

#endif
