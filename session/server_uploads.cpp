// The server's uploads, written in place by range (UPLOAD, WRITE,
// RESIZE, COMMIT, ABANDON), and TRUNCATE, both through a part file of
// the server's own work that is read back before it is renamed.
#include <algorithm>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "server_work.h"

namespace session::serving {

// A token of one server's run for the names of the part files it makes
// for its own work, so that two servers serving one folder never take
// the same name: 16 random hex digits, or the process and the time where
// the kernel gives no random bytes.
std::string run_token() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        value = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr));
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

size_t server::new_session() {
    const size_t open = uploads_.size();
    for (auto &[handle, upload] : uploads_) fs_.drop_upload(upload.path, upload.part);
    uploads_.clear();
    kept_ = {};
    next_handle_ = 0;
    sending_ = {};
    encoder_.reset();
    return open;
}

void server::between_commands() {
    expire_uploads();
    walk_step();
}

// The part files of open uploads go with the server that holds them
// (R8.13, R8.18).
void server::end_serving() {
    if (!uploads_.empty()) {
        log("the serving ends: " + std::to_string(uploads_.size()) +
            " open uploads end, their part files removed");
    }
    new_session();
}

// The name of a part file for work of the server's own (R12.2): its
// kind, this run's token and a count, so that it meets no PUT's part
// file, no other work's, and no other server's.
std::string server::work_part(const char *kind) {
    return work_part_name(std::string(kind) + "-" + run_token_ + "-" + std::to_string(++work_parts_));
}

// A new part file for path holding the first `keep` bytes of the file
// there (none when keep is 0), then sized to size; the crc32 of its
// content.
int server::copy_into(const path_names &path, ranged_file &file, uint64_t keep, uint64_t size, uint32_t &crc,
                      bool &stopped) {
    crc = 0;
    stopped = false;
    if (keep > 0) {
        std::unique_ptr<reader> source;
        if (const int error = fs_.open_read(path, false, source)) return error;
        std::vector<uint8_t> block(copy_block_bytes);
        uint64_t done = 0;
        while (done < keep) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(keep - done, block.size()));
            const int64_t got = source->read(block.data(), want);
            if (got < 0) return static_cast<int>(-got);
            if (got == 0) return EAGAIN;  // it got shorter
            if (const int error = file.write_at(done, block.data(), static_cast<size_t>(got))) return error;
            crc = crc_add(crc, block.data(), static_cast<size_t>(got));
            done += static_cast<uint64_t>(got);
            if (!working(done)) {
                stopped = true;
                return 0;
            }
        }
    }
    if (size != keep) {
        if (const int error = file.resize(size)) return error;
        // The zero bytes of an extension join the sum without a pass
        // over them: an extension of any length takes no time here.
        crc = crc_add_zeros(crc, size - keep);
    }
    return 0;
}

// The whole content of an upload's part file, synced, read back.
bool server::read_back(ranged_file &file, uint64_t &size, uint32_t &crc, int &error) {
    error = file.sync();
    if (error != 0) return true;
    std::vector<uint8_t> block(copy_block_bytes);
    crc = 0;
    size = 0;
    for (;;) {
        const int64_t got = file.read_at(size, block.data(), block.size());
        if (got < 0) {
            error = static_cast<int>(-got);
            return true;
        }
        if (got == 0) return true;
        crc = crc_add(crc, block.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
        if (!working(work_base_ + size)) return false;
    }
}

// Fills a part file of work of the server's own, named part in the
// folder of path, from the file at from: its first keep bytes, then sized
// to size; with check, synced, read back whole and compared with what
// was copied (R9.8).  False after the reply of a
// failure, or when the work was dropped; the part file is then removed.
// crc is the content's.
bool server::fill_part(const std::string &what, const path_names &from, const path_names &path,
                       const std::string &part, ranged_file &file, uint64_t keep, uint64_t size, bool check,
                       uint32_t &crc) {
    bool stopped = false;
    int error = copy_into(from, file, keep, size, crc, stopped);
    uint64_t back_size = 0;
    uint32_t back_crc = 0;
    if (error == 0 && !stopped && check && !read_back(file, back_size, back_crc, error)) stopped = true;
    if (error == 0 && !stopped && check && (back_size != size || back_crc != crc)) {
        fs_.drop_upload(path, part);
        reply(mismatch_text(back_size, back_crc));
        return false;
    }
    if (error == 0 && !stopped) return true;
    fs_.drop_upload(path, part);
    if (error == EAGAIN) {
        refuse_code(what, "CHANGED");
    } else if (!stopped) {
        refuse_error(what, error);
    }
    return false;
}

void server::upload(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const bool copy = arg(cmd, "start").text == "copy";
    const std::string what = "UPLOAD " + shown(path);
    entry existing;
    int stat_error = 0;
    if (!file_may_be_written(what, path, existing, stat_error)) return;
    if (uploads_.size() >= uploads_max) return void(refuse_code(what, "UPLOADS"));
    if (copy && stat_error == ENOENT) return void(refuse_error(what, ENOENT));
    const uint64_t keep = copy ? existing.size : 0;
    uint64_t avail = 0;
    if (copy && fs_.free_bytes(path, avail) == 0 && keep > avail) {
        return void(refuse(what, too_big(keep, avail)));
    }
    const uint32_t handle = ++next_handle_;
    open_upload upload;
    upload.path = path;
    upload.part = work_part("upload");
    if (stat_error == 0) upload.mode_before = existing.mode;
    sweep_parts(path);
    if (const int error = fs_.open_upload(path, upload.part, upload.file)) return void(refuse_error(what, error));
    start_work();
    uint32_t crc = 0;
    if (!fill_part(what, path, path, upload.part, *upload.file, keep, keep, keep > 0, crc)) return;
    upload.last_used_ms = link_.now_ms();
    uploads_.emplace(handle, std::move(upload));
    log(what + ": upload " + std::to_string(handle) + " opened" + (copy ? " as a copy" : ""));
    reply("! UPLOAD " + std::to_string(handle) + " " + size_text(keep) + " " + crc_text(crc));
}

open_upload *server::find_upload(const command &cmd, const std::string &what) {
    const auto found = uploads_.find(static_cast<uint32_t>(arg(cmd, "handle").number));
    if (found == uploads_.end()) {
        refuse_code(what, "HANDLE");
        return nullptr;
    }
    found->second.last_used_ms = link_.now_ms();
    return &found->second;
}

// An upload grows only as far as the disk could hold it: its size
// less the bytes it holds on disk (its holes, which take no space yet)
// stays within the free space, so that sparse growth cannot make an
// upload, and the reading back of it, without bound (R8.14).
bool server::grows_too_far(open_upload &upload, uint64_t end, const std::string &what) {
    const uint64_t size = upload.file->size();
    if (end <= size) return false;
    const uint64_t held = std::min(upload.file->held_bytes(), size);
    uint64_t avail = 0;
    if (fs_.free_bytes(upload.path, avail) != 0 || end - held <= avail) return false;
    refuse(what, too_big(end - held, avail));
    return true;
}

void server::write(const command &cmd) {
    const std::string what = "WRITE " + std::to_string(arg(cmd, "handle").number);
    const uint64_t offset = arg(cmd, "offset").number;
    const uint64_t length = arg(cmd, "length").number;
    const uint32_t crc = arg(cmd, "crc").crc;
    open_upload *upload = find_upload(cmd, what);
    if (upload == nullptr) return;
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) return void(refuse_code(what, "INVAL"));
    // No bytes write nothing and grow nothing, past the end too (R8.14).
    if (length > 0 && grows_too_far(*upload, offset + length, what)) return;
    // The bytes are held until their crc32 is known good: nothing of
    // a range that differs is kept.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(length));
    if (length > 0) {
        const phase_outcome taken = take_upload(
            {offset}, offset + length,
            [&](uint64_t, const uint8_t *data, size_t size) -> int {
                bytes.append(reinterpret_cast<const char *>(data), size);
                return 0;
            },
            what);
        if (!taken.ok) return;
        if (taken.crc != crc) {
            return void(reply(mismatch_text(length, taken.crc)));
        }
    } else if (crc != 0) {
        return void(reply(mismatch_text(0, 0)));
    }
    ranged_file &file = *upload->file;
    if (const int error = file.write_at(offset, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {
        return void(refuse_error(what, error));
    }
    if (const int error = file.sync()) return void(refuse_error(what, error));
    // Read back after the sync, and compared again.
    std::string back(bytes.size(), '\0');
    size_t have = 0;
    while (have < back.size()) {
        const int64_t got = file.read_at(offset + have, reinterpret_cast<uint8_t *>(back.data()) + have,
                                         back.size() - have);
        if (got <= 0) return void(refuse_error(what, got < 0 ? static_cast<int>(-got) : EIO));
        have += static_cast<size_t>(got);
    }
    const uint32_t back_crc = crc_add(0, reinterpret_cast<const uint8_t *>(back.data()), back.size());
    if (back_crc != crc) {
        return void(reply(mismatch_text(length, back_crc)));
    }
    reply("! WRITE " + size_text(file.size()));
}

void server::resize(const command &cmd) {
    const std::string what = "RESIZE " + std::to_string(arg(cmd, "handle").number);
    open_upload *upload = find_upload(cmd, what);
    if (upload == nullptr) return;
    const uint64_t size = arg(cmd, "size").number;
    if (grows_too_far(*upload, size, what)) return;
    if (const int error = upload->file->resize(size)) return void(refuse_error(what, error));
    reply("! RESIZE " + size_text(upload->file->size()));
}

file_time server::wall_now() const {
    if (settings_.wall_clock) return settings_.wall_clock();
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec)};
}

void server::commit(const command &cmd) {
    const uint32_t handle = static_cast<uint32_t>(arg(cmd, "handle").number);
    const std::string what = "COMMIT " + std::to_string(handle);
    open_upload *upload = find_upload(cmd, what);
    if (upload == nullptr) return;
    open_upload done = std::move(*upload);
    uploads_.erase(handle);  // whatever the outcome, the upload ends
    start_work();
    uint64_t size = 0;
    uint32_t crc = 0;
    int error = 0;
    if (!read_back(*done.file, size, crc, error)) {
        fs_.drop_upload(done.path, done.part);
        return;
    }
    if (error != 0) {
        fs_.drop_upload(done.path, done.part);
        return void(refuse_error(what, error));
    }
    const field &want_size = arg(cmd, "size");
    const field &want_crc = arg(cmd, "crc");
    if ((want_size.what == field::form::number && want_size.number != size) ||
        (want_crc.what == field::form::crc && want_crc.crc != crc)) {
        fs_.drop_upload(done.path, done.part);
        return void(reply(mismatch_text(size, crc)));
    }
    const field &mtime = arg(cmd, "mtime");
    const field &mode = arg(cmd, "mode");
    const file_time when = mtime.what == field::form::time ? mtime.time : wall_now();
    const uint32_t bits = mode.what == field::form::mode ? mode.mode & ~settings_.mode_mask
                          : done.mode_before                ? *done.mode_before
                                                            : 0666 & ~settings_.mode_mask;
    error = fs_.commit_upload(done.path, done.part, *done.file, when, bits, true);
    if (error != 0) {
        fs_.drop_upload(done.path, done.part);
        if (error == EAGAIN) return void(refuse(what, {'%', "IO", "the upload's part file was moved or removed"}));
        return void(refuse_error(what, error));
    }
    entry now;
    fs_.stat(done.path, now);
    log(what + ": " + shown(done.path) + " of " + size_text(size) + " bytes in place");
    reply("! COMMIT " + entry_words(now) + " " + crc_text(crc));
}

void server::abandon(const command &cmd) {
    const uint32_t handle = static_cast<uint32_t>(arg(cmd, "handle").number);
    open_upload *upload = find_upload(cmd, "ABANDON");
    if (upload == nullptr) return;
    fs_.drop_upload(upload->path, upload->part);
    uploads_.erase(handle);
    reply("! ABANDON");
}

void server::truncate(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const uint64_t size = arg(cmd, "size").number;
    const std::string what = "TRUNCATE " + shown(path);
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    if (self.type != entry_type::file) return void(refuse_error(what, not_a_file(self.type)));
    if (upload_busy(path)) return void(refuse_code(what, "BUSY"));
    uint64_t avail = 0;
    if (fs_.free_bytes(path, avail) == 0 && size > avail) {
        return void(refuse(what, too_big(size, avail)));
    }
    const std::string part = work_part("truncate");
    std::unique_ptr<ranged_file> file;
    if (const int error = fs_.open_upload(path, part, file)) return void(refuse_error(what, error));
    start_work();
    uint32_t crc = 0;
    if (!fill_part(what, path, path, part, *file, std::min(size, self.size), size, true, crc)) return;
    if (const int error = fs_.commit_upload(path, part, *file, wall_now(), self.mode, true)) {
        fs_.drop_upload(path, part);
        if (error == EAGAIN) return void(refuse_code(what, "CHANGED"));
        return void(refuse_error(what, error));
    }
    fs_.stat(path, self);
    log(what + ": done");
    reply("! TRUNCATE " + entry_words(self));
}

// A copy made here, through a part file in TO's folder, never over an
// entry at TO unless REPLACE asks it (R8.19).
void server::copy(const command &cmd) {
    const path_names from = names(arg(cmd, "from"));
    const path_names to = names(arg(cmd, "to"));
    const bool replace = arg(cmd, "replace").number == 1;
    const std::string what = "COPY " + shown(from) + " " + shown(to);
    entry source;
    if (const int error = fs_.stat(from, source)) return void(refuse_error(what, error));
    if (source.type != entry_type::file) return void(refuse_error(what, not_a_file(source.type)));
    entry existing;
    if (!replace && fs_.stat(to, existing) == 0) return void(refuse_error(what, EEXIST));
    int stat_error = 0;
    if (!file_may_be_written(what, to, existing, stat_error)) return;
    uint64_t avail = 0;
    if (fs_.free_bytes(to, avail) == 0 && source.size > avail) return void(refuse(what, too_big(source.size, avail)));
    const std::string part = work_part("copy");
    sweep_parts(to);
    std::unique_ptr<ranged_file> file;
    if (const int error = fs_.open_upload(to, part, file)) return void(refuse_error(what, error));
    start_work();
    uint32_t crc = 0;
    if (!fill_part(what, from, to, part, *file, source.size, source.size, true, crc)) return;
    const field &mtime = arg(cmd, "mtime");
    const field &mode = arg(cmd, "mode");
    const file_time when = mtime.what == field::form::time ? mtime.time : source.mtime;
    const uint32_t bits = mode.what == field::form::mode ? mode.mode & ~settings_.mode_mask : source.mode;
    if (const int error = fs_.commit_upload(to, part, *file, when, bits, replace)) {
        fs_.drop_upload(to, part);
        if (error == EAGAIN) return void(refuse(what, {'%', "IO", "the copy's part file was moved or removed"}));
        return void(refuse_error(what, error));
    }
    entry now;
    fs_.stat(to, now);
    log(what + ": " + size_text(source.size) + " bytes copied");
    reply("! COPY " + entry_words(now) + " " + crc_text(crc));
}

void server::expire_uploads() {
    const uint64_t now = link_.now_ms();
    for (auto it = uploads_.begin(); it != uploads_.end();) {
        if (now - it->second.last_used_ms < upload_idle_ms) {
            ++it;
            continue;
        }
        log("upload " + std::to_string(it->first) + " ended: no command named it for an hour");
        fs_.drop_upload(it->second.path, it->second.part);
        it = uploads_.erase(it);
    }
}

}  // namespace session::serving
