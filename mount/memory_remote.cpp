// The serving end in memory.
#include "mount/memory_remote.h"

#include <cerrno>

#include "session/sums.h"
#include "session/wire.h"

namespace mountfs {

namespace {

// Keeps the served tree as one flat map from joined path to item, with the top folder under "", so
// that parents, children and whole subtrees are found by comparing path text. Uploads live in a
// second map by handle and reach the tree only in upload_commit. The remote calls other than
// link_known_down pass through begin, which counts them and applies the hang, the down link and
// the one-time failures, and they hold mutex_ until they return. upload_open and the calls that
// change the tree directly also check read_only_.
std::string joined(const path_names &path) {
    std::string text;
    for (const std::string &name : path) text += (text.empty() ? "" : "/") + name;
    return text;
}

// "a/b" gives "a", and a name without a slash gives "", the key of the top folder. The top folder
// is thus its own parent, which list_page has to allow for.
std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True at any depth, but not for the folder itself. The '/' right after the prefix is what keeps
// siblings apart: "docs/a" is below "docs", while "docs2" shares the prefix and is not.
bool below(const std::string &path, const std::string &folder) {
    return folder.empty() ? !path.empty() : path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                                                path[folder.size()] == '/';
}

constexpr uint64_t total_space = 1ULL << 40;

}  // namespace

// The top folder takes the starting time without a tick, so the first entry put in afterwards is
// one second newer.
memory_remote::memory_remote() { items_[""] = item{entry_type::folder, "", {time_, 0}, 0755}; }

// A made-up clock that moves one second per change, so two changes never share an mtime and the
// times are the same on each run. The caller holds mutex_.
file_time memory_remote::tick() { return {++time_, 0}; }

void memory_remote::put_file(const std::string &path, const std::string &content, uint32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[path] = item{entry_type::file, content, tick(), mode};
}

void memory_remote::put_folder(const std::string &path, uint32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[path] = item{entry_type::folder, "", tick(), mode};
}

void memory_remote::put_other(const std::string &path, entry_type type) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds a type and no bytes; read refuses it unless the type is a regular file.
    items_[path] = item{type, "", tick(), 0777};
}

bool memory_remote::has(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.count(path) != 0;
}

std::string memory_remote::content(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = items_.find(path);
    return found == items_.end() ? std::string() : found->second.bytes;
}

size_t memory_remote::open_uploads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_.size();
}

void memory_remote::set_down(bool down) {
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = down;
}

void memory_remote::set_hang(bool hang) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hang_ = hang;
    }
    // Wakes the calls waiting in begin, which look at hang_ again under the mutex and go on only
    // when it is false.
    released_.notify_all();
}

void memory_remote::fail_next(const std::string &call, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_[call] = error;
}

void memory_remote::restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_handle_ is left as it is, so a handle from before the restart is not given out again
    // soon and answers EINVAL instead of reaching a newer upload.
    uploads_.clear();
}

void memory_remote::set_read_only(bool read_only) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_only_ = read_only;
}

uint64_t memory_remote::calls(const std::string &call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A call never made gets an entry of 0 here, so asking about it is no error.
    return calls_[call];
}

void memory_remote::set_speed(virtual_clock &time, uint64_t bytes_per_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    slow_clock_ = &time;
    bytes_per_s_ = bytes_per_s;
}

std::vector<std::pair<std::string, uint64_t>> memory_remote::transfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

// Called with mutex_ held, once the bytes are settled. At 524288 bytes per second, 1048576 bytes
// move the clock on by 1048576 * 1000 / 524288 = 2000 ms. A speed of 0 leaves the clock alone and
// avoids dividing by zero.
void memory_remote::carried(const char *call, uint64_t bytes) {
    transfers_.emplace_back(call, bytes);
    if (slow_clock_ != nullptr && bytes_per_s_ > 0) slow_clock_->advance(bytes * 1000 / bytes_per_s_);
}

bool memory_remote::begin(std::unique_lock<std::mutex> &lock, const char *call, op_status &status) {
    // Counted before the wait, so a test can see through calls() that a hanging call has arrived;
    // refused calls count too.
    ++calls_[call];
    // The wait gives up mutex_, so a test can still look at the tree or release the hang
    // meanwhile.
    released_.wait(lock, [this] { return !hang_; });
    // Checked after the hang, so a link taken down while a call hung makes that call fail. It also
    // comes before the planned failure, which stays in store until the link is up again.
    if (down_) {
        status = {ENOTCONN, "the link is down"};
        return false;
    }
    auto fail = fail_next_.find(call);
    if (fail != fail_next_.end()) {
        status = {fail->second, "refused by the test"};
        fail_next_.erase(fail);
        return false;
    }
    return true;
}

entry memory_remote::entry_of(const std::string &path, const item &it) const {
    entry out;
    out.name = name_of(path);
    out.type = it.type;
    // Entries that are not regular files report size 0.
    out.size = it.type == entry_type::file ? it.bytes.size() : 0;
    out.mtime = it.mtime;
    out.mode = it.mode;
    return out;
}

// Tells whether an entry may be placed at path: its direct parent must exist and be a folder. The
// caller holds mutex_.
op_status memory_remote::check_parent(const std::string &path) {
    auto parent = items_.find(parent_of(path));
    if (parent == items_.end()) return {ENOENT, "no such file or folder"};
    if (parent->second.type != entry_type::folder) return {ENOTDIR, "not a folder"};
    return {};
}

// Declares lock and status in the method that uses it, so the mutex stays held until that method
// returns, and may itself return from the method. It has to be the method's first statement,
// because everything after it reads guarded members.
#define PARLINK_MEMORY_BEGIN(call)               \
    std::unique_lock<std::mutex> lock(mutex_);   \
    op_status status;                            \
    if (!begin(lock, call, status)) return status

// Used after PARLINK_MEMORY_BEGIN, as read_only_ is guarded by the mutex. A call refused here has
// therefore been counted already and may have used up a planned failure.
#define PARLINK_MEMORY_WRITABLE() \
    if (read_only_) return op_status{EROFS, "the served folder is read-only"}

op_status memory_remote::stat(const path_names &path, entry &out) {
    PARLINK_MEMORY_BEGIN("stat");
    auto found = items_.find(joined(path));
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    out = entry_of(found->first, found->second);
    return {};
}

op_status memory_remote::list_page(const path_names &folder, const std::string &after, std::vector<entry> &out,
                                   bool &more) {
    PARLINK_MEMORY_BEGIN("list_page");
    const std::string top = joined(folder);
    auto found = items_.find(top);
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (found->second.type != entry_type::folder) return {ENOTDIR, "not a folder"};
    out.clear();
    more = false;
    // Keyed by bare name, since after is a bare name and not a path.
    std::map<std::string, entry> sorted;
    for (const auto &[path, it] : items_) {
        // parent_of picks the direct children; below is still needed for the top folder, whose
        // parent_of is "" as well and which would otherwise list itself.
        if (below(path, top) && parent_of(path) == top) sorted[name_of(path)] = entry_of(path, it);
    }
    for (auto it = after.empty() ? sorted.begin() : sorted.upper_bound(after); it != sorted.end(); ++it) {
        // Reached only when a further entry exists, so more stays false when the last page is
        // exactly full. With pages of 2 and the names a, b, c, the first page is a, b with more
        // set; after "b" comes c alone, with more false.
        if (out.size() == page_size_) {
            more = true;
            break;
        }
        out.push_back(it->second);
    }
    return {};
}

op_status memory_remote::read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                              entry &facts) {
    PARLINK_MEMORY_BEGIN("read");
    auto found = items_.find(joined(path));
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (found->second.type == entry_type::folder) return {EISDIR, "a folder"};
    if (found->second.type != entry_type::file) return {EINVAL, "not a regular file"};
    const std::string &bytes = found->second.bytes;
    out.clear();
    // An offset at or past the end is a success with no bytes. In a file of 10 bytes, offset 8 and
    // length 4 give the last 2.
    if (offset < bytes.size()) {
        const size_t count = std::min<size_t>(length, bytes.size() - offset);
        out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + count));
    }
    carried("read", out.size());
    // Taken under the same lock as the bytes, so size and time belong to the content just read.
    facts = entry_of(found->first, found->second);
    return {};
}

op_status memory_remote::upload_open(const path_names &path, bool copy_existing, uint32_t &handle) {
    PARLINK_MEMORY_BEGIN("upload_open");
    PARLINK_MEMORY_WRITABLE();
    const std::string where = joined(path);
    if (where.empty()) return {EINVAL, "the served folder itself is not changed"};
    if (op_status parent = check_parent(where); !parent) return parent;
    auto found = items_.find(where);
    if (found != items_.end() && found->second.type == entry_type::folder) return {EISDIR, "a folder"};
    if (found != items_.end() && found->second.type != entry_type::file) return {EINVAL, "not a regular file"};
    // Without this, the copy below would go through the end iterator.
    if (copy_existing && found == items_.end()) return {ENOENT, "no such file or folder"};
    handle = next_handle_++;
    // The upload holds its own copy of the bytes, so later changes to the file do not show in it,
    // nor its writes in the file.
    uploads_[handle] = upload{where, copy_existing ? found->second.bytes : std::string()};
    return {};
}

op_status memory_remote::upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) {
    PARLINK_MEMORY_BEGIN("upload_write");
    auto found = uploads_.find(handle);
    if (found == uploads_.end()) return {EINVAL, "no such upload"};
    if (count > transfer_max_bytes) return {EINVAL, "at most 1048576 bytes at once"};
    std::string &content = found->second.bytes;
    // A write past the end fills the gap with zero bytes: 3 bytes held, then 2 written at offset
    // 5, make 7 bytes, of which those at 3 and 4 are zero. A write inside the content leaves the
    // size alone.
    if (content.size() < offset + count) content.resize(offset + count);
    content.replace(offset, count, reinterpret_cast<const char *>(bytes), count);
    carried("upload_write", count);
    return {};
}

op_status memory_remote::upload_resize(uint32_t handle, uint64_t size) {
    PARLINK_MEMORY_BEGIN("upload_resize");
    auto found = uploads_.find(handle);
    if (found == uploads_.end()) return {EINVAL, "no such upload"};
    // Growing adds zero bytes, shrinking cuts the end off.
    found->second.bytes.resize(size);
    return {};
}

op_status memory_remote::upload_commit(uint32_t handle, const std::optional<size_crc> &expect) {
    // Written out instead of using the macro, because a planned failure has to drop the upload
    // before returning. With the link down the upload stays, as the commit never got to the
    // server.
    std::unique_lock<std::mutex> lock(mutex_);
    op_status status;
    if (!begin(lock, "upload_commit", status)) {
        if (status.error != ENOTCONN) uploads_.erase(handle);  // a refused commit ends the upload too
        return status;
    }
    auto found = uploads_.find(handle);
    if (found == uploads_.end()) return {EINVAL, "no such upload"};
    upload done = std::move(found->second);
    // Taken out of the map before any check, so each failure below ends the upload as well.
    uploads_.erase(found);
    if (expect) {
        const auto *bytes = reinterpret_cast<const uint8_t *>(done.bytes.data());
        if (expect->size != done.bytes.size() || expect->crc != session::crc_add(0, bytes, done.bytes.size())) {
            return {EIO, "the data differs from what was announced"};
        }
    }
    // Checked again, since the folder may have been removed or renamed after upload_open.
    if (op_status parent = check_parent(done.path); !parent) return parent;
    auto there = items_.find(done.path);
    if (there != items_.end() && there->second.type != entry_type::file) return {EISDIR, "a folder"};
    // Replacing a file keeps its mode; only a new file gets 0644.
    const uint32_t mode = there != items_.end() ? there->second.mode : 0644;
    items_[done.path] = item{entry_type::file, std::move(done.bytes), tick(), mode};
    return {};
}

op_status memory_remote::upload_abandon(uint32_t handle) {
    PARLINK_MEMORY_BEGIN("upload_abandon");
    if (uploads_.erase(handle) == 0) return {EINVAL, "no such upload"};
    return {};
}

op_status memory_remote::remove(const path_names &path) {
    PARLINK_MEMORY_BEGIN("remove");
    PARLINK_MEMORY_WRITABLE();
    auto found = items_.find(joined(path));
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    // This also keeps the top folder from being removed, as the empty path finds a folder.
    if (found->second.type == entry_type::folder) return {EISDIR, "a folder"};
    items_.erase(found);
    return {};
}

op_status memory_remote::remove_folder(const path_names &path) {
    PARLINK_MEMORY_BEGIN("remove_folder");
    PARLINK_MEMORY_WRITABLE();
    const std::string where = joined(path);
    if (where.empty()) return {EINVAL, "the served folder itself is not changed"};
    auto found = items_.find(where);
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (found->second.type != entry_type::folder) return {ENOTDIR, "not a folder"};
    // The map has no child lists, so emptiness is found by looking for any path below the folder.
    for (const auto &[other, it] : items_) {
        if (below(other, where)) return {ENOTEMPTY, "the folder is not empty"};
    }
    items_.erase(found);
    return {};
}

op_status memory_remote::rename(const path_names &from, const path_names &to, bool replace) {
    PARLINK_MEMORY_BEGIN("rename");
    PARLINK_MEMORY_WRITABLE();
    const std::string source = joined(from), target = joined(to);
    if (source.empty() || target.empty()) return {EINVAL, "the served folder itself is not changed"};
    auto found = items_.find(source);
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (op_status parent = check_parent(target); !parent) return parent;
    // Renaming an entry to itself succeeds without change, but only after the source was found to
    // exist.
    if (source == target) return {};
    // A folder cannot move into its own subtree, as "a" to "a/b" would.
    if (below(target, source)) return {EINVAL, "not possible for this entry"};
    auto there = items_.find(target);
    if (there != items_.end()) {
        if (!replace) return {EEXIST, "an entry of that name is there"};
        const bool folder_from = found->second.type == entry_type::folder;
        const bool folder_to = there->second.type == entry_type::folder;
        if (folder_from && !folder_to) return {ENOTDIR, "not a folder"};
        if (!folder_from && folder_to) return {EISDIR, "a folder"};
        // Only an empty folder can be replaced; a plain file has nothing below it and passes.
        for (const auto &[other, it] : items_) {
            if (below(other, target)) return {ENOTEMPTY, "the folder is not empty"};
        }
        items_.erase(there);
    }
    // Collected aside, so that the loop does not meet entries again under their new paths.
    std::map<std::string, item> moved;
    for (auto it = items_.begin(); it != items_.end();) {
        if (it->first == source || below(it->first, source)) {
            // Only the leading source part is exchanged: renaming "a" to "b" turns "a" into "b"
            // and "a/x" into "b/x". Times and modes move along unchanged.
            moved[target + it->first.substr(source.size())] = std::move(it->second);
            it = items_.erase(it);
        } else {
            ++it;
        }
    }
    // merge skips keys already present, which is why a replaced target was erased first.
    items_.merge(moved);
    return {};
}

op_status memory_remote::truncate(const path_names &path, uint64_t size) {
    PARLINK_MEMORY_BEGIN("truncate");
    PARLINK_MEMORY_WRITABLE();
    auto found = items_.find(joined(path));
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (found->second.type != entry_type::file) return {EISDIR, "a folder"};
    found->second.bytes.resize(size);
    found->second.mtime = tick();
    return {};
}

op_status memory_remote::stamp(const path_names &path, std::optional<file_time> mtime, std::optional<uint32_t> mode) {
    PARLINK_MEMORY_BEGIN("stamp");
    PARLINK_MEMORY_WRITABLE();
    const std::string where = joined(path);
    if (where.empty()) return {EINVAL, "the served folder itself is not changed"};
    auto found = items_.find(where);
    if (found == items_.end()) return {ENOENT, "no such file or folder"};
    if (mtime) found->second.mtime = *mtime;
    // Bits outside mode_bits are dropped; the entry's type is kept apart and cannot change here.
    if (mode) found->second.mode = *mode & session::mode_bits;
    return {};
}

op_status memory_remote::make_folder(const path_names &path) {
    PARLINK_MEMORY_BEGIN("make_folder");
    PARLINK_MEMORY_WRITABLE();
    const std::string where = joined(path);
    if (op_status parent = check_parent(where); !parent) return parent;
    auto found = items_.find(where);
    if (found != items_.end()) {
        // Making a folder that is already there succeeds and leaves its time and mode alone.
        return found->second.type == entry_type::folder ? op_status{} : op_status{EEXIST, "an entry of that name is there"};
    }
    items_[where] = item{entry_type::folder, "", tick(), 0755};
    return {};
}

op_status memory_remote::space(const path_names &, uint64_t &free_bytes, uint64_t &total_bytes) {
    PARLINK_MEMORY_BEGIN("space");
    uint64_t used = 0;
    // Bytes in open uploads are not counted until their commit.
    for (const auto &[path, it] : items_) used += it.bytes.size();
    total_bytes = total_space;
    free_bytes = total_space - used;
    return {};
}

op_status memory_remote::reconnect() {
    PARLINK_MEMORY_BEGIN("reconnect");
    return {};
}

// Does not pass through begin, so it is not counted and does not hang; it can answer while another
// call waits in begin.
bool memory_remote::link_known_down() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return down_;
}

}  // namespace mountfs
