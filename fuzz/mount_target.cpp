// The fuzz target of the mounted folder's logic (mount/filesystem.h): the
// input is a run of the kernel's calls, made on a mount over the real
// server and client in memory (session/loopback.h), whose folder holds a
// few files, folders, a link, a FIFO and names that paging must get past
// (`-` at the end of a page, `.x`), listed three entries a page.  Each
// call is a byte that picks it (modulo the calls below) and the bytes it
// takes: an index into the folders or files met so far, a name, offsets
// and lengths.
// Names are what the kernel gives: 1 to 255 bytes, no `/`, no NUL, never
// `.` or `..`; their bytes come from a small alphabet so that calls meet.
// The checks abort when a folder's listing holds a name that is empty or
// holds `/`, or `.` and `..` anywhere but first; when a read returns more
// than it was asked; and when a file written and closed (every call of it
// answered 0) does not hold exactly those bytes at the server.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mount/clock.h"
#include "mount/filesystem.h"
#include "session/loopback.h"

#include "check.h"
namespace {

// The input, read a byte at a time; 0 once it is used up.
class input {
public:
    input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t number(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | byte();
        return value;
    }
    // A name the kernel could give: 1 to 16 bytes of the alphabet, or of
    // any byte but NUL and `/`, with a part file's ending now and then.
    std::string name() {
        static constexpr char alphabet[] = {'a', 'b', '-', '.', '%', ' ', '~', '\xc3'};
        const uint8_t head = byte();
        std::string out;
        const size_t length = 1 + (head & 0x0f);
        for (size_t i = 0; i < length; ++i) {
            const uint8_t b = byte();
            out.push_back((head & 0x10) != 0 && b != 0 && b != '/' ? static_cast<char>(b) : alphabet[b % 8]);
        }
        if ((head & 0x60) == 0x60) out = "." + out + ".parlink-part";
        if (out == "." || out == "..") out += "x";
        return out;
    }
    // Bytes to write: a run of the input repeated up to 16 times.
    std::string content() {
        const size_t length = byte() % 64;
        std::string piece;
        for (size_t i = 0; i < length; ++i) piece.push_back(static_cast<char>(byte()));
        std::string out;
        for (int times = 1 + byte() % 16; times > 0; --times) out += piece;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

struct known {
    uint64_t inode;
    std::string path;  // "" for the top
};

class mount_run {
public:
    mount_run() : loop_(settings_of()) {
        loop_.served().with_tree([](session::memory_fs &t) {
            t.add_file("+a", "");
            t.add_file("+b", "plus");
            t.add_file("-", "dash");  // the last of the first page
            t.add_file("a", "hello");
            t.add_file(".x", "");
            t.add_folder("d");
            t.add_file("d/-", "inner dash");
            t.add_file("d/b", std::string(5000, 'b'));
            t.add_folder("d/e");
            t.add_link("l", "a");
            t.add_other("o");
            return 0;
        });
        loop_.served().set_page_max(3);
        CHECK(loop_.peer().hello());
        fs_.emplace(loop_.peer(), time_, mount_settings(), [](const std::string &) {});
        CHECK(fs_->start({}));
        folders_.push_back({mountfs::root_inode, ""});
    }

    void step(input &in) {
        switch (in.byte() % 12) {
            case 0: look_up(in); break;
            case 1: list(in); break;
            case 2: write_new(in); break;
            case 3: write_into(in); break;
            case 4: read(in); break;
            case 5: make_folder(in); break;
            case 6: remove(in, false); break;
            case 7: remove(in, true); break;
            case 8: rename(in); break;
            case 9: resize(in); break;
            case 10: {
                mountfs::attributes a;
                fs_->getattr(pick(in, files_.empty() ? folders_ : files_).inode, a);
                break;
            }
            default: time_.advance(1 + in.number(2)); break;
        }
    }

private:
    static session::loopback_settings settings_of() {
        session::loopback_settings s;
        s.client.name = "mount";
        s.client.draw_session = [] { return uint32_t{0x5eed0002}; };
        return s;
    }
    static mountfs::mount_settings mount_settings() {
        mountfs::mount_settings s;
        s.timeout_s = 2;
        s.read_ahead_bytes = 8192;
        s.piece_min_bytes = 4096;
        s.small_grace_ms = 0;  // one thread calls: no run of small requests to wait for
        return s;
    }
    static std::string child(const known &folder, const std::string &name) {
        return folder.path.empty() ? name : folder.path + "/" + name;
    }
    static const known &pick(input &in, const std::vector<known> &from) { return from[in.byte() % from.size()]; }

    void note(std::vector<known> &into, uint64_t inode, const std::string &path) {
        if (into.size() < 64) into.push_back({inode, path});
    }
    // Paths under a folder that moved or went are no longer known.
    void forget_below(const std::string &path) {
        for (std::vector<known> *list : {&folders_, &files_}) {
            std::erase_if(*list, [&](const known &k) {
                return !k.path.empty() && (k.path == path || k.path.rfind(path + "/", 0) == 0);
            });
        }
        if (folders_.empty()) folders_.push_back({mountfs::root_inode, ""});
    }
    std::string server_content(const std::string &path, bool &there) {
        return loop_.served().with_tree([&](session::memory_fs &t) {
            const session::memory_fs::node *n = t.find(path);
            there = n != nullptr && n->type == session::entry_type::file;
            return there ? t.content(path) : std::string();
        });
    }

    void look_up(input &in) {
        const known &folder = pick(in, folders_);
        const std::string name = in.name();
        mountfs::attributes a;
        if (fs_->lookup(folder.inode, name, a) != 0) return;
        const std::string path = child(folder, name);
        if (a.type == session::entry_type::folder) note(folders_, a.inode, path);
        if (a.type == session::entry_type::file) note(files_, a.inode, path);
    }

    void list(input &in) {
        const known folder = pick(in, folders_);
        uint64_t handle = 0;
        if (fs_->opendir(folder.inode, handle) != 0) return;
        const size_t count = 1 + in.byte() % 5;
        std::vector<mountfs::folder_item> items;
        for (uint64_t index = 0; index < 400; index += items.size()) {
            if (fs_->readdir(handle, index, count, items) != 0 || items.empty()) break;
            CHECK(items.size() <= count);
            for (size_t i = 0; i < items.size(); ++i) {
                const std::string &name = items[i].name;
                CHECK(!name.empty());
                CHECK(name.find('/') == std::string::npos);
                if (name == ".") CHECK(index + i == 0);
                if (name == "..") CHECK(index + i == 1);
            }
        }
        fs_->releasedir(handle);
    }

    // Writes and closes; true when every call answered 0.
    bool write_all(uint64_t handle, input &in, std::string &shadow) {
        bool ok = true;
        for (int writes = 1 + in.byte() % 4; writes > 0; --writes) {
            const uint64_t offset = in.number(2) % 70000;
            const std::string bytes = in.content();
            if (fs_->write(handle, offset, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()) != 0) {
                ok = false;
                continue;
            }
            if (bytes.empty()) continue;
            if (shadow.size() < offset + bytes.size()) shadow.resize(offset + bytes.size(), '\0');
            shadow.replace(offset, bytes.size(), bytes);
        }
        if (fs_->flush(handle) != 0) ok = false;
        if (fs_->release(handle) != 0) ok = false;
        return ok;
    }

    void write_new(input &in) {
        const known folder = pick(in, folders_);
        const std::string name = in.name();
        uint64_t handle = 0;
        mountfs::attributes a;
        if (fs_->create(folder.inode, name, 0644, O_WRONLY | O_CREAT | O_TRUNC, handle, a) != 0) return;
        std::string shadow;
        if (!write_all(handle, in, shadow)) return;
        bool there = false;
        const std::string path = child(folder, name);
        const std::string held = server_content(path, there);
        CHECK(there);
        CHECK(held == shadow);
        note(files_, a.inode, path);
    }

    void write_into(input &in) {
        if (files_.empty()) return;
        const known file = pick(in, files_);
        bool there = false;
        std::string shadow = server_content(file.path, there);
        const bool truncate = (in.byte() & 1) != 0;
        if (truncate) shadow.clear();
        uint64_t handle = 0;
        bool keep = false;
        if (fs_->open(file.inode, O_WRONLY | (truncate ? O_TRUNC : 0), handle, keep) != 0) return;
        if (!write_all(handle, in, shadow) || !there) return;
        const std::string held = server_content(file.path, there);
        CHECK(there);
        CHECK(held == shadow);
    }

    void read(input &in) {
        if (files_.empty()) return;
        const known file = pick(in, files_);
        uint64_t handle = 0;
        bool keep = false;
        if (fs_->open(file.inode, O_RDONLY, handle, keep) != 0) return;
        std::vector<uint8_t> bytes;
        for (int reads = 1 + in.byte() % 4; reads > 0; --reads) {
            const uint64_t offset = in.number(2) % 12000;
            const size_t size = in.number(2) % 20000;
            if (fs_->read(handle, offset, size, bytes) == 0) CHECK(bytes.size() <= size);
        }
        fs_->release(handle);
    }

    void make_folder(input &in) {
        const known folder = pick(in, folders_);
        const std::string name = in.name();
        mountfs::attributes a;
        if (fs_->mkdir(folder.inode, name, 0755, a) == 0) note(folders_, a.inode, child(folder, name));
    }

    void remove(input &in, bool folder_too) {
        const known folder = pick(in, folders_);
        const std::string name = in.name();
        const int error = folder_too ? fs_->rmdir(folder.inode, name) : fs_->unlink(folder.inode, name);
        if (error == 0) forget_below(child(folder, name));
    }

    void rename(input &in) {
        const known from = pick(in, folders_);
        const std::string name = in.name();
        const known to = pick(in, folders_);
        const std::string new_name = in.name();
        if (fs_->rename(from.inode, name, to.inode, new_name, (in.byte() & 1) != 0) != 0) return;
        forget_below(child(from, name));
        forget_below(child(to, new_name));
    }

    void resize(input &in) {
        if (files_.empty()) return;
        const known file = pick(in, files_);
        mountfs::attribute_change change;
        change.size = in.number(2) % 70000;
        mountfs::attributes a;
        fs_->setattr(file.inode, std::nullopt, change, a);
    }

    session::loopback loop_;
    mountfs::virtual_clock time_;
    std::optional<mountfs::filesystem> fs_;
    std::vector<known> folders_;
    std::vector<known> files_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    mount_run run;
    for (int calls = 0; calls < 64 && !in.done(); ++calls) run.step(in);
    return 0;
}
