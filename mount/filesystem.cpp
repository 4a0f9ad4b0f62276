// The mounted folder's logic.
#include "mount/filesystem.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string_view>

#include "session/sums.h"

namespace mountfs {

namespace {


// Splits the nanoseconds since the epoch into whole seconds and a remainder: 1500000000 ns gives
// {1, 500000000}. It stamps files that are being written here, so their time comes from this
// machine's clock until the commit carries it over.
file_time wall_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return {static_cast<int64_t>(ns / 1000000000), static_cast<int32_t>(ns % 1000000000)};
}

// Compares whole names, not characters: {a, b} starts with {a}, but {ab} does not. The size test
// has to come first, since std::equal would otherwise read past the end of a shorter path. An
// empty prefix matches whatever path is given.
bool starts_with(const path_names &path, const path_names &prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The empty path is the mounted top folder, which counts as its own parent here, so callers need
// no separate case for it.
path_names parent_of(const path_names &path) {
    return path.empty() ? path : path_names(path.begin(), path.end() - 1);
}

// Entries of other types are treated as absent: fresh_entry answers ENOENT for them and next_page
// leaves them out of the listing.
bool shown(entry_type type) { return type == entry_type::file || type == entry_type::folder; }

// Files unlinked while open live on at the server under a hidden name of
// the mount's until their last close: HIDDEN-TOKEN-INODE, the token drawn
// at each start.  No listing shows such names and none can be made.
constexpr std::string_view hidden_prefix = ".parlink-unlinked-";

bool is_hidden_name(const std::string &name) { return name.starts_with(hidden_prefix); }

// Inode numbers are counted by each filesystem object for itself, so two runs can use the same
// one. The token in the hidden name makes it unlikely that a new run meets a file that an earlier
// run left behind.
uint32_t draw_token() {
    std::random_device source;
    return static_cast<uint32_t>(source());
}

std::string hex_of(uint64_t value) {
    // Sixteen hex digits for 64 bits and the closing zero. No leading zeros are written: 255 gives
    // "ff".
    char text[17];
    std::snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

}  // namespace

// An upload under way for one file: the bytes gathered but not sent yet,
// and the crc32 of the whole content while it was written from its start
// in order, so that the commit can name what the server must hold.
struct filesystem::upload_state {
    uint32_t handle = 0;
    // The value of generation_ when the upload was opened. When the two differ, a new hello has
    // come in between and the handle must not be used: commit then fails with EIO, and clean-up
    // leaves out the abandon call.
    uint64_t generation = 0;
    // The file's length as the program sees it, with the bytes still in pending counted in.
    uint64_t size = 0;
    bool crc_valid = false;
    uint32_t crc = 0;
    // The file offset of pending[0]. It is set when pending is empty, so the gathered bytes are
    // one unbroken run.
    uint64_t pending_offset = 0;
    std::vector<uint8_t> pending;
    int error = 0;  // the first failure; the commit then fails with it
};

// One file or folder known to the kernel or still in use here. While hashed is true, inode_of_
// maps path to this inode, and the two must change together. forget and release erase a node once
// it has no lookups, no opens, no upload and is not local_only; whichever of them drops the last
// of these does it.
struct filesystem::node {
    uint64_t inode = 0;
    path_names path;
    bool hashed = true;        // path still names it
    bool hidden = false;       // unlinked while open: path is its hidden name
    uint64_t lookups = 0;      // the kernel's references
    uint64_t opens = 0;
    bool local_only = false;   // created here, not on the server before its commit
    // While up is set or local_only is true, fresh_entry, getattr and setattr answer from this
    // entry and do not ask the server, which does not yet hold what was written.
    entry local;               // its entry while it is written
    std::unique_ptr<upload_state> up;
    // A mode and a time set during an upload wait here until the commit takes them along.
    // attributes_of shows them at once in place of the entry's own.
    std::optional<uint32_t> pending_mode;
    std::optional<file_time> pending_mtime;
    // Lets an append to an unchanged file go on from the known crc without reading the file back:
    // start_upload takes it over if the size still agrees.
    std::optional<size_crc> known;  // the content as it was committed from here
    std::optional<std::pair<uint64_t, file_time>> seen;  // size and time at the last open
};

struct filesystem::open_file {
    uint64_t inode = 0;
    bool writable = false;
    // The cache is one run of bytes that starts at this file offset. A read that does not lie
    // wholly inside it replaces it.
    uint64_t cache_offset = 0;
    std::vector<uint8_t> cache;
    // Starts at 0, so a first read at offset 0 already counts as going on in order and is given
    // read-ahead.
    uint64_t last_end = 0;  // where the last read ended
};

// An open folder: the page of its listing last read, and where the next
// one starts.  Only one page is held; a seek back reads the pages again.
struct filesystem::folder_listing {
    path_names path;
    uint64_t first = 0;  // the index among the shown entries of items[0]
    std::vector<folder_item> items;
    bool more = true;
    // The name of the last entry the server gave, shown or not. The next page is asked for from
    // after this name.
    std::string after;
    uint64_t listed = 0;      // entries the server gave, over all pages
    bool cached_whole = true;  // every entry went into the cache
    int failed = 0;            // the listing's error, once it broke off
    // A complete listing expires by this time and not by the time of its last page, because its
    // first entries are as old as this.
    uint64_t started_ms = 0;
};

// The gate held for one request, with what the mount knows of it.
class filesystem::request_hold {
public:
    // The entry time is taken before the wait at the gate, so time spent waiting counts against
    // the request's limit. The shared members are written after the gate is held, since until then
    // they belong to the request inside. link_failed_ starts afresh with each request. If the
    // program gives up during the wait, held_ stays false and nothing is touched.
    request_hold(filesystem &fs, bool small) : fs_(fs) {
        request_scope *scope = request_scope::current();
        const uint64_t entered = scope != nullptr ? scope->entered_ms() : fs.time_.now_ms();
        held_ = fs.gate_.enter(small, [scope] { return scope != nullptr && scope->interrupted(); });
        if (!held_) return;
        fs.entered_ms_ = entered;
        fs.scope_ = scope;
        fs.link_failed_ = false;
    }
    ~request_hold() {
        if (!held_) return;
        // Cleared before the gate is left: afterwards the next request may already have put its
        // own scope here.
        fs_.scope_ = nullptr;
        fs_.gate_.leave();
    }
    request_hold(const request_hold &) = delete;
    request_hold &operator=(const request_hold &) = delete;
    bool held() const { return held_; }

private:
    filesystem &fs_;
    bool held_ = false;
};

filesystem::filesystem(remote &server, clock &time, const mount_settings &settings,
                       std::function<void(const std::string &)> log)
    : time_(time),
      settings_(settings),
      log_(std::move(log)),
      runner_(server, time, request_limit_ms(settings.timeout_s)),
      gate_(settings.small_grace_ms),
      hidden_token_(draw_token()) {
    // The top folder's attributes live in root_, apart from the entry cache, with placeholder
    // values until start reads the real ones. Its node has the empty path and one lookup of its
    // own, and forget leaves it alone.
    root_.inode = root_inode;
    root_.type = entry_type::folder;
    root_.mode = 0755;
    auto root = std::make_unique<node>();
    root->inode = root_inode;
    root->lookups = 1;
    inode_of_[{}] = root_inode;
    nodes_[root_inode] = std::move(root);
}

filesystem::~filesystem() = default;

// ---- The link's state ------------------------------------------------------

int filesystem::errno_of(const status &result) {
    switch (result.error) {
        case 0: return 0;
        case ENOENT:
        case EEXIST:
        case ENOTEMPTY:
        case EACCES:
        case EROFS:
        case ENOSPC:
        case ENOTDIR:
        case EISDIR:
        case EINVAL:
        case ENAMETOOLONG:
        case EINTR:
        case EIO: return result.error;
        // The codes listed above go to the program unchanged. EPERM becomes EACCES, and a code not
        // listed, a link error among them, becomes EIO.
        case EPERM: return EACCES;
        default: return EIO;
    }
}

void filesystem::mark_down(const std::string &why) {
    // Returning here keeps the log to one line for each break. up_ changes while the gate is held,
    // so this read needs no lock; the root mutex below is for link_up, which reads up_ without the
    // gate.
    if (!up_) return;
    {
        std::lock_guard<std::mutex> lock(root_mutex_);
        up_ = false;
    }
    log_("the link is down (" + why + "): operations fail with EIO; a new hello at most once a second");
}

bool filesystem::take_reconnect() {
    // The flag is set by the hello's own work, which may end after the request that started it has
    // returned. exchange takes it once, so one successful hello raises the generation once.
    if (reconnected_.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(root_mutex_);
            up_ = true;
        }
        // This makes every upload opened before the break stale. It also makes
        // no_chmod_generation_ and no_copy_generation_ out of date, so chmod and copy are tried
        // again with the new session.
        ++generation_;
        log_("the link is back (a new hello): files being written across the break fail with EIO");
    }
    return up_;
}

call_limits filesystem::limits() const {
    call_limits l;
    l.entered_ms = entered_ms_;
    // The scope is copied into the lambda and not read through this, because scope_ belongs to the
    // request holding the gate and changes with the next one. Without a scope the request never
    // counts as given up.
    request_scope *scope = scope_;
    l.given_up = [scope] { return scope != nullptr && scope->interrupted(); };
    return l;
}

call_limits filesystem::cleanup_limits(bool even_if_given_up) const {
    call_limits l = limits();
    // Clean-up goes on although the program gave up, but it keeps the request's entry time and so
    // gets no extra time.
    if (even_if_given_up) l.given_up = [] { return false; };
    return l;
}

void filesystem::abandon_upload(uint32_t handle) {
    // The result is dropped on purpose: the upload is being thrown away, and the caller already
    // has its own outcome to report. The call goes out even for a request that was given up, so
    // that the upload does not stay open at the server.
    call([handle](remote &r) { return r.upload_abandon(handle); }, true);
}

bool filesystem::ensure_up() {
    if (take_reconnect()) return true;
    // The next hello is due at most a second after the last one: the
    // request waits for it and its answer within a second of its entry;
    // a hello that takes longer goes on behind the scenes.
    call_limits l = limits();
    l.fixed_deadline_ms = entered_ms_ + reconnect_wait_ms;
    l.start_ms = last_hello_ms_ + reconnect_spacing_ms;
    // With a wait and a spacing of 1000 ms each, a request entered at 10000 after a hello at 9400
    // may start the next one at 10400, before its deadline of 11000. After a hello at 10000 the
    // start would be 11000, which is too late, so the request fails at once.
    if (l.start_ms >= l.fixed_deadline_ms || time_.now_ms() >= l.fixed_deadline_ms) return false;
    filesystem *self = this;
    runner_.run(
        [self](remote &r) {
            // Noted before the hello goes out, so the spacing runs from one start to the next,
            // however long the answer takes.
            self->last_hello_ms_ = self->time_.now_ms();
            status result = r.reconnect();
            // Set even if the waiting request has left by now; the next request finds it through
            // take_reconnect and goes straight on.
            if (result) self->reconnected_ = true;
            return result;
        },
        l);
    return take_reconnect();
}

// The path that requests take to the server once start has run. It refuses work for a request that
// was given up, or whose link already failed, then makes sure the link is up and runs the work
// within the limits. The work can outlive the request, so it must own what it uses: callers
// capture paths by value and results in shared boxes, not references to their own locals.
status filesystem::call(const std::function<status(remote &)> &work, bool even_if_given_up) {
    assert(work);
    const bool gave_up = scope_ != nullptr && scope_->interrupted();
    if (gave_up && !even_if_given_up) return {EINTR, "the program gave up on the request"};
    // After one timeout the remaining calls of the same request fail at once, so a request made of
    // several calls does not wait out the limit for each.
    if (link_failed_) return {EIO, "the link went down during this request"};
    if (!ensure_up()) return {EIO, "the link is down"};
    status result = runner_.run(
        [work](remote &r) {
            status outcome = work(r);
            // An ordinary error from the work can be the result of a link that broke meanwhile.
            // Turned into ENOTCONN it takes the branch below and marks the link down, and is not
            // taken for an answer about the file.
            if (!outcome && outcome.error != ENOTCONN && r.link_known_down()) outcome.error = ENOTCONN;
            return outcome;
        },
        cleanup_limits(even_if_given_up));
    // An answer that did not come in time is treated like a broken link. The program sees EIO in
    // both cases. EINTR passes through and leaves the link marked up.
    if (result.error == ETIMEDOUT || result.error == ENOTCONN) {
        link_failed_ = true;
        mark_down(result.text);
        return {EIO, result.text};
    }
    return result;
}

// ---- Paths, nodes and the cache -------------------------------------------

filesystem::node *filesystem::find_node(uint64_t inode) {
    auto found = nodes_.find(inode);
    return found == nodes_.end() ? nullptr : found->second.get();
}

// Gives the node that has this path, or makes one with the next inode number. A new node has no
// references yet: lookup, mkdir and create add the kernel's one afterwards. The reference stays
// valid when nodes_ grows, since the map holds pointers.
filesystem::node &filesystem::node_for(const path_names &path) {
    auto found = inode_of_.find(path);
    if (found != inode_of_.end()) return *nodes_[found->second];
    auto made = std::make_unique<node>();
    made->inode = next_inode_++;
    made->path = path;
    node &n = *made;
    inode_of_[path] = n.inode;
    nodes_[n.inode] = std::move(made);
    return n;
}

path_names filesystem::child_path(const node &parent, const std::string &name) {
    path_names path = parent.path;
    path.push_back(name);
    return path;
}

// The checks shared by operations that change a name. out is written on success only. A hidden
// name is refused, so that a program cannot make, move or remove the files that hide() has put
// aside.
int filesystem::path_to_change(uint64_t parent, const std::string &name, path_names &out) {
    if (settings_.read_only) return EROFS;
    if (name.size() > session::name_max_bytes) return ENAMETOOLONG;
    if (is_hidden_name(name)) return EPERM;
    node *p = find_node(parent);
    if (p == nullptr || !p->hashed) return ENOENT;
    out = child_path(*p, name);
    return 0;
}

// Takes the name away but leaves the node, which the kernel or open handles may still refer to. A
// later file of the same name gets a node and an inode number of its own.
void filesystem::unhash(const path_names &path) {
    auto known = inode_of_.find(path);
    if (known == inode_of_.end()) return;
    nodes_[known->second]->hashed = false;
    inode_of_.erase(known);
}

namespace {
// Nodes and caches hold paths below the mounted folder, while the server wants them from its own
// root: top {a} and path {b, c} give {a, b, c}.
path_names full_path(const path_names &top, const path_names &path) {
    path_names whole = top;
    whole.insert(whole.end(), path.begin(), path.end());
    return whole;
}
}  // namespace

// Returns false when the cache is full and the entry was not kept. next_page needs to know: a
// listing with entries left out must not be used to say that a name does not exist.
bool filesystem::remember(const path_names &path, const entry &e) {
    const uint64_t now = time_.now_ms();
    if (entries_.size() >= entries_cached_max) {
        // A full cache is looked through at most every 100 ms.
        if (now >= pruned_ms_ + 100) {
            pruned_ms_ = now;
            std::erase_if(entries_, [now](const auto &item) { return item.second.until_ms <= now; });
        }
        // A path already in the cache is still renewed when the cache is full, since that takes no
        // more room.
        if (entries_.size() >= entries_cached_max && entries_.find(path) == entries_.end()) return false;
    }
    entries_[path] = cached_entry{e, now + settings_.cache_ms};
    return true;
}

void filesystem::forget_entries(const path_names &path) {
    // The map is ordered name by name, so a path and everything below it lie next to each other:
    // {a}, {a, b}, {a, c}, then {ab}. The walk starts at the path and stops at the first key that
    // does not begin with it.
    for (auto it = entries_.lower_bound(path); it != entries_.end() && starts_with(it->first, path);) {
        it = entries_.erase(it);
    }
    for (auto it = complete_.lower_bound(path); it != complete_.end() && starts_with(it->first, path);) {
        it = complete_.erase(it);
    }
    const path_names folder = parent_of(path);
    complete_.erase(folder);
    // The folder's own time changes with what is in it; its own folder's
    // listing no longer holds all its entries.
    entries_.erase(folder);
    if (folder.empty()) {
        // The top folder's attributes are not in entries_, so they are marked here and the next
        // getattr of the root asks for them again.
        root_stale_ = true;
    } else {
        // After a change to /a/b/c the entry of /a/b is gone from the cache. If the listing of /a
        // were still held to be complete, fresh_entry would answer ENOENT for /a/b, which exists.
        complete_.erase(parent_of(folder));
    }
    if (folder_changed_) {
        auto known = inode_of_.find(folder);
        if (known != inode_of_.end()) folder_changed_(known->second);
    }
}

// Looks in order at the entry kept during an upload, the cache, a complete listing of the parent
// folder, and then the server. The order matters: the server does not yet know of bytes or files
// still held here, so the local entry must win.
int filesystem::fresh_entry(const path_names &path, entry &out) {
    auto n = inode_of_.find(path);
    if (n != inode_of_.end()) {
        node &known = *nodes_[n->second];
        if (known.up || known.local_only) {
            out = known.local;
            return 0;
        }
    }
    const uint64_t now = time_.now_ms();
    auto cached = entries_.find(path);
    if (cached != entries_.end() && cached->second.until_ms > now) {
        out = cached->second.item;
        return 0;
    }
    // A live, complete listing that lacks the name proves that it does not exist, which saves a
    // call. Hidden names are left out of listings, so for them the missing entry proves nothing
    // and the server is asked.
    if (!path.empty() && !is_hidden_name(path.back())) {
        auto listed = complete_.find(parent_of(path));
        if (listed != complete_.end() && listed->second > now) return ENOENT;
    }
    // The answer goes into a shared box because the work may finish after this method has returned
    // at its time limit; a reference to a local would then be dangling.
    auto box = std::make_shared<entry>();
    const path_names whole = full_path(top_, path);
    status result = call([box, whole](remote &r) { return r.stat(whole, *box); });
    if (!result) return errno_of(result);
    if (!shown(box->type)) return ENOENT;
    remember(path, *box);
    out = *box;
    return 0;
}

attributes filesystem::attributes_of(const node &n, const entry &e) {
    attributes a;
    a.inode = n.inode;
    a.type = e.type;
    a.size = e.size;
    a.mtime = e.mtime;
    a.mode = e.mode;
    a.unlinked = n.hidden;
    if (n.pending_mode) a.mode = *n.pending_mode;
    if (n.pending_mtime) a.mtime = *n.pending_mtime;
    return a;
}

// ---- Start and the top folder ----------------------------------------------

status filesystem::start(const path_names &top) {
    const request_hold hold(*this, true);
    // Set again after the gate, so the first question to the server gets its full time. It goes to
    // the runner directly and not through call, so a failure here is reported to the caller with
    // its own text and does not mark the link down.
    entered_ms_ = time_.now_ms();
    auto box = std::make_shared<entry>();
    status result = runner_.run([box, top](remote &r) { return r.stat(top, *box); }, limits());
    if (result.error == ETIMEDOUT) result.text = "no answer from the serving end";
    if (!result) return result;
    if (box->type != entry_type::folder) return {ENOTDIR, "the remote path is not a folder"};
    top_ = top;
    std::lock_guard<std::mutex> root_lock(root_mutex_);
    root_.mtime = box->mtime;
    root_.mode = box->mode;
    return {};
}

void filesystem::refresh_root() {
    const request_hold hold(*this, true);
    // Looked at again under the gate, since another request may have refreshed the attributes
    // during the wait. If the call below fails, the mark stays and the old attributes go on being
    // shown until a later getattr succeeds.
    if (!hold.held() || !root_stale_) return;
    auto box = std::make_shared<entry>();
    const path_names top = top_;
    if (!call([box, top](remote &r) { return r.stat(top, *box); })) return;
    root_stale_ = false;
    std::lock_guard<std::mutex> lock(root_mutex_);
    root_.mtime = box->mtime;
    root_.mode = box->mode;
}

attributes filesystem::root_attributes() {
    // Takes the root mutex and not the gate, so the top folder's attributes can be read while a
    // long transfer holds the gate.
    std::lock_guard<std::mutex> lock(root_mutex_);
    return root_;
}

bool filesystem::link_up() {
    std::lock_guard<std::mutex> lock(root_mutex_);
    return up_;
}

// The gate for one request: a small one (metadata) or one that moves data.
#define PARLINK_REQUEST(small)                 \
    const request_hold hold(*this, small);     \
    if (!hold.held()) return EINTR
// The hold becomes a local of the method that uses the macro, so the gate is kept until that
// method returns, by whatever path. The macro also returns EINTR from that method if the program
// gave up while waiting.
#define PARLINK_OPERATION() PARLINK_REQUEST(true)
#define PARLINK_DATA() PARLINK_REQUEST(false)

int filesystem::lookup(uint64_t parent, const std::string &name, attributes &out) {
    assert(!name.empty());
    PARLINK_OPERATION();
    if (name.size() > session::name_max_bytes) return ENAMETOOLONG;
    if (is_hidden_name(name)) return ENOENT;
    node *p = find_node(parent);
    if (p == nullptr || !p->hashed) return ENOENT;
    const path_names path = child_path(*p, name);
    entry e;
    if (int error = fresh_entry(path, e); error != 0) return error;
    node &n = node_for(path);
    // Each successful lookup gives the kernel one reference, which it returns through forget. The
    // count is raised after the last step that can fail, so an error leaves no reference behind.
    ++n.lookups;
    out = attributes_of(n, e);
    return 0;
}

void filesystem::forget(uint64_t inode, uint64_t count) {
    std::lock_guard<request_gate> lock(gate_);
    node *n = find_node(inode);
    if (n == nullptr || inode == root_inode) return;
    // The count is cut to what is there, so the unsigned number cannot wrap: 2 references less 5
    // leaves 0.
    n->lookups -= std::min(n->lookups, count);
    if (n->lookups == 0 && n->opens == 0 && !n->up && !n->local_only) {
        if (n->hashed) inode_of_.erase(n->path);
        nodes_.erase(inode);
    }
}

int filesystem::getattr(uint64_t inode, attributes &out) {
    if (inode == root_inode) {
        // Asked again only after a change inside it, and only while the
        // link is up.
        if (root_stale_ && link_up()) refresh_root();
        out = root_attributes();
        return 0;
    }
    PARLINK_OPERATION();
    node *n = find_node(inode);
    if (n == nullptr) return ENOENT;
    entry e;
    // A node that lost its name, is not hidden and has no upload has no place at the server to ask
    // about, so it gets ENOENT. A hidden file does have one: its path was changed to the hidden
    // name, and fresh_entry below uses that.
    if (n->up || n->local_only || (!n->hashed && !n->hidden)) {
        if (!n->up && !n->local_only) return ENOENT;
        e = n->local;
    } else if (int error = fresh_entry(n->path, e); error != 0) {
        return error;
    }
    out = attributes_of(*n, e);
    return 0;
}

// ---- Uploads ---------------------------------------------------------------

// ---- Pieces ----------------------------------------------------------------

uint64_t filesystem::piece_bytes(uint64_t most) const {
    // Before the first piece the link is taken to be fast: one piece of
    // the largest size tells its speed.
    if (bytes_per_s_ == 0) return most;
    constexpr uint64_t page = 4096;
    // Picks a size that takes about piece_ms to cross, in whole pages. At 40000 bytes a second and
    // a piece_ms of 1000, 40000 / 4096 gives 9 pages, or 36864 bytes. The result is raised to
    // piece_min_bytes, but never goes above most.
    const uint64_t fits = bytes_per_s_ * settings_.piece_ms / 1000 / page * page;
    return std::min(most, std::max<uint64_t>(fits, settings_.piece_min_bytes));
}

void filesystem::note_speed(uint64_t bytes, uint64_t start_ms) {
    // A short piece says more of the link's turn-around than of its speed.
    if (bytes < settings_.piece_min_bytes / 4) return;
    // At least 1 ms, since a fast piece could otherwise divide by zero. The newest piece replaces
    // the old speed with no averaging: 65536 bytes in 500 ms give 131072 bytes a second.
    const uint64_t took_ms = std::max<uint64_t>(time_.now_ms() - start_ms, 1);
    bytes_per_s_ = bytes * 1000 / took_ms;
}

// ---- Uploads ---------------------------------------------------------------

int filesystem::send_pending(upload_state &up) {
    if (up.pending.empty() || up.error != 0) return up.error;
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(up.pending));
    up.pending.clear();
    const uint32_t handle = up.handle;
    const uint64_t offset = up.pending_offset;
    const uint64_t start_ms = time_.now_ms();
    status result =
        call([bytes, handle, offset](remote &r) { return r.upload_write(handle, offset, bytes->data(), bytes->size()); });
    if (!result) {
        up.error = errno_of(result);
    } else {
        note_speed(bytes->size(), start_ms);
    }
    return up.error;
}

// Opens an upload at the server and makes local the file's entry until the commit. With empty true
// it starts from nothing, and an existing file's entry still supplies the mode. With empty false
// the server starts from the present content, so the file must be there. What the other end shows
// under the name does not change before the commit.
int filesystem::start_upload(node &n, bool empty) {
    entry e;
    if (!empty) {
        if (int error = fresh_entry(n.path, e); error != 0) return error;
        if (e.type != entry_type::file) return EISDIR;
    } else if (fresh_entry(n.path, e) != 0) {
        e = entry{};
        e.name = n.path.empty() ? "" : n.path.back();
        e.mode = 0644;
    }
    auto handle = std::make_shared<uint32_t>(0);
    const path_names whole = full_path(top_, n.path);
    status result = call([handle, whole, empty](remote &r) { return r.upload_open(whole, !empty, *handle); });
    if (!result) return errno_of(result);
    auto up = std::make_unique<upload_state>();
    up->handle = *handle;
    up->generation = generation_;
    up->size = empty ? 0 : e.size;
    if (empty) {
        up->crc_valid = true;
    } else if (n.known && n.known->size == e.size) {
        up->crc_valid = true;
        up->crc = n.known->crc;
    }
    e.type = entry_type::file;
    e.size = up->size;
    n.local = e;
    n.up = std::move(up);
    // The kernel's pages hold what is written now, which may never reach
    // the other end: the next open does not keep them.
    n.seen.reset();
    return 0;
}

int filesystem::commit(node &n) {
    if (!n.up) return 0;
    // The upload leaves the node before anything is sent, so however the commit ends the node has
    // none, and the next write opens a new one.
    std::unique_ptr<upload_state> up = std::move(n.up);
    int error = up->generation != generation_ ? EIO : send_pending(*up);
    const uint32_t handle = up->handle;
    if (error != 0) {
        // After a new hello the handle belongs to the old session, so nothing is abandoned with
        // it.
        if (up->generation == generation_) abandon_upload(handle);
    } else {
        std::optional<size_crc> expect;
        if (up->crc_valid) expect = size_crc{up->size, up->crc};
        // The time and mode go in with the content, so that no look at the
        // file sees the one without the other.
        const std::optional<file_time> mtime = n.pending_mtime ? *n.pending_mtime : n.local.mtime;
        const std::optional<uint32_t> mode = n.pending_mode;
        status result = call([handle, expect, mtime, mode](remote &r) {
            return r.upload_commit(handle, expect, mtime, mode);
        });
        error = errno_of(result);
        // A COMMIT the program gave up on before it went leaves the
        // upload open (one that went ends it, whatever its outcome).
        if (error == EINTR) abandon_upload(handle);
        if (error == 0) {
            // Without a valid crc this empties known as well, so a later append cannot go on from
            // the crc of older content.
            n.known = expect;
            n.local_only = false;
        }
    }
    // Done after failures too: the commit may have taken effect although its answer was lost, so
    // the cached entry can no longer be relied on.
    forget_entries(n.path);
    const std::optional<uint32_t> named = n.pending_mode;
    n.pending_mode.reset();
    n.pending_mtime.reset();
    if (error != 0) {
        // A new file whose first commit failed does not exist at the server. Its name is taken
        // away, so lookups ask again, and with local_only cleared the node can be erased once its
        // references are gone.
        if (n.local_only) {
            n.local_only = false;
            if (n.hashed) inode_of_.erase(n.path);
            n.hashed = false;
        }
        return error == ENOSPC ? ENOSPC : EIO;
    }
    // COMMIT's mode is cut by the other end's mask; a mode the program
    // named is then set as given.
    if (named && no_chmod_generation_ != generation_) {
        if (const status result = set_stamp(full_path(top_, n.path), std::nullopt, named); !result)
            return errno_of(result);
    }
    return 0;
}

// Tries chmod first for a mode. If that works, the mode is done and the stamp call carries the
// time alone, or is left out when there is none. If the server does not support chmod, this is
// remembered for the present session and the stamp call carries the mode instead.
status filesystem::set_stamp(const path_names &whole, std::optional<file_time> mtime, std::optional<uint32_t> mode) {
    if (mode && no_chmod_generation_ != generation_) {
        const uint32_t bits = *mode;
        const status result = call([whole, bits](remote &r) { return r.chmod(whole, bits); });
        if (result.error == EOPNOTSUPP) {
            no_chmod_generation_ = generation_;
        } else if (!result) {
            return result;
        } else {
            mode.reset();
        }
    }
    if (!mtime && !mode) return {};
    return call([whole, mtime, mode](remote &r) { return r.stamp(whole, mtime, mode); });
}

// Tries every upload at or below the path even after one fails, and returns the first error.
// commit may remove names from inode_of_ but does not erase nodes, which keeps this walk over
// nodes_ valid.
int filesystem::commit_below(const path_names &path) {
    int first = 0;
    for (auto &[inode, n] : nodes_) {
        if (n->up && n->hashed && starts_with(n->path, path)) {
            const int error = commit(*n);
            if (first == 0) first = error;
        }
    }
    return first;
}

// ---- Attributes --------------------------------------------------------------

int filesystem::setattr(uint64_t inode, std::optional<uint64_t> handle, const attribute_change &change,
                        attributes &out) {
    PARLINK_OPERATION();
    if (settings_.read_only) return EROFS;
    node *n = find_node(inode);
    if (n == nullptr || (!n->hashed && !n->up && !n->hidden)) return ENOENT;
    if (inode == root_inode) return EACCES;
    // Set-id and sticky bits are not kept at the serving end: refused,
    // not dropped.
    if (change.mode && (*change.mode & ~session::mode_bits) != 0) return EPERM;
    const path_names whole = full_path(top_, n->path);
    if (change.size) {
        const uint64_t size = *change.size;
        // An ftruncate of a file open for writing is part of what its
        // close puts in place, not a change of the file at once.
        if (!n->up && handle) {
            auto open = files_.find(*handle);
            if (open != files_.end() && open->second->writable) {
                // A cut to 0 starts an empty upload, whose size then already matches, so the next
                // step has nothing to do. For another size the upload starts with the present
                // content and is resized below.
                if (int error = start_upload(*n, size == 0); error != 0) return error;
            }
        }
        if (n->up && n->up->size == size) {
            // nothing to cut or extend
        } else if (n->up) {
            upload_state &up = *n->up;
            if (up.generation != generation_) return EIO;
            // Gathered bytes go before the resize. Sent after it, they could lie beyond the new
            // end and make the file longer again.
            if (int error = send_pending(up); error != 0) return error;
            const uint32_t upload = up.handle;
            status result = call([upload, size](remote &r) { return r.upload_resize(upload, size); });
            // The failure is kept in the upload, so that a later write or the commit fails as well
            // and a file of the wrong length is not put in place.
            if (!result) return up.error = errno_of(result);
            if (size == 0) {
                up.crc_valid = true;
                up.crc = 0;
            } else if (size != up.size) {
                // The crc covers the bytes from the start to the old end, and it cannot be worked
                // out for another length without reading them again.
                up.crc_valid = false;
            }
            up.size = size;
            n->local.size = size;
            n->local.mtime = wall_now();
        } else {
            status result = call([whole, size](remote &r) { return r.truncate(whole, size); });
            forget_entries(n->path);
            // The content has changed by a way other than a commit from here, so its size and crc
            // are no longer known.
            n->known.reset();
            if (!result) return errno_of(result);
        }
    }
    if (change.mode || change.mtime) {
        // A file with an upload gets its time and mode at the commit. Set at the server now, they
        // would go to the old content, or to a file that is not there yet.
        if (n->up || n->local_only) {
            if (change.mode) n->pending_mode = *change.mode & session::mode_bits;
            if (change.mtime) n->pending_mtime = *change.mtime;
        } else {
            const status result = set_stamp(whole, change.mtime, change.mode);
            forget_entries(n->path);
            if (!result) return errno_of(result);
        }
    }
    entry e;
    if (n->up || n->local_only) {
        e = n->local;
    } else if (int error = fresh_entry(n->path, e); error != 0) {
        return error;
    }
    out = attributes_of(*n, e);
    return 0;
}

// ---- Folders ---------------------------------------------------------------

int filesystem::opendir(uint64_t inode, uint64_t &handle) {
    PARLINK_OPERATION();
    node *n = find_node(inode);
    if (n == nullptr || !n->hashed) return ENOENT;
    auto listing = std::make_unique<folder_listing>();
    listing->path = n->path;
    listing->started_ms = time_.now_ms();
    handle = next_handle_++;
    folders_[handle] = std::move(listing);
    return 0;
}

int filesystem::next_page(folder_listing &listing) {
    auto page = std::make_shared<std::pair<std::vector<entry>, bool>>();
    const path_names whole = full_path(top_, listing.path);
    const std::string after = listing.after;
    status result =
        call([page, whole, after](remote &r) { return r.list_page(whole, after, page->first, page->second); });
    if (!result) return errno_of(result);
    // Moves on by the page being dropped: with first at 0 and 40 items held, the next page's
    // items[0] has index 40. This must come before the clear.
    listing.first += listing.items.size();
    listing.items.clear();
    listing.listed += page->first.size();
    if (listing.listed > settings_.listing_max) {
        log_("the folder /" + session::join_path(listing.path) + " has more than " +
             std::to_string(settings_.listing_max) + " entries: its listing fails with EIO");
        listing.failed = EIO;
        return EIO;
    }
    // An empty page ends the listing whatever the server says of more, since after would not move
    // and the same page would be asked for again.
    listing.more = page->second && !page->first.empty();
    for (const entry &e : page->first) {
        // Set before the test below, so that entries which are not shown still move the listing
        // on.
        listing.after = e.name;
        if (!shown(e.type) || is_hidden_name(e.name)) continue;
        path_names path = listing.path;
        path.push_back(e.name);
        // remember stands first on purpose: the other way round, && would skip it after one
        // failure and the remaining entries would not be cached.
        listing.cached_whole = remember(path, e) && listing.cached_whole;
        folder_item item;
        item.name = e.name;
        auto known = inode_of_.find(path);
        item.attr.inode = known == inode_of_.end() ? 0 : known->second;
        item.attr.type = e.type;
        item.attr.size = e.size;
        item.attr.mtime = e.mtime;
        item.attr.mode = e.mode;
        listing.items.push_back(std::move(item));
    }
    if (!listing.more && listing.cached_whole) complete_[listing.path] = listing.started_ms + settings_.cache_ms;
    return 0;
}

int filesystem::readdir(uint64_t handle, uint64_t index, size_t count, std::vector<folder_item> &out) {
    PARLINK_OPERATION();
    auto found = folders_.find(handle);
    if (found == folders_.end()) return EBADF;
    folder_listing &listing = *found->second;
    out.clear();
    if (listing.failed != 0) return listing.failed;
    bool from_page = false;
    while (out.size() < count) {
        // Indexes 0 and 1 are "." and "..", and the folder's shown entries begin at 2. With first
        // at 40 and 30 items held, index 45 is at 43, which is items[3].
        if (index < 2) {
            folder_item dot;
            dot.name = index == 0 ? "." : "..";
            dot.attr.type = entry_type::folder;
            out.push_back(dot);
            ++index;
            continue;
        }
        const uint64_t at = index - 2;
        if (at < listing.first) {
            // A seek back: the pages again from the first.
            const path_names path = listing.path;
            listing = folder_listing{};
            listing.path = path;
            listing.started_ms = time_.now_ms();
        }
        if (at >= listing.first + listing.items.size()) {
            // The next page only in a call that gave out none of this
            // one, so that what the kernel did not take stays held.
            if (!listing.more || from_page) break;
            if (int error = next_page(listing); error != 0) return error;
            // Goes round again and does not take an item at once, because a page can consist of
            // entries that are not shown.
            continue;
        }
        out.push_back(listing.items[at - listing.first]);
        from_page = true;
        ++index;
    }
    return 0;
}

void filesystem::releasedir(uint64_t handle) {
    std::lock_guard<request_gate> lock(gate_);
    folders_.erase(handle);
}

int filesystem::mkdir(uint64_t parent, const std::string &name, uint32_t mode, attributes &out) {
    PARLINK_OPERATION();
    path_names path;
    if (const int error = path_to_change(parent, name, path); error != 0) return error;
    if ((mode & ~session::mode_bits) != 0) return EPERM;  // set-id and sticky bits are not kept
    entry e;
    if (const int error = fresh_entry(path, e); error == 0) return EEXIST;
    else if (error != ENOENT) return error;
    const path_names whole = full_path(top_, path);
    const uint32_t bits = mode & session::mode_bits;
    status result = call([whole](remote &r) { return r.make_folder(whole); });
    // Forgotten before the result is looked at: the folder may have been made although the call
    // reports an error.
    forget_entries(path);
    if (!result) return errno_of(result);
    result = set_stamp(whole, std::nullopt, bits);
    if (!result) return errno_of(result);
    if (const int error = fresh_entry(path, e); error != 0) return error;
    node &n = node_for(path);
    ++n.lookups;
    out = attributes_of(n, e);
    return 0;
}

int filesystem::unlink(uint64_t parent, const std::string &name) {
    PARLINK_OPERATION();
    path_names path;
    if (const int error = path_to_change(parent, name, path); error != 0) return error;
    auto known = inode_of_.find(path);
    node *n = known == inode_of_.end() ? nullptr : nodes_[known->second].get();
    // A file that is still open must stay readable through its handles, so it is moved to a hidden
    // name and not removed. release removes it at the last close.
    if (n != nullptr && n->opens > 0) return hide(*n);
    bool on_server = true;
    if (n != nullptr) {
        on_server = !n->local_only;
        if (n->up) {
            const uint32_t handle = n->up->handle;
            // What was written is thrown away with the file. A file that was created here and
            // never committed needs no remove call, since the server has nothing under its name.
            if (n->up->generation == generation_) abandon_upload(handle);
            n->up.reset();
        }
        n->local_only = false;
    }
    if (on_server) {
        const path_names whole = full_path(top_, path);
        status result = call([whole](remote &r) { return r.remove(whole); });
        forget_entries(path);
        if (!result) return errno_of(result);
    } else {
        forget_entries(path);
    }
    unhash(path);
    return 0;
}

int filesystem::hide(node &n) {
    assert(n.hashed && n.opens > 0);
    // What was written goes in under its name first; then the file moves.
    if (int error = commit(n); error != 0) return error;
    const path_names from = n.path;
    path_names to = parent_of(from);
    // The hidden file stays in the same folder. Inode 300 with token 0x1a2b gives
    // .parlink-unlinked-1a2b-12c.
    to.push_back(std::string(hidden_prefix) + hex_of(hidden_token_) + "-" + hex_of(n.inode));
    const path_names whole_from = full_path(top_, from), whole_to = full_path(top_, to);
    status result = call([whole_from, whole_to](remote &r) { return r.rename(whole_from, whole_to, false); });
    forget_entries(from);
    if (!result) return errno_of(result);
    unhash(from);
    // From here on reads and attribute calls through open handles reach the file by its hidden
    // path. The change comes after the server's rename has succeeded, so on failure the node keeps
    // its old name.
    n.path = to;
    n.hidden = true;
    return 0;
}

void filesystem::drop_hidden(node &n) {
    assert(n.hidden && n.opens == 0);
    if (n.up) {
        const uint32_t handle = n.up->handle;
        if (n.up->generation == generation_) call([handle](remote &r) { return r.upload_abandon(handle); });
        // With the upload gone, release has nothing left to commit for a file that is about to be
        // removed.
        n.up.reset();
    }
    n.hidden = false;
    const path_names whole = full_path(top_, n.path);
    forget_entries(n.path);
    const status result = call([whole](remote &r) { return r.remove(whole); });
    if (!result) log_("a file unlinked while open stays at the other end as " + session::join_path(whole) + ": " + result.text);
}

int filesystem::rmdir(uint64_t parent, const std::string &name) {
    PARLINK_OPERATION();
    path_names path;
    if (const int error = path_to_change(parent, name, path); error != 0) return error;
    const path_names whole = full_path(top_, path);
    status result = call([whole](remote &r) { return r.remove_folder(whole); });
    forget_entries(path);
    if (!result) return errno_of(result);
    unhash(path);
    return 0;
}

int filesystem::rename(uint64_t parent, const std::string &name, uint64_t new_parent, const std::string &new_name,
                       bool no_replace) {
    PARLINK_OPERATION();
    path_names from, to;
    if (int error = path_to_change(parent, name, from); error != 0) return error;
    if (int error = path_to_change(new_parent, new_name, to); error != 0) return error;
    // A file replaced while open lives on for its handles, as one unlinked.
    if (auto target = inode_of_.find(to); target != inode_of_.end() && from != to && !no_replace) {
        node &replaced = *nodes_[target->second];
        if (replaced.opens > 0) {
            if (int error = hide(replaced); error != 0) return error;
        }
    }
    // The server moves only what it has: uploads under way go in first.
    if (int error = commit_below(from); error != 0) return error;
    if (int error = commit_below(to); error != 0) return error;
    const path_names whole_from = full_path(top_, from), whole_to = full_path(top_, to);
    const bool replace = !no_replace;
    status result =
        call([whole_from, whole_to, replace](remote &r) { return r.rename(whole_from, whole_to, replace); });
    forget_entries(from);
    forget_entries(to);
    if (!result) return errno_of(result);
    if (from == to) return 0;
    // What was at `to` has lost its name; what was at and below `from` is
    // now at and below `to`.
    std::vector<std::pair<path_names, uint64_t>> moved;
    // Moved names are gathered first and put back after the loop. For a rename of /a to /b, an
    // entry /b/x inserted during the walk would be met again later, match the target and lose its
    // name.
    for (auto it = inode_of_.begin(); it != inode_of_.end();) {
        if (starts_with(it->first, to)) {
            nodes_[it->second]->hashed = false;
            it = inode_of_.erase(it);
        } else if (starts_with(it->first, from)) {
            path_names renamed = to;
            renamed.insert(renamed.end(), it->first.begin() + static_cast<std::ptrdiff_t>(from.size()), it->first.end());
            moved.emplace_back(renamed, it->second);
            it = inode_of_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &[path, inode] : moved) {
        nodes_[inode]->path = path;
        inode_of_[path] = inode;
    }
    // Hidden nodes are not in inode_of_, so the loop above misses them. Their files moved along
    // with the folder at the server, and their paths must follow or the remove at the last close
    // would miss them.
    for (auto &[inode, n] : nodes_) {
        if (n->hidden && starts_with(n->path, from)) {
            path_names renamed = to;
            renamed.insert(renamed.end(), n->path.begin() + static_cast<std::ptrdiff_t>(from.size()), n->path.end());
            n->path = renamed;
        }
    }
    return 0;
}

int filesystem::statfs(uint64_t &free_bytes, uint64_t &total_bytes) {
    PARLINK_OPERATION();
    auto box = std::make_shared<std::pair<uint64_t, uint64_t>>();
    const path_names top = top_;
    status result = call([box, top](remote &r) { return r.space(top, box->first, box->second); });
    if (!result) return errno_of(result);
    free_bytes = box->first;
    total_bytes = box->second;
    return 0;
}

// ---- Files -----------------------------------------------------------------

int filesystem::open(uint64_t inode, int flags, uint64_t &handle, bool &keep_cache) {
    PARLINK_OPERATION();
    node *n = find_node(inode);
    if (n == nullptr || (!n->hashed && !n->up)) return ENOENT;
    const bool writable = (flags & O_ACCMODE) != O_RDONLY;
    if (writable && settings_.read_only) return EROFS;
    keep_cache = false;
    if (n->up || n->local_only) {
        keep_cache = true;
    } else {
        entry e;
        if (int error = fresh_entry(n->path, e); error != 0) return error;
        if (e.type != entry_type::file) return EISDIR;
        const std::pair<uint64_t, file_time> now_seen{e.size, e.mtime};
        // The kernel may keep its pages if size and time are the same as at the last open. On a
        // first open, or after an upload began, seen is empty and the pages are dropped.
        keep_cache = n->seen && *n->seen == now_seen;
        n->seen = now_seen;
    }
    if (writable && (flags & O_TRUNC) != 0) {
        // An upload already under way is cut to nothing and kept; otherwise an empty one is
        // opened. In both cases the emptied file reaches the server at the commit, not at the
        // open.
        if (n->up) {
            upload_state &up = *n->up;
            if (int error = send_pending(up); error != 0) return error;
            const uint32_t h = up.handle;
            status result = call([h](remote &r) { return r.upload_resize(h, 0); });
            if (!result) return errno_of(result);
            up.size = 0;
            up.crc_valid = true;
            up.crc = 0;
            n->local.size = 0;
        } else if (int error = start_upload(*n, true); error != 0) {
            return error;
        }
        n->local.mtime = wall_now();
        n->pending_mtime.reset();
        keep_cache = false;
    }
    auto file = std::make_unique<open_file>();
    file->inode = inode;
    file->writable = writable;
    handle = next_handle_++;
    files_[handle] = std::move(file);
    // Counted after the last step that can fail, so that a refused open does not keep the node
    // alive.
    ++n->opens;
    return 0;
}

int filesystem::create(uint64_t parent, const std::string &name, uint32_t mode, int flags, uint64_t &handle,
                       attributes &out) {
    assert(!name.empty());
    PARLINK_OPERATION();
    path_names path;
    if (const int error = path_to_change(parent, name, path); error != 0) return error;
    if ((mode & ~session::mode_bits) != 0) return EPERM;  // set-id and sticky bits are not kept
    entry e;
    const int there = fresh_entry(path, e);
    if (there == 0 && (flags & O_EXCL) != 0) return EEXIST;
    if (there != 0 && there != ENOENT) return there;
    node &n = node_for(path);
    if (!n.up) {
        if (int error = start_upload(n, true); error != 0) return error;
    }
    // there is ENOENT for a new name and 0 for a file that exists. A new file stays local_only
    // until its first commit succeeds.
    n.local_only = there != 0;
    n.local.mtime = wall_now();
    // The mode is a new file's; one that was there keeps its own, as
    // open(O_CREAT) leaves it.
    if (n.local_only) n.local.mode = mode & session::mode_bits;
    if (n.local_only) n.pending_mode = mode & session::mode_bits;
    forget_entries(path);
    ++n.lookups;
    ++n.opens;
    auto file = std::make_unique<open_file>();
    file->inode = n.inode;
    file->writable = true;
    handle = next_handle_++;
    files_[handle] = std::move(file);
    out = attributes_of(n, n.local);
    return 0;
}

int filesystem::read_piece(open_file &f, node &n, uint64_t offset, size_t size) {
    uint64_t length = size;
    // A read that goes on where the last one ended is made larger, and one elsewhere fetches just
    // what was asked. With pieces of 65536 bytes, a run of 4096-byte reads goes to the server once
    // in 16 reads.
    if (offset == f.last_end) length = std::max<uint64_t>(size, piece_bytes(settings_.read_ahead_bytes));
    length = std::min<uint64_t>(length, transfer_max_bytes);
    const uint64_t start_ms = time_.now_ms();
    auto box = std::make_shared<std::pair<std::vector<uint8_t>, entry>>();
    const path_names whole = full_path(top_, n.path);
    const auto count = static_cast<uint32_t>(length);
    status result =
        call([box, whole, offset, count](remote &r) { return r.read(whole, offset, count, box->first, box->second); });
    if (!result) return errno_of(result);
    note_speed(box->first.size(), start_ms);
    f.cache_offset = offset;
    f.cache = std::move(box->first);
    if (n.hashed) {
        const entry &facts = box->second;
        auto cached = entries_.find(n.path);
        // The read also brought the file's present size and time. They replace a cached entry that
        // differs, so a change made at the other end shows before the entry would have expired.
        if (cached == entries_.end() || cached->second.item.size != facts.size ||
            !(cached->second.item.mtime == facts.mtime)) {
            entry e = facts;
            e.name = n.path.empty() ? "" : n.path.back();
            remember(n.path, e);
        }
    }
    return 0;
}

int filesystem::read(uint64_t handle, uint64_t offset, size_t size, std::vector<uint8_t> &out) {
    PARLINK_DATA();
    auto found = files_.find(handle);
    if (found == files_.end()) return EBADF;
    open_file &f = *found->second;
    node *n = find_node(f.inode);
    if (n == nullptr) return EBADF;
    // The server reads what it holds: what was written here goes first.
    if (n->up) {
        if (int error = commit(*n); error != 0) return error;
        f.cache.clear();
    }
    if (n->local_only) {
        out.clear();
        return 0;
    }
    // The whole range must be in the cache. A read that reaches past its end, as at the end of the
    // file, goes to the server again, which may have more by now.
    const bool inside = offset >= f.cache_offset && offset + size <= f.cache_offset + f.cache.size();
    if (!inside) {
        if (int error = read_piece(f, *n, offset, size); error != 0) return error;
    }
    out.clear();
    if (offset >= f.cache_offset && offset < f.cache_offset + f.cache.size()) {
        const size_t from = static_cast<size_t>(offset - f.cache_offset);
        // May be less than was asked: if 800 bytes were wanted and the file had 500 left, 500 are
        // given. An offset at or past the end gives none, which reads as end of file.
        const size_t count = std::min(size, f.cache.size() - from);
        out.assign(f.cache.begin() + static_cast<std::ptrdiff_t>(from),
                   f.cache.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
    f.last_end = offset + out.size();
    return 0;
}

int filesystem::write(uint64_t handle, uint64_t offset, const uint8_t *bytes, size_t size) {
    assert(bytes != nullptr || size == 0);
    PARLINK_DATA();
    if (settings_.read_only) return EROFS;
    auto found = files_.find(handle);
    if (found == files_.end() || !found->second->writable) return EBADF;
    open_file &f = *found->second;
    f.cache.clear();
    node *n = find_node(f.inode);
    if (n == nullptr) return EBADF;
    if (!n->up) {
        if (!n->hashed && !n->hidden) return EIO;
        if (int error = start_upload(*n, false); error != 0) return error;
    }
    upload_state &up = *n->up;
    if (up.generation != generation_) return EIO;
    if (up.error != 0) return up.error == ENOSPC ? ENOSPC : EIO;
    const bool follows = !up.pending.empty() && offset == up.pending_offset + up.pending.size();
    // Gathered bytes go out first if this write does not follow them, or if both together exceed a
    // piece. With pieces of 65536 bytes, 61440 gathered and 8192 new make 69632, so the 61440 are
    // sent and the new bytes start a fresh piece.
    if (!up.pending.empty() && (!follows || up.pending.size() + size > piece_bytes(settings_.write_piece_bytes))) {
        if (int error = send_pending(up); error != 0) return error == ENOSPC ? ENOSPC : EIO;
    }
    size_t done = 0;
    while (done < size) {
        // Each piece sent tells the link's speed anew.
        const auto piece = static_cast<size_t>(piece_bytes(settings_.write_piece_bytes));
        if (up.pending.empty()) up.pending_offset = offset + done;
        // The piece size can shrink as the speed is measured anew. The test keeps the unsigned
        // subtraction from wrapping; with no room, nothing is added and the gathered bytes are
        // sent below.
        const size_t room = piece > up.pending.size() ? piece - up.pending.size() : 0;
        const size_t take = std::min(room, size - done);
        up.pending.insert(up.pending.end(), bytes + done, bytes + done + take);
        done += take;
        if (up.pending.size() >= piece) {
            if (int error = send_pending(up); error != 0) return error == ENOSPC ? ENOSPC : EIO;
        }
    }
    // The crc can be carried on only by bytes that start exactly at the end: at size 100 a write
    // of 50 bytes at 100 extends it to 150. A write at 20 makes it invalid until the file is
    // emptied, and the commit then names no expected content.
    if (up.crc_valid && offset == up.size) {
        up.crc = session::crc_add(up.crc, bytes, size);
    } else {
        up.crc_valid = false;
    }
    // Writing inside the file leaves its length alone: at size 100, 10 bytes at 20 keep it at 100.
    up.size = std::max(up.size, offset + size);
    n->local.size = up.size;
    n->local.mtime = wall_now();
    n->pending_mtime.reset();
    return 0;
}

int filesystem::copy_file_range(uint64_t handle_in, uint64_t offset_in, uint64_t handle_out, uint64_t offset_out,
                                uint64_t length, uint64_t &copied) {
    PARLINK_DATA();
    copied = 0;
    if (settings_.read_only) return EROFS;
    auto in = files_.find(handle_in);
    auto out = files_.find(handle_out);
    if (in == files_.end() || out == files_.end() || !out->second->writable) return EBADF;
    node *from = find_node(in->second->inode);
    node *to = find_node(out->second->inode);
    if (from == nullptr || to == nullptr) return EBADF;
    if (from == to || !to->hashed || no_copy_generation_ == generation_) return EOPNOTSUPP;
    // The server copies what it holds: what was written here goes first.
    if (from->up) {
        if (int error = commit(*from); error != 0) return error;
    }
    if (from->local_only) return EOPNOTSUPP;
    entry source;
    if (int error = fresh_entry(from->path, source); error != 0) return error;
    if (source.type != entry_type::file) return EISDIR;
    if (offset_in >= source.size) return 0;
    const bool empty_target = to->up ? to->up->size == 0 && to->up->pending.empty() : false;
    // The server's copy handles whole files only: both offsets 0, a length that covers the source,
    // and a target just created or emptied. EOPNOTSUPP leaves other cases to be copied by reads
    // and writes.
    if (offset_in != 0 || offset_out != 0 || length < source.size || !empty_target) return EOPNOTSUPP;
    size_crc made;
    if (int error = copy_whole(*from, *to, made); error != 0) return error;
    out->second->cache.clear();
    copied = std::min(made.size, length);  // a file grown since its look: the rest is copied again
    return 0;
}

int filesystem::copy_whole(node &from, node &to, size_crc &made) {
    if (to.up->generation != generation_) return EOPNOTSUPP;  // the writes fail as they would
    const uint32_t upload = to.up->handle;
    // The target's empty upload must go first, since a later commit of it would put an empty file
    // over the copy.
    call([upload](remote &r) { return r.upload_abandon(upload); });
    to.up.reset();
    const path_names whole_from = full_path(top_, from.path), whole_to = full_path(top_, to.path);
    const std::optional<file_time> mtime = wall_now();
    const std::optional<uint32_t> mode = to.pending_mode ? to.pending_mode : std::optional<uint32_t>(to.local.mode);
    auto box = std::make_shared<size_crc>();
    const status result = call([whole_from, whole_to, mtime, mode, box](remote &r) {
        return r.copy(whole_from, whole_to, true, mtime, mode, *box);
    });
    forget_entries(to.path);
    if (!result) {
        if (result.error == EOPNOTSUPP) no_copy_generation_ = generation_;
        // The empty upload again, for the writes that take the copy's place.
        const entry kept = to.local;
        if (int error = start_upload(to, true); error != 0) return error;
        to.local = kept;
        return result.error == EOPNOTSUPP ? EOPNOTSUPP : errno_of(result);
    }
    // The file now exists at the server and has no upload, so the flush at close has nothing to
    // commit. The size and crc that came back let a later append go on from them.
    to.local_only = false;
    to.known = *box;
    to.pending_mtime.reset();
    made = *box;
    // COPY's mode is less the serving end's mask: the mode the program
    // named is set as given.
    const std::optional<uint32_t> named = to.pending_mode;
    to.pending_mode.reset();
    if (named) {
        if (const status set = set_stamp(whole_to, std::nullopt, named); !set) return errno_of(set);
    }
    return 0;
}

int filesystem::flush(uint64_t handle) {
    PARLINK_DATA();
    auto found = files_.find(handle);
    if (found == files_.end()) return EBADF;
    node *n = find_node(found->second->inode);
    if (n == nullptr || !n->up) return 0;
    // Every close puts in place what the file now is, an emptied one
    // too, before close() returns (the kernel does not wait for the
    // release of the last one).
    return commit(*n);
}

int filesystem::fsync(uint64_t handle) {
    PARLINK_DATA();
    auto found = files_.find(handle);
    if (found == files_.end()) return EBADF;
    node *n = find_node(found->second->inode);
    if (n == nullptr || !n->up) return 0;
    // The same full commit as at a close, not just a sending of gathered bytes. A write after it
    // opens a new upload that starts from the committed content.
    return commit(*n);
}

int filesystem::release(uint64_t handle) {
    PARLINK_OPERATION();
    auto found = files_.find(handle);
    if (found == files_.end()) return EBADF;
    // Copied out because erasing the handle makes found invalid.
    const uint64_t inode = found->second->inode;
    files_.erase(found);
    node *n = find_node(inode);
    if (n == nullptr) return 0;
    if (n->opens > 0) --n->opens;
    int error = 0;
    // Before the commit below, because drop_hidden also throws away an upload of the hidden file.
    if (n->opens == 0 && n->hidden) drop_hidden(*n);
    // flush has usually committed already. This catches what was written or cut after it, and a
    // failure is also logged, since close() may have returned by now.
    if (n->opens == 0 && n->up) {
        error = commit(*n);
        if (error != 0) log_("a file was closed without its data reaching the server: " + session::join_path(n->path));
    }
    if (n->opens == 0 && n->lookups == 0 && !n->up && !n->local_only) {
        if (n->hashed) inode_of_.erase(n->path);
        nodes_.erase(inode);
    }
    return error;
}

}  // namespace mountfs
