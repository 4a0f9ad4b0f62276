// The client end of the session protocol (docs/session.md): commands and
// their replies, the plans of a push or pull, and each file's transfer
// with its end-to-end check, its retries and its resume.
#include "session/client.h"

#include <cerrno>
#include <cstring>

#include "session/memory_channel.h"

namespace session {

namespace {

constexpr int hello_attempts = 3;


path_names joined(const path_names &folder, const std::string &name) {
    path_names names = folder;
    names.push_back(name);
    return names;
}

std::string shown_path(const path_names &names) { return join_path(names); }

std::string type_words(entry_type type) {
    switch (type) {
    case entry_type::link: return "a symbolic link";
    case entry_type::other: return "a device, FIFO or socket";
    case entry_type::folder: return "a folder";
    case entry_type::file: return "a file";
    }
    return "an entry";
}

// Adds the plan's files and bytes to the totals before a run starts, so
// that the progress knows them.
void count_plan(const std::vector<step> &plan, run_tally &tally) {
    for (const step &item : plan) {
        if (item.what == step::kind::file) {
            ++tally.files_total;
            tally.bytes_total += item.item.size;
        }
    }
}

// True when ITEM is not to be tried: every file after the session broke
// off, which counts as failed, and the items the plan skips.  Either way
// it is noted.
bool passed_over(const step &item, run_observer &observer, run_tally &tally) {
    if (tally.broken) {
        if (item.what == step::kind::file) {
            ++tally.failed;
            observer.note(item.shown + ": not tried: the session broke off");
        }
        return true;
    }
    if (item.what == step::kind::skip) {
        ++tally.skipped;
        observer.note(item.shown + ": skipped: " + item.item.name);
        observer.file_ended(item.shown, "skipped", 0);
        return true;
    }
    return false;
}

}  // namespace

client::client(channel &link, const client_settings &settings) : link_(link), settings_(settings) {}

std::optional<reply_line> client::command(const std::string &line, uint32_t tag) {
    if (!link_.send_line(line)) {
        failure_ = link_.failure_words();
        return std::nullopt;
    }
    return wait_reply(tag);
}

std::optional<reply_line> client::wait_reply(uint32_t tag) {
    const uint64_t limit = limit_ms(link_.timeout_s());
    uint64_t deadline = link_.now_ms() + limit;
    std::optional<uint64_t> work_done;
    bool frames_came = false;
    frame incoming;
    for (;;) {
        const uint64_t now = link_.now_ms();
        if (now >= deadline) {
            if (frames_came) failure_ = "no progress within the time limit";
            return std::nullopt;
        }
        // A receive's limit of N seconds passes after N + 1 s or more: at
        // most 2 s past the deadline, and never a limit of 0, which would
        // only poll.
        const uint64_t left_s = (deadline - now + 999) / 1000;
        const auto receive_s = static_cast<int16_t>(left_s > 1 ? left_s - 1 : 1);
        if (!link_.receive_within(incoming, receive_s)) {
            failure_ = link_.failure_words();
            continue;
        }
        frames_came = true;
        if (incoming.type != 0) continue;
        const std::optional<reply_line> got = parse_reply_line(incoming.text());
        if (!got || got->tag != tag) continue;
        if (got->mark != mark_wait) return got;
        keep_alive_reply keep_alive;
        if (parse_reply(*got, keep_alive) && keep_alive.done && (!work_done || *keep_alive.done > *work_done)) {
            work_done = keep_alive.done;
            deadline = link_.now_ms() + limit;
        }
    }
}

std::optional<reply_line> client::command_again(const std::string &words, std::string &problem) {
    for (int attempt = 0; attempt <= file_retries; ++attempt) {
        const uint32_t tag = next_tag();
        std::optional<reply_line> answer = command(std::to_string(tag) + " " + words, tag);
        if (answer) return answer;
        problem = "no answer: " + failure_;
        // A lost reply: the session starts again and the command, which
        // may be repeated, goes again.
        std::string hello_problem;
        if (attempt == file_retries || !hello(hello_problem)) break;
    }
    return std::nullopt;
}

bool client::hello(std::string &problem) {
    const hello_command ours;
    for (int attempt = 0; attempt < hello_attempts; ++attempt) {
        const uint32_t tag = next_tag();
        // A hello that fails at once met frames the server still sends (a
        // data phase to a client that went away): the server is there, so
        // its frames are passed over for a time limit, which also gives it
        // the moment to see this end's call, before the next attempt.  A
        // hello that found nobody in its time limit is not waited for.
        const uint64_t sent_at = link_.now_ms();
        std::optional<reply_line> answer;
        if (link_.send_line(line_of(tag, ours))) {
            answer = wait_reply(tag);
        } else {
            failure_ = link_.failure_words();
            if (link_.now_ms() - sent_at < limit_ms(link_.timeout_s())) {
                const std::string why = failure_;
                answer = wait_reply(tag);
                if (!answer) failure_ = why;
            }
        }
        if (!answer) {
            problem = "no answer to the hello: " + failure_;
            continue;
        }
        hello_reply reply;
        if (parse_reply(*answer, reply)) {
            if (reply.protocol == ours.protocol && reply.version == ours.version) return true;
            problem = "the server speaks " + answer->rest_from(1) + ", this client " + ours.protocol + " " + ours.version;
            return false;
        }
        if (answer->mark == mark_refused) {
            problem = "the server refused the hello: " + answer->rest_from(0);
            return false;
        }
        problem = "an unexpected answer to the hello: " + answer->rest_from(0);
    }
    return false;
}

bool client::list(const path_names &remote, listing &out, std::string &problem) {
    const std::optional<reply_line> answer = command_again(words_of(list_command{join_path(remote)}), problem);
    if (!answer) return false;
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    list_reply reply;
    if (!parse_reply(*answer, reply)) {
        problem = "a malformed LIST reply";
        return false;
    }
    if (reply.count > settings_.list_max) {
        problem = "the server announces " + size_text(reply.count) + " entries, more than the " +
                  size_text(settings_.list_max) + " a listing may have here";
        return false;
    }
    out.kind = reply.kind;
    out.self.type = out.kind == 'd' ? entry_type::folder : entry_type::file;
    out.self.mtime = reply.mtime;
    out.self.mode = reply.mode;
    out.self.name = remote.empty() ? "." : remote.back();
    if (!receive_entries(reply.count, out, problem)) return false;
    if (out.kind == 'f' && out.entries.size() == 1) out.self = out.entries[0];
    return true;
}

// The entry lines of a listing: count of them in frames of whole lines,
// no frame empty, not one line more.
bool client::receive_entries(uint64_t count, listing &out, std::string &problem) {
    out.entries.clear();
    frame incoming;
    while (out.entries.size() < count) {
        if (!link_.receive(incoming)) {
            problem = "the listing broke off: " + link_.failure_words();
            return false;
        }
        if (incoming.type != 0) {
            problem = "a frame of type " + std::to_string(incoming.type) + " in the listing";
            return false;
        }
        if (incoming.size == 0) {
            problem = "an empty frame in the listing";
            return false;
        }
        const std::string_view block(reinterpret_cast<const char *>(incoming.bytes), incoming.size);
        for (size_t start = 0; start < block.size();) {
            const size_t end = block.find('\n', start);
            if (end == std::string_view::npos) {
                problem = "an entry line without its end";
                return false;
            }
            if (out.entries.size() == count) {
                problem = "the server sent more entries than the " + size_text(count) + " it announced";
                return false;
            }
            entry_line line;
            if (!parse_entry_line(block.substr(start, end - start), line, problem)) return false;
            entry item;
            item.type = static_cast<entry_type>(line.type);
            item.size = line.size;
            item.mtime = line.mtime;
            item.mode = line.mode;
            item.name = std::move(line.name);
            out.entries.push_back(std::move(item));
            start = end + 1;
        }
    }
    return true;
}

bool client::make_folder(const path_names &remote, std::string &problem) {
    const std::optional<reply_line> answer = command_again(words_of(mkdir_command{join_path(remote)}), problem);
    if (!answer) return false;
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    return true;
}

bool client::quit(std::string &problem) {
    const uint32_t tag = next_tag();
    const std::optional<reply_line> answer = command(line_of(tag, quit_command{}), tag);
    if (!answer) {
        problem = "no answer: " + failure_;
        return false;
    }
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    return true;
}

void client::plan_push(file_system &fs, size_t root, const path_names &local,
                       const path_names &remote_folder, std::vector<step> &plan) {
    entry item;
    step one;
    one.local_root = root;
    one.local = local;
    one.remote = joined(remote_folder, local.back());
    one.shown = shown_path(local);
    if (const int error = fs.stat(local, item)) {
        one.what = step::kind::skip;
        one.item.name = fs.error_words(error);
        plan.push_back(one);
        return;
    }
    one.item = item;
    if (item.type == entry_type::file) {
        one.what = step::kind::file;
        plan.push_back(one);
        return;
    }
    if (item.type != entry_type::folder) {
        one.what = step::kind::skip;
        one.item.name = type_words(item.type);
        plan.push_back(one);
        return;
    }
    one.what = step::kind::folder;
    plan.push_back(one);
    std::vector<entry> items;
    if (const int error = fs.list(local, items)) {
        step failed = one;
        failed.what = step::kind::skip;
        failed.item.name = "cannot list the folder: " + fs.error_words(error);
        plan.push_back(failed);
    }
    for (const entry &child : items) plan_push(fs, root, joined(local, child.name), one.remote, plan);
    one.what = step::kind::stamp;
    plan.push_back(one);
}

bool client::plan_pull(const path_names &remote, const path_names &local_folder,
                       std::vector<step> &plan, std::string &problem) {
    listing top;
    if (!list(remote, top, problem)) return false;
    const path_names local = remote.empty() ? local_folder : joined(local_folder, remote.back());
    if (top.kind == 'f') {
        step one;
        one.what = step::kind::file;
        one.local = local;
        one.remote = remote;
        one.item = top.self;
        one.shown = shown_path(remote);
        plan.push_back(one);
        return true;
    }
    return plan_pull_folder(remote, local, &top, plan, problem);
}

bool client::plan_pull_folder(const path_names &remote, const path_names &local, const listing *known,
                              std::vector<step> &plan, std::string &problem) {
    listing here;
    if (known != nullptr) {
        here = *known;
    } else if (!list(remote, here, problem)) {
        return false;
    }
    step folder;
    folder.what = step::kind::folder;
    folder.local = local;
    folder.remote = remote;
    folder.item = here.self;
    folder.shown = shown_path(remote);
    plan.push_back(folder);
    for (const entry &child : here.entries) {
        const path_names child_remote = joined(remote, child.name);
        const path_names child_local = joined(local, child.name);
        if (child.type == entry_type::folder) {
            if (!plan_pull_folder(child_remote, child_local, nullptr, plan, problem)) return false;
            continue;
        }
        step one;
        one.what = child.type == entry_type::file ? step::kind::file : step::kind::skip;
        one.local = child_local;
        one.remote = child_remote;
        one.item = child;
        one.shown = shown_path(child_remote);
        if (one.what == step::kind::skip) one.item.name = type_words(child.type);
        plan.push_back(one);
    }
    // The folder the user pulls into keeps its own time and mode.
    if (!local.empty()) {
        folder.what = step::kind::stamp;
        plan.push_back(folder);
    }
    return true;
}

bool client::recover(run_observer &observer) {
    std::string problem;
    if (hello(problem)) return true;
    observer.note("the session broke off: " + problem);
    return false;
}

void client::finish_file(outcome result, const step &item, bool resumed, const std::string &problem,
                         run_observer &observer, run_tally &tally) {
    switch (result) {
    case outcome::moved:
        ++tally.moved;
        tally.moved_bytes += item.item.size;
        if (resumed) ++tally.resumed;
        observer.file_ended(item.shown, resumed ? "resumed" : "copied", item.item.size);
        break;
    case outcome::unchanged:
        ++tally.unchanged;
        observer.file_ended(item.shown, "unchanged", item.item.size);
        break;
    case outcome::kept:
        ++tally.kept;
        observer.file_ended(item.shown, "kept", item.item.size);
        break;
    case outcome::failed:
    case outcome::failed_resync:
    case outcome::retry:
    case outcome::broken:
        ++tally.failed;
        observer.note(item.shown + ": failed: " + problem);
        observer.file_ended(item.shown, "failed", item.item.size);
        break;
    }
}

void client::push(std::vector<std::unique_ptr<file_system>> &locals, const std::vector<step> &plan,
                  bool no_clobber, run_observer &observer, run_tally &tally) {
    count_plan(plan, tally);
    for (const step &item : plan) {
        if (passed_over(item, observer, tally)) continue;
        std::string problem;
        switch (item.what) {
        case step::kind::skip:  // noted by passed_over
            break;
        case step::kind::folder:
            if (!make_folder(item.remote, problem)) observer.note(item.shown + ": " + problem);
            break;
        case step::kind::stamp: {
            const std::optional<reply_line> answer = command_again(
                words_of(stamp_command{join_path(item.remote), item.item.mtime, item.item.mode}), problem);
            if (!answer || answer->mark != mark_ok) {
                observer.note(item.shown + ": the folder's time and mode: " +
                              (answer ? answer->rest_from(0) : problem));
            }
            break;
        }
        case step::kind::file:
            copy_file(&client::push_file, *locals[item.local_root], item, no_clobber, "sending it again",
                      observer, tally);
            break;
        }
    }
}

void client::copy_file(attempt_fn attempt, file_system &fs, const step &item, bool no_clobber,
                       const char *again, run_observer &observer, run_tally &tally) {
    std::string problem;
    bool resumed = false;
    outcome result = outcome::failed;
    // Failed attempts, and breaks after which data had gone through
    // (the next attempt resumes, so they count apart).
    int failures = 0;
    int progressed_breaks = 0;
    for (;;) {
        result = (this->*attempt)(fs, item, no_clobber, observer, resumed, problem);
        if (result == outcome::broken) {
            if (moved_in_attempt_ > 0 && progressed_breaks < progress_attempts_max) {
                ++progressed_breaks;
            } else {
                ++failures;
            }
            if (failures <= file_retries) {
                observer.note(item.shown + ": " + problem + "; starting the session again");
                if (recover(observer)) continue;
            }
            tally.broken = true;
            break;
        }
        if (result == outcome::failed_resync) {
            // The server may still be sending: a hello stops it.
            if (!recover(observer)) tally.broken = true;
            break;
        }
        if (result != outcome::retry) break;
        if (++failures > file_retries) {
            problem += " (" + std::to_string(file_retries + 1) + " attempts)";
            break;
        }
        observer.note(item.shown + ": " + problem + "; " + again);
    }
    finish_file(result, item, resumed, problem, observer, tally);
}

client::outcome client::push_file(file_system &fs, const step &item, bool no_clobber,
                                  run_observer &observer, bool &resumed, std::string &problem) {
    observer.file_begins(item.shown, item.item.size);
    moved_in_attempt_ = 0;
    entry now;
    std::unique_ptr<reader> source;
    int error = fs.stat(item.local, now);
    if (error == 0) error = fs.open_read(item.local, false, source);
    if (error != 0) {
        problem = "cannot read it: " + fs.error_words(error);
        return outcome::failed;
    }
    const content_sum sum = sum_content(*source, 0, nullptr);
    if (sum.error != 0) {
        problem = "reading it failed: " + fs.error_words(sum.error);
        return outcome::failed;
    }
    const size_crc whole{sum.size, sum.crc};
    const uint32_t tag = next_tag();
    const std::string line = line_of(tag, put_command{join_path(item.remote), whole, now.mtime, now.mode, no_clobber});
    if (line.size() > line_max_bytes) {
        problem = "its path is too long for a command line";
        return outcome::failed;
    }
    const std::optional<reply_line> answer = command(line, tag);
    if (!answer) {
        problem = "no answer: " + failure_;
        return outcome::broken;
    }
    if (answer->mark != mark_ok) {
        problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
        return outcome::failed;
    }
    if (reply_is<put_same_reply>(*answer)) return outcome::unchanged;
    if (reply_is<put_kept_reply>(*answer)) return outcome::kept;
    uint64_t offset = 0;
    uint32_t prefix_crc = 0;
    put_resume_reply resume;
    if (parse_reply(*answer, resume)) {
        offset = resume_offset(fs, item, sum, resume.part, prefix_crc);
        if (!link_.send_line(line_of(tag, data_command{offset}))) {
            problem = "the DATA line could not be sent: " + link_.failure_words();
            return outcome::broken;
        }
        resumed = offset > 0;
        if (resumed) observer.bytes_kept(offset);
    } else if (!reply_is<put_send_reply>(*answer)) {
        problem = "an unexpected answer: " + answer->rest_from(0);
        return outcome::failed;
    }
    bool changed = false;
    if (!send_file_data(fs, item, offset, sum.size - offset, prefix_crc, sum.crc, observer, changed, problem)) {
        return outcome::broken;
    }
    return push_verdict(tag, changed, whole, problem);
}

uint64_t client::resume_offset(file_system &fs, const step &item, const content_sum &sum, const size_crc &part,
                               uint32_t &prefix_crc) {
    if (part.size > sum.size) return 0;
    std::unique_ptr<reader> again;
    uint32_t head = 0;
    if (fs.open_read(item.local, false, again) != 0 || !prefix_crc_of(*again, sum, part.size, head) ||
        head != part.crc) {
        return 0;
    }
    prefix_crc = head;
    return part.size;
}

bool client::send_file_data(file_system &fs, const step &item, uint64_t offset, uint64_t count,
                            uint32_t prefix_crc, uint32_t whole_crc, run_observer &observer, bool &changed,
                            std::string &problem) {
    // Exactly count bytes, padded with zeros if the file got shorter or
    // could not be read, so that the server's count ends where this
    // side's does.
    std::unique_ptr<reader> data;
    bool short_read = fs.open_read(item.local, false, data) != 0 || data->seek(offset) != 0;
    uint8_t block[data_frame_bytes];
    uint32_t tap = 0;
    uint64_t sent = 0;
    bool first = true;
    while (sent < count || first) {
        first = false;
        const uint64_t want = count - sent;
        const size_t chunk = want < sizeof block ? static_cast<size_t>(want) : sizeof block;
        size_t fill = 0;
        while (fill < chunk && !short_read) {
            const int64_t got = data->read(block + fill, chunk - fill);
            if (got <= 0) short_read = true;
            else fill += static_cast<size_t>(got);
        }
        if (fill < chunk) std::memset(block + fill, 0, chunk - fill);
        tap = crc_add(tap, block, fill);
        if (!link_.send_data(block, chunk)) {
            problem = "the send broke off: " + link_.failure_words();
            return false;
        }
        sent += chunk;
        moved_in_attempt_ += chunk;
        observer.bytes_moved(chunk);
    }
    const uint32_t sent_crc = offset > 0 ? crc_join(prefix_crc, tap, count) : tap;
    changed = short_read || sent_crc != whole_crc;
    return true;
}

client::outcome client::push_verdict(uint32_t tag, bool changed, const size_crc &whole, std::string &problem) {
    const std::optional<reply_line> answer = wait_reply(tag);
    if (!answer) {
        problem = "no answer after the data: " + failure_;
        return outcome::broken;
    }
    if (reply_is<put_done_reply>(*answer) && !changed) return outcome::moved;
    if (changed) {
        problem = "the file changed while it was sent";
        return outcome::retry;
    }
    put_mismatch_reply mismatch;
    if (parse_reply(*answer, mismatch)) {
        problem = "the server's copy differs (" + answer->rest_from(1) + " against " + size_text(whole.size) + " " +
                  crc_text(whole.crc) + ")";
        return outcome::retry;
    }
    problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
    return outcome::failed;
}

void client::pull(file_system &local, const std::vector<step> &plan, bool no_clobber,
                  run_observer &observer, run_tally &tally) {
    count_plan(plan, tally);
    for (const step &item : plan) {
        if (passed_over(item, observer, tally)) continue;
        switch (item.what) {
        case step::kind::skip:  // noted by passed_over
            break;
        case step::kind::folder:
            if (const int error = local.make_folder(item.local)) {
                observer.note(item.shown + ": cannot make the folder: " + local.error_words(error));
            }
            break;
        case step::kind::stamp:
            if (const int error = local.set_stamp(item.local, item.item.mtime, item.item.mode & ~settings_.mode_mask)) {
                observer.note(item.shown + ": the folder's time and mode: " + local.error_words(error));
            }
            break;
        case step::kind::file:
            copy_file(&client::pull_file, local, item, no_clobber, "fetching it again", observer, tally);
            break;
        }
    }
}

client::outcome client::pull_file(file_system &fs, const step &item, bool no_clobber,
                                  run_observer &observer, bool &resumed, std::string &problem) {
    observer.file_begins(item.shown, item.item.size);
    moved_in_attempt_ = 0;
    get_command ask;
    ask.path = join_path(item.remote);
    outcome settled = outcome::failed;
    if (!local_facts(fs, item, no_clobber, ask, settled, problem)) return settled;
    const uint32_t tag = next_tag();
    const std::string line = line_of(tag, ask);
    if (line.size() > line_max_bytes) {
        problem = "its path is too long for a command line";
        return outcome::failed;
    }
    const std::optional<reply_line> answer = command(line, tag);
    if (!answer) {
        problem = "no answer: " + failure_;
        return outcome::broken;
    }
    if (answer->mark != mark_ok) {
        problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
        return outcome::failed;
    }
    get_same_reply same;
    if (parse_reply(*answer, same)) return outcome::unchanged;
    get_send_reply send;
    if (!parse_reply(*answer, send)) {
        problem = "an unexpected answer: " + answer->rest_from(0);
        return outcome::failed;
    }
    resumed = send.from > 0;
    if (resumed) observer.bytes_kept(send.from);
    const outcome received = receive_file_data(fs, item, send, tag, observer, problem);
    if (received != outcome::moved) return received;
    return verify_local(fs, item, send, problem);
}

bool client::local_facts(file_system &fs, const step &item, bool no_clobber, get_command &ask, outcome &settled,
                         std::string &problem) {
    entry there;
    const int stat_error = fs.stat(item.local, there);
    if (stat_error == 0) {
        if (there.type != entry_type::file) {
            problem = type_words(there.type) + " of that name is here";
            return false;
        }
        if (no_clobber) {
            settled = outcome::kept;
            return false;
        }
        std::unique_ptr<reader> source;
        if (fs.open_read(item.local, false, source) == 0) {
            const content_sum sum = sum_content(*source, 0, nullptr);
            if (sum.error == 0) ask.have = size_crc{sum.size, sum.crc};
        }
    } else if (stat_error != ENOENT) {
        problem = fs.error_words(stat_error);
        return false;
    }
    uint64_t part_bytes = 0;
    std::unique_ptr<reader> source;
    if (fs.part_size(item.local, part_bytes) == 0 && part_bytes > 0 && fs.open_read(item.local, true, source) == 0) {
        const content_sum sum = sum_content(*source, 0, nullptr);
        if (sum.error == 0) ask.part = size_crc{sum.size, sum.crc};
    }
    return true;
}

client::outcome client::receive_file_data(file_system &fs, const step &item, const get_send_reply &send,
                                          uint32_t tag, run_observer &observer, std::string &problem) {
    uint64_t remaining = send.whole.size - send.from;
    uint64_t free_bytes = 0;
    if (fs.free_bytes(item.local, free_bytes) == 0 && free_bytes < remaining) {
        problem = "not enough free space here: " + size_text(remaining) + " bytes to come, " +
                  size_text(free_bytes) + " free";
        return outcome::failed_resync;
    }
    std::unique_ptr<writer> sink;
    if (const int error = fs.open_part(item.local, send.from, sink)) {
        problem = "cannot write the part file: " + fs.error_words(error);
        return outcome::failed_resync;
    }
    frame incoming;
    bool first = true;
    while (remaining > 0 || first) {
        first = false;
        const size_t count = remaining < data_frame_bytes ? static_cast<size_t>(remaining) : data_frame_bytes;
        if (!link_.receive(incoming)) {
            problem = "the data broke off: " + link_.failure_words() + "; the part file stays";
            return outcome::broken;
        }
        if (incoming.size != count || incoming.type != 0) {
            // An empty frame where data was due: the server could not read
            // the file on, and its reason follows at once.  What came stays
            // in the part file, for the next attempt to resume.
            if (incoming.size == 0 && incoming.type == 0) {
                const int error = sink->finish();
                sink.reset();
                const std::optional<reply_line> why = wait_reply(tag);
                if (error == 0 && why && why->mark == mark_failed) {
                    problem = "the server could not read it: " + why->rest_from(0);
                    return outcome::retry;
                }
            }
            problem = "the data broke off: a frame of " + std::to_string(incoming.size) + " bytes came in place of " +
                      std::to_string(count) + "; the part file stays";
            return outcome::broken;
        }
        if (const int error = sink->write(incoming.bytes, count)) {
            sink.reset();
            fs.drop_part(item.local);
            problem = "writing failed: " + fs.error_words(error) + "; stopped receiving";
            return outcome::failed_resync;
        }
        remaining -= count;
        moved_in_attempt_ += count;
        observer.bytes_moved(count);
    }
    if (const int error = sink->finish()) {
        sink.reset();
        fs.drop_part(item.local);
        problem = "writing failed: " + fs.error_words(error);
        return outcome::failed;
    }
    return outcome::moved;
}

client::outcome client::verify_local(file_system &fs, const step &item, const get_send_reply &send,
                                     std::string &problem) {
    std::unique_ptr<reader> back;
    if (const int error = fs.open_read(item.local, true, back)) {
        problem = "reading back failed: " + fs.error_words(error);
        return outcome::failed;
    }
    const content_sum written = sum_content(*back, 0, nullptr);
    back.reset();
    if (written.error != 0 || written.size != send.whole.size || written.crc != send.whole.crc) {
        fs.drop_part(item.local);
        problem = "the copy here differs (" + size_text(written.size) + " " + crc_text(written.crc) + " against " +
                  size_text(send.whole.size) + " " + crc_text(send.whole.crc) + ")";
        return outcome::retry;
    }
    if (const int error = fs.commit_part(item.local, send.mtime, send.mode & ~settings_.mode_mask)) {
        fs.drop_part(item.local);
        problem = "cannot put the file in place: " + fs.error_words(error);
        return outcome::failed;
    }
    return outcome::moved;
}

}  // namespace session
