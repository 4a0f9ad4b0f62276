// A file system in memory behind the seam (fs.h), for tests and the fuzz
// target: folders, files, symbolic links and "other" entries (a FIFO, a
// device) that are never opened, hard links (one content under two
// names), files of another owner, entries that cannot be read, a
// free-space limit, and hooks through
// which a test makes a read fail or cost time.  It keeps the same rules
// as the POSIX seam.
#ifndef PARLINK_SESSION_MEMORY_FS_H
#define PARLINK_SESSION_MEMORY_FS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "session/fs.h"

namespace session {

class memory_fs final : public file_system {
public:
    struct node {
        entry_type type = entry_type::folder;
        std::shared_ptr<std::string> data;  // files; shared by hard links
        std::shared_ptr<const int> inode;   // files: one per name it has
        uint64_t zero_tail = 0;  // files: this many zero bytes after data, not held
        std::string target;      // links
        file_time mtime{1700000000, 0};
        uint32_t mode = 0755;
        bool foreign = false;    // of another owner
        bool unreadable = false; // listing or reading it fails with EACCES
        bool unwritable = false; // folders: making an entry in it fails with EACCES
        std::map<std::string, std::unique_ptr<node>> children;  // folders
    };

    memory_fs();
    // Test set-up, on paths written "a/b" ("." the root).
    node &add_folder(const std::string &path);
    node &add_file(const std::string &path, const std::string &content);
    node &add_link(const std::string &path, const std::string &target);
    node &add_other(const std::string &path);
    // A second name for the content of the file at existing.
    node &add_hard_link(const std::string &path, const std::string &existing);
    node *find(const std::string &path);
    std::string content(const std::string &path);  // "" when no file
    bool exists(const std::string &path) { return find(path) != nullptr; }

    // Bytes all files may hold together; a write past it gives ENOSPC.
    uint64_t capacity = UINT64_MAX;
    // Part files grow sparsely, as on most disks: an upload's extension
    // (RESIZE) is a hole that takes no space until it is written.
    bool sparse = false;
    // Called before every read of a file with its path and the offset
    // (an upload's part file read back: an empty path);
    // a nonzero errno fails the read with it.
    std::function<int(const std::string &path, uint64_t offset, size_t size)> before_read;
    // Called before every write to a part file; a nonzero errno fails it.
    std::function<int(size_t size)> before_write;
    // Names read from folders, by every listing and reading of names.
    uint64_t names_read = 0;
    // The clock part files are aged on (seconds).
    std::function<int64_t()> now_s = [] { return int64_t{1700000000}; };

    int stat(const path_names &path, entry &out) override;
    int list_page(const path_names &path, const std::string &after, size_t count, uint64_t names_max,
                  const reading_fn &reading, folder_page &out) override;
    int read_names(const path_names &path, uint64_t names_max, const name_fn &each_name) override;
    int make_folder(const path_names &path) override;
    int set_stamp(const path_names &path, file_time mtime, uint32_t mode) override;
    int open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) override;
    int part_size(const path_names &path, uint64_t &size) override;
    int open_part(const path_names &path, uint64_t keep_bytes, std::unique_ptr<writer> &out) override;
    int commit_part(const path_names &path, file_time mtime, uint32_t mode) override;
    int drop_part(const path_names &path) override;
    int sweep_parts(const path_names &path, const part_limits &limits, const std::vector<std::string> &keep) override;
    int free_bytes(const path_names &path, uint64_t &bytes) override;
    int space(const path_names &path, uint64_t &avail, uint64_t &total) override;
    int remove(const path_names &path) override;
    int remove_folder(const path_names &path) override;
    int rename(const path_names &from, const path_names &to, bool replace) override;
    int open_upload(const path_names &path, const std::string &part, std::unique_ptr<ranged_file> &out) override;
    int commit_upload(const path_names &path, const std::string &part, ranged_file &file, file_time mtime,
                      uint32_t mode, bool replace) override;
    int drop_upload(const path_names &path, const std::string &part) override;
    int may_write_in(const path_names &path) override;
    std::string error_words(int error) override { return seam_error_words(error); }

    uint64_t used_bytes() const;

private:
    // The folder holding path's last name (path not empty), or an errno.
    int parent_of(const path_names &path, node *&out);
    int lookup(const path_names &path, node *&out);
    node root_;
};

// The names of a path written "a/b".
path_names names_of(const std::string &path);

}  // namespace session

#endif
