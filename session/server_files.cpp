// The server's operations on whole files and names: PUT (through its part
// file, resumed where one is usable), MKDIR, STAMP, REMOVE, RMDIR and
// RENAME.
#include <algorithm>
#include <cerrno>
#include <string>

#include "server_work.h"

namespace session::serving {

content_sum server::sum_of(const path_names &path, bool part, uint64_t prefix_bytes) {
    std::unique_ptr<reader> source;
    content_sum sum;
    if (const int error = fs_.open_read(path, part, source)) {
        sum.error = error;
        return sum;
    }
    sum = sum_content(*source, prefix_bytes, this);
    work_base_ += sum.size;
    return sum;
}

bool server::upload_busy(const path_names &path) {
    for (const auto &[handle, upload] : uploads_) {
        const path_names &p = upload.path;
        if (p.size() >= path.size() && std::equal(path.begin(), path.end(), p.begin())) return true;
    }
    return false;
}

// Looks at what stands at `path` for a command that writes a file
// there (PUT, UPLOAD): false after its refusal (a look that failed
// other than with ENOENT, something other than a regular file, an
// upload of it or below it open); else `existing` and `stat_error`
// (0 or ENOENT) say what is there.
bool server::file_may_be_written(const std::string &what, const path_names &path, entry &existing, int &stat_error) {
    stat_error = fs_.stat(path, existing);
    if (stat_error != 0 && stat_error != ENOENT) {
        refuse_error(what, stat_error);
        return false;
    }
    if (stat_error == 0 && existing.type != entry_type::file) {
        refuse_error(what, not_a_file(existing.type));
        return false;
    }
    if (upload_busy(path)) {
        refuse_code(what, "BUSY");
        return false;
    }
    return true;
}

// Old part files of path's folder go before a new one is made there;
// those of open uploads stay (R12.8).
void server::sweep_parts(const path_names &path, bool room_for_one) {
    if (path.empty()) return;
    std::vector<std::string> keep;
    for (const auto &[handle, upload] : uploads_) {
        const path_names &p = upload.path;
        if (p.size() == path.size() && std::equal(path.begin(), path.end() - 1, p.begin())) {
            keep.push_back(upload.part);
        }
    }
    part_limits limits = settings_.parts;
    if (!room_for_one) limits.per_folder += 1;  // the most a folder keeps, not one fewer
    fs_.sweep_parts(path, limits, keep);
}

namespace {

uint64_t path_bytes(const path_names &path) {
    uint64_t bytes = 0;
    for (const std::string &name : path) bytes += name.size() + held_name_overhead_bytes;
    return bytes;
}

}  // namespace

// One step of the walk through every folder (R12.8): up to
// walk_names_per_step names looked at, each folder swept once its
// names have been; a new walk an hour after the last one ended.
void server::walk_step() {
    if (settings_.read_only || !settings_.sweep_every_folder) return;
    if (!walk_.under_way) {
        if (link_.now_ms() < walk_.next_ms) return;
        walk_ = {};
        walk_.under_way = true;
        walk_.folders.emplace_back();
    }
    size_t budget = walk_names_per_step;
    while (budget > 0) {
        if (!walk_.in_folder && !walk_folder_names()) {
            walk_.under_way = false;
            walk_.next_ms = link_.now_ms() + walk_interval_ms;
            if (walk_.passed_folders > 0) {
                log("the sweep of part files passed over " + std::to_string(walk_.passed_folders) +
                    " folders beyond the " + std::to_string(walk_folders_max) + " (16 MiB of paths) it holds at once");
            }
            return;
        }
        budget -= std::min(budget, walk_.names.size() / 16 + 1);  // a name read costs less than one looked at
        for (; budget > 0 && !walk_.names.empty(); --budget) {
            path_names child = walk_.folder;
            child.push_back(std::move(walk_.names.back()));
            walk_.names.pop_back();
            entry e;
            if (fs_.stat(child, e) != 0 || e.type != entry_type::folder) continue;
            const uint64_t bytes = path_bytes(child);
            if (walk_.folders.size() < walk_folders_max && walk_.folder_bytes + bytes <= walk_folder_bytes_max) {
                walk_.folders.push_back(std::move(child));
                walk_.folder_bytes += bytes;
            } else {
                ++walk_.passed_folders;
            }
        }
        if (walk_.names.empty()) {
            path_names inside = walk_.folder;
            inside.emplace_back("x");  // any name: the sweep is of its folder
            sweep_parts(inside, false);
            walk_.in_folder = false;
        }
    }
}

// The names of the walk's next folder; false when none is left.  A
// folder whose names take more than held_names_bytes_max is swept, and
// only the folders among its first names are walked.
bool server::walk_folder_names() {
    while (!walk_.folders.empty()) {
        walk_.folder = std::move(walk_.folders.front());
        walk_.folders.pop_front();
        walk_.folder_bytes -= path_bytes(walk_.folder);
        walk_.names.clear();
        uint64_t bytes = 0;
        const int error = fs_.read_names(walk_.folder, settings_.folder_names_max, [&](std::string &&name, uint64_t) {
            bytes += name.size() + held_name_overhead_bytes;
            if (bytes > held_names_bytes_max) return false;
            walk_.names.push_back(std::move(name));
            return true;
        });
        if (error != 0 && error != ECANCELED) continue;  // gone, unreadable or too large: not swept
        walk_.in_folder = true;
        return true;
    }
    return false;
}

void server::broken_put(const path_names &path) {
    for (auto it = broken_parts_.begin(); it != broken_parts_.end(); ++it) {
        if (*it == path) {
            broken_parts_.erase(it);
            break;
        }
    }
    broken_parts_.push_back(path);
    while (broken_parts_.size() > settings_.parts_per_run) {
        fs_.drop_part(broken_parts_.front());
        broken_parts_.pop_front();
    }
}

void server::put(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const size_crc whole{arg(cmd, "size").number, arg(cmd, "crc").crc};
    const file_time mtime = arg(cmd, "mtime").time;
    const uint32_t mode = arg(cmd, "mode").mode & ~settings_.mode_mask;
    const std::string what = "PUT " + shown(path);
    start_work();
    entry existing;
    int stat_error = 0;
    if (!file_may_be_written(what, path, existing, stat_error)) return;
    if (stat_error == 0) {
        if (arg(cmd, "keep").number == 1) {
            log(what + ": kept the file that is there");
            return void(reply("! KEPT"));
        }
        if (existing.size == whole.size) {
            const content_sum there = sum_of(path, false, 0);
            if (there.error == ECANCELED) return;
            if (there.error == 0 && there.size == whole.size && there.crc == whole.crc) {
                log(what + ": unchanged");
                return void(reply("! SAME"));
            }
        }
    }
    // A usable part file: one link, this owner, no longer than the file.
    size_crc part;
    uint64_t part_bytes = 0;
    if (fs_.part_size(path, part_bytes) == 0 && part_bytes > 0 && part_bytes <= whole.size) {
        const content_sum sum = sum_of(path, true, part_bytes);
        if (sum.error == ECANCELED) return;
        if (sum.error == 0 && sum.size == part_bytes) part = {sum.size, sum.crc};
    }
    uint64_t avail = 0;
    if (fs_.free_bytes(path, avail) == 0 && whole.size - part.size > avail) {
        return void(refuse(what, too_big(whole.size - part.size, avail)));
    }
    if (whole.size == 0 || (part.size == whole.size && part.crc == whole.crc)) {
        if (whole.size == 0) {
            std::unique_ptr<writer> sink;
            sweep_parts(path);
            if (const int error = fs_.open_part(path, 0, sink)) return void(refuse_error(what, error));
            if (const int error = sink->finish()) return void(refuse_error(what, error));
        }
        return complete_put(path, whole, mtime, mode, what, 0);
    }
    std::unique_ptr<writer> sink;
    int error = 0;
    if (part.size > 0 && part.size < whole.size) {
        error = fs_.open_part(path, part.size, sink);
    } else {
        part = {};
        sweep_parts(path);
        error = fs_.open_part(path, 0, sink);
    }
    if (error != 0) return void(refuse_error(what, error));
    if (part.size > 0) {
        if (!reply("! RESUME " + size_text(part.size) + " " + crc_text(part.crc), false)) return;
    } else if (!reply("! SEND", false)) {
        return;
    }
    std::vector<uint64_t> starts{0};
    if (part.size > 0) starts.push_back(part.size);
    bool emptied = part.size == 0;
    const phase_outcome taken = take_upload(
        starts, whole.size,
        [&](uint64_t position, const uint8_t *bytes, size_t size) -> int {
            if (!emptied && position == 0) {
                // The client's first bytes differ: start the part file over.
                sink.reset();
                if (const int e = fs_.open_part(path, 0, sink)) return e;
                emptied = true;
            }
            emptied = true;
            return sink->write(bytes, size);
        },
        what);
    if (!taken.ok) {
        sink.reset();
        broken_put(path);  // the part file stays for a resume
        return;
    }
    int write_error = taken.write_error;
    if (write_error == 0) write_error = sink->finish();
    sink.reset();
    if (write_error != 0) {
        fs_.drop_part(path);
        return void(refuse_error(what, write_error));
    }
    complete_put(path, whole, mtime, mode, what, taken.start);
}

void server::complete_put(const path_names &path, const size_crc &whole, file_time mtime, uint32_t mode,
                          const std::string &what, uint64_t offset) {
    const content_sum written = sum_of(path, true, 0);
    if (written.error == ECANCELED) return;  // the part file stays
    if (written.error != 0) {
        fs_.drop_part(path);
        return void(refuse_error(what, written.error));
    }
    if (written.size != whole.size || written.crc != whole.crc) {
        fs_.drop_part(path);
        log(what + ": checksum mismatch: got " + size_text(written.size) + " bytes, crc " + crc_text(written.crc));
        return void(reply(mismatch_text(written.size, written.crc)));
    }
    if (const int error = fs_.commit_part(path, mtime, mode)) {
        fs_.drop_part(path);
        return void(refuse_error(what, error));
    }
    entry now;
    fs_.stat(path, now);
    log(what + ": " + size_text(whole.size) + " bytes" +
        (offset > 0 ? " (resumed at " + size_text(offset) + ")" : "") + ", verified");
    reply("! DONE " + entry_words(now));
}

void server::make_folder(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const std::string what = "MKDIR " + shown(path);
    entry self;
    const int stat_error = fs_.stat(path, self);
    bool made = false;
    if (stat_error == ENOENT) {
        if (const int error = fs_.make_folder(path)) return void(refuse_error(what, error));
        made = true;
        const uint32_t mode = 0777 & ~settings_.mode_mask;
        fs_.stat(path, self);
        if (self.mode != mode) fs_.set_stamp(path, self.mtime, mode);
    } else if (stat_error != 0) {
        return void(refuse_error(what, stat_error));
    } else if (self.type != entry_type::folder) {
        return void(refuse_error(what, self.type == entry_type::link ? ELOOP : EEXIST));
    }
    fs_.stat(path, self);
    log(what + (made ? ": made" : ": there already"));
    reply(std::string("! MKDIR ") + (made ? "made " : "there ") + entry_words(self));
}

// STAMP and CHMOD: the time (when given) and the mode set on the file
// or folder at path, and its entry now in the reply.
void server::set_stamp_of(const path_names &path, const std::string &word, std::optional<file_time> mtime,
                          std::optional<uint32_t> mode) {
    const std::string what = word + " " + shown(path);
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    if (self.type == entry_type::link) return void(refuse_error(what, ELOOP));
    if (self.type == entry_type::other) return void(refuse_error(what, EINVAL));
    if (const int error = fs_.set_stamp(path, mtime.value_or(self.mtime), mode.value_or(self.mode))) {
        return void(refuse_error(what, error));
    }
    fs_.stat(path, self);
    log(what + ": done");
    reply("! " + word + " " + entry_words(self));
}

void server::stamp(const command &cmd) {
    const field &mtime = arg(cmd, "mtime");
    const field &mode = arg(cmd, "mode");
    set_stamp_of(
        names(arg(cmd, "path")), "STAMP",
        mtime.what == field::form::time ? std::optional<file_time>(mtime.time) : std::nullopt,
        mode.what == field::form::mode ? std::optional<uint32_t>(mode.mode & ~settings_.mode_mask) : std::nullopt);
}

// The mode as the client names it, not less the mask (R8.21): a
// program's chmod on the mount.
void server::chmod(const command &cmd) {
    set_stamp_of(names(arg(cmd, "path")), "CHMOD", std::nullopt, arg(cmd, "mode").mode);
}

void server::remove(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const std::string what = "REMOVE " + shown(path);
    if (const int error = fs_.remove(path)) return void(refuse_error(what, error));
    log(what + ": done");
    reply("! REMOVE");
}

void server::remove_folder(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const std::string what = "RMDIR " + shown(path);
    if (upload_busy(path)) return void(refuse_code(what, "BUSY"));
    if (const int error = fs_.remove_folder(path)) return void(refuse_error(what, error));
    log(what + ": done");
    reply("! RMDIR");
}

void server::rename(const command &cmd) {
    const path_names from = names(arg(cmd, "from"));
    const path_names to = names(arg(cmd, "to"));
    const std::string what = "RENAME " + shown(from) + " " + shown(to);
    if (to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) {
        return void(refuse_code(what, "INVAL"));
    }
    if (upload_busy(from) || upload_busy(to)) return void(refuse_code(what, "BUSY"));
    if (from != to) {
        if (const int error = fs_.rename(from, to, arg(cmd, "replace").number == 1)) {
            return void(refuse_error(what, error));
        }
    }
    entry now;
    if (const int error = fs_.stat(to, now)) return void(refuse_error(what, error));
    log(what + ": done");
    reply("! RENAME " + entry_words(now));
}

}  // namespace session::serving
