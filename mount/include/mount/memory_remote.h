// A serving end in memory: a folder tree, uploads, and the faults a test
// needs (the link down, a call that hangs until released, one refusal,
// a restarted server that lost its uploads, a slow link).  Safe to look at from a
// test's thread while the mount's link thread calls it.
#ifndef PARLINK_MOUNT_MEMORY_REMOTE_H
#define PARLINK_MOUNT_MEMORY_REMOTE_H

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mount/clock.h"
#include "mount/remote.h"

namespace mountfs {

class memory_remote final : public remote {
public:
    memory_remote();

    // The tree, for tests: a path is names joined by '/'.
    void put_file(const std::string &path, const std::string &content, uint32_t mode = 0644);
    void put_folder(const std::string &path, uint32_t mode = 0755);
    void put_other(const std::string &path, entry_type type);
    bool has(const std::string &path);
    std::string content(const std::string &path);  // of a file
    size_t open_uploads();

    // Faults.
    void set_down(bool down);          // every call ENOTCONN
    void set_hang(bool hang);          // calls wait until released
    void fail_next(const std::string &call, int error);  // the next such call fails once
    void restart();                    // uploads lost, as a new server
    void set_read_only(bool read_only);
    void set_page_size(size_t entries) { page_size_ = entries; }
    uint64_t calls(const std::string &call);
    // A link of this speed: each read and upload_write moves the virtual
    // clock on by the time its bytes take.
    void set_speed(virtual_clock &time, uint64_t bytes_per_s);
    // The bytes of every read and upload_write so far, in order.
    std::vector<std::pair<std::string, uint64_t>> transfers();

    op_status stat(const path_names &path, entry &out) override;
    op_status list_page(const path_names &folder, const std::string &after, std::vector<entry> &out,
                        bool &more) override;
    op_status read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                   entry &facts) override;
    op_status upload_open(const path_names &path, bool copy_existing, uint32_t &handle) override;
    op_status upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) override;
    op_status upload_resize(uint32_t handle, uint64_t size) override;
    op_status upload_commit(uint32_t handle, const std::optional<size_crc> &expect) override;
    op_status upload_abandon(uint32_t handle) override;
    op_status remove(const path_names &path) override;
    op_status remove_folder(const path_names &path) override;
    op_status rename(const path_names &from, const path_names &to, bool replace) override;
    op_status truncate(const path_names &path, uint64_t size) override;
    op_status stamp(const path_names &path, std::optional<file_time> mtime, std::optional<uint32_t> mode) override;
    op_status make_folder(const path_names &path) override;
    op_status space(const path_names &path, uint64_t &free_bytes, uint64_t &total_bytes) override;
    op_status reconnect() override;
    bool link_known_down() const override;

private:
    struct item {
        entry_type type = entry_type::file;
        std::string bytes;
        file_time mtime;
        uint32_t mode = 0644;
    };
    struct upload {
        std::string path;
        std::string bytes;
    };
    // Counts the call, applies the faults; false with status set when the
    // call is not to be carried out.
    bool begin(std::unique_lock<std::mutex> &lock, const char *call, op_status &status);
    file_time tick();
    entry entry_of(const std::string &path, const item &it) const;
    op_status check_parent(const std::string &path);
    void carried(const char *call, uint64_t bytes);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::string, item> items_;  // "" is the top folder
    std::map<uint32_t, upload> uploads_;
    std::map<std::string, uint64_t> calls_;
    std::map<std::string, int> fail_next_;
    std::vector<std::pair<std::string, uint64_t>> transfers_;
    virtual_clock *slow_clock_ = nullptr;
    uint64_t bytes_per_s_ = 0;
    uint32_t next_handle_ = 1;
    int64_t time_ = 1700000000;
    size_t page_size_ = 1000;
    bool down_ = false;
    bool hang_ = false;
    bool read_only_ = false;
};

}  // namespace mountfs

#endif
