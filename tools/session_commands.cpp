// The file-copy session's subcommands: `serve`, `ls`, `push`, `pull`,
// `mkdir` and `quit`.  Each checks its words, opens the link, and hands
// the work to the session library over the link and the POSIX seam; here
// live the progress line, the summary and the log on the terminal.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "interrupt.h"
#include "link.h"
#include "mount_note.h"
#include "parlink/parlink.h"
#include "progress.h"
#include "session/client.h"
#include "session/link_channel.h"
#include "session/posix_fs.h"
#include "session/server.h"
#include "tool.h"

namespace parlink_tool {

namespace {

using session::path_names;

// Interrupts go through the tool's handler: the lines go to rest and the
// program ends with 130, 143 or 129.  A part file being written is not
// registered for removal: it stays for a later resume, and every write so
// far has reached it.
void catch_stop_signals(const char *activity) {
    interrupt_install("parlink");
    interrupt_set_activity(activity);
}

// The link of a session command; none while a mount holds this end of
// the cable (it says where the mounted folder is).
class session_link {
public:
    explicit session_link(const options &opts) {
        if (std::string line; cable_held_by_mount(opts, line)) {
            report_problem(line);
            return;
        }
        link_.emplace(opts);
    }
    bool ok() const { return link_ && link_->ok(); }

private:
    std::optional<open_link> link_;
};

// A path of the server as the user typed it: "" and "/" trail-free.
bool remote_path(const char *text, path_names &names, std::string &problem) {
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) path.assign(1, '.');
    const session::path_check check = session::check_path(path);
    if (!check.ok()) {
        problem = std::string("'") + text + "': " + check.reason;
        return false;
    }
    names = check.names;
    return true;
}

std::string printable(const std::string &name) { return session::shown_text(name); }

// This process's umask, which the session applies to the modes it is given.
uint32_t process_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<uint32_t>(mask);
}

// NAME is the subcommand, which the hello names to the server.
session::client_settings client_settings_of(const options &opts, const char *name) {
    session::client_settings settings;
    settings.list_max = static_cast<uint64_t>(opts.max_entries);
    settings.mode_mask = process_umask();
    settings.name = name;
    return settings;
}

bool say_hello(session::client &peer) {
    std::string problem;
    if (peer.hello(problem)) return true;
    report_problem(problem);
    return false;
}

std::string duration_text(double seconds) {
    const auto whole = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole % 3600 / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// The progress of a run on one line of standard error: this file, then
// the whole run's files and bytes, its rate and the time left.  Notes
// about single files go on lines of their own.
class run_display final : public session::run_observer {
public:
    run_display(const session::run_tally &tally, progress_mode mode)
        : tally_(tally), look_(line_look_for(mode)) {
        start_ = std::chrono::steady_clock::now();
    }

    void file_begins(const std::string &name, uint64_t size) override {
        ++file_number_;
        name_ = name;
        file_size_ = size;
        file_done_ = 0;
        draw(false);
    }

    void bytes_moved(uint64_t count) override {
        file_done_ += count;
        run_done_ += count;
        draw(false);
    }

    void note(const std::string &line) override {
        clear();
        std::fprintf(stderr, "parlink: %s\n", printable(line).c_str());
    }

    void end() { clear(); }

    double elapsed_s() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    void clear() {
        if (drawn_ && look_.in_place) {
            if (look_.control_sequences) {
                std::fputs("\r\x1b[K", stderr);
            } else {
                std::fprintf(stderr, "\r%*s\r", look_.width_chars - 1, "");
            }
        }
        drawn_ = false;
    }

    void draw(bool force) {
        if (!look_.shown) return;
        const auto now = std::chrono::steady_clock::now();
        // In place it is redrawn often; as plain lines (--progress off a
        // terminal) now and then.
        const double interval_s = look_.in_place ? 0.1 : 1.0;
        if (!force && (drawn_ || !look_.in_place) &&
            std::chrono::duration<double>(now - last_draw_).count() < interval_s) {
            return;
        }
        last_draw_ = now;
        const double elapsed = elapsed_s();
        const uint64_t total = tally_.bytes_total;
        std::string text(1, '[');
        text += std::to_string(file_number_);
        text += '/';
        text += std::to_string(tally_.files_total);
        text += "] ";
        if (file_size_ > 0) {
            text += std::to_string(file_done_ * 100 / file_size_) + "% ";
        }
        std::string figures = "  " + byte_size_words(static_cast<int64_t>(run_done_)) + " / " +
                              byte_size_words(static_cast<int64_t>(total));
        if (elapsed > 0.2 && run_done_ > 0) {
            const double rate = static_cast<double>(run_done_) / elapsed;
            figures += "  " + byte_size_words(static_cast<int64_t>(rate)) + "/s";
            if (total > run_done_) figures += "  " + duration_text(static_cast<double>(total - run_done_) / rate) + " left";
        }
        const int width = look_.width_chars - 1;
        std::string name = printable(name_);
        const int room = width - static_cast<int>(text.size() + figures.size());
        if (room < 4) {
            name.clear();
        } else if (static_cast<int>(name.size()) > room) {
            name = "..." + name.substr(name.size() - static_cast<size_t>(room - 3));
        }
        std::string line = text + name + figures;
        if (static_cast<int>(line.size()) > width && width > 0) line.resize(static_cast<size_t>(width));
        if (!look_.in_place) {
            std::fprintf(stderr, "%s\n", line.c_str());
        } else if (look_.control_sequences) {
            std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        } else {
            std::fprintf(stderr, "\r%-*s", width, line.c_str());
        }
        std::fflush(stderr);
        drawn_ = look_.in_place;
    }

    const session::run_tally &tally_;
    line_look look_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    uint64_t file_number_ = 0;
    std::string name_;
    uint64_t file_size_ = 0;
    uint64_t file_done_ = 0;
    uint64_t run_done_ = 0;
};

void print_summary(const char *verb, const session::run_tally &tally, double elapsed_s) {
    char seconds[32];
    if (elapsed_s < 10) std::snprintf(seconds, sizeof seconds, "%.1f", elapsed_s);
    else std::snprintf(seconds, sizeof seconds, "%.0f", elapsed_s);
    std::string line = std::string(verb) + " " + std::to_string(tally.moved) +
                       (tally.moved == 1 ? " file, " : " files, ") +
                       byte_size_words(static_cast<int64_t>(tally.moved_bytes)) + " in " + seconds +
                       " s; " + std::to_string(tally.unchanged) + " unchanged, " +
                       std::to_string(tally.failed) + " failed";
    if (tally.resumed > 0) line += ", " + std::to_string(tally.resumed) + " resumed";
    if (tally.kept > 0) line += ", " + std::to_string(tally.kept) + " kept";
    if (tally.skipped > 0) line += ", " + std::to_string(tally.skipped) + " skipped";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int run_result(const session::run_tally &tally) {
    if (std::ferror(stdout) != 0) return exit_failed;
    return tally.failed == 0 && !tally.broken ? exit_ok : exit_failed;
}

std::string local_time_text(session::file_time mtime) {
    const auto seconds = static_cast<time_t>(mtime.seconds);
    tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The folder part and the last name of a local path as typed; "." and
// ".." and a trailing "/" are resolved to a real name first.
bool split_local(const char *text, std::string &folder, std::string &name) {
    std::string path = text;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (name == "." || name == ".." || name.empty()) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return false;
        const std::string resolved = real;
        std::free(real);
        if (resolved == "/") return false;
        const size_t cut = resolved.rfind('/');
        name = resolved.substr(cut + 1);
        folder = cut == 0 ? "/" : resolved.substr(0, cut);
    }
    return true;
}

void serve_log(const std::string &line) {
    std::fprintf(stderr, "parlink serve: %s\n", printable(line).c_str());
    std::fflush(stderr);
}

}  // namespace

const char *check_session_options(const char *subcommand, const options &opts) {
    const bool moves = std::strcmp(subcommand, "push") == 0 || std::strcmp(subcommand, "pull") == 0;
    if (opts.to_dir != nullptr && !moves) return "--to goes with push and pull only";
    if (opts.no_clobber && !moves) return "--no-clobber goes with push and pull only";
    const bool mounts = std::strcmp(subcommand, "mount") == 0;
    if (opts.read_only && std::strcmp(subcommand, "serve") != 0 && !mounts) {
        return "--read-only goes with serve and mount only";
    }
    if (opts.foreground && !mounts) return "--foreground goes with mount only";
    if (opts.umask >= 0 && std::strcmp(subcommand, "serve") != 0) return "--umask goes with serve only";
    const bool lists = std::strcmp(subcommand, "ls") == 0 || std::strcmp(subcommand, "pull") == 0;
    if (opts.max_entries != options{}.max_entries && !lists) return "--max-entries goes with ls and pull only";
    return nullptr;
}

int run_serve(const options &opts, arguments args) {
    const std::string folder = args.empty() ? "." : args[0];
    std::string problem;
    std::unique_ptr<session::file_system> fs = session::open_posix_fs(folder, problem);
    if (!fs) {
        report_problem(problem);
        return exit_failed;
    }
    catch_stop_signals("serving");
    // The serving end may be the other end of a mount's own cable (both
    // ends of a simulated cable on one machine): the mount's note is not
    // for it.
    open_link link(opts);
    if (!link.ok()) return exit_failed;
    char *real = realpath(folder.c_str(), nullptr);
    const std::string shown = real != nullptr ? real : folder;
    std::free(real);
    serve_log("serving " + shown + (opts.read_only ? " read-only" : "") +
              "; parlink quit, SIGINT or SIGTERM ends it");
    session::server_settings settings;
    settings.read_only = opts.read_only;
    settings.mode_mask = opts.umask >= 0 ? static_cast<uint32_t>(opts.umask) : process_umask();
    settings.log = serve_log;
    session::link_channel channel(opts.timeout_s);
    session::serve(*fs, channel, settings);
    return exit_ok;
}

int run_ls(const options &opts, arguments args) {
    path_names remote;
    std::string problem;
    if (!remote_path(args.empty() ? "." : args[0], remote, problem)) {
        report_problem(problem);
        return exit_usage;
    }
    catch_stop_signals("listing");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "ls"));
    if (!say_hello(peer)) return exit_failed;
    session::client::listing listing;
    if (!peer.list(remote, listing, problem)) {
        report_problem("ls " + session::join_path(remote) + ": " + problem);
        return exit_failed;
    }
    for (const session::entry &item : listing.entries) {
        const std::string size = item.type == session::entry_type::file ? std::to_string(item.size) : "-";
        std::printf("%c %4s %12s %s %s%s\n", static_cast<char>(item.type), session::mode_text(item.mode).c_str(),
                    size.c_str(), local_time_text(item.mtime).c_str(), printable(item.name).c_str(),
                    item.type == session::entry_type::folder ? "/" : "");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        report_problem(std::string("writing the listing failed: ") + std::strerror(errno));
        return exit_failed;
    }
    return exit_ok;
}

int run_mkdir(const options &opts, arguments args) {
    path_names remote;
    std::string problem;
    if (!remote_path(args[0], remote, problem) || remote.empty()) {
        report_problem(remote.empty() && problem.empty() ? "mkdir needs a folder name" : problem);
        return exit_usage;
    }
    catch_stop_signals("making a folder");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "mkdir"));
    if (!say_hello(peer)) return exit_failed;
    if (!peer.make_folder(remote, problem)) {
        report_problem("mkdir " + session::join_path(remote) + ": " + problem);
        return exit_failed;
    }
    return exit_ok;
}

int run_quit(const options &opts, arguments) {
    catch_stop_signals("ending the server");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "quit"));
    if (!say_hello(peer)) return exit_failed;
    std::string problem;
    if (!peer.quit(problem)) {
        report_problem("quit: " + problem);
        return exit_failed;
    }
    return exit_ok;
}

int run_push(const options &opts, arguments args) {
    path_names remote_folder;
    std::string problem;
    if (!remote_path(opts.to_dir != nullptr ? opts.to_dir : ".", remote_folder, problem)) {
        report_problem("--to " + problem);
        return exit_usage;
    }
    std::vector<std::unique_ptr<session::file_system>> locals;
    std::vector<session::step> plan;
    for (const char *local : args) {
        struct stat info {};
        if (lstat(local, &info) != 0) {
            report_problem(std::string("cannot push ") + local + ": " + std::strerror(errno));
            return exit_failed;
        }
        std::string folder;
        std::string name;
        if (!split_local(local, folder, name)) {
            report_problem(std::string("cannot push '") + local + "': it names no file or folder");
            return exit_usage;
        }
        std::unique_ptr<session::file_system> fs = session::open_posix_fs(folder, problem);
        if (!fs) {
            report_problem(problem);
            return exit_failed;
        }
        session::client::plan_push(*fs, locals.size(), {name}, remote_folder, plan);
        locals.push_back(std::move(fs));
    }
    catch_stop_signals("pushing");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "push"));
    if (!say_hello(peer)) return exit_failed;
    // The target folder and every folder above it.
    for (size_t depth = 1; depth <= remote_folder.size(); ++depth) {
        const path_names level(remote_folder.begin(), remote_folder.begin() + static_cast<long>(depth));
        if (!peer.make_folder(level, problem)) {
            report_problem("--to " + session::join_path(remote_folder) + ": " + problem);
            return exit_failed;
        }
    }
    session::run_tally tally;
    run_display display(tally, opts.progress);
    peer.push(locals, plan, opts.no_clobber, display, tally);
    display.end();
    if (!opts.quiet) print_summary("pushed", tally, display.elapsed_s());
    return run_result(tally);
}

int run_pull(const options &opts, arguments args) {
    std::vector<path_names> remotes;
    std::string problem;
    for (const char *text : args) {
        path_names remote;
        if (!remote_path(text, remote, problem)) {
            report_problem(problem);
            return exit_usage;
        }
        remotes.push_back(std::move(remote));
    }
    const std::string local_folder = opts.to_dir != nullptr ? opts.to_dir : ".";
    if (opts.to_dir != nullptr) {
        // The target folder is made when missing, with the folders above it.
        std::string made;
        for (size_t i = 0; i <= local_folder.size(); ++i) {
            if (i == local_folder.size() || local_folder[i] == '/') {
                made = local_folder.substr(0, i);
                if (!made.empty() && mkdir(made.c_str(), 0777) != 0 && errno != EEXIST) {
                    report_problem("cannot make " + made + ": " + std::strerror(errno));
                    return exit_failed;
                }
            }
        }
    }
    std::unique_ptr<session::file_system> local = session::open_posix_fs(local_folder, problem);
    if (!local) {
        report_problem(problem);
        return exit_failed;
    }
    catch_stop_signals("pulling");
    session_link link(opts);
    if (!link.ok()) return exit_failed;
    session::link_channel channel(opts.timeout_s);
    session::client peer(channel, client_settings_of(opts, "pull"));
    if (!say_hello(peer)) return exit_failed;
    std::vector<session::step> plan;
    for (const path_names &remote : remotes) {
        if (!peer.plan_pull(remote, {}, plan, problem)) {
            report_problem("pull " + session::join_path(remote) + ": " + problem);
            return exit_failed;
        }
    }
    session::run_tally tally;
    run_display display(tally, opts.progress);
    peer.pull(*local, plan, opts.no_clobber, display, tally);
    display.end();
    if (!opts.quiet) print_summary("pulled", tally, display.elapsed_s());
    return run_result(tally);
}

}  // namespace parlink_tool
