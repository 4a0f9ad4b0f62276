// The server's reading operations: STAT, LIST (a folder page by page),
// READ, GET, SPACE and FREE.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <string>
#include <vector>

#include "server_work.h"

namespace session::serving {

void server::stat(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error("STAT " + shown(path), error));
    reply("! STAT " + entry_words(self));
}

void server::list(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const field &after = arg(cmd, "after");
    const std::string what = "LIST " + shown(path);
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    folder_page page;
    if (self.type == entry_type::folder) {
        start_work();
        const int error = folder_page_of(path, self.mtime, after.what == field::form::none ? "" : after.text, page);
        if (error == ECANCELED) return;  // dropped: the client went or a new command came
        if (error == EFBIG) {
            return void(refuse(what, {'%', "IO", "the folder has more than " +
                                                     std::to_string(settings_.folder_names_max) + " entries"}));
        }
        if (error != 0) return void(refuse_error(what, error));
    } else if (self.type == entry_type::file) {
        if (after.what == field::form::none) page.entries.push_back(self);
    } else {
        return void(refuse_error(what, self.type == entry_type::link ? ELOOP : EINVAL));
    }
    const std::vector<entry> &items = page.entries;
    const size_t count = items.size();
    const bool more = page.more;
    const char kind = self.type == entry_type::folder ? 'd' : 'f';
    if (!reply("! LIST " + std::string(1, kind) + " " + time_text(self.mtime) + " " + mode_text(self.mode) +
               " " + std::to_string(count) + (more ? " 1" : " 0"))) {
        return;
    }
    std::string text;
    for (const entry &e : items) {
        text += entry_text({static_cast<char>(e.type), e.type == entry_type::file ? e.size : 0, e.mtime, e.mode,
                            e.name}) +
                "\n";
    }
    if (!send_lines(text)) return;
    log(what + ": " + std::to_string(count) + (count == 1 ? " entry" : " entries") + " sent" +
        (more ? ", more to come" : ""));
}

// The encoder of this session's D and L frames: off at version 2 (raw
// frames as version 2 sends them), else as COMPRESS asked (R18.3).
block_encoder &server::encoder() {
    if (!encoder_) encoder_ = std::make_unique<block_encoder>(agreed().compressed_data() ? sending_ : compression{compression::how::off, 0});
    return *encoder_;
}

namespace {

// The whole lines at the start of data that fit one L frame (R8.2).
size_t whole_lines(const uint8_t *data, size_t size) {
    size_t fits = 0;
    for (size_t i = 0; i < size && i < frame_payload_max; ++i) {
        if (data[i] == '\n') fits = i + 1;
    }
    return fits;
}

}  // namespace

// A page's entry lines as L frames, in blocks of whole lines (R18.4).
bool server::send_lines(const std::string &text) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text.data());
    const frame_sender send = [this](frame_kind kind, uint64_t position, std::string_view payload) {
        return send_data_frame(kind, position, payload);
    };
    encoder().phase_begins();
    for (size_t at = 0; at < text.size();) {
        size_t size = 0;
        for (size_t next = at; next < text.size() && next - at < block_max;) {
            const size_t end = text.find('\n', next) + 1;
            if (end - at > block_max) break;
            size = end - at;
            next = end;
        }
        if (!send_block(encoder(), frame_kind::listing, at, bytes + at, size, send, whole_lines)) return false;
        at += size;
    }
    return true;
}

// A page of the folder at path (R8.2).  Its names are read once and
// kept sorted while the client pages through it, so that each page
// costs its own entries, not the folder's: the next page (AFTER the
// last name of the page before, the folder's time unchanged) comes
// from the names kept.  A folder whose names take more than
// held_names_bytes_max is read in one pass for each page that keeps
// only the page's names.
int server::folder_page_of(const path_names &path, file_time mtime, const std::string &after, folder_page &page) {
    const bool next_page = !after.empty() && kept_.path == path && kept_.mtime == mtime && kept_.last == after;
    if (!next_page) {
        kept_ = {};
        uint64_t bytes = 0;
        bool too_many = false;
        std::vector<std::string> names;
        const int error = fs_.read_names(path, settings_.folder_names_max, [&](std::string &&name, uint64_t read) {
            if (read % 256 == 0 && !working(read)) return false;
            bytes += name.size() + held_name_overhead_bytes;
            too_many = bytes > held_names_bytes_max;
            if (!too_many) names.push_back(std::move(name));
            return !too_many;
        });
        if (too_many || error == ENOTSUP) {
            return fs_.list_page(path, after, list_page_max, settings_.folder_names_max,
                                 [this](uint64_t read) { return working(read); }, page);
        }
        if (error != 0) return error;
        // Sorting a large folder's names takes a while: it starts with
        // a keep-alive's full spacing ahead of it.
        if (names.size() >= large_folder_names && !keep_alive_now()) return ECANCELED;
        std::sort(names.begin(), names.end());  // by their bytes, as std::string compares
        kept_.path = path;
        kept_.mtime = mtime;
        kept_.names = std::move(names);
    }
    const std::vector<std::string> &names = kept_.names;
    auto at = after.empty() ? names.begin() : std::upper_bound(names.begin(), names.end(), after);
    for (; at != names.end() && page.entries.size() < list_page_max; ++at) {
        path_names child = path;
        child.push_back(*at);
        entry e;
        if (fs_.stat(child, e) != 0) continue;  // gone since the folder was read
        e.name = *at;
        page.entries.push_back(std::move(e));
    }
    page.more = at != names.end();
    kept_.last = page.entries.empty() ? after : page.entries.back().name;
    return 0;
}

// Sends count bytes of source from offset as D frames; the crc32 of
// what was sent.  A read error or a file that got shorter ends the
// phase with its reply in place of the next frame; false then, or
// when the phase ended early.
bool server::send_file(reader &source, uint64_t offset, uint64_t count, uint32_t &crc, const std::string &what) {
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(count, block_max)));
    const frame_sender send = [this](frame_kind kind, uint64_t position, std::string_view payload) {
        return send_data_frame(kind, position, payload);
    };
    uint64_t sent = 0;
    crc = 0;
    encoder().phase_begins();
    const block_counts before = encoder().counts;
    while (sent < count) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - sent, block.size()));
        size_t fill = 0;
        while (fill < chunk) {
            const int64_t got = source.read(block.data() + fill, chunk - fill);
            if (got < 0) return refuse_error(what, static_cast<int>(-got)), false;
            if (got == 0) return refuse_code(what, "CHANGED"), false;
            fill += static_cast<size_t>(got);
        }
        if (!send_block(encoder(), frame_kind::download, offset + sent, block.data(), fill, send)) return false;
        crc = crc_add(crc, block.data(), fill);
        sent += fill;
    }
    const block_counts &after = encoder().counts;
    if (after.compressed_blocks > before.compressed_blocks) {
        log(what + ": " + std::to_string(after.compressed_blocks - before.compressed_blocks) + " compressed blocks, " +
            std::to_string(after.cable - before.cable) + " bytes on the cable for " + std::to_string(count));
    }
    return true;
}

void server::read(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const uint64_t offset = arg(cmd, "offset").number;
    const uint64_t length = arg(cmd, "length").number;
    const std::string what = "READ " + shown(path);
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    if (self.type != entry_type::file) return void(refuse_error(what, not_a_file(self.type)));
    std::unique_ptr<reader> source;
    if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
    const uint64_t count = offset >= self.size ? 0 : std::min(length, self.size - offset);
    if (count > 0) {
        if (const int error = source->seek(offset)) return void(refuse_error(what, error));
    }
    uint32_t crc = 0;
    if (!send_file(*source, offset, count, crc, what)) return;
    reply("! READ " + size_text(count) + " " + crc_text(crc) + " " + size_text(self.size) + " " +
          time_text(self.mtime));
}

void server::get(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const field &have = arg(cmd, "have");
    const field &part = arg(cmd, "part");
    const std::string what = "GET " + shown(path);
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    if (self.type != entry_type::file) return void(refuse_error(what, not_a_file(self.type)));
    start_work();
    const bool has_part = part.what == field::form::pair;
    const content_sum sum = sum_of(path, false, has_part ? part.pair.size : 0);
    if (sum.error == ECANCELED) return;
    if (sum.error != 0) return void(refuse_error(what, sum.error));
    const std::string facts = size_text(sum.size) + " " + crc_text(sum.crc) + " " + time_text(self.mtime) +
                              " " + mode_text(self.mode);
    if (have.what == field::form::pair && have.pair == size_crc{sum.size, sum.crc}) {
        log(what + ": unchanged");
        return void(reply("! SAME " + facts));
    }
    uint64_t offset = 0;
    if (has_part && part.pair.size > 0 && part.pair.size <= sum.size && part.pair.crc == sum.prefix_crc) {
        offset = part.pair.size;
    }
    std::unique_ptr<reader> source;
    if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
    if (const int error = source->seek(offset)) return void(refuse_error(what, error));
    if (!reply("! SEND " + facts + " " + size_text(offset))) return;
    uint32_t crc = 0;
    if (send_file(*source, offset, sum.size - offset, crc, what)) {
        log(what + ": " + size_text(sum.size - offset) + " bytes sent" +
            (offset > 0 ? " (resumed at " + size_text(offset) + ")" : ""));
    }
}

void server::space(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    uint64_t avail = 0;
    uint64_t total = 0;
    const std::string what = "SPACE " + shown(path);
    if (const int error = fs_.space(path, avail, total)) return void(refuse_error(what, error));
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    log(what + ": " + size_text(avail) + " bytes available of " + size_text(total));
    reply("! SPACE " + size_text(std::min(avail, limit)) + " " + size_text(std::min(total, limit)));
}

// SPACE's counts and the free count, the superuser's reserve among it
// (R8.20).
void server::free_space(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    uint64_t avail = 0;
    uint64_t free = 0;
    uint64_t total = 0;
    int error = fs_.space(path, avail, total);
    if (error == 0) error = fs_.space_free(path, free);
    const std::string what = "FREE " + shown(path);
    if (error != 0) return void(refuse_error(what, error));
    const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    log(what + ": " + size_text(free) + " bytes free, " + size_text(avail) + " of them available, of " +
        size_text(total));
    reply("! FREE " + size_text(std::min(avail, limit)) + " " + size_text(std::min(std::max(free, avail), limit)) +
          " " + size_text(std::min(total, limit)));
}

}  // namespace session::serving

namespace session::serving {

// COMPRESS: how this session's D and L frames go from here on (R18.3); a
// command of version 3 only.
void server::compress(const command &cmd) {
    if (!agreed().compressed_data()) return void(refuse_code("COMPRESS", "UNKNOWN"));
    const std::optional<compression> setting = parse_compression(arg(cmd, "setting").text);
    assert(setting);  // the parser takes only the setting's forms
    if (!setting) return;
    sending_ = *setting;
    encoder_.reset();
    reply("! COMPRESS " + compression_text(sending_));
}

}  // namespace session::serving
