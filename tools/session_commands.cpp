// The file-copy session's subcommands: `serve`, `ls`, `push`, `pull`,
// `mkdir` and `quit`.  Each checks its words, opens the link, and hands
// the work to the session library over the link and the POSIX seam; here
// live the progress line, the summary and the log on the terminal.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "interrupt.h"
#include "link.h"
#include "mount_note.h"
#include "parlink/parlink.h"
#include "progress.h"
#include "run_display.h"
#include "session/client.h"
#include "session/copy_run.h"
#include "session/link_channel.h"
#include "session/posix_fs.h"
#include "session/server.h"
#include "tool.h"

namespace parlink_tool {

namespace {

using session::path_names;

// Interrupts go through the tool's handler: the line drawn (the waiting
// or the progress line) is taken away, the lines go to rest and the
// program ends with 130, 143 or 129.  A part file being written is not
// registered for removal: it stays for a later resume, and every write so
// far has reached it.
void catch_stop_signals(const char *activity) {
    // Callers run this before they open the link, so that a signal during the opening already goes
    // through the handler.
    interrupt_install("parlink", erase_drawn_line);
    interrupt_set_activity(activity);
}

// The link of a session command; none while a mount holds this end of
// the cable (it says where the mounted folder is).
class session_link {
public:
    // When a mount holds the cable, the reason is reported here and link_ stays empty. The object
    // is still built, so a caller must ask ok() before it uses the link.
    explicit session_link(const options &opts) {
        if (std::string line; cable_held_by_mount(opts, line)) {
            report_problem(line);
            return;
        }
        link_.emplace(opts);
    }
    // Both parts are needed: link_ is empty when a mount holds the cable, and an open_link that
    // was built may still have failed to open.
    bool ok() const { return link_ && link_->ok(); }

private:
    // Optional, because building an open_link opens the cable, which must wait until the mount
    // check has passed.
    std::optional<open_link> link_;
};

// A path of the server as the user typed it: "" and "/" trail-free.
session::status remote_path(const char *text, path_names &names) {
    // Turns typed text into checked names. "docs//" becomes "docs", while "/" keeps its one
    // character because the loop stops at size 1. On failure names is left as it was and the
    // status is EINVAL with the typed text in its words. An empty names means the served folder
    // itself, which several commands test for.
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An empty argument is taken as the served folder, the same as ".".
    if (path.empty()) path.assign(1, '.');
    const session::path_check check = session::check_path(path);
    if (!check.ok()) return {EINVAL, std::string("'") + text + "': " + check.reason};
    names = check.names;
    return {};
}

std::string printable(const std::string &name) { return session::shown_text(name); }

// This process's umask, which the session applies to the modes it is given.
uint32_t process_umask() {
    // POSIX offers no call that just reads the mask, so it is set to 0 and put back at once. The
    // mask belongs to the whole process: a file that another thread made between the two calls
    // would get its mode unmasked, so call this before such threads run.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<uint32_t>(mask);
}

// The waiting line of a session client on a terminal (not with --quiet):
// "waiting for parlink serve on WHERE ... N s" while its hello has no
// answer, "waiting for the server on WHERE ... N s" while a reply takes
// more than a second; taken away when the answer comes.  The client says
// when a wait begins and ends, but its hello's send can block it for the
// whole time limit (nobody takes the line), so the seconds are counted
// and drawn by a timer thread of the line's own.
class waiting_line {
public:
    waiting_line(const line_look &look, std::string where) : line_(look), where_(std::move(where)) {}
    // The flag is set under the mutex so that the timer cannot miss it between its test of
    // stopping_ and its wait. The lock is let go before the join, because tick() needs the mutex
    // to wake up and leave its loop.
    ~waiting_line() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (timer_.joinable()) timer_.join();
    }
    // The timer thread holds this object's address, so it may be neither copied nor moved.
    waiting_line(const waiting_line &) = delete;
    waiting_line &operator=(const waiting_line &) = delete;

    // Called from the client's side while tick() runs on the timer thread; the mutex keeps the two
    // from drawing at once. A call either ends the wait, begins one, or repeats the stage that is
    // under way, in which case the count goes on from its old start.
    void told(session::wait_stage stage, uint64_t seconds) {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (stage == session::wait_stage::over) {
            // No notify is needed here: a timer in a timed wait wakes at its next second, finds
            // waiting_ false, draws nothing and then sleeps without a time limit.
            waiting_ = false;
            line_.clear();
            return;
        }
        // A change of stage without an "over" between counts as a new wait, so the seconds start
        // afresh. With seconds at 1, started_ is set one second back and the first drawing says "1
        // s".
        if (!waiting_ || stage != stage_) {
            // The client's seconds begin the count: a reply is told
            // after its first second.
            started_ = std::chrono::steady_clock::now() - std::chrono::seconds(seconds);
            stage_ = stage;
            waiting_ = true;
        }
        draw();
        // The thread is started by the first wait and kept for later ones, so a session whose
        // replies all come quickly has none. It is started with the mutex held, so tick() cannot
        // look at the state before this call is done with it.
        if (!timer_.joinable()) timer_ = std::thread([this] { tick(); });
        // Wakes a timer that sleeps between waits, or makes one in a timed wait work out its next
        // second from the new started_.
        changed_.notify_all();
    }

private:
    // The caller must hold mutex_. The seconds are worked out anew from started_ at each drawing,
    // so a late wake-up shows the true time and not a count of drawings.
    void draw() {
        const auto waited = std::chrono::steady_clock::now() - started_;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        const char *what = stage_ == session::wait_stage::hello ? "parlink serve" : "the server";
        line_.show(std::string("waiting for ") + what + " on " + where_ + " ... " + std::to_string(seconds) + " s");
    }
    // The timer: a drawing at each whole second of the wait.  The stop
    // signals go to the main thread, which drives the lines.
    void tick() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&blocked, s);
        // A thread's signal mask is its own, so this leaves the main thread open to the same
        // signals.
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // Held for the whole loop except inside the two waits, which let it go while they sleep.
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopping_) {
            // After any wake-up, a spurious one included, the loop tests both flags again, so this
            // wait needs no condition of its own.
            if (!waiting_) {
                changed_.wait(hold);
                continue;
            }
            const auto waited = std::chrono::steady_clock::now() - started_;
            // The deadline is counted from started_, not from now, so that delays do not add up.
            // After 2.4 s the whole part is 2, the deadline is started_ plus 3 s, and the line
            // drawn then says "3 s".
            const auto next = started_ + std::chrono::duration_cast<std::chrono::seconds>(waited) + std::chrono::seconds(1);
            // Drawn on a timeout only: a notify means that told() has drawn already or that the
            // line is being destroyed. The flags are tested again because the wait may have ended
            // or the destructor begun while this thread was getting the mutex back.
            if (changed_.wait_until(hold, next) == std::cv_status::timeout && waiting_ && !stopping_) draw();
        }
    }

    status_line line_;
    const std::string where_;
    // Guards line_, waiting_, stopping_, stage_ and started_.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool stopping_ = false;
    // This and started_ have a meaning only while waiting_ is true.
    session::wait_stage stage_ = session::wait_stage::hello;
    std::chrono::steady_clock::time_point started_;
    std::thread timer_;
};

// Gives an empty function when there is no line to draw: with --quiet, or where the output cannot
// be redrawn in place. Otherwise the waiting_line lives as long as the last copy of the function
// returned, and its timer thread is joined when that copy goes.
std::function<void(session::wait_stage, uint64_t)> waiting_line_of(const options &opts, session::channel &channel) {
    const line_look look = line_look_for(opts.quiet ? progress_mode::quiet : progress_mode::automatic);
    if (!look.shown || !look.in_place) return {};
    // Shared, because std::function needs something it can copy and a waiting_line, with its mutex
    // and thread, is not copyable.
    auto line = std::make_shared<waiting_line>(look, channel.where());
    return [line](session::wait_stage stage, uint64_t seconds) { line->told(stage, seconds); };
}

// NAME is the subcommand, which the hello names to the server.
session::client_settings client_settings_of(const options &opts, const char *name, session::channel &channel) {
    session::client_settings settings;
    settings.list_max = static_cast<uint64_t>(opts.max_entries);
    settings.mode_mask = process_umask();
    settings.name = name;
    settings.waiting = waiting_line_of(opts, channel);
    return settings;
}

// Reports a failed hello itself, so callers just return exit_failed.
bool say_hello(session::client &peer) {
    const session::status hello = peer.hello();
    if (!hello) report_problem(hello.text);
    return bool(hello);
}

void print_summary(const char *verb, const session::run_tally &tally, double elapsed_s, uint64_t deleted) {
    char seconds[32];
    // One decimal below ten seconds, whole seconds from there on: 3.24 gives "3.2" and 12.4 gives
    // "12".
    if (elapsed_s < 10) std::snprintf(seconds, sizeof seconds, "%.1f", elapsed_s);
    else std::snprintf(seconds, sizeof seconds, "%.0f", elapsed_s);
    // The moved, unchanged and failed counts are printed even at zero; the four below are added
    // only when they are not.
    std::string line = std::string(verb) + " " + std::to_string(tally.moved) +
                       (tally.moved == 1 ? " file, " : " files, ") +
                       byte_size_words(static_cast<int64_t>(tally.moved_bytes)) + " in " + seconds +
                       " s; " + std::to_string(tally.unchanged) + " unchanged, " +
                       std::to_string(tally.failed) + " failed";
    if (tally.resumed > 0) line += ", " + std::to_string(tally.resumed) + " resumed";
    if (tally.kept > 0) line += ", " + std::to_string(tally.kept) + " kept";
    if (tally.skipped > 0) line += ", " + std::to_string(tally.skipped) + " skipped";
    if (deleted > 0) line += ", " + std::to_string(deleted) + " deleted";
    std::printf("%s\n", line.c_str());
    // Flushed here so that a failed write already shows in ferror() when run_result() looks at
    // stdout.
    std::fflush(stdout);
}

// With -v, the line of what the client passed over, when anything.
void print_passed_over(const session::client &peer) {
    const std::string line = passed_over_line(peer.passed_over_counts());
    if (!line.empty()) std::printf("%s\n", line.c_str());
}

// A run that broke off counts as failed even if no single file did, and so does one whose output
// could not be written.
int run_result(const session::run_tally &tally) {
    if (std::ferror(stdout) != 0) return exit_failed;
    return tally.failed == 0 && !tally.broken ? exit_ok : exit_failed;
}

std::string local_time_text(session::file_time mtime) {
    const auto seconds = static_cast<time_t>(mtime.seconds);
    // Zeroed first, so that strftime has defined fields to read. The text takes 19 characters for
    // a four-digit year, well within the buffer.
    tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Writes to stderr and flushes at once, so that a line shows when the event happens. It is both
// the server's log callback and what run_serve uses for its own lines.
void serve_log(const std::string &line) {
    std::fprintf(stderr, "parlink serve: %s\n", printable(line).c_str());
    std::fflush(stderr);
}


// --- The server's operations beyond the client's own that the commands
// need. ---

session::status remote_list(session::client &peer, const path_names &folder, std::vector<session::entry> &out) {
    return session::list_folder(peer, folder, out);
}

session::status remote_stat(session::client &peer, const path_names &path, session::entry &out) {
    session::status there = peer.stat(path, out);
    // The name is filled in from the path asked for. The served folder has no names, and back() on
    // an empty list would be undefined, so its entry is left as the client gave it.
    if (there && !path.empty()) out.name = path.back();
    return there;
}

session::status remote_remove(session::client &peer, const path_names &path, bool folder) {
    return folder ? peer.remove_folder(path) : peer.remove(path);
}

// There is no default case, so a compiler that checks switches over enums can point out a kind
// added without words. The empty string after the switch answers for a value outside the enum.
const char *change_words(session::planned_change::kind what) {
    switch (what) {
    case session::planned_change::kind::copy: return "would copy";
    case session::planned_change::kind::unchanged: return "unchanged";
    case session::planned_change::kind::keep: return "would keep";
    case session::planned_change::kind::skip: return "would skip";
    case session::planned_change::kind::remove: return "would delete";
    case session::planned_change::kind::fail: return "would fail";
    }
    return "";
}

// -n: what the run would do, a line each, and a summary; nothing changes.
int print_dry_run(const char *verb, const session::dry_run_report &report) {
    // Failures come from two counts, tally.fail and failed_before, which are added for both the
    // summary and the exit code: 1 and 2 print "3 failed" and give exit_failed.
    const session::dry_run_tally &tally = report.tally;
    const uint64_t failed_before = report.failed_before;
    for (const session::planned_change &change : report.changes) {
        std::string line = std::string(change_words(change.what)) + " " + printable(change.shown);
        switch (change.what) {
        case session::planned_change::kind::copy:
            line += " (" + byte_size_words(static_cast<int64_t>(change.item.size)) + ", " + change.why + ")";
            break;
        case session::planned_change::kind::unchanged:
        case session::planned_change::kind::keep:
            line += " (" + byte_size_words(static_cast<int64_t>(change.item.size)) + ")";
            break;
        case session::planned_change::kind::remove:
            // Only a file that would be deleted has its size shown; other types get the bare line.
            if (change.item.type == session::entry_type::file) {
                line += " (" + byte_size_words(static_cast<int64_t>(change.item.size)) + ")";
            }
            break;
        case session::planned_change::kind::skip:
        case session::planned_change::kind::fail: line += ": " + printable(change.why); break;
        }
        std::printf("%s\n", line.c_str());
    }
    // verb is a past participle such as "pushed", to fit "would have". The strings built in the
    // argument list live until the printf call is over, so their c_str() pointers hold for it.
    std::printf("dry run: would have %s %s, %s; %" PRIu64 " unchanged, %" PRIu64 " kept, %" PRIu64
                " skipped, %" PRIu64 " deleted, %" PRIu64 " failed; nothing was changed\n",
                verb, (std::to_string(tally.copy) + (tally.copy == 1 ? " file" : " files")).c_str(),
                byte_size_words(static_cast<int64_t>(tally.copy_bytes)).c_str(), tally.unchanged, tally.keep,
                tally.skip, tally.remove, tally.fail + failed_before);
    std::fflush(stdout);
    // The output is the whole result of a dry run, so a failed write fails the command whatever
    // the counts say.
    if (std::ferror(stdout) != 0) return exit_failed;
    return tally.fail + failed_before == 0 ? exit_ok : exit_failed;
}

}  // namespace

// Returns the complaint about the first option that does not fit the subcommand, or nullptr when
// all fit. The texts are string literals, so the caller may keep the pointer. A new option needs
// its line here, or other subcommands will accept it without a word.
const char *check_session_options(const char *subcommand, const options &opts) {
    const auto is = [subcommand](const char *name) { return std::strcmp(subcommand, name) == 0; };
    const bool moves = is("push") || is("pull");
    if (opts.to_dir != nullptr && !moves) return "--to goes with push and pull only";
    if (opts.no_clobber && !moves) return "--no-clobber goes with push and pull only";
    if (opts.read_only && !is("serve") && !is("mount")) return "--read-only goes with serve and mount only";
    if (opts.foreground && !is("mount")) return "--foreground goes with mount only";
    // A negative umask stands for "not given", since 0 is a mask a user may ask for.
    if (opts.umask >= 0 && !is("serve")) return "--umask goes with serve only";
    const bool lists = is("ls") || is("pull");
    // This option has no "not given" value; it counts as given when it differs from the default in
    // a fresh options object.
    if (opts.max_entries != options{}.max_entries && !lists) return "--max-entries goes with ls and pull only";
    if (opts.dry_run && !moves) return "-n (--dry-run) goes with push and pull only";
    if (opts.verbose && !moves) return "-v (--verbose) goes with push and pull only";
    if (!opts.excludes.empty() && !moves) return "--exclude goes with push and pull only";
    if (opts.delete_extra && !moves) return "--delete goes with push and pull only";
    if (opts.follow_links && !is("push")) return "--links goes with push only";
    if (opts.recursive && !is("rm") && !is("ls")) return "-r and -R go with rm and ls only";
    if (opts.force && !is("mv") && !is("cp") && !is("rm")) return "-f goes with mv, cp and rm only";
    if (opts.long_list && !is("ls")) return "-l goes with ls only";
    if (opts.parents && !is("mkdir")) return "-p goes with mkdir only";
    return nullptr;
}

namespace {

// A link opened, a channel over it and a client that said its hello.
struct session_client {
    // name: the subcommand, which the hello names to the server.
    session_client(const options &opts, const char *name, const char *activity)
        : link((catch_stop_signals(activity), opts)), channel(opts.timeout_s),
          peer(channel, client_settings_of(opts, name, channel)) {}
    // The hello goes out only over a link that opened. Either failure has to end the command, as
    // peer is built in both cases but is of no use then.
    bool ready() { return link.ok() && say_hello(peer); }
    // The order of these three members matters, as they are initialised in the order declared. The
    // link's initialiser first installs the signal handling, by way of a comma expression, and
    // then opens the cable; peer takes the channel and so comes after it. They are destroyed in
    // reverse, so peer goes while its channel and link are still there.
    session_link link;
    session::link_channel channel;
    session::client peer;
};

void print_entry(const session::entry &item, bool long_form) {
    // The closing "/" tells folders apart in the short form too, where no type letter is printed.
    const std::string name = printable(item.name) + (item.type == session::entry_type::folder ? "/" : "");
    if (!long_form) {
        std::printf("%s\n", name.c_str());
        return;
    }
    // The size is text and not a number, so that entries other than files can show "-" in the same
    // column.
    const std::string size = item.type == session::entry_type::file ? std::to_string(item.size) : "-";
    // The values of entry_type are themselves the letters printed in the first column.
    std::printf("%c %4s %12s %s %s\n", static_cast<char>(item.type), session::mode_text(item.mode).c_str(),
                size.c_str(), local_time_text(item.mtime).c_str(), name.c_str());
}

// ls -R: the folder's entries, then each folder below under its path.
bool list_tree(session::client &peer, const path_names &folder, const std::vector<session::entry> &entries,
               bool long_form, int depth) {
    // Bounds the recursion. The first call has depth 0 and lists folders one level down, so
    // folders 256 levels below the start are still listed and one at level 257 is refused.
    constexpr int depth_max = 256;
    bool all = true;
    for (const session::entry &item : entries) {
        // The entries themselves were printed by the caller; this pass just looks for the folders
        // to go down into.
        if (item.type != session::entry_type::folder) continue;
        path_names below = folder;
        below.push_back(item.name);
        std::vector<session::entry> inner;
        std::printf("\n%s:\n", printable(session::join_path(below)).c_str());
        if (depth >= depth_max) {
            report_problem("ls " + session::join_path(below) + ": folders nested too deep");
            // Gives up on the remaining folders of this level, while the levels above carry on
            // with theirs and remember the failure.
            return false;
        }
        if (const session::status listed = remote_list(peer, below, inner); !listed) {
            report_problem("ls " + session::join_path(below) + ": " + listed.text);
            // A folder that cannot be listed is reported and passed over, so the rest of the tree
            // is still shown, but the command will end with exit_failed.
            all = false;
            continue;
        }
        for (const session::entry &child : inner) print_entry(child, long_form);
        // The call stands to the left of && on purpose: the other way round, one earlier failure
        // would keep the later folders from being listed.
        all = list_tree(peer, below, inner, long_form, depth + 1) && all;
    }
    return all;
}

}  // namespace

int run_ls(const options &opts, arguments args) {
    path_names remote;
    // The path is checked before the link is opened, so a mistyped one gives exit_usage without
    // needing a server.
    if (const session::status typed = remote_path(args.empty() ? "." : args[0], remote); !typed) {
        report_problem(typed.text);
        return exit_usage;
    }
    session_client end(opts, "ls", "listing");
    if (!end.ready()) return exit_failed;
    session::client::listing listing;
    if (const session::status listed = end.peer.list(remote, listing); !listed) {
        report_problem("ls " + session::join_path(remote) + ": " + listed.text);
        return exit_failed;
    }
    // remote_path() has dropped the closing slash from the names, so the typed text is looked at
    // again. For "notes.txt/" the listing succeeds as for "notes.txt", and just this test refuses
    // it. The size test lets a lone "/" through.
    const std::string typed = args.empty() ? "." : args[0];
    if (listing.kind != 'd' && typed.size() > 1 && typed.back() == '/') {
        // A path with a closing slash names a folder, as ls(1) takes it.
        report_problem("ls " + typed + ": not a folder");
        return exit_failed;
    }
    if (opts.recursive && listing.kind == 'd') std::printf("%s:\n", printable(session::join_path(remote)).c_str());
    for (const session::entry &item : listing.entries) print_entry(item, opts.long_list);
    bool all = true;
    if (opts.recursive && listing.kind == 'd') all = list_tree(end.peer, remote, listing.entries, opts.long_list, 0);
    // Output is buffered, so a full disk may show only at the flush; ferror() also catches a write
    // that failed earlier in the listing.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        report_problem(std::string("writing the listing failed: ") + std::strerror(errno));
        return exit_failed;
    }
    return all ? exit_ok : exit_failed;
}

int run_serve(const options &opts, arguments args) {
    const std::string folder = args.empty() ? "." : args[0];
    session::status opened;
    // The folder is opened before the link, so a wrong folder is reported without touching the
    // cable.
    std::unique_ptr<session::file_system> fs = session::open_posix_fs(folder, opened);
    if (!fs) {
        report_problem(opened.text);
        return exit_failed;
    }
    catch_stop_signals("serving");
    // The serving end may be the other end of a mount's own cable (both
    // ends of a simulated cable on one machine): the mount's note is not
    // for it.
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    // realpath() allocates its result, which is copied into shown before it is freed. If it fails,
    // the folder is shown as typed.
    char *real = realpath(folder.c_str(), nullptr);
    const std::string shown = real != nullptr ? real : folder;
    std::free(real);
    serve_log("serving " + shown + (opts.read_only ? " read-only" : "") +
              "; parlink quit, SIGINT or SIGTERM ends it");
    session::server_settings settings;
    settings.read_only = opts.read_only;
    // --umask wins over the process's own mask, and "--umask 0" counts as given.
    settings.mode_mask = opts.umask >= 0 ? static_cast<uint32_t>(opts.umask) : process_umask();
    settings.log = serve_log;
    // SIGINT, SIGTERM or SIGHUP ends the serving between two looks at
    // the link, so that the server removes the part files of its open
    // uploads as it ends (R8.13); a second signal ends it at once.
    static volatile sig_atomic_t stop_signal = 0;
    // Up to here a signal ends the program at once through the handler; from here on the first one
    // is just noted in the flag. The flag is a volatile sig_atomic_t because that is a type a
    // signal handler may write.
    interrupt_defer(&stop_signal);
    // stop_requested is a plain function pointer, so the lambda may capture nothing; it can reach
    // stop_signal because that is static.
    settings.stop_requested = [] { return stop_signal != 0; };
    session::link_channel channel(opts.timeout_s);
    session::serve(*fs, channel, settings);
    // The flag tells the two endings apart: still 0 means that no signal came and the serving
    // ended by itself, as it does on QUIT.
    if (stop_signal == 0) return exit_ok;
    const char *name = stop_signal == SIGINT ? "SIGINT" : stop_signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    serve_log(std::string("interrupted by ") + name + "; the part files of its open uploads were removed");
    return interrupt_exit_status(stop_signal);
}

int run_mkdir(const options &opts, arguments args) {
    path_names remote;
    // Expects one argument to be there. A path that names the served folder itself, such as ".",
    // leaves remote empty and is refused as a usage error.
    const session::status typed = remote_path(args[0], remote);
    if (!typed || remote.empty()) {
        report_problem(typed ? "mkdir needs a folder name" : typed.text);
        return exit_usage;
    }
    catch_stop_signals("making a folder");
    session_link link(opts);
    // The steps of session_client are written out here, with a return as soon as the link has
    // failed.
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "mkdir", channel));
    if (!say_hello(peer)) return exit_failed;
    // As mkdir(1): what is there already is not made again; with -p the
    // folders above are made too, and a folder there is no failure.
    for (size_t depth = opts.parents ? 1 : remote.size(); depth <= remote.size(); ++depth) {
        // The first depth names of the path. For a/b/c with -p the rounds take a, a/b and a/b/c;
        // without -p the loop starts at the full length and takes a/b/c alone.
        const path_names level(remote.begin(), remote.begin() + static_cast<std::ptrdiff_t>(depth));
        session::entry there;
        // A stat that fails for whatever reason leads on to make_folder, whose own status then
        // decides and gives the words for the report.
        if (remote_stat(peer, level, there)) {
            const bool folder = there.type == session::entry_type::folder;
            // This holds for the last name too, so -p on a folder that is there already ends with
            // exit_ok.
            if (opts.parents && folder) continue;
            report_problem("mkdir " + session::join_path(level) + ": " +
                           (folder ? "a folder of that name is there already" : "something of that name is there already") +
                           (opts.parents && !folder ? ", not a folder" : ""));
            return exit_failed;
        }
        if (const session::status made = peer.make_folder(level); !made) {
            report_problem("mkdir " + session::join_path(level) + ": " + made.text);
            return exit_failed;
        }
    }
    return exit_ok;
}

int run_quit(const options &opts, arguments) {
    catch_stop_signals("ending the server");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "quit", channel));
    if (!say_hello(peer)) return exit_failed;
    // The hello has to be answered first, so with no server at the other end the command fails
    // there and no QUIT is sent.
    if (const session::status ended = peer.quit(); !ended) {
        report_problem("quit: " + ended.text);
        return exit_failed;
    }
    return exit_ok;
}

namespace {

session::run_request request_of(const options &opts) {
    session::run_request request;
    request.dry_run = opts.dry_run;
    request.no_clobber = opts.no_clobber;
    request.delete_extra = opts.delete_extra;
    request.follow_links = opts.follow_links;
    request.excludes.assign(opts.excludes.begin(), opts.excludes.end());
    return request;
}

// What a push or pull that ran prints and exits with.
int run_ended(const options &opts, const char *verb, session::client &peer, run_display &display,
              const session::run_tally &tally, uint64_t deleted) {
    // The display is ended before anything is printed, so that the lines below do not run into a
    // progress line still drawn.
    display.end();
    if (opts.verbose) print_passed_over(peer);
    // --quiet drops the summary but not the exit code, which comes from the tally either way.
    if (!opts.quiet) print_summary(verb, tally, display.elapsed_s(), deleted);
    return run_result(tally);
}

}  // namespace

int run_push(const options &opts, arguments args) {
    path_names remote_folder;
    const char *to = opts.to_dir != nullptr ? opts.to_dir : ".";
    if (const session::status typed = remote_path(to, remote_folder); !typed) {
        report_problem("--to " + typed.text);
        return exit_usage;
    }
    session::push_run push(request_of(opts));
    // The plan is made from the local arguments before the link is opened. EINVAL marks a wrong
    // argument and gives exit_usage; other failures, such as a source that cannot be read, give
    // exit_failed.
    if (const session::status planned = push.plan({args.begin(), args.end()}, remote_folder); !planned) {
        report_problem(planned.text);
        return planned.error == EINVAL ? exit_usage : exit_failed;
    }
    // The display and the run are given this same tally, so it is declared before both and
    // outlives them.
    session::run_tally tally;
    run_display display(tally, run_look(opts.dry_run ? progress_mode::quiet : opts.progress), opts.verbose);
    display.on_kept([](const std::string &words) { interrupt_set_kept(words.c_str()); });
    session_client end(opts, "push", "pushing");
    if (!end.ready()) return exit_failed;
    // A false status means that the run as a whole could not go on. Files that failed one by one
    // are counted in the tally instead and reach the exit code through run_result().
    if (const session::status ran = push.run(end.peer, display, tally); !ran) {
        report_problem(ran.text);
        return exit_failed;
    }
    if (opts.dry_run) return print_dry_run("pushed", push.dry_run());
    return run_ended(opts, "pushed", end.peer, display, tally, push.deleted());
}

namespace {

// The remote paths of pull's command line, and each as typed.
bool pull_names(arguments args, std::vector<path_names> &remotes, std::vector<std::string> &typed) {
    // The two lists run in parallel: remotes[i] was typed as typed[i]. The first bad path ends the
    // command before anything is opened.
    for (const char *text : args) {
        path_names remote;
        if (const session::status checked = remote_path(text, remote); !checked) {
            report_problem(checked.text);
            return false;
        }
        remotes.push_back(std::move(remote));
        typed.emplace_back(text);
    }
    return true;
}

}  // namespace

int run_pull(const options &opts, arguments args) {
    std::vector<path_names> remotes;
    std::vector<std::string> typed;
    if (!pull_names(args, remotes, typed)) return exit_usage;
    session::pull_run pull(request_of(opts));
    // The second argument says whether the folder was named with --to or is just the default ".".
    // The target is opened before the link, so a failure here needs no server.
    if (const session::status opened = pull.open_target(opts.to_dir != nullptr ? opts.to_dir : ".", opts.to_dir != nullptr);
        !opened) {
        report_problem(opened.text);
        return exit_failed;
    }
    session::run_tally tally;
    run_display display(tally, run_look(opts.dry_run ? progress_mode::quiet : opts.progress), opts.verbose);
    display.on_kept([](const std::string &words) { interrupt_set_kept(words.c_str()); });
    session_client end(opts, "pull", "pulling");
    if (!end.ready()) return exit_failed;
    if (const session::status ran = pull.run(end.peer, remotes, typed, display, tally); !ran) {
        report_problem(ran.text);
        return exit_failed;
    }
    if (opts.dry_run) return print_dry_run("pulled", pull.dry_run());
    return run_ended(opts, "pulled", end.peer, display, tally, pull.deleted());
}

namespace {

// Checks the whole command line before the caller opens the link, so "rm a ." removes nothing, not
// even a. Callers may rely on the paths not being empty; target_of() calls back() on FROM.
bool remote_paths_of(arguments args, std::vector<path_names> &out) {
    for (const char *text : args) {
        path_names names;
        if (const session::status typed = remote_path(text, names); !typed) {
            report_problem(typed.text);
            return false;
        }
        if (names.empty()) {
            report_problem(std::string("'") + text + "': the served folder itself cannot be changed so");
            return false;
        }
        out.push_back(std::move(names));
    }
    return true;
}

// rm -r of a folder: its content first, deepest first.
session::status remove_tree(session::client &peer, const path_names &path, int depth) {
    constexpr int depth_max = 256;
    // The folder named on the command line has depth 0, so folders up to 256 levels below it are
    // taken and a deeper one ends the removal.
    if (depth > depth_max) return {ELOOP, "folders nested too deep"};
    std::vector<session::entry> entries;
    if (session::status listed = remote_list(peer, path, entries); !listed) return listed;
    for (const session::entry &item : entries) {
        path_names below = path;
        below.push_back(item.name);
        const bool folder = item.type == session::entry_type::folder;
        // The first failure ends the whole removal. What went before it stays removed, and the
        // folders above it are left in place, since they still have content.
        session::status gone = folder ? remove_tree(peer, below, depth + 1) : remote_remove(peer, below, false);
        if (!gone) {
            // The path is put in front once, at the level nearest the failure. The text "a/b/c:
            // denied" already holds ": " and so passes up through a/b and a unchanged; without the
            // test each level would add its own path.
            if (gone.text.find(": ") == std::string::npos) gone.text = session::join_path(below) + ": " + gone.text;
            return gone;
        }
    }
    // The folder comes last because it has to be empty by then.
    return remote_remove(peer, path, true);
}

// What rm does with one path.
session::status remove_one(session::client &peer, const path_names &path, bool recursive) {
    session::entry item;
    // The type decides between remove and remove_folder, so the entry is looked up first. A
    // missing path comes back from here as ENOENT, which run_rm needs for -f.
    const session::status there = remote_stat(peer, path, item);
    if (!there) return there;
    const bool folder = item.type == session::entry_type::folder;
    if (folder && !recursive) return {EISDIR, "a folder (rm -r removes it with its content; rmdir an empty one)"};
    return folder ? remove_tree(peer, path, 0) : remote_remove(peer, path, false);
}

}  // namespace

int run_rm(const options &opts, arguments args) {
    std::vector<path_names> paths;
    if (!remote_paths_of(args, paths)) return exit_usage;
    session_client end(opts, "rm", "removing");
    if (!end.ready()) return exit_failed;
    int exit_code = exit_ok;
    for (const path_names &path : paths) {
        const session::status gone = remove_one(end.peer, path, opts.recursive);
        // With -f a path that is not there is no failure; other errors are still reported.
        if (gone.error == ENOENT && opts.force) continue;
        if (!gone) {
            report_problem("rm " + session::join_path(path) + ": " + gone.text);
            // The loop goes on after a failure, so the remaining paths are still tried and one
            // failure is enough for exit_failed.
            exit_code = exit_failed;
        }
    }
    return exit_code;
}

int run_rmdir(const options &opts, arguments args) {
    std::vector<path_names> paths;
    if (!remote_paths_of(args, paths)) return exit_usage;
    session_client end(opts, "rmdir", "removing folders");
    if (!end.ready()) return exit_failed;
    int exit_code = exit_ok;
    for (const path_names &path : paths) {
        // Unlike rm, this asks for a folder's removal without looking at the type or the content
        // first; what the server refuses is reported and the next path is tried.
        if (const session::status gone = remote_remove(end.peer, path, true); !gone) {
            report_problem("rmdir " + session::join_path(path) + ": " + gone.text);
            exit_code = exit_failed;
        }
    }
    return exit_code;
}

// FROM and TO of mv and cp; TO may be the served folder itself (".").
bool two_paths_of(arguments args, std::vector<path_names> &paths) {
    path_names to;
    // FROM goes through the stricter check, which refuses the served folder itself, while TO below
    // may be that folder. On success paths[0] is FROM and paths[1] is TO. Two arguments must be
    // there.
    if (!remote_paths_of(args.first(1), paths)) return false;
    if (const session::status typed = remote_path(args[1], to); !typed) {
        report_problem(typed.text);
        return false;
    }
    paths.push_back(std::move(to));
    return true;
}

// TO as mv and cp take it: into a folder that is there, or the served
// folder itself, under FROM's own name.  False when TO was written as a
// folder (typed with a closing "/") and is none.
bool target_of(session::client &peer, const path_names &from, const char *typed, path_names &to) {
    session::entry there;
    // An empty TO is the served folder and needs no question to the server. With docs a folder
    // there, FROM a/x.txt and TO docs give docs/x.txt.
    if (to.empty() || (remote_stat(peer, to, there) && there.type == session::entry_type::folder)) {
        to.push_back(from.back());
        return true;
    }
    // Reached when TO is no folder or cannot be looked up. "new" is then taken as the new name,
    // but "new/" asks for a folder that is not there and is refused.
    return std::string(typed).back() != '/';
}

// The status is taken by value, so its text can be replaced here without changing the caller's.
// The target shown is the one after target_of(), with FROM's name added where it applies.
void report_two_paths(const char *name, const path_names &from, const path_names &to, session::status failed) {
    if (failed.error == EEXIST) failed.text = "something is at " + session::join_path(to) + " already (-f replaces it)";
    report_problem(std::string(name) + " " + session::join_path(from) + " " + session::join_path(to) + ": " +
                   failed.text);
}

int run_mv(const options &opts, arguments args) {
    std::vector<path_names> paths;
    if (!two_paths_of(args, paths)) return exit_usage;
    session_client end(opts, "mv", "renaming");
    if (!end.ready()) return exit_failed;
    // A copy, because target_of() may add a name to it.
    path_names to = paths[1];
    if (!target_of(end.peer, paths[0], args[1], to)) {
        report_problem("mv " + session::join_path(paths[0]) + " " + args[1] + ": not a folder");
        return exit_failed;
    }
    // Without -f a target that exists comes back as EEXIST, for which report_two_paths() has its
    // own words.
    if (const session::status moved = end.peer.rename(paths[0], to, opts.force); !moved) {
        report_two_paths("mv", paths[0], to, moved);
        return exit_failed;
    }
    return exit_ok;
}

int run_cp(const options &opts, arguments args) {
    std::vector<path_names> paths;
    if (!two_paths_of(args, paths)) return exit_usage;
    session_client end(opts, "cp", "copying");
    if (!end.ready()) return exit_failed;
    path_names to = paths[1];
    if (!target_of(end.peer, paths[0], args[1], to)) {
        report_problem("cp " + session::join_path(paths[0]) + " " + args[1] + ": not a folder");
        return exit_failed;
    }
    // Filled in by the copy because the call needs a place for it; nothing here reads it.
    session::size_crc copied;
    if (const session::status made = end.peer.copy(paths[0], to, opts.force, {}, {}, copied); !made) {
        report_two_paths("cp", paths[0], to, made);
        return exit_failed;
    }
    return exit_ok;
}

int run_df(const options &opts, arguments args) {
    path_names path;
    if (const session::status typed = remote_path(args.empty() ? "." : args[0], path); !typed) {
        report_problem(typed.text);
        return exit_usage;
    }
    session_client end(opts, "df", "asking for the free space");
    if (!end.ready()) return exit_failed;
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    if (const session::status asked = end.peer.space(path, free_bytes, total_bytes); !asked) {
        report_problem("df " + session::join_path(path) + ": " + asked.text);
        return exit_failed;
    }
    // The numbers are unsigned, so a free count above the total would wrap round to a huge value;
    // it is taken as nothing used.
    const uint64_t used = total_bytes > free_bytes ? total_bytes - free_bytes : 0;
    std::printf("%-14s %14s %14s %14s %5s\n", "folder", "size", "used", "free", "use");
    // Rounded up, so that any use at all shows: 1 byte of 1000 gives (100 + 999) / 1000 = 1
    // percent, while 500 of 1000 gives exactly 50. A total of 0 gives 0 and avoids the division.
    const uint64_t percent = total_bytes > 0 ? (used * 100 + total_bytes - 1) / total_bytes : 0;
    std::printf("%-14s %14" PRIu64 " %14" PRIu64 " %14" PRIu64 " %4" PRIu64 "%%\n",
                printable(session::join_path(path)).c_str(), total_bytes, used, free_bytes, percent);
    // The same three sizes again in words, under their columns; the folder column stays blank.
    std::printf("%-14s %14s %14s %14s\n", "", byte_size_words(static_cast<int64_t>(total_bytes)).c_str(),
                byte_size_words(static_cast<int64_t>(used)).c_str(),
                byte_size_words(static_cast<int64_t>(free_bytes)).c_str());
    return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
}

}  // namespace parlink_tool
