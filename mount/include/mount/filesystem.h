// The mounted folder's logic, apart from the kernel interface: inode
// numbers for paths, the cache of entries, folder listings read a page
// at a time, reads with read-ahead, writes gathered into uploads that
// are committed at close or fsync, and the state of the link (up, or
// down with a new hello at most once a second).  Every operation answers
// 0 or an errno value.  One request at a time has the link, small ones
// (metadata) before data ones (link_runner.h); each gives up a time
// limit after the later of its entry and the link's last frame, and at
// once when its program gives up (EINTR), so that nothing waits for a
// link that has gone.  fuse_bridge.cpp puts it on libfuse; the tests call
// it directly over the loopback (session/loopback.h).
#ifndef PARLINK_MOUNT_FILESYSTEM_H
#define PARLINK_MOUNT_FILESYSTEM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "mount/clock.h"
#include "mount/link_runner.h"
#include "session/remote.h"

namespace mountfs {

inline constexpr uint64_t root_inode = 1;

struct mount_settings {
    // The link's time limit: a request gives up when no frame has moved
    // for S + 1 s (request_limit_ms).
    int16_t timeout_s = 10;
    // How long an entry the server told of is trusted without asking
    // again (also given to the kernel for its own caches).
    uint64_t cache_ms = 1000;
    bool read_only = false;
    // The most bytes fetched ahead of a sequential read.
    uint32_t read_ahead_bytes = 512 * 1024;
    // The most writes gathered before they go to the server as one piece.
    uint32_t write_piece_bytes = transfer_max_bytes;
    // The longest one piece of a read or write should hold the link: a
    // request of another program waits behind a big copy for about that
    // long at most.  Pieces are cut from the speed the link showed in the
    // last one, between piece_min_bytes and the sizes above.
    uint64_t piece_ms = 200;
    uint32_t piece_min_bytes = 64 * 1024;
    // The most entries a folder's listing may have, over all its pages.
    uint64_t listing_max = 1000000;
    // A line in the log for every error the mount answers (-v).
    bool verbose = false;
    // How long a data request waits after a small one (real time), so
    // that a program's run of small requests goes on unbroken; a caller
    // of one thread (a test, the fuzz target) has no such run to wait for.
    uint64_t small_grace_ms = 20;
};
// How long a request waits without a frame on the link, for a limit of
// timeout_s, as a limit of the link ends.
inline uint64_t request_limit_ms(int16_t timeout_s) { return (static_cast<uint64_t>(timeout_s) + 1) * 1000; }
// The least time between two hellos while the link is down, and the
// longest a request that finds the link down waits for one's answer.
inline constexpr uint64_t reconnect_spacing_ms = 1000;
inline constexpr uint64_t reconnect_wait_ms = 1000;
// Above this many cached entries, those that have run out are dropped;
// while they all still hold, no new one is kept.
inline constexpr size_t entries_cached_max = 100000;

// What the kernel is told of an entry.
struct attributes {
    uint64_t inode = 0;
    entry_type type = entry_type::file;
    uint64_t size = 0;
    file_time mtime;
    uint32_t mode = 0;  // permission bits
    bool unlinked = false;  // no name has it any more (open, unlinked)
};

struct folder_item {
    std::string name;
    attributes attr;  // inode 0 when no inode has been given out yet
};

// Changes of setattr; each absent one is left as it is.
struct attribute_change {
    std::optional<uint64_t> size;
    std::optional<uint32_t> mode;
    std::optional<file_time> mtime;
};

class filesystem {
public:
    // log: one line per change of the link's state.
    filesystem(remote &server, clock &time, const mount_settings &settings,
               std::function<void(const std::string &)> log);
    ~filesystem();

    // The first look at the served folder (REMOTE-DIR below it when given),
    // or why the mount cannot start.
    status start(const path_names &top);

    uint64_t now_ms() { return time_.now_ms(); }  // on the mount's clock
    void log(const std::string &line) { log_(line); }
    // Never waits for the link.
    attributes root_attributes();
    bool link_up();
    // Called (inside a request) with the inode of a folder whose content
    // changed, so that the kernel drops its attributes (its time).
    void on_folder_changed(std::function<void(uint64_t)> tell) { folder_changed_ = std::move(tell); }

    int lookup(uint64_t parent, const std::string &name, attributes &out);
    void forget(uint64_t inode, uint64_t count);
    int getattr(uint64_t inode, attributes &out);
    int setattr(uint64_t inode, std::optional<uint64_t> handle, const attribute_change &change, attributes &out);

    int opendir(uint64_t inode, uint64_t &handle);
    // The entries from index on (0 and 1 are "." and ".."); up to count.
    int readdir(uint64_t handle, uint64_t index, size_t count, std::vector<folder_item> &out);
    void releasedir(uint64_t handle);

    // keep_cache: the kernel may keep its pages of the file (its size and
    // time are those of the last open).
    int open(uint64_t inode, int flags, uint64_t &handle, bool &keep_cache);
    int create(uint64_t parent, const std::string &name, uint32_t mode, int flags, uint64_t &handle,
               attributes &out);
    int read(uint64_t handle, uint64_t offset, size_t size, std::vector<uint8_t> &out);
    int write(uint64_t handle, uint64_t offset, const uint8_t *bytes, size_t size);
    // The kernel's copy_file_range of a whole file (from offset 0 of one
    // open file, for at least its length, into another that is empty,
    // at 0): the copy is made at the server (COPY) and copied tells its
    // bytes; from the end of the file on, nothing is copied.  EOPNOTSUPP
    // for any other range, and while the server has no COPY (an older
    // parlink), so that the kernel and cp fall back to reading and
    // writing.
    int copy_file_range(uint64_t handle_in, uint64_t offset_in, uint64_t handle_out, uint64_t offset_out,
                        uint64_t length, uint64_t &copied);
    int flush(uint64_t handle);
    int fsync(uint64_t handle);
    int release(uint64_t handle);

    int mkdir(uint64_t parent, const std::string &name, uint32_t mode, attributes &out);
    int unlink(uint64_t parent, const std::string &name);
    int rmdir(uint64_t parent, const std::string &name);
    int rename(uint64_t parent, const std::string &name, uint64_t new_parent, const std::string &new_name,
               bool no_replace);
    int statfs(uint64_t &free_bytes, uint64_t &total_bytes);

private:
    struct upload_state;
    struct node;
    struct open_file;
    struct folder_listing;
    class request_hold;

    // One call on the link within the request's deadline, with the
    // link's state kept: an answer of ENOTCONN, or none in time, marks the
    // link down (EIO), and every later call of the same request fails at
    // once; a request that finds the link down waits for the next hello
    // (at most once a second), within reconnect_wait_ms of its entry.
    // A cleanup (even_if_given_up) goes also when the program gave up.
    status call(const std::function<status(remote &)> &work, bool even_if_given_up = false);
    // An upload that is not to be committed ends at the server, also for
    // a program that gave up: a killed program's close comes interrupted,
    // and its upload would keep its part file and one of the session's
    // upload slots for an hour.
    void abandon_upload(uint32_t handle);
    call_limits limits() const;
    call_limits cleanup_limits(bool even_if_given_up) const;  // limits(), given up never with the flag
    int errno_of(const status &result);
    void mark_down(const std::string &why);
    bool ensure_up();
    bool take_reconnect();  // true when the link is up, after a hello that came back
    int next_page(folder_listing &listing);

    node *find_node(uint64_t inode);
    node &node_for(const path_names &path);
    path_names child_path(const node &parent, const std::string &name);
    // The path of `name` in the folder `parent` for an operation that
    // changes it: EROFS on a read-only mount, ENOENT for a folder that is
    // not known (or no longer under its name), else 0.
    int path_to_change(uint64_t parent, const std::string &name, path_names &out);
    // The node known under `path`, if any, answers to that name no more.
    void unhash(const path_names &path);
    // An unlink of an open file (or a rename over one): the server's file
    // moves to a hidden name of the mount's, which drop_hidden removes at
    // the last close.
    int hide(node &n);
    void drop_hidden(node &n);
    void refresh_root();  // the top folder's attributes again, after a change in it
    int fresh_entry(const path_names &path, entry &out);
    attributes attributes_of(const node &n, const entry &e);
    void forget_entries(const path_names &path);
    // False when the cache is full (no entry in it has run out).
    bool remember(const path_names &path, const entry &e);
    int send_pending(upload_state &up);
    int start_upload(node &n, bool empty);
    int commit(node &n);
    // The time and mode a program set at path (below the served folder):
    // the mode as given (CHMOD), or less the serving end's mask where its
    // parlink has no CHMOD (STAMP, not asked again until a new hello).
    status set_stamp(const path_names &whole, std::optional<file_time> mtime, std::optional<uint32_t> mode);
    int commit_below(const path_names &path);
    int read_piece(open_file &f, node &n, uint64_t offset, size_t size);
    // The COPY of copy_file_range into `to`, whose empty upload makes way
    // for it and comes back when the copy fails.
    int copy_whole(node &from, node &to, size_crc &made);
    // The bytes one piece may carry at the link's speed, and at most most.
    uint64_t piece_bytes(uint64_t most) const;
    // A piece of bytes that took from start_ms until now on the link.
    void note_speed(uint64_t bytes, uint64_t start_ms);

    clock &time_;
    mount_settings settings_;
    std::function<void(const std::string &)> log_;
    // Set by a hello that came back, also after its request stopped waiting.
    std::atomic<bool> reconnected_{false};
    // When the mount's last hello was sent.
    std::atomic<uint64_t> last_hello_ms_{0};
    link_runner runner_;

    request_gate gate_;  // everything below; held by every request
    // The request under way.
    uint64_t entered_ms_ = 0;
    request_scope *scope_ = nullptr;
    bool link_failed_ = false;  // a call of it found the link gone
    bool up_ = true;
    uint64_t generation_ = 0;  // hellos since the start
    // The hellos since the start (generation_) when the server was last
    // found to have no COPY; its COPY is not asked again until a new one.
    std::optional<uint64_t> no_copy_generation_;
    std::optional<uint64_t> no_chmod_generation_;  // likewise for CHMOD
    uint64_t bytes_per_s_ = 0;  // the link's speed in the last piece; 0 before one
    attributes root_;
    std::atomic<bool> root_stale_{false};
    const uint32_t hidden_token_;
    std::function<void(uint64_t)> folder_changed_;
    path_names top_;

    std::unordered_map<uint64_t, std::unique_ptr<node>> nodes_;
    std::map<path_names, uint64_t> inode_of_;
    uint64_t next_inode_ = root_inode + 1;
    struct cached_entry {
        entry item;
        uint64_t until_ms = 0;
    };
    std::map<path_names, cached_entry> entries_;
    uint64_t pruned_ms_ = 0;  // when the full cache was last looked through
    // Folders listed whole, until when: a name not among their entries
    // is not there.
    std::map<path_names, uint64_t> complete_;
    std::unordered_map<uint64_t, std::unique_ptr<open_file>> files_;
    std::unordered_map<uint64_t, std::unique_ptr<folder_listing>> folders_;
    uint64_t next_handle_ = 1;
    std::mutex root_mutex_;  // root_ and up_ for root_attributes
};

}  // namespace mountfs

#endif
