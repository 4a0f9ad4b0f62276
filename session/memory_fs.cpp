// The file system in memory (see memory_fs.h).
#include "session/memory_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace session {

namespace {

using node = memory_fs::node;

// Reads a file's stored string followed by zero_tail zeros that take no memory. The string is
// shared with the node, so a reader goes on working after its file is replaced or removed; the
// tail's length is the one given at opening.
class memory_reader final : public reader {
public:
    memory_reader(memory_fs &fs, std::string path, std::shared_ptr<std::string> data, uint64_t zero_tail)
        : fs_(fs), path_(std::move(path)), data_(std::move(data)), zero_tail_(zero_tail) {}
    int64_t read(uint8_t *bytes, size_t size) override {
        // The hook runs before any state changes, so a read it fails leaves offset_ alone and can
        // be tried again. A nonzero errno value comes back negated, to tell it from a byte count.
        if (fs_.before_read) {
            if (const int error = fs_.before_read(path_, offset_, size)) return -error;
        }
        const uint64_t total = data_->size() + zero_tail_;
        if (offset_ >= total) return 0;
        const uint64_t count = std::min<uint64_t>(size, total - offset_);
        // Of 10 stored bytes and a tail of 6, a read of 20 at offset 8 gives count 8: held is 2
        // and the other 6 are zeros.
        const uint64_t held = offset_ < data_->size() ? std::min<uint64_t>(count, data_->size() - offset_) : 0;
        if (held > 0) std::memcpy(bytes, data_->data() + offset_, static_cast<size_t>(held));
        std::memset(bytes + held, 0, static_cast<size_t>(count - held));
        offset_ += count;
        return static_cast<int64_t>(count);
    }
    int seek(uint64_t offset) override {
        offset_ = offset;
        return 0;
    }

private:
    memory_fs &fs_;
    std::string path_;
    std::shared_ptr<std::string> data_;
    uint64_t zero_tail_;
    uint64_t offset_ = 0;
};

class memory_writer final : public writer {
public:
    memory_writer(memory_fs &fs, std::shared_ptr<std::string> data) : fs_(fs), data_(std::move(data)) {}
    int write(const uint8_t *bytes, size_t size) override {
        if (fs_.before_write) {
            if (const int error = fs_.before_write(size)) return error;
        }
        // UINT64_MAX stands for no limit and saves the walk over the tree. A write that does not
        // fit adds nothing at all, so there are no short writes.
        if (fs_.capacity != UINT64_MAX && fs_.used_bytes() + size > fs_.capacity) return ENOSPC;
        data_->append(reinterpret_cast<const char *>(bytes), size);
        return 0;
    }
    int finish() override { return 0; }

private:
    memory_fs &fs_;
    std::shared_ptr<std::string> data_;
};

// Zero tails are left out, so a sparse file uses up capacity only for the bytes it stores.
uint64_t bytes_below(const node &folder) {
    uint64_t total = 0;
    for (const auto &[name, child] : folder.children) {
        if (child->type == entry_type::file) total += child->data->size();
        if (child->type == entry_type::folder) total += bytes_below(*child);
    }
    return total;
}

entry entry_of(const std::string &name, const node &item) {
    entry out;
    out.name = name;
    out.type = item.type;
    out.size = item.type == entry_type::file ? item.data->size() + item.zero_tail : 0;
    out.mtime = item.mtime;
    out.mode = item.mode;
    return out;
}

// How many names a file's content has.
long links_of(const node &item) { return item.type == entry_type::file && item.inode ? item.inode.use_count() : 1; }

}  // namespace

// An empty result stands for the root, given as "" or ".". "a/b/c" is cut at 1 and 3 into three
// names; "a//b" gives an empty name in the middle, which is not dropped.
path_names names_of(const std::string &path) {
    path_names names;
    if (path.empty() || path == ".") return names;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        names.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return names;
        start = slash + 1;
    }
}

memory_fs::memory_fs() { root_.type = entry_type::folder; }

uint64_t memory_fs::used_bytes() const { return bytes_below(root_); }

// Walks down from the root, with the empty path giving the root itself. Links are not followed:
// one in the middle of the path gives ELOOP, but one at the end is returned, so callers must check
// the type of what they get. out is set only on success.
int memory_fs::lookup(const path_names &path, node *&out) {
    node *at = &root_;
    for (size_t i = 0; i < path.size(); ++i) {
        if (at->type == entry_type::link) return ELOOP;
        if (at->type != entry_type::folder) return ENOTDIR;
        const auto found = at->children.find(path[i]);
        if (found == at->children.end()) return ENOENT;
        at = found->second.get();
    }
    out = at;
    return 0;
}

// path must have at least one name, as the last is cut off; callers deal with the root first. On
// success out is a folder, so its children can be used without another check.
int memory_fs::parent_of(const path_names &path, node *&out) {
    const path_names folder(path.begin(), path.end() - 1);
    node *at = nullptr;
    if (const int error = lookup(folder, at)) return error;
    if (at->type == entry_type::link) return ELOOP;
    if (at->type != entry_type::folder) return ENOTDIR;
    out = at;
    return 0;
}

memory_fs::node *memory_fs::find(const std::string &path) {
    node *at = nullptr;
    return lookup(names_of(path), at) == 0 ? at : nullptr;
}

// Gives the stored bytes without the zero tail. A missing file and an empty one both read as an
// empty string.
std::string memory_fs::content(const std::string &path) {
    const node *at = find(path);
    return at != nullptr && at->type == entry_type::file ? *at->data : std::string();
}

// Makes the missing folders on the way, also for add_child's parents. An entry that is there
// already is used whatever its type.
memory_fs::node &memory_fs::add_folder(const std::string &path) {
    node *at = &root_;
    for (const std::string &name : names_of(path)) {
        std::unique_ptr<node> &child = at->children[name];
        if (!child) child = std::make_unique<node>();
        at = child.get();
    }
    return *at;
}

namespace {
// Splits "a/b/c.txt" into the folder "a/b" and the name "c.txt"; a path without a slash goes below
// the root. path must name an entry, since names.back() needs one.
node &add_child(memory_fs &fs, const std::string &path, entry_type type) {
    const path_names names = names_of(path);
    const std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    node &parent = fs.add_folder(folder);
    auto child = std::make_unique<node>();
    child->type = type;
    child->mode = 0644;
    node &made = *child;
    // Replaces an entry of the same name. made stays valid, since moving the owning pointer leaves
    // the node where it is.
    parent.children[names.back()] = std::move(child);
    return made;
}
}  // namespace

memory_fs::node &memory_fs::add_file(const std::string &path, const std::string &content) {
    node &made = add_child(*this, path, entry_type::file);
    made.data = std::make_shared<std::string>(content);
    // Its use count is the file's number of links, as links_of reads it; the 0 itself is not used.
    made.inode = std::make_shared<const int>(0);
    return made;
}

memory_fs::node &memory_fs::add_link(const std::string &path, const std::string &target) {
    node &made = add_child(*this, path, entry_type::link);
    made.target = target;
    return made;
}

memory_fs::node &memory_fs::add_other(const std::string &path) { return add_child(*this, path, entry_type::other); }

memory_fs::node &memory_fs::add_hard_link(const std::string &path, const std::string &existing) {
    // existing must be there, as find's result is not checked. The pointers are copied before
    // add_child, which would destroy the old node if path and existing were the same. Once the
    // local copies are gone, two nodes share the inode, and links_of gives 2 for a file that had
    // one name.
    const std::shared_ptr<std::string> data = find(existing)->data;
    const std::shared_ptr<const int> inode = find(existing)->inode;
    node &made = add_child(*this, path, entry_type::file);
    made.data = data;
    made.inode = inode;
    return made;
}

int memory_fs::stat(const path_names &path, entry &out) {
    if (path.empty()) {
        out = entry_of(".", root_);
        return 0;
    }
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto found = parent->children.find(path.back());
    if (found == parent->children.end()) return ENOENT;
    out = entry_of(path.back(), *found->second);
    return 0;
}

int memory_fs::list_page(const path_names &path, const std::string &after, size_t count, uint64_t names_max,
                         const reading_fn &reading, folder_page &out) {
    node *folder = nullptr;
    if (const int error = lookup(path, folder)) return error;
    if (folder->type == entry_type::link) return ELOOP;
    if (folder->type != entry_type::folder) return ENOTDIR;
    if (folder->unreadable) return EACCES;
    out = {};
    // Part files count towards this limit, and it is checked before the first name is read.
    if (folder->children.size() > names_max) return EFBIG;
    // The same one pass as a real folder's, in the order of the names' hash,
    // so that the picking is what sorts them.
    std::vector<const std::string *> order;
    for (const auto &[name, child] : folder->children) order.push_back(&name);
    std::sort(order.begin(), order.end(), [](const std::string *a, const std::string *b) {
        const size_t ha = std::hash<std::string>{}(*a);
        const size_t hb = std::hash<std::string>{}(*b);
        return ha != hb ? ha < hb : *a < *b;
    });
    page_picker picker(after, count);
    uint64_t read = 0;
    for (const std::string *name : order) {
        ++read;
        // read starts anew with each call, while names_read adds up over calls of list_page and
        // read_names.
        ++names_read;
        if (reading && !reading(read)) return ECANCELED;
        if (!is_part_name(*name)) picker.offer(*name);
    }
    // take() also sets out.more. The names come from this folder's own map, so children[name] adds
    // no entry.
    for (const std::string &name : picker.take(out.more)) out.entries.push_back(entry_of(name, *folder->children[name]));
    return 0;
}

int memory_fs::read_names(const path_names &path, uint64_t names_max, const name_fn &each_name) {
    node *folder = nullptr;
    if (const int error = lookup(path, folder)) return error;
    if (folder->type == entry_type::link) return ELOOP;
    if (folder->type != entry_type::folder) return ENOTDIR;
    if (folder->unreadable) return EACCES;
    if (folder->children.size() > names_max) return EFBIG;
    uint64_t read = 0;
    for (const auto &[name, child] : folder->children) {
        ++read;
        ++names_read;
        if (!is_part_name(name) && !each_name(std::string(name), read)) return ECANCELED;
    }
    return 0;
}

int memory_fs::make_folder(const path_names &path) {
    if (path.empty()) return 0;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    // operator[] puts an empty pointer in the map for a missing name. It must be filled or erased
    // before returning, because lookup and the listings use a child without a null check.
    std::unique_ptr<node> &child = parent->children[path.back()];
    // Only a new folder needs a writable parent; one that exists gives 0 even when the parent is
    // unwritable.
    if (!child && parent->unwritable) {
        parent->children.erase(path.back());
        return EACCES;
    }
    if (!child) {
        child = std::make_unique<node>();
        child->mtime = file_time{now_s(), 0};
        return 0;
    }
    if (child->type == entry_type::folder) return 0;
    return child->type == entry_type::link ? ELOOP : EEXIST;
}

int memory_fs::set_stamp(const path_names &path, file_time mtime, uint32_t mode) {
    node *at = nullptr;
    if (path.empty()) {
        at = &root_;
    } else {
        node *parent = nullptr;
        if (const int error = parent_of(path, parent)) return error;
        const auto found = parent->children.find(path.back());
        if (found == parent->children.end()) return ENOENT;
        at = found->second.get();
    }
    if (at->type == entry_type::link) return ELOOP;
    if (at->type == entry_type::other) return EINVAL;
    // Refused as in posix_fs::set_stamp, where a stamp would show under the file's other names
    // too.
    if (links_of(*at) > 1) return EMLINK;
    at->mtime = mtime;
    at->mode = mode & mode_bits;
    return 0;
}

int memory_fs::open_read(const path_names &path, bool part, std::unique_ptr<reader> &out) {
    if (path.empty()) return EISDIR;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const std::string name = part ? part_name(path.back()) : path.back();
    const auto found = parent->children.find(name);
    if (found == parent->children.end()) return ENOENT;
    const node &item = *found->second;
    if (item.type == entry_type::link) return ELOOP;
    if (item.type == entry_type::folder) return EISDIR;
    if (item.type == entry_type::other) return EINVAL;
    if (item.unreadable) return EACCES;
    // Part files must have a single name whatever linked_reads_ says; other files may have several
    // when it is set.
    if ((part || !linked_reads_) && links_of(item) > 1) return EMLINK;
    // foreign plays another owner's file, for which the POSIX side gives EMLINK too.
    if (part && item.foreign) return EMLINK;
    path_names shown = path;
    // The before_read hook gets the name that is really read, so a part file shows under its part
    // name.
    shown.back() = name;
    out = std::make_unique<memory_reader>(*this, join_path(shown), item.data, item.zero_tail);
    return 0;
}

int memory_fs::part_size(const path_names &path, uint64_t &size) {
    if (path.empty()) return ENOENT;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto found = parent->children.find(part_name(path.back()));
    if (found == parent->children.end()) return ENOENT;
    const node &item = *found->second;
    if (item.type != entry_type::file) return EINVAL;
    if (links_of(item) > 1 || item.foreign) return EMLINK;
    size = item.data->size() + item.zero_tail;
    return 0;
}

int memory_fs::open_part(const path_names &path, uint64_t keep_bytes, std::unique_ptr<writer> &out) {
    if (path.empty()) return EISDIR;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    if (parent->unwritable) return EACCES;
    const std::string name = part_name(path.back());
    std::unique_ptr<node> &slot = parent->children[name];
    if (keep_bytes == 0) {
        // A new node, not a cleared one: a reader still open on the old part keeps the old string.
        slot = std::make_unique<node>();
        slot->type = entry_type::file;
        slot->mode = 0600;
        slot->data = std::make_shared<std::string>();
        slot->inode = std::make_shared<const int>(0);
    } else {
        if (!slot) {
            // Takes back the empty slot that operator[] has just made.
            parent->children.erase(name);
            return ENOENT;
        }
        if (slot->type != entry_type::file) return EINVAL;
        if (links_of(*slot) > 1 || slot->foreign) return EMLINK;
        if (slot->data->size() < keep_bytes) return ERANGE;
        // The writer appends, so the string is cut to where the resume starts: 5000 bytes with
        // keep_bytes 4096 lose the last 904. A shorter one was refused above with ERANGE.
        slot->data->resize(static_cast<size_t>(keep_bytes));
    }
    // sweep_parts measures age from here, so a resumed part counts as new.
    slot->mtime = file_time{now_s(), 0};
    out = std::make_unique<memory_writer>(*this, slot->data);
    return 0;
}

int memory_fs::commit_part(const path_names &path, file_time mtime, uint32_t mode) {
    if (path.empty()) return EISDIR;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto part = parent->children.find(part_name(path.back()));
    if (part == parent->children.end()) return ENOENT;
    if (links_of(*part->second) > 1 || part->second->foreign) return EMLINK;
    const auto there = parent->children.find(path.back());
    // Only a folder is refused; a file or a link of that name is replaced, the link itself and not
    // its target.
    if (there != parent->children.end() && there->second->type == entry_type::folder) return EISDIR;
    // The node moves with its data and inode, so nothing is copied and an open reader is not
    // disturbed.
    std::unique_ptr<node> moved = std::move(part->second);
    parent->children.erase(part);
    moved->mtime = mtime;
    moved->mode = mode & mode_bits;
    parent->children[path.back()] = std::move(moved);
    return 0;
}

int memory_fs::drop_part(const path_names &path) {
    if (path.empty()) return 0;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    parent->children.erase(part_name(path.back()));
    return 0;
}

// Sweeps the folder that holds path, or the root when path is empty. First goes what is too old,
// then the oldest of the rest until one more part fits under limits.per_folder. Names in keep stay
// but use up places.
int memory_fs::sweep_parts(const path_names &path, const part_limits &limits, const std::vector<std::string> &keep) {
    node *folder = &root_;
    if (!path.empty()) {
        if (const int error = parent_of(path, folder)) return error;
    }
    const int64_t now = now_s();
    std::vector<std::pair<int64_t, std::string>> parts;
    size_t kept = 0;
    for (auto it = folder->children.begin(); it != folder->children.end();) {
        const node &item = *it->second;
        if (!is_part_name(it->first) || item.type != entry_type::file || item.foreign) {
            ++it;
            continue;
        }
        if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
            ++kept;
            ++it;
            continue;
        }
        // The age must exceed the limit: at a limit of 3600, 3600 seconds stay and 3601 go.
        if (now - item.mtime.seconds > (is_work_part_name(it->first) ? limits.upload_age_s : limits.age_s)) {
            it = folder->children.erase(it);
            continue;
        }
        parts.emplace_back(item.mtime.seconds, it->first);
        ++it;
    }
    std::sort(parts.begin(), parts.end());
    // With per_folder 3, none kept and 3 parts, i = 0 gives 3 >= 3 and drops the oldest; i = 1
    // gives 2 and stops. Two are left, with room for a new one.
    for (size_t i = 0; i < parts.size() && parts.size() - i + kept >= limits.per_folder; ++i) {
        folder->children.erase(parts[i].second);
    }
    return 0;
}

int memory_fs::free_bytes(const path_names &, uint64_t &bytes) {
    const uint64_t used = used_bytes();
    // The tree shares one capacity, so the path plays no part. Use can exceed capacity, as
    // add_file does not check it; the result is then 0 and does not wrap around.
    bytes = capacity == UINT64_MAX ? UINT64_MAX : (capacity > used ? capacity - used : 0);
    return 0;
}

namespace {

// Holds a reference to the node for its zero tail and shares its string. The reference outlasts
// commit_upload, which moves the owning pointer and not the node.
class memory_ranged final : public ranged_file {
public:
    // A sparse fs keeps an extension as the node's zero tail: a hole.
    memory_ranged(memory_fs &fs, node &file) : fs_(fs), node_(file), data_(file.data) {}
    int write_at(uint64_t offset, const uint8_t *bytes, size_t size) override {
        if (fs_.before_write) {
            if (const int error = fs_.before_write(size)) return error;
        }
        if (size == 0) return 0;  // as pwrite: nothing written, nothing grows
        const uint64_t end = offset + size;
        // Taken before the string grows, so that the tail can shrink by as much. With 100 stored
        // bytes and a tail of 900, 50 bytes at 200 give end 250 and grows 150; the string becomes
        // 250 long, with zeros from 100 to 200, the tail 750, and the size stays 1000.
        const uint64_t total = std::max(end, this->size());
        const uint64_t grows = end > data_->size() ? end - data_->size() : 0;
        // Only the growth is charged, so overwriting stored bytes works even when the file system
        // is exactly full.
        if (fs_.capacity != UINT64_MAX && fs_.used_bytes() + grows > fs_.capacity) return ENOSPC;
        if (end > data_->size()) data_->resize(static_cast<size_t>(end));
        if (size > 0) std::memcpy(data_->data() + offset, bytes, size);
        node_.zero_tail = total - data_->size();
        return 0;
    }
    int64_t read_at(uint64_t offset, uint8_t *bytes, size_t size) override {
        if (fs_.before_read) {
            if (const int error = fs_.before_read("", offset, size)) return -error;
        }
        if (offset >= this->size()) return 0;
        const size_t count = static_cast<size_t>(std::min<uint64_t>(size, this->size() - offset));
        const size_t held = offset < data_->size() ? static_cast<size_t>(std::min<uint64_t>(count, data_->size() - offset)) : 0;
        if (held > 0) std::memcpy(bytes, data_->data() + offset, held);
        std::memset(bytes + held, 0, count - held);
        return static_cast<int64_t>(count);
    }
    int resize(uint64_t size) override {
        if (size <= data_->size()) {
            data_->resize(static_cast<size_t>(size));
            node_.zero_tail = 0;
            return 0;
        }
        if (fs_.sparse) {
            // The extension takes no capacity here; write_at charges it once bytes are stored
            // there.
            node_.zero_tail = size - data_->size();
            return 0;
        }
        const uint64_t grows = size - data_->size();
        if (fs_.capacity != UINT64_MAX && fs_.used_bytes() + grows > fs_.capacity) return ENOSPC;
        // Without sparse, the extension is stored as real zeros and so counted by used_bytes.
        data_->resize(static_cast<size_t>(size));
        return 0;
    }
    int sync() override { return 0; }
    uint64_t size() override { return data_->size() + node_.zero_tail; }
    uint64_t held_bytes() override { return data_->size(); }
    const std::shared_ptr<std::string> &data() const { return data_; }

private:
    memory_fs &fs_;
    node &node_;
    std::shared_ptr<std::string> data_;
};

}  // namespace

int memory_fs::space(const path_names &path, uint64_t &avail, uint64_t &total) {
    node *there = nullptr;
    if (const int error = lookup(path, there)) return error;
    if (there->type == entry_type::link) return ELOOP;
    free_bytes(path, avail);
    total = capacity;
    return 0;
}

int memory_fs::remove(const path_names &path) {
    if (path.empty()) return EBUSY;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto found = parent->children.find(path.back());
    if (found == parent->children.end()) return ENOENT;
    if (found->second->type == entry_type::folder) return EISDIR;
    parent->children.erase(found);
    return 0;
}

int memory_fs::remove_folder(const path_names &path) {
    if (path.empty()) return EBUSY;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto found = parent->children.find(path.back());
    if (found == parent->children.end()) return ENOENT;
    node &folder = *found->second;
    if (folder.type == entry_type::link) return ELOOP;
    if (folder.type != entry_type::folder) return ENOTDIR;
    // Leftover part files do not keep a folder from being removed. The loop only looks, so a
    // folder refused with ENOTEMPTY still has everything.
    for (const auto &[name, child] : folder.children) {
        const bool own_part = is_part_name(name) && child->type == entry_type::file && !child->foreign &&
                              links_of(*child) == 1;
        if (!own_part) return ENOTEMPTY;
    }
    parent->children.erase(found);
    return 0;
}

int memory_fs::rename(const path_names &from, const path_names &to, bool replace) {
    if (from.empty() || to.empty()) return EBUSY;
    if (from == to) return 0;
    // Moving "a" to "a/b" would hang a folder below itself, cut off from the root.
    if (to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) return EINVAL;
    node *from_parent = nullptr;
    node *to_parent = nullptr;
    if (const int error = parent_of(from, from_parent)) return error;
    if (const int error = parent_of(to, to_parent)) return error;
    const auto source = from_parent->children.find(from.back());
    if (source == from_parent->children.end()) return ENOENT;
    const auto there = to_parent->children.find(to.back());
    if (there != to_parent->children.end()) {
        if (!replace) return EEXIST;
        const node &old = *there->second;
        const bool folder = source->second->type == entry_type::folder;
        if (folder && old.type != entry_type::folder) return ENOTDIR;
        if (!folder && old.type == entry_type::folder) return EISDIR;
        // Part files count here, unlike in remove_folder: the folder to be replaced must have no
        // entries at all.
        if (folder && !old.children.empty()) return ENOTEMPTY;
    }
    std::unique_ptr<node> moved = std::move(source->second);
    from_parent->children.erase(source);
    to_parent->children[to.back()] = std::move(moved);
    return 0;
}

int memory_fs::open_upload(const path_names &path, const std::string &part, std::unique_ptr<ranged_file> &out) {
    if (path.empty()) return EISDIR;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    auto slot = std::make_unique<node>();
    slot->type = entry_type::file;
    slot->mode = 0600;
    slot->data = std::make_shared<std::string>();
    slot->inode = std::make_shared<const int>(0);
    slot->mtime = file_time{now_s(), 0};
    // Built before slot is moved, since *slot is gone afterwards; the node itself stays at its
    // address, so the reference holds.
    out = std::make_unique<memory_ranged>(*this, *slot);
    parent->children[part] = std::move(slot);
    return 0;
}

int memory_fs::commit_upload(const path_names &path, const std::string &part, ranged_file &file, file_time mtime,
                             uint32_t mode, bool replace) {
    if (path.empty()) return EISDIR;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    const auto held = parent->children.find(part);
    const auto &data = static_cast<memory_ranged &>(file).data();
    // The part name must still lead to the string this file writes to. After drop_upload, or
    // another open_upload of the same part, it does not, and EAGAIN comes back with nothing
    // changed.
    if (held == parent->children.end() || held->second->data != data) return EAGAIN;
    const auto there = parent->children.find(path.back());
    if (there != parent->children.end()) {
        if (!replace) return EEXIST;
        if (there->second->type == entry_type::folder) return EISDIR;
        if (there->second->type == entry_type::link) return ELOOP;
        if (there->second->type == entry_type::other) return EINVAL;
    }
    std::unique_ptr<node> moved = std::move(held->second);
    parent->children.erase(held);
    moved->mtime = mtime;
    moved->mode = mode & mode_bits;
    parent->children[path.back()] = std::move(moved);
    return 0;
}

int memory_fs::may_write_in(const path_names &path) {
    node *folder = nullptr;
    if (const int error = lookup(path, folder)) return error;
    if (folder->type != entry_type::folder) return ENOTDIR;
    return folder->unwritable ? EACCES : 0;
}

int memory_fs::drop_upload(const path_names &path, const std::string &part) {
    if (path.empty()) return 0;
    node *parent = nullptr;
    if (const int error = parent_of(path, parent)) return error;
    // part is the name as stored; unlike in drop_part, part_name is not applied.
    parent->children.erase(part);
    return 0;
}

}  // namespace session
