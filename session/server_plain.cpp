// A plain file transfer (parlink send) into the serving end: stored under
// a name of its time, never over an entry that is there.
#include <algorithm>
#include <ctime>
#include <string>

#include "server_work.h"

namespace session::serving {

// The n-th name (1 to plain_name_suffixes) a plain transfer whose
// first chunk came at `when` may get: parlink-send-TIME, then -2 ...
std::string server::plain_name(file_time when, int n) {
    const time_t seconds = static_cast<time_t>(when.seconds);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "parlink-send-%Y%m%d-%H%M%S", &parts);
    return n == 1 ? std::string(text) : text + ("-" + std::to_string(n));
}

// The first of those names that is free now; 0 when none is.
int server::free_plain_name(file_time when) {
    for (int n = 1; n <= plain_name_suffixes; ++n) {
        entry there;
        if (fs_.stat({plain_name(when, n)}, there) == ENOENT) return n;
    }
    return 0;
}

// Renames a received plain transfer to the first of its names, from
// the n-th on, that is free at the moment of the rename: never over
// an entry that came to a name after it was picked.
int server::store_plain(const std::string &part, ranged_file &file, file_time when, int n, std::string &name) {
    for (; n <= plain_name_suffixes; ++n) {
        name = plain_name(when, n);
        const int error = fs_.commit_upload({name}, part, file, wall_now(), 0666 & ~settings_.mode_mask, false);
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

void server::plain_transfer(incoming &first) {
    if (first.type != 1) {
        refuse_plain("its chunks came without a first chunk");
        return;
    }
    if (settings_.read_only) {
        refuse_plain("the server is read-only");
        return;
    }
    const file_time first_came = wall_now();
    const int name_number = free_plain_name(first_came);
    if (name_number == 0) {
        refuse_plain("no free name for it");
        return;
    }
    const path_names path{plain_name(first_came, name_number)};  // its folder: the served folder's top
    const std::string part = work_part("send");
    std::unique_ptr<ranged_file> file;
    if (const int error = fs_.open_upload(path, part, file)) {
        refuse_plain("it cannot be written: " + fs_.error_words(error));
        return;
    }
    uint64_t size = 0;
    incoming item = std::move(first);
    for (;;) {
        if (size + item.payload.size() > settings_.plain_transfer_max) {
            fs_.drop_upload(path, part);
            refuse_plain("it grew past " + size_text(settings_.plain_transfer_max) + " bytes");
            return;
        }
        if (const int error = file->write_at(size, reinterpret_cast<const uint8_t *>(item.payload.data()),
                                             item.payload.size())) {
            fs_.drop_upload(path, part);
            refuse_plain("writing failed: " + fs_.error_words(error));
            return;
        }
        size += item.payload.size();
        if (item.type == 3) break;
        if (!next(item, link_.timeout_s()) || item.what != piece_class::plain_chunk || item.type == 1) {
            fs_.drop_upload(path, part);
            log("a plain file transfer (parlink send) broke off after " + size_text(size) +
                " bytes; nothing was stored");
            if (item.what != piece_class::plain_chunk || item.type == 1) held_.push_front(std::move(item));
            return;
        }
    }
    int error = file->sync();
    std::string name;
    if (error == 0) error = store_plain(part, *file, first_came, name_number, name);
    if (error != 0) {
        fs_.drop_upload(path, part);
        log("a plain file transfer (parlink send) could not be stored: " + fs_.error_words(error));
        return;
    }
    log("stored a plain file transfer (parlink send) of " + size_text(size) + " bytes as " + name);
}

// The sender fails on its time limit: nothing is taken from the link
// until it has not called for 1 s.
void server::refuse_plain(const std::string &reason) {
    log("refused a plain file transfer (parlink send): " + reason + "; the sender fails on its time limit");
    held_.clear();
    link_.stay_silent(burst_gap_ms);
}

}  // namespace session::serving
