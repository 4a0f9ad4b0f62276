// The client end of the session protocol, version 2 (docs/session.md):
// the hello and the session it opens, one exchange per command with a
// hello and a repeat when its reply was lost, the operations of a mounted
// folder, the plans of a push or pull, and each file's transfer with its
// end-to-end check, its retries and its resume.
#include "session/client.h"
#include "client_work.h"
#include "session/delta.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "session/memory_channel.h"

namespace session {

namespace {

// The waiting hook's calls for one wait: the seconds waited, from the
// start for a hello (its send may take the whole time limit when nobody
// is there) and after a second for a reply; and its end when anything
// was said.
class wait_notice {
public:
    // The hook is held by reference, so the settings must outlive the notice.
    wait_notice(const client_settings &settings, wait_stage stage, uint64_t now_ms)
        : hook_(settings.waiting), stage_(stage), started_ms_(now_ms),
          quiet_ms_(stage == wait_stage::hello ? 0 : 1000) {}
    ~wait_notice() { end(); }
    wait_notice(const wait_notice &) = delete;
    wait_notice &operator=(const wait_notice &) = delete;
    explicit operator bool() const { return bool(hook_); }
    void tick(uint64_t now_ms) {
        // A reply wait begun at 5000 ms says nothing before 6000. A tick at 6200 reports 1 second,
        // one at 6900 adds nothing because the second is the same, and one at 7000 reports 2.
        if (!hook_ || now_ms < started_ms_ + quiet_ms_) return;
        const uint64_t seconds = (now_ms - started_ms_) / 1000;
        if (shown_ && seconds == said_s_) return;
        hook_(stage_, seconds);
        shown_ = true;
        said_s_ = seconds;
    }
    // Progress: the wait starts again, and a line shown goes.
    void restart(uint64_t now_ms) {
        end();
        // quiet_ms_ counts from here again, so a reply wait that makes progress at least once a
        // second stays silent.
        started_ms_ = now_ms;
    }

private:
    void end() {
        // The hook hears of the end only when it was told of a wait, so a caller that draws a line
        // on the first call can remove it on this one.
        if (shown_) hook_(wait_stage::over, 0);
        shown_ = false;
    }
    const std::function<void(wait_stage, uint64_t)> &hook_;
    wait_stage stage_;
    uint64_t started_ms_;
    uint64_t quiet_ms_;  // nothing is said before this much of the wait
    uint64_t said_s_ = 0;
    bool shown_ = false;
};

path_names joined(const path_names &folder, const std::string &name) {
    path_names names = folder;
    names.push_back(name);
    return names;
}

std::string shown_path(const path_names &names) { return join_path(names); }

// A step of a pull: what to do with the server's `item` at `remote`, here
// at `local`.
step pull_step(step::kind what, const path_names &remote, const path_names &local, const entry &item) {
    step one;
    one.what = what;
    one.local = local;
    one.remote = remote;
    one.item = item;
    one.shown = shown_path(remote);
    return one;
}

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
    // Folders, stamps, skips and failures are left out, so files_total is the number of transfers
    // that will be tried or counted as failed, not the length of the plan.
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
        // Folders and stamps after a break are dropped without a word; the files alone have a
        // place in the totals.
        if (item.what == step::kind::file) {
            ++tally.failed;
            observer.note(item.shown + ": not tried: the session broke off");
        }
        return true;
    }
    // For steps of kind skip and fail, item.item.name does not hold a file name: the planners put
    // the reason there, and it is printed as such.
    if (item.what == step::kind::skip) {
        ++tally.skipped;
        observer.note(item.shown + ": skipped: " + item.item.name);
        observer.file_ended(item.shown, "skipped", 0);
        return true;
    }
    if (item.what == step::kind::fail) {
        ++tally.failed;
        observer.note(item.shown + ": failed: " + item.item.name);
        observer.file_ended(item.shown, "failed", 0);
        return true;
    }
    return false;
}

// A folder that could not be made fails once, with its cause; what lies
// in it follows from that and is not told again: its files count as
// failed without a line of their own, its stamp is not tried.
class unmade_folders {
public:
    void fail(const step &item, const path_names &path, const std::string &why, run_observer &observer,
              run_tally &tally) {
        observer.note(item.shown + ": " + why);
        observer.file_ended(item.shown, "failed", 0);
        ++tally.failed;
        // One path is enough to remember. A plan lists a folder's contents directly after the
        // folder, and a folder inside an unmade one is passed over before it can fail itself.
        unmade_ = path;
    }
    // True when item, at path, lies in the folder that could not be made.
    bool passed(const step &item, const path_names &path, run_observer &observer, run_tally &tally) const {
        // The comparison goes name by name, so an unmade "a" covers "a/x" but not "ab". The
        // folder's own path matches too, which is how its stamp step is dropped.
        if (!unmade_ || path.size() < unmade_->size() || !std::equal(unmade_->begin(), unmade_->end(), path.begin())) {
            return false;
        }
        if (item.what == step::kind::file) {
            ++tally.failed;
            observer.file_ended(item.shown, "failed", item.item.size);
        }
        return true;
    }

private:
    std::optional<path_names> unmade_;
};

}  // namespace

client::client(channel &link, const client_settings &settings) : link_(link), settings_(settings) {}

std::string client::where() { return link_.where(); }

namespace {

// Hellos sent while a busy server's frames keep coming, at most.
constexpr int busy_hello_attempts = 3;

// Zero is not allowed as a session number, because greet takes session_ == 0 to mean that none has
// been drawn yet. The fallback sets the lowest bit, so the loop ends there as well.
uint32_t system_session() {
    uint32_t value = 0;
    while (value == 0) {
        if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
            // No random source: the clock's low bits still differ per run.
            value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1U;
        }
    }
    return value;
}

std::string reply_words(const reply &r) {
    if (r.kind == reply::what::malformed) return "the server's reply was not understood: " + r.text;
    return shown_text(r.text);
}

// What a final reply says of its command.
status settled(const reply &r) {
    switch (r.kind) {
    case reply::what::done: return {};
    case reply::what::malformed: return {EIO, reply_words(r)};
    default: return {error_of_code(r.code), reply_words(r), r.code};
    }
}

// The fields are used without a test for their presence, so call this only with a reply that
// settled() found to be done. The letter of the type field is itself the value of the entry_type.
entry entry_from(const reply &r, const std::string &name) {
    entry out;
    out.name = name;
    out.type = static_cast<entry_type>(r.find("type")->text[0]);
    out.size = r.find("size")->number;
    out.mtime = r.find("mtime")->time;
    out.mode = r.find("mode")->mode;
    return out;
}

// A handle has meaning only within the server's session that gave it out. run uses this test to
// decide whether a command can be sent again after that session was lost.
bool names_handle(const command &cmd) { return cmd.find("handle") != nullptr; }

}  // namespace

// False leaves the link's words in failure_, which callers put into their own messages. The
// payload must fit a frame; run and file_command measure it before they come here.
bool client::send_command(uint32_t tag, const std::string &payload) {
    uint8_t bytes[link_frame_bytes];
    const size_t size = write_frame({frame_kind::command, session_, tag, 0},
                                    reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), bytes);
    if (link_.send_data(bytes, size)) {
        ++frames_;
        return true;
    }
    failure_ = link_.failure_words();
    return false;
}

bool client::send_upload(uint32_t tag, uint64_t position, const uint8_t *data, size_t size) {
    return send_block_frame(frame_kind::upload, tag, position,
                            std::string_view(reinterpret_cast<const char *>(data), size));
}

// The kind decides how the other end reads position: for a compressed kind it is the start of the
// block, for a raw kind the start of this payload. The frame is counted only when it went out.
bool client::send_block_frame(frame_kind kind, uint32_t tag, uint64_t position, std::string_view payload) {
    uint8_t bytes[link_frame_bytes];
    const size_t n = write_frame({kind, session_, tag, position}, reinterpret_cast<const uint8_t *>(payload.data()),
                                 payload.size(), bytes);
    if (link_.send_data(bytes, n)) {
        ++frames_;
        return true;
    }
    failure_ = link_.failure_words();
    return false;
}

// The encoder of this client's U frames: off at version 2, else as
// --compress says (R18.3); it keeps auto's level from file to file.
block_encoder &client::encoder() {
    // Made at first use, because the version, and with it whether compression is possible, is
    // known only after a hello. hello_piece drops it when the session is new at the server or the
    // version changed, and the next use builds one that fits.
    if (!encoder_) {
        encoder_ = std::make_unique<block_encoder>(agreed_.compressed_data() ? settings_.compress
                                                                              : compression{compression::how::off, 0});
    }
    return *encoder_;
}

// COMPRESS right after a hello that began a session at the server,
// unless the server's own default (auto) is what is wanted (R18.3).  One
// exchange with no hello of its own: a failure is the hello's.
status client::tell_compression() {
    // Nothing is sent again after a hello that met a known session, because the server still has
    // the setting: compress_told_ stays true until hello_piece clears it.
    if (!agreed_.compressed_data() || compress_told_ || settings_.compress.mode == compression::how::automatic) {
        return {};
    }
    const command cmd = make_command("COMPRESS", {word_field("setting", compression_text(settings_.compress))});
    const uint32_t tag = next_tag();
    // This overwrites the tag of the exchange that caused the hello. run sets its own tag again
    // before it repeats its command.
    exchange_tag_ = tag;
    std::optional<reply> r;
    if (send_command(tag, command_payload(cmd))) r = wait_reply(cmd.word, tag, {}, bound_of(cmd));
    // There is no repeat and no hello here. hello() calls this method, so another hello from here
    // would go round in a circle.
    if (!r) return {ENOTCONN, "no answer to COMPRESS: " + failure_};
    const status done = settled(*r);
    if (done) compress_told_ = true;
    return done;
}


void client::take_frame(const frame &incoming, std::vector<piece> &pieces) {
    ++frames_;
    cut_pieces(incoming.bytes, incoming.size, incoming.type, pieces);
}

namespace {

// The words for a hello the server refused, from the versions it speaks.
std::string refusal_words(const hello_outcome &answer, uint32_t newest) {
    bool common = false;
    const std::string &v = answer.server_versions;
    // The list is split at its commas: "2,3" gives "2" and then "3", and the search ends when no
    // comma follows. Whole parts are compared as text, so version 1 is not found inside "12".
    for (size_t at = 0; at <= v.size();) {
        const size_t comma = v.find(',', at);
        const std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        for (uint32_t mine = version_oldest; mine <= newest; ++mine) common = common || one == std::to_string(mine);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    // This case comes before the general one, because its remedy is another program at the other
    // end and not another version setting.
    if (v == "1") {
        return "the server speaks version 1 only: it runs an older parlink; run parlink of version 2 at both ends";
    }
    // When the lists do share a version, the refusal had some other cause, and the server's own
    // text is shown instead.
    if (!v.empty() && !common) {
        std::string mine = std::to_string(version_oldest);
        for (uint32_t one = version_oldest + 1; one <= newest; ++one) mine += "," + std::to_string(one);
        return "the server speaks parlink-session " + v + " and this client " + mine;
    }
    return "the other end refused the hello: " + shown_text(answer.text);
}

}  // namespace

// Three kinds of result: nothing means that this piece settles nothing and the wait goes on, a
// status without error means that the hello was answered, and an error ends the hello for good.
// Frames left over from earlier work are counted by pass() and do not end the wait.
std::optional<status> client::hello_piece(const piece &p, const frame &incoming, uint32_t tag) {
    if (p.what == piece_class::frame) {
        // A frame kind that clients send can only come from another client, so waiting longer for
        // a server would be useless.
        if (sent_by_client(p.header.kind)) {
            return status{EPROTO, "the other end is a session client too; run parlink serve there"};
        }
        pass(p.header.session == session_ ? "stale frames" : "other sessions");
        return std::nullopt;
    }
    if (p.what != piece_class::line) {
        pass(piece_class_name(p.what));
        return std::nullopt;
    }
    const hello_outcome answer = read_hello_reply(p.text(incoming.bytes));
    if (answer.kind == hello_outcome::what::client) {
        return status{EPROTO, "the other end is a session client too (parlink " + answer.client +
                                  "); run parlink serve there"};
    }
    // greet sends each hello under a new tag. A late answer to an earlier one is dropped here, and
    // the answer to the latest is still awaited.
    if (answer.kind == hello_outcome::what::none || answer.tag != tag) {
        pass("stale frames");
        return std::nullopt;
    }
    switch (answer.kind) {
    case hello_outcome::what::answer:
        if (answer.answer.session != session_) {
            pass("other sessions");
            return std::nullopt;
        }
        // The server may choose a version up to the newest that was offered; a higher one cannot
        // be spoken here.
        if (answer.answer.version > settings_.newest_version) {
            return status{EPROTO, "the server's reply was not understood: " + shown_text(p.text(incoming.bytes))};
        }
        // Both cases end what was agreed before: a session that is new at the server has its
        // default setting again, and another version may or may not allow compressed data. The
        // test needs the old version and so has to stand before agree().
        if (!answer.answer.known || agreed_.version() != answer.answer.version) {
            compress_told_ = false;  // a new session at the server: auto again
            encoder_.reset();
        }
        agreed_.agree(answer.answer.version);
        known_ = answer.answer.known;
        read_only_ = answer.answer.read_only;
        down_ = false;
        if (!known_) lost_session_ = true;
        return status{};
    case hello_outcome::what::malformed:
        return status{EPROTO, "the server's reply was not understood: " + shown_text(p.text(incoming.bytes))};
    case hello_outcome::what::refusal: return status{EPROTO, refusal_words(answer, settings_.newest_version)};
    default: return std::nullopt;
    }
}

// The COMPRESS exchange counts as part of the hello. When it fails, the hello fails with its
// status, and the caller does not go on with a setting the server was not told.
status client::hello() {
    status done = greet();
    if (done) done = tell_compression();
    return done;
}

status client::greet() {
    // Drawn once and kept for the later hellos of this client. Because the number stays the same,
    // the server can say whether it still knows the session, and run needs that answer to choose
    // between the old tag and a new one.
    if (session_ == 0) session_ = settings_.draw_session ? settings_.draw_session() : system_session();
    const uint64_t started = link_.now_ms();
    // Two limits work together: limit is for one hello and its answer, wait_until for the whole
    // patience the settings ask for. With wait_s 0 an end that does not take the hello is given up
    // after one time limit.
    const uint64_t wait_until = started + static_cast<uint64_t>(settings_.wait_s) * 1000;
    const uint64_t limit = limit_ms(link_.timeout_s());
    wait_notice notice(settings_, wait_stage::hello, started);
    frame incoming;
    std::vector<piece> pieces;
    bool frames_seen = false;
    int busy_attempts = 0;
    std::optional<uint64_t> busy_since;
    for (;;) {
        if (abandoned_) return {ENOTCONN, "the wait for the other end was given up"};
        // Tags are not used twice within a run, since a late frame under an old tag could then
        // pass for a new reply. Each round of this loop uses one up.
        if (tag_ >= tag_max) return {EOVERFLOW, "this run has used every tag; run it again"};
        const uint32_t tag = next_tag();
        const uint64_t sent_at = link_.now_ms();
        notice.tick(sent_at);
        const bool sent = link_.send_line(hello_text(tag, session_, settings_.name, settings_.newest_version));
        if (sent) ++frames_;
        // A failed send that met the other end calling, or its frames:
        // a server still busy with a client that went.
        const bool busy = !sent && (link_.receive_within(incoming, 0) || link_.other_end_calling());
        if (busy) {
            frames_seen = true;
            pass("stale frames");
            // The hello did not go out; the frame it met is taken, and it
            // goes again at once, so that the server takes it at its next
            // look between two frames (R10.5) and not after the time limit.
            if (!busy_since) busy_since = sent_at;
            // The quick repeats last for one time limit, counted from the first busy send. After
            // that each round goes on to wait for an answer, so the loop does not spin on a server
            // that keeps sending.
            if (link_.now_ms() - *busy_since < limit) continue;
        }
        // The time spent tells two failures apart. A send that used up the whole limit met nobody,
        // while one that failed sooner met something and goes on to listen.
        if (!sent && !busy && link_.now_ms() - sent_at >= limit) {
            // Nobody took the hello within the time limit.
            if (link_.now_ms() < wait_until) continue;
            down_ = true;
            return {ENOTCONN, "no answer from the other end on " + where() + "; is parlink serve running there?"};
        }
        // A hello that failed at once met frames of a server still in a
        // data phase: its answer is waited for all the same.
        const uint64_t deadline = link_.now_ms() + limit;
        while (link_.now_ms() < deadline && !abandoned_) {
            notice.tick(link_.now_ms());
            // A second at a time, so that a wait given up ends within one.
            const uint64_t receive_s = 1;
            if (!link_.receive_within(incoming, static_cast<int16_t>(receive_s))) continue;
            frames_seen = true;
            take_frame(incoming, pieces);
            for (const piece &p : pieces) {
                if (std::optional<status> settled = hello_piece(p, incoming, tag)) return *settled;
            }
        }
        // Frames came but no answer: a server still busy with a client that
        // went (its data phase ends at its next look, or by its time limit).
        if (link_.now_ms() < wait_until || (frames_seen && ++busy_attempts < busy_hello_attempts)) continue;
        down_ = true;
        return {ENOTCONN, "the other end took the hello but did not answer on " + where()};
    }
}

namespace {

// The cap at a quarter of the range keeps the product from overflowing and leaves room for the
// slack that bound_of adds to it.
uint64_t times_three(uint64_t size) { return std::min(size, UINT64_MAX / 4) * 3; }

}  // namespace

// Says how much work and data a command may cause; wait_reply turns that into its longest wait and
// holds the server's progress counts against it. A PUT of 1000000 bytes may report up to 3000000
// bytes of work plus the slack. A command without a size here gets the slack alone.
wait_bound client::bound_of(const command &cmd, uint64_t known_size) const {
    const auto number = [&cmd](const char *name) {
        const field *f = cmd.find(name);
        // A field that is absent, or present without a number such as a COMMIT's size of "-",
        // counts as 0.
        return f != nullptr && f->what == field::form::number ? f->number : 0;
    };
    const std::string &word = cmd.word;
    wait_bound bound;
    if (word == "LIST") {
        bound.work = times_three(folder_names_max);
        bound.work_per_s = names_per_s_min;
        return bound;
    }
    uint64_t size = 0;  // the bytes of the file the command works on
    if (word == "READ") bound.data = number("length");
    if (word == "PUT" || word == "TRUNCATE" || word == "PATCH" || word == "SIGS") size = number("size");
    if (word == "WRITE") size = number("length");
    // These commands do not carry the size of the file they work on, so the caller has to pass it
    // in known_size. Left at 0, a large file would get the slack alone and its wait could end too
    // early.
    if (word == "GET" || word == "DELTA" || word == "COPY" || (word == "UPLOAD" && cmd.find("start")->text == "copy")) {
        size = known_size;
    }
    if (word == "COMMIT") {
        const auto found = upload_sizes_.find(static_cast<uint32_t>(number("handle")));
        // The larger of two sizes counts: the one followed while the upload was written, or
        // size_unknown_bytes for a handle no longer in the map, and the one the COMMIT names.
        size = std::max(found != upload_sizes_.end() ? found->second : size_unknown_bytes, number("size"));
    }
    bound.work = times_three(size) + work_slack_bytes;
    return bound;
}

// Waits for the final reply under tag, handing data frames to on_data on the way. Without a
// result, failure_ tells why, except when on_data stopped the wait: then the caller has to keep
// the reason itself, as read does with its own text.
std::optional<reply> client::wait_reply(std::string_view word, uint32_t tag, const data_fn &on_data,
                                        const wait_bound &bound) {
    const uint64_t limit = limit_ms(link_.timeout_s());
    const uint64_t started = link_.now_ms();
    uint64_t deadline = started + limit;
    // However much progress comes, the whole wait ends here (R10.9).
    const uint64_t whole_deadline = deadline + 2000 + bound.extra_ms();
    std::optional<uint64_t> work_done;
    wait_notice notice(settings_, wait_stage::reply, link_.now_ms());
    frame incoming;
    std::vector<piece> pieces;
    failure_ = "no answer within the time limit";
    bool quiet = false;  // a keep-alive came last: the server works on
    for (;;) {
        const uint64_t now = link_.now_ms();
        if (now >= whole_deadline) {
            failure_ = "no reply within the " + std::to_string((whole_deadline - started) / 1000) +
                       " s the command may take";
            return std::nullopt;
        }
        if (now >= deadline) return std::nullopt;
        if (abandoned_) {
            failure_ = "the wait for the reply was given up";
            return std::nullopt;
        }
        notice.tick(now);
        // While the server works, its next frame is far off: the wait for
        // it costs next to no processor time (R10.9).
        if (quiet && !link_.wait_for_call(std::min<uint64_t>(deadline - now, 1000))) continue;
        quiet = false;
        // A second at a time, so that a wait given up ends within one.
        if (!link_.receive_within(incoming, 1)) continue;
        take_frame(incoming, pieces);
        for (const piece &p : pieces) {
            if (p.what != piece_class::frame) {
                pass(piece_class_name(p.what));
                continue;
            }
            const frame_header &h = p.header;
            if (h.session != session_) {
                pass("other sessions");
                continue;
            }
            // The server may still be sending for an earlier command. Its frames carry that
            // command's tag, and taking them here would mix two answers.
            if (sent_by_client(h.kind) || h.tag != tag) {
                pass("stale frames");
                continue;
            }
            const std::string_view payload = p.text(incoming.bytes);
            if (h.kind == frame_kind::reply) {
                reply r = read_reply(word, payload);
                // A refusal or a failure is a final reply too and goes back as a result; no result
                // is kept for the case that no usable answer came.
                if (r.kind != reply::what::keep_alive) return r;
                quiet = true;
                // Progress counts can prolong the wait, so a count beyond what the command can
                // need ends it.
                if (r.done && *r.done > bound.work) {
                    failure_ = "the server counts more work (" + size_text(*r.done) + ") than " +
                               std::string(word) + " can need (" + size_text(bound.work) + ")";
                    return std::nullopt;
                }
                // Only a count higher than the best so far moves the deadline. A server that
                // repeats the same number is alive but not getting on, and the wait runs out in
                // spite of its frames.
                if (r.done && (!work_done || *r.done > *work_done)) {
                    work_done = r.done;
                    deadline = std::min(link_.now_ms() + limit, whole_deadline);
                }
                continue;
            }
            // A command that expects no data does not let data frames move its deadline.
            if (!on_data) {
                pass("data outside a phase");
                continue;
            }
            if (!on_data(h.kind, h.position, payload)) return std::nullopt;
            deadline = std::min(link_.now_ms() + limit, whole_deadline);
            notice.restart(link_.now_ms());
        }
    }
}

// Sends the command at most twice, with a hello between the attempts. Any reply but a refusal with
// SESSION is the result, failures included; when there is none, failed holds the error: ENOTCONN
// once the link counts as down, else EIO.
std::optional<reply> client::run(const command &cmd, status &failed, const data_fn &on_data, uint64_t known_size) {
    const auto fail = [&](std::string words) {
        failed = {down_ ? ENOTCONN : EIO, std::move(words)};
        return std::nullopt;
    };
    const std::string payload = command_payload(cmd);
    // Refused here, before anything is sent: the mount answers it with
    // ENAMETOOLONG (R4.4).
    if (payload.size() > frame_payload_max) {
        failed = {ENAMETOOLONG, "its path is too long for a command"};
        return std::nullopt;
    }
    if (down_) return fail("the link is down");
    uint32_t tag = next_tag();
    std::string first_failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<reply> r;
        // list_page reads the entries under this tag after the reply has come, so it must name the
        // attempt that was answered. It is set inside the loop because the COMPRESS exchange of a
        // hello may have changed it.
        exchange_tag_ = tag;
        if (send_command(tag, payload)) r = wait_reply(cmd.word, tag, on_data, bound_of(cmd, known_size));
        if (r && !(r->kind == reply::what::refused && r->code == "SESSION")) return r;
        // The words of the first failure are reported, because the second attempt often fails only
        // as a consequence of the first.
        if (attempt == 1) return fail(first_failure);
        if (abandoned_) {
            down_ = true;
            return fail("no answer: " + failure_);
        }
        first_failure = r ? std::string("the server does not know this session: it was restarted")
                          : "no answer: " + failure_;
        // A hello of this session: known, the command goes again under its
        // tag (the server sends its reply again if it had one); new, the
        // server lost the session and the command goes under a new tag.
        const status again = hello();
        if (!again) {
            down_ = true;
            return fail(again.error == ENOTCONN ? "the server stopped answering on " + where() : again.text);
        }
        // Say the command went out under tag 7 and its reply was lost. If the server knows the
        // session, 7 is used again, and a command already carried out, such as a RENAME, is not
        // done twice. If the session is new there, no reply is kept under 7 and a fresh tag is
        // taken.
        if (!known_) {
            // The new session has no such upload, so the command could only fail or reach the
            // wrong one.
            if (names_handle(cmd)) return fail("the server lost the session (it was restarted): its uploads are gone");
            tag = next_tag();
        }
    }
    return std::nullopt;
}

status client::exchange(const command &cmd, std::optional<reply> &answer, const data_fn &on_data,
                        uint64_t known_size) {
    status failed;
    answer = run(cmd, failed, on_data, known_size);
    // Two sources of errors meet here: the server's own verdict on the command, and the failure to
    // get a verdict at all. The first kind carries the server's code.
    return answer ? settled(*answer) : failed;
}

status client::exchange(const command &cmd) {
    std::optional<reply> answer;
    return exchange(cmd, answer);
}

status client::reconnect() {
    // Cleared before the hello, because run refuses commands while it is set. The error is made
    // ENOTCONN whatever went wrong, so that the caller has one value to look for.
    down_ = false;
    status again = hello();
    if (!again) again.error = ENOTCONN;
    return again;
}

status client::stat(const path_names &path, entry &out) {
    std::optional<reply> r;
    status done = exchange(make_command("STAT", {text_field("path", join_path(path))}), r);
    // The reply does not carry the name, so it comes from the path; the top folder has no last
    // name and is called ".".
    if (done) out = entry_from(*r, path.empty() ? "." : path.back());
    return done;
}

// Fetches the size that bound_of needs for a command that copies a file at the server. If the
// server itself turns the STAT down, size becomes 0 and the result is success: the command that
// follows then reports the cause. A failure without a server code is passed on.
status client::size_before_copy(const path_names &path, uint64_t &size) {
    entry facts;
    const status looked = stat(path, facts);
    if (!looked && looked.code.empty()) return looked;
    size = looked && facts.type == entry_type::file ? facts.size : 0;
    return {};
}

// The L frames of one page: whole lines, positions in order, exactly count
// entries, names sorting after `after`.
status client::list_page(const path_names &folder, const std::string &after, std::vector<entry> &out, bool &more) {
    // First the reply comes with the number of entries and the folder's own facts, then the
    // entries follow in data frames under the same tag. out is filled only when the page is
    // complete, so a listing that breaks off leaves it empty.
    out.clear();
    std::optional<reply> r;
    // Past an entry named `-` the command's AFTER is `%2D` (R8.2).
    const field after_field = after.empty() ? none_field("after") : text_field("after", after);
    const status done = exchange(make_command("LIST", {text_field("path", join_path(folder)), after_field}), r);
    if (!done) return done;
    const uint64_t count = r->find("count")->number;
    more = r->find("more")->number == 1;
    page_self_.type = r->find("kind")->text == "d" ? entry_type::folder : entry_type::file;
    page_self_.mtime = r->find("mtime")->time;
    page_self_.mode = r->find("mode")->mode;
    page_self_.name = folder.empty() ? "." : folder.back();
    // The inner min keeps the subtraction from wrapping below zero. With a limit of 1000 and 900
    // entries listed so far, a page of 100 passes and one of 101 is refused before its entries are
    // received.
    if (count > settings_.list_max - std::min(settings_.list_max, listed_so_far_)) {
        return {EIO, "the server announces " + size_text(count) + " more entries, more than the " +
                         size_text(settings_.list_max) + " a listing may have here"};
    }
    std::optional<std::string> last;
    if (!after.empty()) last = after;
    // The length in bytes is not announced, so the phase gets an end it will not reach and the
    // loop stops at the number of entries instead. Half the range is used so that sums of a
    // position and a length near that end cannot wrap.
    data_phase phase{0, UINT64_MAX / 2, 0};
    block_taker taker(phase);
    std::vector<listed_entry> lines;
    frame incoming;
    std::vector<piece> pieces;
    // Frames that are no progress cannot hold the listing past its limit,
    // nor can entries that trickle in hold it past the page's bound (R10.9).
    const uint64_t limit = limit_ms(link_.timeout_s());
    uint64_t deadline = link_.now_ms() + limit;
    wait_bound page_bound;
    page_bound.work = 0;
    // count lines of the greatest length are the most this page can carry; the time that much data
    // may take is the longest the page can last.
    page_bound.data = count * entry_line_max_bytes;
    const uint64_t whole_deadline = deadline + 2000 + page_bound.extra_ms();
    while (lines.size() < count) {
        if (link_.now_ms() >= std::min(deadline, whole_deadline) || !link_.receive(incoming)) {
            return {EIO, "the listing broke off: no entry came within the time limit"};
        }
        take_frame(incoming, pieces);
        for (const piece &p : pieces) {
            // Data of other commands, raw or compressed, is told apart by session and tag. What is
            // passed over here does not move the deadline.
            if (p.what != piece_class::frame || p.header.session != session_ || p.header.tag != exchange_tag_ ||
                !takes_data(p.header.kind, frame_kind::listing)) {
                pass(p.what == piece_class::frame ? "stale frames" : piece_class_name(p.what));
                continue;
            }
            const block_taker::step step = taker.take(p.header.kind, p.header.position, p.text(incoming.bytes));
            if (step == block_taker::step::duplicate) {
                pass("duplicates");
                continue;
            }
            if (step == block_taker::step::broken) return {EIO, "the listing broke off: a frame did not arrive"};
            if (step == block_taker::step::refused) return {EIO, "the listing is broken: " + taker.reason()};
            // Moved before the test for held: a piece of a compressed block gives no entries yet
            // but is progress all the same.
            deadline = link_.now_ms() + limit;
            if (step == block_taker::step::held) continue;
            const std::string_view payload = taker.bytes();
            std::string reason;
            if (!read_entry_lines(payload, last, lines, reason)) return {EIO, "the listing is broken: " + reason};
            if (lines.size() > count) {
                return {EIO, "the server sent more entries than the " + size_text(count) + " it announced"};
            }
        }
    }
    for (const listed_entry &line : lines) {
        entry e;
        e.name = line.name;
        e.type = static_cast<entry_type>(line.type);
        e.size = line.size;
        e.mtime = line.mtime;
        e.mode = line.mode;
        out.push_back(std::move(e));
    }
    return {};
}

// Asks for page after page, each starting behind the last name of the one before, until the server
// says that no more follow. An error on a later page ends the listing with the earlier entries
// still in out, so the status has to be checked before out is used.
status client::list(const path_names &remote_path, listing &out) {
    out = {};
    std::string after;
    bool first = true;
    for (;;) {
        std::vector<entry> page;
        bool more = false;
        // Tells list_page how much of the limit the earlier pages have used. It goes back to 0
        // before the status is looked at, so an error does not leave a count behind for the next
        // listing.
        listed_so_far_ = out.entries.size();
        const status done = list_page(remote_path, after, page, more);
        listed_so_far_ = 0;
        if (!done) return done;
        if (first) {
            // The page's reply carries PATH's own kind, time and mode.
            out.self = page_self_;
            out.kind = page_self_.type == entry_type::folder ? 'd' : 'f';
            first = false;
        }
        for (entry &e : page) out.entries.push_back(std::move(e));
        if (!more) break;
        after = out.entries.back().name;
    }
    // The page's reply has no size among PATH's own facts. For a file the single entry has it, so
    // that entry takes the place of self, and plan_pull reads the size from there.
    if (out.kind == 'f' && out.entries.size() == 1) out.self = out.entries[0];
    return {};
}

status client::make_folder(const path_names &path) {
    return exchange(make_command("MKDIR", {text_field("path", join_path(path))}));
}

status client::quit() { return exchange(make_command("QUIT", {})); }

status client::read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                       entry &facts) {
    out.clear();
    // The phase covers exactly the bytes asked for. Data that reaches beyond offset + length
    // breaks it and cannot make out longer than length.
    data_phase phase{offset, offset + length, offset};
    std::unique_ptr<block_taker> taker = std::make_unique<block_taker>(phase);
    std::string broken;
    std::optional<reply> r;
    // The data frames come before the final reply, which carries their count and crc32. What
    // gathers in out is therefore unproven until the comparison further down.
    const status done =
        exchange(make_command("READ", {text_field("path", join_path(path)), number_field("offset", offset),
                                  number_field("length", length)}),
            r, [&](frame_kind kind, uint64_t position, std::string_view payload) {
                // Frames of another data kind are ignored, and the wait goes on.
                if (!takes_data(kind, frame_kind::download)) return true;
                if (phase.next == offset && position == offset && !out.empty()) {
                    out.clear();  // a repeat under a new tag: anew
                    taker = std::make_unique<block_taker>(phase);
                }
                switch (taker->take(kind, position, payload)) {
                case block_taker::step::duplicate: pass("duplicates"); return true;
                case block_taker::step::held: return true;
                case block_taker::step::broken:
                    broken = "a data frame did not arrive";
                    return false;
                case block_taker::step::refused:
                    broken = "the server sent a broken block: " + taker->reason();
                    return false;
                case block_taker::step::taken: break;
                }
                out.insert(out.end(), taker->bytes().begin(), taker->bytes().end());
                return true;
            });
    // Looked at before the status, because run knows only that its wait ended, while this text
    // names what was wrong with the data.
    if (!broken.empty()) return {EIO, broken};
    if (!done) return done;
    const uint64_t count = r->find("count")->number;
    // Fewer bytes than asked for are in order, as at the end of the file: a read of 4096 bytes at
    // 1000 bytes before the end gives a count of 1000. The count still has to match what came, and
    // so does the crc32.
    if (count != out.size() || count > length || r->find("crc")->crc != crc_add(0, out.data(), out.size())) {
        return {EIO, "the data read differs from what the server announced"};
    }
    // facts.mode is not set here and stays as the caller had it; stat() is the way to get it.
    facts.type = entry_type::file;
    facts.size = r->find("size")->number;
    facts.mtime = r->find("mtime")->time;
    facts.name = path.empty() ? "." : path.back();
    return done;
}

// With copy_existing the server begins the upload from the present content, which takes longer the
// larger the file is. Its size is asked for first, so that the wait for the reply can be long
// enough.
status client::upload_open(const path_names &path, bool copy_existing, uint32_t &handle) {
    uint64_t size = 0;
    if (copy_existing) {
        if (const status looked = size_before_copy(path, size); !looked) return looked;
    }
    std::optional<reply> r;
    const status done = exchange(
        make_command("UPLOAD", {text_field("path", join_path(path)), word_field("start", copy_existing ? "copy" : "empty")}),
        r, {}, size);
    if (done) {
        handle = static_cast<uint32_t>(r->find("handle")->number);
        upload_sizes_[handle] = r->find("size")->number;
        // Keeps the map small when handles are never committed or abandoned. An upload whose entry
        // is dropped here still works; its COMMIT is then given time for size_unknown_bytes.
        if (upload_sizes_.size() > 64) upload_sizes_.erase(upload_sizes_.begin());
    }
    return done;
}

// Has its own loop and does not use run, because the data has to go out again together with the
// command. Both attempts get a new tag and write the same bytes at the same place, so a second
// write after a lost reply changes nothing.
status client::upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) {
    assert(bytes != nullptr || count == 0);
    if (count > range_max_bytes) return {EINVAL, "at most 1048576 bytes at once"};
    const uint32_t crc = crc_add(0, bytes, count);
    const command cmd = make_command("WRITE", {number_field("handle", handle), number_field("offset", offset),
                                               number_field("length", count), crc_field("crc", crc)});
    if (const auto found = upload_sizes_.find(handle); found != upload_sizes_.end()) {
        // Follows the highest end written, which bounds the COMMIT's work: 1000 bytes at offset
        // 4096 make it at least 5096. Noted before the send, so a write whose reply is lost counts
        // too.
        found->second = std::max(found->second, offset + count);
    }
    const std::string payload = command_payload(cmd);
    std::string problem = "no answer";
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (down_) return {ENOTCONN, "the link is down"};
        const uint32_t tag = next_tag();
        std::optional<reply> r;
        if (send_command(tag, payload)) {
            std::optional<reply> early;
            bool sent = true;
            // A reply under its tag stops the data (R9.6).
            const frame_sender send = [&](frame_kind kind, uint64_t position, std::string_view piece_bytes) {
                // Looked for before each frame. Once the server has answered, it no longer takes
                // the data, and sending the rest would only hold up the link.
                look_for_early_reply(tag, early, "WRITE");
                if (early) return false;
                sent = send_block_frame(kind, tag, position, piece_bytes);
                return sent;
            };
            encoder().phase_begins();
            for (size_t at = 0; at < count && sent && !early;) {
                const size_t n = std::min(count - at, block_max);
                // The result is not needed: the sender has already noted in sent or early why it
                // stopped, and the loop tests both.
                send_block(encoder(), frame_kind::upload, offset + at, bytes + at, n, send);
                at += n;
            }
            // An early reply is the answer. After a send that broke there is nothing to wait for,
            // and the hello below finds out whether the server is still there.
            r = early ? early : sent ? wait_reply("WRITE", tag, {}, bound_of(cmd)) : std::nullopt;
        }
        if (r && !(r->kind == reply::what::refused && r->code == "SESSION")) {
            // The first MISMATCH means that the data was damaged on its way. The session is in
            // order, so the second attempt starts without a hello; a second MISMATCH is reported.
            if (r->kind == reply::what::failed && r->code == "MISMATCH" && attempt == 0) continue;
            return settled(*r);
        }
        problem = r ? "the server does not know this session" : "no answer: " + failure_;
        if (!hello()) {
            down_ = true;
            return {ENOTCONN, "the server stopped answering on " + where()};
        }
        // The handle belonged to the lost session, so writing on is not possible, and the caller
        // has to begin a new upload.
        if (!known_) return {ENOTCONN, "the server lost the session (it was restarted): its uploads are gone"};
    }
    return {EIO, problem};
}

status client::upload_resize(uint32_t handle, uint64_t size) {
    if (const auto found = upload_sizes_.find(handle); found != upload_sizes_.end()) {
        // The size is raised but not lowered: a file made shorter still cost the work of its
        // longer state, and the COMMIT's wait should not become too short.
        found->second = std::max(found->second, size);
    }
    return exchange(make_command("RESIZE", {number_field("handle", handle), number_field("size", size)}));
}

status client::upload_commit(uint32_t handle, const std::optional<size_crc> &expect, std::optional<file_time> mtime,
                             std::optional<uint32_t> mode) {
    field size = none_field("size");
    field crc = none_field("crc");
    // Size and crc32 go together or not at all. Without expect both are sent as "-", and the
    // server has nothing to compare the upload with.
    if (expect) {
        size = number_field("size", expect->size);
        crc = crc_field("crc", expect->crc);
    }
    const status done = exchange(make_command("COMMIT", {number_field("handle", handle), size, crc,
                                                         time_field("mtime", mtime), mode_field("mode", mode)}));
    // Erased after the exchange, because bound_of looks the size up while the COMMIT is under way.
    // It goes whatever the outcome.
    upload_sizes_.erase(handle);
    return done;
}

status client::upload_abandon(uint32_t handle) {
    // Here the entry can go first, since the bound of an ABANDON does not use it.
    upload_sizes_.erase(handle);
    return exchange(make_command("ABANDON", {number_field("handle", handle)}));
}

status client::remove(const path_names &path) {
    return exchange(make_command("REMOVE", {text_field("path", join_path(path))}));
}

status client::remove_folder(const path_names &path) {
    return exchange(make_command("RMDIR", {text_field("path", join_path(path))}));
}

status client::rename(const path_names &from, const path_names &to, bool replace) {
    return exchange(make_command("RENAME", {text_field("from", join_path(from)), text_field("to", join_path(to)),
                                            number_field("replace", replace ? 1 : 0)}));
}

// The copy is made at the server and no file data crosses the link. copied gets the size and crc32
// the server reports and is set only on success.
status client::copy(const path_names &from, const path_names &to, bool replace, std::optional<file_time> mtime,
                    std::optional<uint32_t> mode, size_crc &copied) {
    uint64_t size = 0;
    // A COPY names no size, and its bound would be the slack alone, so the source's size is
    // fetched and handed to exchange.
    if (const status looked = size_before_copy(from, size); !looked) return looked;
    std::optional<reply> r;
    const command cmd = make_command("COPY", {text_field("from", join_path(from)), text_field("to", join_path(to)),
                                              number_field("replace", replace ? 1 : 0), time_field("mtime", mtime),
                                              mode_field("mode", mode)});
    const status done = exchange(cmd, r, {}, size);
    // A server that does not have the command answers UNKNOWN. That becomes EOPNOTSUPP, so a
    // caller can tell a missing command from a copy that failed.
    if (done.code == "UNKNOWN") return {EOPNOTSUPP, "the other end's parlink has no server-side copy", done.code};
    if (done) copied = {r->find("size")->number, r->find("crc")->crc};
    return done;
}

status client::truncate(const path_names &path, uint64_t size) {
    return exchange(make_command("TRUNCATE", {text_field("path", join_path(path)), number_field("size", size)}));
}

status client::stamp(const path_names &path, std::optional<file_time> mtime, std::optional<uint32_t> mode) {
    return exchange(make_command("STAMP", {text_field("path", join_path(path)), time_field("mtime", mtime),
                                           mode_field("mode", mode)}));
}

status client::chmod(const path_names &path, uint32_t mode) {
    const status done =
        exchange(make_command("CHMOD", {text_field("path", join_path(path)), mode_field("mode", mode)}));
    if (done.code == "UNKNOWN") return {EOPNOTSUPP, "the other end's parlink has no CHMOD", done.code};
    return done;
}

status client::space(const path_names &path, uint64_t &free_bytes, uint64_t &total_bytes) {
    std::optional<reply> r;
    const status done = exchange(make_command("SPACE", {text_field("path", join_path(path))}), r);
    if (done) {
        free_bytes = r->find("avail")->number;
        total_bytes = r->find("total")->number;
    }
    return done;
}

// Differs from space() in giving two counts, avail and free, as two separate numbers of the reply.
// A server without the command gives EOPNOTSUPP, which leaves the three counts untouched.
status client::space_free(const path_names &path, uint64_t &avail_bytes, uint64_t &free_bytes,
                          uint64_t &total_bytes) {
    std::optional<reply> r;
    const status done = exchange(make_command("FREE", {text_field("path", join_path(path))}), r);
    if (done.code == "UNKNOWN") return {EOPNOTSUPP, "the other end's parlink has no free count", done.code};
    if (done) {
        avail_bytes = r->find("avail")->number;
        free_bytes = r->find("free")->number;
        total_bytes = r->find("total")->number;
    }
    return done;
}

// Adds the steps for local and what lies below it, depth first: the folder, its contents, then its
// stamp. unmade_folders relies on that order, because it takes the steps right after a failed
// folder to be its contents. local must have at least one name, since the last one is used for the
// remote side.
void client::plan_push(file_system &fs, size_t root, const path_names &local,
                       const path_names &remote_folder, std::vector<step> &plan) {
    entry item;
    step one;
    one.local_root = root;
    one.local = local;
    one.remote = joined(remote_folder, local.back());
    one.shown = shown_path(local);
    if (const int error = fs.stat(local, item)) {
        one.what = step::kind::fail;
        // From here on the step's item.name is the reason for the failure, which passed_over
        // prints; the path to show is in one.shown.
        one.item.name = "cannot read it: " + fs.error_words(error);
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
    // The folder itself stays in the plan and is made at the server; the failure of its listing
    // counts as an item of its own.
    if (const int error = fs.list(local, items)) {
        step failed = one;
        failed.what = step::kind::fail;
        failed.item.name = "cannot list the folder: " + fs.error_words(error);
        plan.push_back(failed);
    }
    for (const entry &child : items) plan_push(fs, root, joined(local, child.name), one.remote, plan);
    // The stamp comes after the contents, because making files in a folder changes its time, and a
    // mode without write permission would keep them out.
    one.what = step::kind::stamp;
    plan.push_back(one);
}

// An estimate of the memory one step takes: the structure, its texts, and for each path name the
// string object and its characters. A deep tree repeats long paths in every step, which a limit on
// the number of entries alone would not catch.
uint64_t plan_bytes(const step &one) {
    uint64_t bytes = sizeof(step) + one.shown.size() + one.item.name.size();
    for (const path_names *path : {&one.local, &one.remote}) {
        for (const std::string &name : *path) bytes += sizeof(std::string) + name.size();
    }
    return bytes;
}

uint64_t plan_bytes(const entry &one) { return sizeof(entry) + one.name.size(); }

status client::plan_pull(const path_names &remote_path, const path_names &local_folder, std::vector<step> &plan) {
    listing top;
    if (status listed = list(remote_path, top); !listed) return listed;
    // Pulling the server's top folder puts its contents straight into local_folder, since the top
    // has no name to make a folder of. Pulling "a/b" into "x" gives "x/b".
    const path_names local = remote_path.empty() ? local_folder : joined(local_folder, remote_path.back());
    if (top.kind == 'f') {
        plan.push_back(pull_step(step::kind::file, remote_path, local, top.self));
        return {};
    }
    plan_bytes_ = 0;
    // The plan may already hold steps of paths planned before; they count toward the same limit.
    for (const step &one : plan) plan_bytes_ += plan_bytes(one);
    // The listing just made is handed on, so the top folder is not asked for twice.
    return plan_pull_folder(remote_path, local, &top, 0, 0, plan);
}

status client::plan_too_large(bool by_bytes) const {
    const std::string most = std::to_string(settings_.list_max);
    if (by_bytes) {
        return {EFBIG, "the tree at the serving end is too deep to plan: its paths take more than " +
                           std::to_string(settings_.list_max * plan_bytes_per_entry) + " bytes, " +
                           std::to_string(plan_bytes_per_entry) + " for each of the " + most +
                           " entries a pull plans (--max-entries): pull its folders one at a time"};
    }
    return {EFBIG, "the tree at the serving end holds more than " + most +
                       " entries, the most a pull plans (--max-entries): pull its folders one at a time"};
}

// The step's bytes are counted before the test, so the plan stops short of the limit and does not
// go past it by one step. held_bytes stands for the listings that are in memory at the same time
// while the recursion is inside their folders.
status client::plan_step(std::vector<step> &plan, step one, uint64_t held_bytes) {
    plan_bytes_ += plan_bytes(one);
    plan_bytes_max_ = std::max(plan_bytes_max_, plan_bytes_ + held_bytes);
    if (plan_bytes_ + held_bytes > settings_.list_max * plan_bytes_per_entry) return plan_too_large(true);
    plan.push_back(std::move(one));
    return {};
}

// The listings of all folders on the way down stay in memory while the recursion works below them.
// held and held_bytes carry their entries and bytes, so the limits cover the plan and those
// listings together.
status client::plan_pull_folder(const path_names &remote_path, const path_names &local, const listing *known,
                                size_t held, uint64_t held_bytes, std::vector<step> &plan) {
    listing here;
    if (known != nullptr) {
        here = *known;
    } else if (status listed = list(remote_path, here); !listed) {
        return listed;
    }
    // With 10 steps planned, 20 entries in the listings above and 5 in this one, 35 count against
    // the limit. An entry that has become a step counts in both places until its listing is given
    // up.
    const uint64_t holding = plan.size() + held + here.entries.size();
    plan_held_max_ = std::max(plan_held_max_, holding);
    if (holding > settings_.list_max) return plan_too_large(false);
    uint64_t here_bytes = 0;
    for (const entry &child : here.entries) here_bytes += plan_bytes(child);
    // The parameter is a copy, so the sum falls back by itself when this folder is done and its
    // listing goes.
    held_bytes += here_bytes;
    plan_bytes_max_ = std::max(plan_bytes_max_, plan_bytes_ + held_bytes);
    if (plan_bytes_ + held_bytes > settings_.list_max * plan_bytes_per_entry) return plan_too_large(true);
    step folder = pull_step(step::kind::folder, remote_path, local, here.self);
    if (status added = plan_step(plan, folder, held_bytes); !added) return added;
    for (const entry &child : here.entries) {
        const path_names child_remote = joined(remote_path, child.name);
        const path_names child_local = joined(local, child.name);
        if (child.type == entry_type::folder) {
            const status below =
                plan_pull_folder(child_remote, child_local, nullptr, held + here.entries.size(), held_bytes, plan);
            // A folder the server refuses to list fails alone; the rest
            // of the tree is copied.
            if (!below && (below.code.empty() || below.code == "SESSION" || below.error == EFBIG)) return below;
            if (!below) {
                step failed = pull_step(step::kind::fail, child_remote, child_local, child);
                failed.item.name = "cannot list the folder: " + below.text;
                if (status added = plan_step(plan, std::move(failed), held_bytes); !added) return added;
            }
            continue;
        }
        step one = pull_step(child.type == entry_type::file ? step::kind::file : step::kind::skip, child_remote,
                             child_local, child);
        if (one.what == step::kind::skip) one.item.name = type_words(child.type);
        if (status added = plan_step(plan, std::move(one), held_bytes); !added) return added;
    }
    // The folder the user pulls into keeps its own time and mode.
    if (!local.empty()) {
        folder.what = step::kind::stamp;
        return plan_step(plan, std::move(folder), held_bytes);
    }
    return {};
}

// Starts the session again after a break. The cause is noted here, so callers need only the yes or
// no.
bool client::recover(run_observer &observer) {
    const status again = hello();
    if (!again) observer.note("the session broke off: " + again.text);
    return bool(again);
}

// Called once per file, after the last attempt, so each file tried ends up in exactly one of the
// counts moved, unchanged, kept and failed.
void client::finish_file(const copy_attempt &result, const step &item, bool resumed, run_observer &observer,
                         run_tally &tally) {
    switch (result.what) {
    case outcome::moved:
        ++tally.moved;
        tally.moved_bytes += item.item.size;
        if (resumed) ++tally.resumed;
        if (delta_moved_) {
            ++tally.as_delta;
        } else {
            observer.file_form(item.shown, file_compressed_ ? "compressed" : "raw");
        }
        observer.file_ended(item.shown, delta_moved_ ? "copied as a delta" : resumed ? "resumed" : "copied",
                            item.item.size);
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
    // An attempt that asked for a retry or met a break is a failure by now: copy_file does not
    // come here while it still has attempts left.
    case outcome::retry:
    case outcome::broken:
        ++tally.failed;
        observer.note(item.shown + ": failed: " + result.why.text);
        observer.file_ended(item.shown, "failed", item.item.size);
        break;
    }
}

void client::push(std::vector<std::unique_ptr<file_system>> &locals, const std::vector<step> &plan,
                  bool no_clobber, run_observer &observer, run_tally &tally) {
    count_plan(plan, tally);
    unmade_folders unmade;
    for (const step &item : plan) {
        // The unmade folder is asked first. What lies in it is then counted without a note of its
        // own, also when the plan already held it as a skip or a failure.
        if (unmade.passed(item, item.remote, observer, tally) || passed_over(item, observer, tally)) continue;
        switch (item.what) {
        case step::kind::skip:  // noted by passed_over
        case step::kind::fail:
            break;
        case step::kind::folder:
            if (const status made = make_folder(item.remote); !made) {
                unmade.fail(item, item.remote, "cannot make the folder: " + made.text, observer, tally);
            }
            break;
        case step::kind::stamp: {
            const status stamped = stamp(item.remote, item.item.mtime, item.item.mode);
            // The contents have arrived by now, so a stamp that fails is told to the user but does
            // not count as a failed item.
            if (!stamped) observer.note(item.shown + ": the folder's time and mode: " + stamped.text);
            break;
        }
        case step::kind::file:
            // local_root picks the file system that plan_push read the file from, so one plan can
            // take files from several places.
            copy_file(&client::push_file, *locals[item.local_root], item, no_clobber, "sending it again",
                      observer, tally);
            break;
        }
    }
}

namespace {

// A reply other than done, in the words of a failed file.
copy_attempt refused_file(const reply &answer, bool retry) {
    const char *lead = answer.kind == reply::what::refused ? "refused: " : "the server failed: ";
    return not_moved(retry ? copy_outcome::retry : copy_outcome::failed, error_of_code(answer.code),
                     lead + reply_words(answer), answer.code);
}

}  // namespace

// Runs one attempt after another for a file and decides by its outcome: a break needs a new
// session first, retry goes again within the session, and the others end the loop. push and pull
// share it and pass their own attempt method.
void client::copy_file(attempt_fn attempt_of, file_system &fs, const step &item, bool no_clobber,
                       const char *again, run_observer &observer, run_tally &tally) {
    bool resumed = false;
    copy_attempt result;
    // Failed attempts, and breaks after which data had gone through
    // (the next attempt resumes, so they count apart).
    int failures = 0;
    int progressed_breaks = 0;
    for (;;) {
        result = (this->*attempt_of)(fs, item, no_clobber, observer, resumed);
        if (result.what == outcome::broken) {
            // A large file over a poor link may break many times and still get nearer its end, as
            // the next attempt resumes. Such breaks use up a count of their own before they are
            // taken for failures.
            if (moved_in_attempt_ > 0 && progressed_breaks < progress_attempts_max) {
                ++progressed_breaks;
            } else {
                ++failures;
            }
            if (failures <= file_retries) {
                observer.note(item.shown + ": " + result.why.text + "; starting the session again");
                if (recover(observer)) continue;
            }
            // Reached when the attempts are used up or the hello failed. It marks the run as
            // broken, and passed_over then lets the remaining files fail without trying them.
            tally.broken = true;
            break;
        }
        // The failure is on this side or in the server's data, so another attempt is not made. The
        // session is still brought back in order for the next file.
        if (result.what == outcome::failed_resync) {
            // The server may still be sending: a hello stops it.
            if (!recover(observer)) tally.broken = true;
            break;
        }
        if (result.what != outcome::retry) break;
        // With 2 retries the first and second failure go round again and the third ends the file,
        // reported as 3 attempts.
        if (++failures > file_retries) {
            result.why.text += " (" + std::to_string(file_retries + 1) + " attempts)";
            break;
        }
        observer.note(item.shown + ": " + result.why.text + "; " + again);
    }
    finish_file(result, item, resumed, observer, tally);
}

// A file's command (PUT or GET, named by word) under a new tag, and its
// first reply when that says done; else nothing, with settled telling
// why.  A MISMATCH retries the file when mismatch_retries.
std::optional<reply> client::file_command(const command &cmd, const char *word, bool mismatch_retries,
                                          uint32_t &tag, copy_attempt &settled, const wait_bound &bound) {
    const std::string payload = command_payload(cmd);
    if (payload.size() > frame_payload_max) {
        settled = not_moved(outcome::failed, ENAMETOOLONG, "its path is too long for a command");
        return std::nullopt;
    }
    if (down_) {
        settled = not_moved(outcome::broken, ENOTCONN, "the link is down");
        return std::nullopt;
    }
    tag = next_tag();
    std::optional<reply> answer;
    if (send_command(tag, payload)) answer = wait_reply(word, tag, {}, bound);
    if (!answer) {
        settled = not_moved(outcome::broken, ENOTCONN, "no answer: " + failure_);
        return std::nullopt;
    }
    if (answer->kind == reply::what::refused && answer->code == "SESSION") {
        settled = not_moved(outcome::broken, ENOTCONN, restarted_words, answer->code);
        return std::nullopt;
    }
    if (answer->kind != reply::what::done) {
        // A MISMATCH may go away when the file is sent again; other refusals and failures would
        // come back the same.
        const bool mismatch = answer->kind == reply::what::failed && answer->code == "MISMATCH";
        settled = refused_file(*answer, mismatch_retries && mismatch);
        return std::nullopt;
    }
    return answer;
}

// One attempt to send a file: sum it, try a delta where one is wanted, else send PUT, then the
// data from the offset the server's part file allows, and judge the final reply. The file is
// looked at anew each time, so a change since the plan was made is taken in.
copy_attempt client::push_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                               bool &resumed) {
    observer.file_begins(item.shown, item.item.size);
    moved_in_attempt_ = 0;
    file_compressed_ = false;
    entry now;
    std::unique_ptr<reader> source;
    int error = fs.stat(item.local, now);
    if (error == 0) error = fs.open_read(item.local, false, source);
    if (error != 0) return not_moved(outcome::failed, error, "cannot read it: " + fs.error_words(error));
    // The whole file is read before anything is sent, since the PUT names its size and crc32. With
    // them the server can say at once that it has the same file. The sum is also what
    // resume_offset works with later.
    const content_sum sum = sum_content(*source, 0, nullptr);
    if (sum.error != 0) return not_moved(outcome::failed, sum.error, "reading it failed: " + fs.error_words(sum.error));
    const size_crc whole{sum.size, sum.crc};
    delta_moved_ = false;
    // A read-only server refuses the PATCH: its signature would cross for
    // nothing.
    if (!read_only_ && delta_wanted(no_clobber, whole.size)) {
        // No result from push_delta means that the file goes whole after all. What the delta moved
        // is not progress of the transfer that now begins, so the count starts at 0 again.
        if (std::optional<copy_attempt> ended = push_delta(fs, item, whole, now, observer)) return *ended;
        moved_in_attempt_ = 0;
    }
    const command cmd = make_command(
        "PUT", {text_field("path", join_path(item.remote)), number_field("size", whole.size), crc_field("crc", whole.crc),
                time_field("mtime", now.mtime), mode_field("mode", now.mode), number_field("keep", no_clobber ? 1 : 0)});
    uint32_t tag = 0;
    copy_attempt settled;
    const std::optional<reply> answer = file_command(cmd, "PUT", true, tag, settled, bound_of(cmd));
    if (!answer) return settled;
    // These three answers settle the file without data. Any other answer than RESUME leaves offset
    // at 0 and sends the whole file.
    if (answer->word == "SAME") return {outcome::unchanged, {}};
    if (answer->word == "KEPT") return {outcome::kept, {}};
    if (answer->word == "DONE") return {outcome::moved, {}};
    uint64_t offset = 0;
    uint32_t prefix_crc = 0;
    if (answer->word == "RESUME") {
        const size_crc part{answer->find("offset")->number, answer->find("pcrc")->crc};
        // An offset of 0 means that the server's part is not the beginning of this file, and
        // sending starts from the front.
        offset = resume_offset(fs, item, sum, part, prefix_crc);
        resumed = offset > 0;
        if (resumed) observer.bytes_kept(offset);
    }
    bool changed = false;
    std::optional<reply> early;
    // The range ends at the size that was summed, not at the file's present end, because the
    // server counts on the announced size.
    if (status sent = send_file_data(fs, item, tag, offset, sum.size - offset, prefix_crc, sum.crc, observer, changed,
                                     early);
        !sent) {
        return {outcome::broken, std::move(sent)};
    }
    // Waits only if no reply came while the data went out; an early one is already the answer, and
    // a second would not follow.
    if (!early) early = wait_reply("PUT", tag, {}, bound_of(cmd));
    if (!early) return not_moved(outcome::broken, ENOTCONN, "no answer after the data: " + failure_);
    return push_verdict(*early, changed, whole);
}

// A reply under tag that came while the data went out (a refusal,
// ? SESSION), into early; other pieces are passed over.
void client::look_for_early_reply(uint32_t tag, std::optional<reply> &early, const char *word) {
    frame incoming;
    // Time limit 0: this takes a frame that is already there and costs the sender next to nothing
    // otherwise. At most one frame is taken for each call.
    if (!link_.receive_within(incoming, 0)) return;
    std::vector<piece> pieces;
    take_frame(incoming, pieces);
    for (const piece &p : pieces) {
        if (p.what == piece_class::frame && p.header.kind == frame_kind::reply && p.header.tag == tag &&
            p.header.session == session_) {
            reply r = read_reply(word, p.text(incoming.bytes));
            // A keep-alive says that the server is still at work, so the data goes on.
            if (r.kind != reply::what::keep_alive) early = std::move(r);
        } else {
            pass(p.what == piece_class::frame ? "stale frames" : piece_class_name(p.what));
        }
    }
}

// Sends count bytes from offset in blocks and finds out on the way whether the file is still the
// one that was summed. changed tells that, early holds a reply that cut the data short, and an
// error is returned only when the link broke.
status client::send_file_data(file_system &fs, const step &item, uint32_t tag, uint64_t offset, uint64_t count,
                              uint32_t prefix_crc, uint32_t whole_crc, run_observer &observer, bool &changed,
                              std::optional<reply> &early) {
    // Exactly count bytes, padded with zeros if the file got shorter or
    // could not be read, so that the server's count ends where this
    // side's does; the crc32 tells the change.
    std::unique_ptr<reader> data;
    // A file that cannot be opened or sought now is treated like one that ended at once: zeros go
    // out and changed is set.
    bool short_read = fs.open_read(item.local, false, data) != 0 || data->seek(offset) != 0;
    std::vector<uint8_t> block(static_cast<size_t>(std::min<uint64_t>(count, block_max)));
    block_encoder &blocks = encoder();
    blocks.phase_begins();
    const uint64_t blocks_before = blocks.counts.compressed_blocks;
    bool link_broke = false;
    // A reply under its tag before any frame stops the data (R9.6).
    const frame_sender send = [&](frame_kind kind, uint64_t position, std::string_view payload) {
        look_for_early_reply(tag, early);
        if (early) return false;
        link_broke = !send_block_frame(kind, tag, position, payload);
        return !link_broke;
    };
    uint32_t tap = 0;
    uint64_t sent = 0;
    while (sent < count) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(count - sent, block.size()));
        size_t fill = 0;
        // A read may give less than was asked for, so it is repeated until the block is full; 0 or
        // an error ends the reading for the rest of the range.
        while (fill < chunk && !short_read) {
            const int64_t got = data->read(block.data() + fill, chunk - fill);
            if (got <= 0) short_read = true;
            else fill += static_cast<size_t>(got);
        }
        if (fill < chunk) std::memset(block.data() + fill, 0, chunk - fill);
        // Covers the bytes read and not the padding, which is enough because short_read sets
        // changed by itself.
        tap = crc_add(tap, block.data(), fill);
        const uint64_t cable_before = blocks.counts.cable;
        const bool whole = send_block(blocks, frame_kind::upload, offset + sent, block.data(), chunk, send);
        // Tested before the broken send: the sender returns false in both cases, and an early
        // reply is an answer from a link that still works.
        if (early) {
            changed = true;  // what went out is not the whole file
            return {};
        }
        if (!whole || link_broke) return {ENOTCONN, "the send broke off: " + failure_};
        sent += chunk;
        moved_in_attempt_ += chunk;
        observer.bytes_moved(chunk);
        observer.cable_bytes(blocks.counts.cable - cable_before);
    }
    file_compressed_ = blocks.counts.compressed_blocks > blocks_before;
    // For a file of 1000 bytes resumed at 400, prefix_crc covers the first 400 and tap the 600
    // sent. Joined, they give the sum of the whole without reading the front again.
    const uint32_t sent_crc = offset > 0 ? crc_join(prefix_crc, tap, count) : tap;
    changed = short_read || sent_crc != whole_crc;
    return {};
}

// The order of the cases matters. A change on this side is looked at first, because it explains a
// MISMATCH and spoils a success: the server then holds bytes that never were this file at one
// time.
copy_attempt client::push_verdict(const reply &answer, bool changed, const size_crc &whole) {
    const bool done = answer.kind == reply::what::done;
    const auto failed_as = [&answer](const char *code) {
        return answer.kind == reply::what::failed && answer.code == code;
    };
    if (done && answer.word == "DONE" && !changed) return {outcome::moved, {}};
    if (changed && (done || answer.code == "MISMATCH")) {
        return not_moved(outcome::retry, EAGAIN, "the file changed while it was sent");
    }
    if (answer.kind == reply::what::refused && answer.code == "SESSION") {
        return not_moved(outcome::broken, ENOTCONN, restarted_words, answer.code);
    }
    // A missing frame is treated as a break, so the session starts again and the next attempt can
    // resume from the server's part file.
    if (failed_as("GAP")) return not_moved(outcome::broken, EIO, "the server missed a data frame", answer.code);
    if (failed_as("BLOCK")) {
        return not_moved(outcome::failed, EIO, "the server refused a compressed block of it", answer.code);
    }
    if (failed_as("MISMATCH")) {
        // The file did not change here, so the server's copy went wrong on its way, and another
        // attempt may succeed.
        return not_moved(outcome::retry, EIO,
                         "the server's copy differs (" + size_text(answer.find("got-size")->number) + " " +
                             crc_text(answer.find("got-crc")->crc) + " against " + size_text(whole.size) + " " +
                             crc_text(whole.crc) + ")",
                         answer.code);
    }
    return refused_file(answer, false);
}

// One attempt to fetch a file: look at what is here, check the room, try a delta, else send GET
// with the sums of the local file and its part. The data goes to a part file, which takes the real
// name only after commit_pulled has checked it.
copy_attempt client::pull_file(file_system &fs, const step &item, bool no_clobber, run_observer &observer,
                               bool &resumed) {
    observer.file_begins(item.shown, item.item.size);
    moved_in_attempt_ = 0;
    delta_moved_ = false;
    file_compressed_ = false;
    std::optional<size_crc> have;
    std::optional<size_crc> part;
    if (std::optional<copy_attempt> settled = local_facts(fs, item, no_clobber, have, part)) return *settled;
    // The size the listing gave is checked before the bytes are asked
    // for: no data comes for a file that has no room here.  (A copy here
    // of that size may be the same: the server's SAME needs no room.)
    if (!have || have->size != item.item.size) {
        // What the part file holds need not come again: a file of 1000 bytes with a part of 400
        // needs room for 600. The min keeps a part longer than the file from making the difference
        // wrap.
        const uint64_t kept = part ? std::min(part->size, item.item.size) : 0;
        if (std::optional<copy_attempt> short_of = room_for(fs, item, item.item.size - kept, outcome::failed)) {
            return *short_of;
        }
    }
    if (have && delta_block_bytes(have->size) != 0 && delta_wanted(no_clobber, item.item.size)) {
        // As in push_file, no result means that the delta gave up and the whole file is asked for.
        if (std::optional<copy_attempt> ended = pull_delta(fs, item, *have, observer)) return *ended;
        moved_in_attempt_ = 0;
    }
    const command cmd = make_command("GET", {text_field("path", join_path(item.remote)), pair_field("have", have),
                                             pair_field("part", part)});
    uint32_t tag = 0;
    copy_attempt settled;
    const std::optional<reply> answer = file_command(cmd, "GET", false, tag, settled, bound_of(cmd, item.item.size));
    if (!answer) return settled;
    if (answer->word == "SAME") return {outcome::unchanged, {}};
    const size_crc whole{answer->find("size")->number, answer->find("crc")->crc};
    const uint64_t from = answer->find("offset")->number;
    // The server may start at 0 or exactly where the part announced to it ends. Another offset
    // would leave a gap or overlap. By now it is sending, so this failure and those that follow
    // need a hello to stop it.
    if (from > whole.size || (from > 0 && (!part || part->size != from))) {
        return not_moved(outcome::failed_resync, EPROTO,
                         "the server's reply was not understood: it resumes where no part file ends");
    }
    resumed = from > 0;
    // Checked again with the size from the reply, since the file may have grown after it was
    // listed.
    if (std::optional<copy_attempt> short_of = room_for(fs, item, whole.size - from, outcome::failed_resync)) {
        return *short_of;
    }
    std::unique_ptr<writer> sink;
    if (const int error = fs.open_part(item.local, from, sink)) {
        return not_moved(outcome::failed_resync, error, "cannot write the part file: " + fs.error_words(error));
    }
    if (resumed) observer.bytes_kept(from);
    data_phase phase{from, whole.size, from};
    // Any outcome but moved is passed on with its own rule for the part file: some leave it for a
    // resume, a failed write removes it.
    if (copy_attempt received = receive_file_data(fs, item, tag, phase, sink, observer);
        received.what != outcome::moved) {
        return received;
    }
    return commit_pulled(fs, item, whole, answer->find("mtime")->time, answer->find("mode")->mode, sink);
}

// Nothing when the folder of item's file has room for count bytes (or
// cannot tell), else the file's failure as what.
std::optional<copy_attempt> client::room_for(file_system &fs, const step &item, uint64_t count, outcome what) {
    uint64_t free_bytes = 0;
    // If the free space cannot be found out, the transfer goes ahead, and a full disk then shows
    // as a failed write.
    if (fs.free_bytes(item.local, free_bytes) != 0 || free_bytes >= count) return std::nullopt;
    return not_moved(what, ENOSPC,
                     "not enough free space here: " + size_text(count) + " bytes to come, " + size_text(free_bytes) +
                         " free");
}

// The D frames of a GET under tag into sink until the phase is complete:
// moved when they all came, else what stopped them.
copy_attempt client::receive_file_data(file_system &fs, const step &item, uint32_t tag, data_phase &phase,
                                       std::unique_ptr<writer> &sink, run_observer &observer) {
    frame incoming;
    std::vector<piece> pieces;
    block_taker taker(phase);
    const uint64_t limit = limit_ms(link_.timeout_s());
    uint64_t deadline = link_.now_ms() + limit;
    wait_bound data_bound;
    data_bound.work = 0;
    data_bound.data = phase.end - phase.next;  // the bytes to come
    const uint64_t whole_deadline = deadline + 2000 + data_bound.extra_ms();  // R10.9
    while (!phase.complete()) {
        if (link_.now_ms() >= std::min(deadline, whole_deadline) || !link_.receive(incoming)) {
            return not_moved(outcome::broken, ETIMEDOUT,
                             "the data broke off: no data frame came within the time limit; the part file stays");
        }
        take_frame(incoming, pieces);
        for (const piece &p : pieces) {
            // Frames behind the last byte are left alone, even when they arrived with it.
            if (phase.complete()) break;
            if (p.what != piece_class::frame || p.header.session != session_ || p.header.tag != tag) {
                if (p.what == piece_class::plain_chunk) {
                    return not_moved(outcome::broken, EPROTO,
                                     "the data broke off: a frame of another type came; the part file stays");
                }
                pass(p.what == piece_class::frame ? "stale frames" : piece_class_name(p.what));
                continue;
            }
            const std::string_view data = p.text(incoming.bytes);
            // A reply instead of data means that the server stopped in the middle, perhaps because
            // its file changed or could not be read. What has come is kept, and the file is tried
            // again.
            if (p.header.kind == frame_kind::reply) {
                const reply why = read_reply("GET", data);
                if (why.kind == reply::what::keep_alive) continue;
                sink->finish();
                return not_moved(outcome::retry, error_of_code(why.code),
                                 "the server could not read it: " + reply_words(why) + "; the part file stays",
                                 why.code);
            }
            if (!takes_data(p.header.kind, frame_kind::download)) continue;
            const uint64_t cable_before = taker.cable_bytes;
            const block_taker::step step = taker.take(p.header.kind, p.header.position, data);
            if (taker.cable_bytes > cable_before) observer.cable_bytes(taker.cable_bytes - cable_before);
            switch (step) {
            case block_taker::step::duplicate: pass("duplicates"); continue;
            case block_taker::step::held: deadline = link_.now_ms() + limit; continue;
            case block_taker::step::broken:
                // Finished before leaving, so that what the writer still holds reaches the part
                // file. The next attempt sums that file and resumes at its end.
                sink->finish();
                return not_moved(outcome::broken, EIO,
                                 "the data broke off: a data frame did not arrive; the part file stays");
            case block_taker::step::refused:
                sink->finish();
                return not_moved(outcome::failed_resync, EIO,
                                 "the server sent a broken block: " + taker.reason() + "; the part file stays");
            case block_taker::step::taken: break;
            }
            deadline = link_.now_ms() + limit;
            const std::string_view bytes = taker.bytes();
            if (const int error = sink->write(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())) {
                // The writer goes before its file is dropped. A part file whose last write failed
                // cannot be relied on for a resume, so the next fetch starts from nothing.
                sink.reset();
                fs.drop_part(item.local);
                return not_moved(outcome::failed_resync, error,
                                 "writing failed: " + fs.error_words(error) + "; stopped receiving");
            }
            moved_in_attempt_ += bytes.size();
            // Counted after the write, so moved_in_attempt_ tells copy_file about bytes that were
            // stored and not merely received.
            observer.bytes_moved(bytes.size());
        }
    }
    file_compressed_ = taker.compressed_blocks > 0;
    return {outcome::moved, {}};
}

// The part file of a whole GET checked against the server's size and
// crc32 and put in place with its time and mode.
copy_attempt client::commit_pulled(file_system &fs, const step &item, const size_crc &whole, file_time mtime,
                                   uint32_t mode, std::unique_ptr<writer> &sink) {
    // A late write error can show up here first, for instance on a full disk, so it is treated
    // like a failed write.
    if (const int error = sink->finish()) {
        sink.reset();
        fs.drop_part(item.local);
        return not_moved(outcome::failed, error, "writing failed: " + fs.error_words(error));
    }
    sink.reset();
    std::unique_ptr<reader> back;
    if (const int error = fs.open_read(item.local, true, back)) {
        return not_moved(outcome::failed, error, "reading back failed: " + fs.error_words(error));
    }
    // The part file is read back from its start and not summed as it came in. The check then
    // covers the bytes kept from earlier attempts and what was really stored.
    const content_sum written = sum_content(*back, 0, nullptr);
    back.reset();
    if (written.error != 0 || written.size != whole.size || written.crc != whole.crc) {
        // Dropped, because a resume would build on the same wrong bytes and fail again; the retry
        // starts at offset 0.
        fs.drop_part(item.local);
        return not_moved(outcome::retry, EIO,
                         "the copy here differs (" + size_text(written.size) + " " + crc_text(written.crc) +
                             " against " + size_text(whole.size) + " " + crc_text(whole.crc) + ")");
    }
    // The mask takes permissions away as a umask does: mode 0666 with mask 0022 gives 0644.
    if (const int error = fs.commit_part(item.local, mtime, mode & ~settings_.mode_mask)) {
        fs.drop_part(item.local);
        return not_moved(outcome::failed, error, "cannot put the file in place: " + fs.error_words(error));
    }
    return {outcome::moved, {}};
}

// What the local side says before a GET: the sums of the file there and
// of its part file; or, when the file is not to be fetched, why.
std::optional<copy_attempt> client::local_facts(file_system &fs, const step &item, bool no_clobber,
                                                std::optional<size_crc> &have, std::optional<size_crc> &part) {
    entry there;
    const int stat_error = fs.stat(item.local, there);
    if (stat_error == 0) {
        if (there.type != entry_type::file) {
            return not_moved(outcome::failed, EEXIST, type_words(there.type) + " of that name is here");
        }
        if (no_clobber) return copy_attempt{outcome::kept, {}};
        std::unique_ptr<reader> source;
        // A local file that cannot be read leaves have empty. The server then cannot answer SAME,
        // and the file is fetched whole.
        if (fs.open_read(item.local, false, source) == 0) {
            const content_sum sum = sum_content(*source, 0, nullptr);
            if (sum.error == 0) have = size_crc{sum.size, sum.crc};
        }
    } else if (stat_error != ENOENT) {
        return not_moved(outcome::failed, stat_error, fs.error_words(stat_error));
    }
    uint64_t part_bytes = 0;
    std::unique_ptr<reader> source;
    // An empty part file is not announced, as there is nothing in it to resume from. A read error
    // has the same effect and costs only the resume.
    if (fs.part_size(item.local, part_bytes) == 0 && part_bytes > 0 && fs.open_read(item.local, true, source) == 0) {
        const content_sum sum = sum_content(*source, 0, nullptr);
        if (sum.error == 0) part = size_crc{sum.size, sum.crc};
    }
    return std::nullopt;
}

void client::pull(file_system &local, const std::vector<step> &plan, bool no_clobber,
                  run_observer &observer, run_tally &tally) {
    count_plan(plan, tally);
    unmade_folders unmade;
    for (const step &item : plan) {
        // Unmade folders are followed by the local path here and by the remote one in push, each
        // time the side where the folder has to be made.
        if (unmade.passed(item, item.local, observer, tally) || passed_over(item, observer, tally)) continue;
        switch (item.what) {
        case step::kind::skip:  // noted by passed_over
        case step::kind::fail:
            break;
        case step::kind::folder:
            if (const int error = local.make_folder(item.local)) {
                unmade.fail(item, item.local, "cannot make the folder: " + local.error_words(error), observer, tally);
            }
            break;
        case step::kind::stamp:
            // Folders get the same mask as files do in commit_pulled. As in push, a failure is
            // noted and not counted.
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

// The server's part is used only if it is the beginning of the present file, shown by the crc32 of
// as many bytes here. A part of 400 bytes left from an older version fails that test, and the
// result is 0. prefix_crc is set on success alone.
uint64_t client::resume_offset(file_system &fs, const step &item, const content_sum &sum, const size_crc &part,
                               uint32_t &prefix_crc) {
    // A part longer than the file cannot be its beginning.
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

}  // namespace session
