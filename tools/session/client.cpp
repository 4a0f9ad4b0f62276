// The client end of the session protocol (docs/session.md): commands and
// their replies, the plans of a push or pull, and each file's transfer
// with its end-to-end check, its retries and its resume.
#include "client.h"

#include <cstdlib>
#include <cstring>

namespace session {

namespace {

constexpr int hello_attempts = 3;

// The encoded form travels as one word of a command line, where spaces part the words; parse_entry
// undoes the same encoding for the names in a listing.
std::string enc(const path_names &names) { return encode_path(join_path(names)); }

path_names joined(const path_names &folder, const std::string &name) {
    path_names names = folder;
    names.push_back(name);
    return names;
}

std::string shown_path(const path_names &names) { return join_path(names); }

// An entry line of a LIST reply: TYPE SIZE MTIME MODE NAME.
bool parse_entry(std::string_view line, entry &out, std::string &problem) {
    const std::vector<std::string_view> words = split_words(line);
    if (words.size() != 5 || words[0].size() != 1) {
        problem = "a malformed entry line";
        return false;
    }
    const char type = words[0][0];
    if (type != 'f' && type != 'd' && type != 'l' && type != 'o') {
        problem = "an entry of unknown type";
        return false;
    }
    const std::optional<uint64_t> size = parse_size(words[1]);
    const std::optional<file_time> mtime = parse_time(words[2]);
    const std::optional<uint32_t> mode = parse_mode(words[3]);
    const std::optional<std::string> name = decode_path(words[4]);
    if (!size || !mtime || !mode || !name) {
        problem = "a malformed entry line";
        return false;
    }
    // plan_pull joins this name onto a local path, so it must pass the local rules first. One
    // refused name fails the whole listing, and out is still untouched at that point.
    const std::string bad = check_name(*name);
    if (!bad.empty()) {
        problem = "the server sent a name that is refused here: " + bad;
        return false;
    }
    // The cast takes the letter itself as the enum's value, which is why the four letters are
    // checked above.
    out.type = static_cast<entry_type>(type);
    out.size = *size;
    out.mtime = *mtime;
    out.mode = *mode;
    out.name = *name;
    return true;
}

std::string type_words(entry_type type) {
    switch (type) {
    case entry_type::link: return "a symbolic link";
    case entry_type::other: return "a device, FIFO or socket";
    case entry_type::folder: return "a folder";
    case entry_type::file: return "a file";
    }
    // Reached only by a value outside the four cases.
    return "an entry";
}

// Adds the plan's files and bytes to the totals before a run starts, so
// that the progress knows them.
void count_plan(const std::vector<step> &plan, run_tally &tally) {
    for (const step &item : plan) {
        if (item.what == step::kind::file) {
            ++tally.files_total;
            // This is the size as it stood when the plan was made. finish_file adds the same
            // figure to moved_bytes, so the two totals stay comparable even if the file has since
            // changed.
            tally.bytes_total += item.item.size;
        }
    }
}

// True when ITEM is not to be tried: every file after the session broke
// off, which counts as failed, and the items the plan skips.  Either way
// it is noted.
bool passed_over(const step &item, run_observer &observer, run_tally &tally) {
    if (tally.broken) {
        // Folder and stamp steps are dropped without a note once the session is broken; only files
        // count as failed.
        if (item.what == step::kind::file) {
            ++tally.failed;
            observer.note(item.shown + ": not tried: the session broke off");
        }
        return true;
    }
    if (item.what == step::kind::skip) {
        ++tally.skipped;
        // In a skip step item.name does not hold a name but the reason for skipping, put there by
        // the plan methods.
        observer.note(item.shown + ": skipped: " + item.item.name);
        return true;
    }
    return false;
}

}  // namespace

client::client(int16_t timeout_s) : link_(timeout_s) {
    // A test setting: "duplicate:N" sends the run's N-th data frame twice,
    // "spoil:N" sends it with one bit turned.
    if (const char *setting = std::getenv("PARLINK_SESSION_TEST_FAULT")) {
        const std::string text = setting;
        const size_t colon = text.find(':');
        const std::string kind = text.substr(0, colon);
        // "spoil:3" gives frame 3. A setting without a colon gives 0, and so does one with no
        // digits after it.
        const uint64_t frame = colon == std::string::npos ? 0 : std::strtoull(text.c_str() + colon + 1, nullptr, 10);
        if (kind == "duplicate") duplicate_frame_ = frame;
        if (kind == "spoil") spoil_frame_ = frame;
    }
}

// The tag must be the number that opens line, since wait_reply matches on it. A failed send and a
// failed wait both give nullopt, so the caller cannot tell whether the server has carried the
// command out.
std::optional<reply> client::command(const std::string &line, uint32_t tag) {
    if (!link_.send_line(line)) return std::nullopt;
    return link_.wait_reply(tag);
}

// Used for LIST, MKDIR and STAMP, with at most file_retries + 1 tries. A try takes a new tag, so a
// late answer to an earlier one is passed over. An answer with any mark ends the loop, which
// leaves it to the caller to check for mark_ok.
std::optional<reply> client::command_again(const std::string &words, std::string &problem) {
    for (int attempt = 0; attempt <= file_retries; ++attempt) {
        const uint32_t tag = next_tag();
        std::optional<reply> answer = command(std::to_string(tag) + " " + words, tag);
        if (answer) return answer;
        problem = "no answer: " + channel::failure_words();
        // A lost reply: the session starts again and the command, which
        // may be repeated, goes again.
        std::string hello_problem;
        // No hello follows the last try, and a failed hello ends the loop early. Its words go into
        // hello_problem, so that problem still tells why the command itself got no answer.
        if (attempt == file_retries || !hello(hello_problem)) break;
    }
    return std::nullopt;
}

// Opens a session, and opens it anew after a break. A missing or unexpected answer is tried again,
// up to hello_attempts times; a refusal or another protocol name or version ends it at once, as
// repeating would bring the same answer.
bool client::hello(std::string &problem) {
    const std::string words = std::string(protocol_name) + " " + std::to_string(protocol_version);
    for (int attempt = 0; attempt < hello_attempts; ++attempt) {
        const uint32_t tag = next_tag();
        const std::optional<reply> answer = command(std::to_string(tag) + " HELLO " + words, tag);
        if (!answer) {
            problem = "no answer to the hello: " + channel::failure_words();
            continue;
        }
        if (answer->mark == mark_ok && !answer->words.empty() && answer->words[0] == "HELLO") {
            // Finding words at position 0 is a prefix test, so the server may add further words
            // after its name and version.
            if (answer->rest_from(1).rfind(words, 0) == 0) return true;
            problem = "the server speaks " + answer->rest_from(1) + ", this client " + words;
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

// The reply gives the kind, the number of entries, and the time and mode of the path itself; the
// entries follow as data frames. When false comes back, out may already be partly filled.
bool client::list(const path_names &remote, listing &out, std::string &problem) {
    const std::optional<reply> answer = command_again("LIST " + enc(remote), problem);
    if (!answer) return false;
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    uint64_t count = 0;
    file_time mtime;
    uint32_t mode = 0;
    bool good = answer->words.size() == 5 && answer->words[0] == "LIST" &&
                (answer->words[1] == "f" || answer->words[1] == "d");
    if (good) {
        const auto parsed_count = parse_size(answer->words[2]);
        const auto parsed_mtime = parse_time(answer->words[3]);
        const auto parsed_mode = parse_mode(answer->words[4]);
        good = parsed_count.has_value() && parsed_mtime.has_value() && parsed_mode.has_value();
        count = parsed_count.value_or(0);
        mtime = parsed_mtime.value_or(file_time{});
        mode = parsed_mode.value_or(0);
    }
    if (!good) {
        problem = "a malformed LIST reply";
        return false;
    }
    out.kind = answer->words[1][0];
    out.self.type = out.kind == 'd' ? entry_type::folder : entry_type::file;
    out.self.mtime = mtime;
    out.self.mode = mode;
    // The empty path is the server's root, which has no last name to take.
    out.self.name = remote.empty() ? "." : remote.back();
    out.entries.clear();
    frame incoming;
    // The count from the reply decides when to stop, as no end marker is looked for. With a count
    // of 0 no frame is received.
    while (out.entries.size() < count) {
        if (!link_.receive(incoming)) {
            problem = "the listing broke off: " + channel::failure_words();
            return false;
        }
        // The view lies in incoming and is good until the next receive; parse_entry copies what it
        // keeps.
        const std::string_view block(reinterpret_cast<const char *>(incoming.bytes), incoming.size);
        size_t start = 0;
        while (start < block.size()) {
            const size_t end = block.find('\n', start);
            // A frame may carry several entry lines, but a line must end in the frame it began in,
            // as nothing is carried over to the next one.
            if (end == std::string_view::npos) {
                problem = "an entry line without its end";
                return false;
            }
            entry item;
            if (!parse_entry(block.substr(start, end - start), item, problem)) return false;
            out.entries.push_back(std::move(item));
            start = end + 1;
        }
    }
    // The reply's own words hold no size, so for a single file the entry, which has one, replaces
    // self. plan_pull takes the file's step from there.
    if (out.kind == 'f' && out.entries.size() == 1) out.self = out.entries[0];
    return true;
}

bool client::make_folder(const path_names &remote, std::string &problem) {
    const std::optional<reply> answer = command_again("MKDIR " + enc(remote), problem);
    if (!answer) return false;
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    return true;
}

// Goes through command rather than command_again, so a lost answer is reported without opening a
// new session just to close it.
bool client::quit(std::string &problem) {
    const uint32_t tag = next_tag();
    const std::optional<reply> answer = command(std::to_string(tag) + " QUIT", tag);
    if (!answer) {
        problem = "no answer: " + channel::failure_words();
        return false;
    }
    if (answer->mark != mark_ok) {
        problem = answer->rest_from(0);
        return false;
    }
    return true;
}

// Appends the steps for one local path and, through recursion, for what lies under it. local must
// not be empty, since its last name becomes the remote one. A folder a holding a file b gives:
// folder a, file a/b, stamp a. Trouble with one item becomes a skip step and the rest of the plan
// goes on.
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
        // A copy, because one is used again for the stamp step and must keep the folder's own
        // entry.
        step failed = one;
        failed.what = step::kind::skip;
        failed.item.name = "cannot list the folder: " + fs.error_words(error);
        plan.push_back(failed);
    }
    for (const entry &child : items) plan_push(fs, root, joined(local, child.name), one.remote, plan);
    // The stamp comes after the contents, since adding files to a folder changes its modification
    // time.
    one.what = step::kind::stamp;
    plan.push_back(one);
}

// Unlike plan_push this stops at the first listing that fails. For the server's root, the empty
// path, the contents go straight into local_folder; otherwise the last remote name is added to it.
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
    // Passing top spares the folder a second LIST.
    return plan_pull_folder(remote, local, &top, plan, problem);
}

// known is the folder's listing if the caller has it, or null to fetch it here. Steps are appended
// in the order of plan_push: the folder, its contents, its stamp. On failure the steps added so
// far stay in plan, so a caller must not run it.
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
        // Comes after the paths and shown have been built from child.name, because it overwrites
        // the name in this step with the reason for skipping.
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

// Called once for each file that copy_file handles, and adds to just one of moved, unchanged, kept
// or failed. retry arrives here when the attempts are used up, and broken when the session could
// not be brought back; both count as failed.
void client::finish_file(outcome result, const step &item, bool resumed, const std::string &problem,
                         run_observer &observer, run_tally &tally) {
    switch (result) {
    case outcome::moved:
        ++tally.moved;
        // The planned size counts in full, also for a resumed file of which only the rest crossed
        // the link.
        tally.moved_bytes += item.item.size;
        if (resumed) ++tally.resumed;
        break;
    case outcome::unchanged: ++tally.unchanged; break;
    case outcome::kept: ++tally.kept; break;
    case outcome::failed:
    case outcome::retry:
    case outcome::broken:
        ++tally.failed;
        observer.note(item.shown + ": failed: " + problem);
        break;
    }
}

// Runs the steps strictly in plan order, which puts a folder before its files and its stamp after
// them. A folder or stamp that fails is noted and does not stop the run; its files are still
// tried.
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
            const std::optional<reply> answer = command_again(
                "STAMP " + enc(item.remote) + " " + time_text(item.item.mtime) + " " + mode_text(item.item.mode),
                problem);
            if (!answer || answer->mark != mark_ok) {
                // With an answer the reason is in the server's words; without one it is in
                // problem, set by command_again.
                observer.note(item.shown + ": the folder's time and mode: " +
                              (answer ? answer->rest_from(0) : problem));
            }
            break;
        }
        case step::kind::file:
            // local_root is the index given to plan_push, so locals must have the same order here
            // as when the plan was made.
            copy_file(&client::push_file, *locals[item.local_root], item, no_clobber, "sending it again",
                      observer, tally);
            break;
        }
    }
}

// Runs push_file or pull_file until its outcome is final. A retry repeats within the same session,
// a break needs a new hello first, and whatever else comes back ends the loop. The attempts keep
// no position between them: the next one asks the server again and resumes from the part that is
// there.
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
            // moved_in_attempt_ still belongs to the attempt that just broke. A break after some
            // data had moved leaves failures alone, up to progress_attempts_max times, so a large
            // file on a poor link can get through in pieces; later ones count like the rest.
            if (moved_in_attempt_ > 0 && progressed_breaks < progress_attempts_max) {
                ++progressed_breaks;
            } else {
                ++failures;
            }
            if (failures <= file_retries) {
                observer.note(item.shown + ": " + problem + "; starting the session again");
                if (recover(observer)) continue;
            }
            // Reached when failures exceed file_retries or the hello failed. From here on
            // passed_over turns away the steps that remain.
            tally.broken = true;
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
    // Cleared before the first return, since copy_file would otherwise take the bytes of an
    // earlier attempt for progress of this one.
    moved_in_attempt_ = 0;
    entry now;
    // The file is looked at anew in each attempt, so the time and mode sent are the present ones
    // and not those of the plan.
    if (const int error = fs.stat(item.local, now)) {
        problem = "cannot read it: " + fs.error_words(error);
        return outcome::failed;
    }
    std::unique_ptr<reader> source;
    if (const int error = fs.open_read(item.local, false, source)) {
        problem = "cannot read it: " + fs.error_words(error);
        return outcome::failed;
    }
    // No prefix sum is asked for, as the server's part size is not known yet. If it answers
    // RESUME, the block sums kept here give the crc of that prefix.
    const content_sum sum = sum_content(*source, 0, nullptr, nullptr);
    if (sum.error != 0) {
        problem = "reading it failed: " + fs.error_words(sum.error);
        return outcome::failed;
    }
    const uint32_t tag = next_tag();
    const std::string line = std::to_string(tag) + " PUT " + enc(item.remote) + " " +
                             size_text(sum.size) + " " + crc_text(sum.crc) + " " +
                             time_text(now.mtime) + " " + mode_text(now.mode) +
                             (no_clobber ? " 1" : " 0");
    // Checked before sending because send_line would refuse the line too, but that would look like
    // a broken link and cost new sessions for a path that cannot fit.
    if (line.size() > line_max_bytes) {
        problem = "its path is too long for a command line";
        return outcome::failed;
    }
    std::optional<reply> answer = command(line, tag);
    if (!answer) {
        problem = "no answer: " + channel::failure_words();
        return outcome::broken;
    }
    if (answer->mark != mark_ok) {
        problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
        return outcome::failed;
    }
    const std::string &word = answer->words.empty() ? std::string() : answer->words[0];
    if (word == "SAME") return outcome::unchanged;
    if (word == "KEPT") return outcome::kept;
    uint64_t offset = 0;
    uint32_t prefix_crc = 0;
    if (word == "RESUME" && answer->words.size() == 3) {
        const std::optional<uint64_t> part = parse_size(answer->words[1]);
        const std::optional<uint32_t> part_crc = parse_crc(answer->words[2]);
        if (part && part_crc && *part <= sum.size) {
            std::unique_ptr<reader> again;
            uint32_t head = 0;
            // Resuming needs proof that the server's part is the start of this very file: the crc
            // of the first part bytes here must equal the one it sent. With 3 MiB there of a 5 MiB
            // file, three block sums are joined and the last 2 MiB go out as 1024 frames.
            // Otherwise offset stays 0.
            if (fs.open_read(item.local, false, again) == 0 && prefix_crc_of(*again, sum, *part, head) &&
                head == *part_crc) {
                offset = *part;
                prefix_crc = head;
            }
        }
        // Sent after RESUME even when offset is 0, to tell the server where the data starts. It
        // repeats the tag of the PUT, and the closing reply is awaited under that tag.
        if (!link_.send_line(std::to_string(tag) + " DATA " + size_text(offset))) {
            problem = "the DATA line could not be sent: " + channel::failure_words();
            return outcome::broken;
        }
        resumed = offset > 0;
    } else if (word != "SEND") {
        problem = "an unexpected answer: " + answer->rest_from(0);
        return outcome::failed;
    }

    // The data: exactly size - offset bytes, padded with zeros if the file
    // got shorter or could not be read, so that the server's count ends
    // where this side's does.
    std::unique_ptr<reader> data;
    const int open_error = fs.open_read(item.local, false, data);
    static uint8_t block[data_frame_bytes];
    // The open error is tested first, as data has no reader to seek in when opening failed.
    bool short_read = open_error != 0 || data->seek(offset) != 0;
    const uint64_t count = sum.size - offset;
    uint32_t tap = 0;
    uint64_t sent = 0;
    bool first = true;
    // first makes the loop run once even with nothing left to send, so an empty file goes out as
    // one frame of 0 bytes. 5000 bytes go as 2048, 2048 and 904.
    while (sent < count || first) {
        first = false;
        const uint64_t want = count - sent;
        const size_t chunk = want < sizeof block ? static_cast<size_t>(want) : sizeof block;
        size_t fill = 0;
        // A read may give less than asked, so the chunk is filled up in a loop. Once short_read is
        // set it stays set, and the remaining chunks are zeros throughout.
        while (fill < chunk && !short_read) {
            const int64_t got = data->read(block + fill, chunk - fill);
            if (got <= 0) short_read = true;
            else fill += static_cast<size_t>(got);
        }
        if (fill < chunk) std::memset(block + fill, 0, chunk - fill);
        // Taken before the test fault below touches the block, so tap stands for the bytes read
        // from the file and a spoiled frame shows up as a difference at the server.
        tap = crc_add(tap, block, fill);
        ++data_frames_;
        if (data_frames_ == spoil_frame_ && chunk > 0) block[chunk / 2] ^= 0x10;
        if (!link_.send_data(block, chunk)) {
            problem = "the send broke off: " + channel::failure_words();
            return outcome::broken;
        }
        if (data_frames_ == duplicate_frame_ && !link_.send_data(block, chunk)) {
            problem = "the send broke off: " + channel::failure_words();
            return outcome::broken;
        }
        sent += chunk;
        moved_in_attempt_ += chunk;
        observer.bytes_moved(chunk);
    }
    // The prefix was not sent, so its crc is joined in front to get a sum over the whole file. If
    // the file was altered between the first reading and this one, the result no longer equals
    // sum.crc.
    const uint32_t sent_crc = offset > 0 ? crc_join(prefix_crc, tap, count) : tap;
    const bool changed = short_read || sent_crc != sum.crc;
    // Awaited even when the file is known to have changed, so that this reply is taken off the
    // link before the next command.
    answer = link_.wait_reply(tag);
    if (!answer) {
        problem = "no answer after the data: " + channel::failure_words();
        return outcome::broken;
    }
    if (answer->mark == mark_ok && !answer->words.empty() && answer->words[0] == "DONE" && !changed) {
        return outcome::moved;
    }
    // Comes before the MISMATCH case, as a change on this side would itself explain a difference
    // at the server. The next attempt sums the file afresh.
    if (changed) {
        problem = "the file changed while it was sent";
        return outcome::retry;
    }
    if (answer->mark == mark_failed && !answer->words.empty() && answer->words[0] == "MISMATCH") {
        problem = "the server's copy differs (" + answer->rest_from(1) + " against " +
                  size_text(sum.size) + " " + crc_text(sum.crc) + ")";
        return outcome::retry;
    }
    problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
    return outcome::failed;
}

// Folders and stamps are local work here and use the link only in the planning; their errors are
// noted without ending the run. Files go through copy_file with pull_file as the attempt.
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
            if (const int error = local.set_stamp(item.local, item.item.mtime, item.item.mode)) {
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
    // Size and crc of the file already here, sent with the GET so that the server can answer SAME.
    // The dashes stand for no such file, and also for one that could not be read.
    std::string have = "- -";
    entry there;
    const int stat_error = fs.stat(item.local, there);
    if (stat_error == 0) {
        if (there.type != entry_type::file) {
            problem = type_words(there.type) + " of that name is here";
            return outcome::failed;
        }
        // Decided before any summing or command, so a kept file costs no traffic.
        if (no_clobber) return outcome::kept;
        std::unique_ptr<reader> source;
        if (fs.open_read(item.local, false, source) == 0) {
            const content_sum sum = sum_content(*source, 0, nullptr, nullptr);
            if (sum.error == 0) have = size_text(sum.size) + " " + crc_text(sum.crc);
        }
    } else if (stat_error != ENOENT) {
        problem = fs.error_words(stat_error);
        return outcome::failed;
    }
    std::string part = "- -";
    uint64_t part_bytes = 0;
    if (fs.part_size(item.local, part_bytes) == 0 && part_bytes > 0) {
        std::unique_ptr<reader> source;
        // true opens the part file, left by an earlier attempt or run, in place of the file
        // itself.
        if (fs.open_read(item.local, true, source) == 0) {
            const content_sum sum = sum_content(*source, 0, nullptr, nullptr);
            if (sum.error == 0) {
                // The size actually summed replaces the one from part_size, so the later test of
                // offset uses the same figure the server was told.
                part_bytes = sum.size;
                part = size_text(sum.size) + " " + crc_text(sum.crc);
            }
        }
    }
    const uint32_t tag = next_tag();
    const std::string line = std::to_string(tag) + " GET " + enc(item.remote) + " " + have + " " + part;
    if (line.size() > line_max_bytes) {
        problem = "its path is too long for a command line";
        return outcome::failed;
    }
    const std::optional<reply> answer = command(line, tag);
    if (!answer) {
        problem = "no answer: " + channel::failure_words();
        return outcome::broken;
    }
    if (answer->mark != mark_ok) {
        problem = (answer->mark == mark_refused ? "refused: " : "the server failed: ") + answer->rest_from(0);
        return outcome::failed;
    }
    const std::vector<std::string> &words = answer->words;
    // SAME and SEND both carry size, crc, time and mode; SEND adds the offset at which the data
    // starts.
    const bool same = words.size() == 5 && words[0] == "SAME";
    const bool send = words.size() == 6 && words[0] == "SEND";
    uint64_t size = 0;
    uint32_t crc = 0;
    file_time mtime;
    uint32_t mode = 0;
    uint64_t offset = 0;
    bool good = same || send;
    if (good) {
        const auto parsed_size = parse_size(words[1]);
        const auto parsed_crc = parse_crc(words[2]);
        const auto parsed_mtime = parse_time(words[3]);
        const auto parsed_mode = parse_mode(words[4]);
        const auto parsed_offset = send ? parse_size(words[5]) : std::optional<uint64_t>(0);
        good = parsed_size && parsed_crc && parsed_mtime && parsed_mode && parsed_offset;
        size = parsed_size.value_or(0);
        crc = parsed_crc.value_or(0);
        mtime = parsed_mtime.value_or(file_time{});
        mode = parsed_mode.value_or(0);
        offset = parsed_offset.value_or(0);
        // Keeps size - offset below from wrapping around to a huge count.
        good = good && offset <= size;
    }
    if (!good) {
        problem = "an unexpected answer: " + answer->rest_from(0);
        return outcome::failed;
    }
    if (same) return outcome::unchanged;
    std::unique_ptr<writer> sink;
    int write_error = 0;
    // An offset beyond the part here would leave a gap. The error does not stop the receiving: the
    // server sends its frames regardless, and they are taken off the link so that the next command
    // finds it in step. sink stays null then, hence the test of write_error before each use.
    if (offset > part_bytes) write_error = ERANGE;
    else write_error = fs.open_part(item.local, offset, sink);
    resumed = offset > 0;
    uint64_t remaining = size - offset;
    frame incoming;
    bool first = true;
    while (remaining > 0 || first) {
        first = false;
        // The length of a frame follows from what remains: 5000 bytes must come as 2048, 2048 and
        // 904, and an empty file as one frame of 0. Any other length means that the two ends are
        // out of step.
        const size_t count = remaining < data_frame_bytes ? static_cast<size_t>(remaining) : data_frame_bytes;
        if (!link_.receive(incoming)) {
            problem = "the data broke off: " + channel::failure_words() + "; the part file stays";
            return outcome::broken;
        }
        if (incoming.size != count) {
            // An empty frame where data was due: the server could not read
            // the file on, and its reason follows at once.  What came stays
            // in the part file, for the next attempt to resume.
            if (incoming.size == 0) {
                // The part is finished and its writer released before the retry, which opens the
                // same file to sum it.
                if (write_error == 0) write_error = sink->finish();
                sink.reset();
                const std::optional<reply> why = link_.wait_reply(tag);
                if (why && why->mark == mark_failed) {
                    problem = "the server could not read it: " + why->rest_from(0);
                    return outcome::retry;
                }
            }
            problem = "the data broke off: a frame of " + std::to_string(incoming.size) +
                      " bytes came in place of " + std::to_string(count) + "; the part file stays";
            return outcome::broken;
        }
        // The first error is kept and the later writes are skipped, while the counting goes on as
        // before.
        if (write_error == 0) write_error = sink->write(incoming.bytes, count);
        remaining -= count;
        moved_in_attempt_ += count;
        observer.bytes_moved(count);
    }
    if (write_error == 0) write_error = sink->finish();
    sink.reset();
    if (write_error != 0) {
        // After a write error the content of the part is in doubt, so it is dropped and a later
        // pull does not resume from it.
        fs.drop_part(item.local);
        problem = "writing failed: " + fs.error_words(write_error);
        return outcome::failed;
    }
    std::unique_ptr<reader> back;
    if (const int error = fs.open_read(item.local, true, back)) {
        problem = "reading back failed: " + fs.error_words(error);
        return outcome::failed;
    }
    // Sums the part as read back rather than the frames as they came, so the check also covers the
    // writing and the bytes of an earlier attempt that this one built on.
    const content_sum written = sum_content(*back, 0, nullptr, nullptr);
    back.reset();
    if (written.error != 0 || written.size != size || written.crc != crc) {
        // The sum does not tell where the difference lies, so the whole part goes and the retry
        // starts at offset 0.
        fs.drop_part(item.local);
        problem = "the copy here differs (" + size_text(written.size) + " " + crc_text(written.crc) +
                  " against " + size_text(size) + " " + crc_text(crc) + ")";
        return outcome::retry;
    }
    // Up to here the data went to the part file; this step puts it under its own name, with the
    // time and mode from the SEND reply. It must stay last, after size and crc have matched.
    if (const int error = fs.commit_part(item.local, mtime, mode)) {
        fs.drop_part(item.local);
        problem = "cannot put the file in place: " + fs.error_words(error);
        return outcome::failed;
    }
    return outcome::moved;
}

}  // namespace session
