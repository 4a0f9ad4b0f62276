// The soak run: many file transfers between `parlink` processes over a
// simulated cable that flips line bits at random, at a few noise levels,
// for each kind of run (plain, an end killed and run again, a sender
// stopped for a while, both ends sending at once), with a watchdog on
// every transfer; at the end, one table of what became of them, a row per
// kind and noise level.  Everything random (file sizes, contents, each
// end's fault seed, where an interruption falls) comes from one seed,
// printed at the start and with every transfer worth a second look, so
// that any transfer can be run again on its own (where its flips fall
// within the exchange still depends on timing).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kinds.h"
#include "outcome.h"
#include "plan.h"
#include "process.h"

namespace soak {
namespace {

// Turns the options into a list of transfers, runs them on worker threads and reduces each one to
// a single outcome in a table. `parse` fills `settings`, `items_of` lays out the transfers and
// `runner::run` hands them to the workers. For each transfer `run_one` prepares the plan and the
// folder, lets the kind run its processes, and passes what came of it to `judge`, which has the
// facts classified and adds them to the row's tally under one lock. `main` reads the tallies
// without that lock, so it must wait until `run` has returned. A row in trouble makes the exit
// status 1.
constexpr const char *PROGRAM = "parlink_soak";
// A chunk's send or receive may take its time limit and this much more.
constexpr double CHUNK_SLACK_S = 5.0;
// The words of the tool's message when a `send` took in frames of an
// other end that was sending too (see tools/file_commands.cpp).
constexpr const char *COLLISION_WORDS = "the other end was sending too: ";

struct settings {
    uint64_t seed = 0;
    bool seed_given = false;
    // Kept as typed, not as numbers, so that the same text goes into the plan, the folder name,
    // the log and the line that says how to run a transfer again.
    std::vector<std::string> noise = {"0", "0.00003", "0.0001", "0.0003"};
    std::vector<size_t> kinds;                // indexes into kinds()
    // Holds an entry for every kind, chosen or not, so it is indexed by the values in `kinds`, not
    // by positions in that list.
    std::vector<int> transfers;               // per kind, by index into kinds()
    int only_transfer = -1;                   // run just this transfer of each row
    limits l;
    // 0 stands for "not given"; `parse` replaces it with a number of at least 1.
    int jobs = 0;
    std::string parlink = PARLINK_TOOL;
    std::string program = PROGRAM;  // as it was run, for the lines that say how to run a transfer again
    bool keep = false;
};

// ---- Files ------------------------------------------------------------------------

bytes read_all(const fs::path &path) {
    // A file that cannot be opened reads as empty, so a caller that must tell an absent file from
    // an empty one has to ask separately, as `judge` does.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Files in a transfer's folder that the soak did not put there and that
// no end should leave: a receiver's temporary file, for one.  Only an end
// killed by SIGKILL cannot clear up after itself.
std::vector<std::string> left_behind(const fs::path &dir) {
    static const char *const known[] = {"cable", "sent.bin", "other.bin", "received.bin"};
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        // The length test comes first so that `size() - 4` cannot wrap round for a short name; a
        // file called just ".out" counts as left behind.
        const bool ours = std::find(std::begin(known), std::end(known), name) != std::end(known) ||
                          (name.size() > 4 && name.compare(name.size() - 4, 4, ".out") == 0);
        if (!ours) names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the names come out in the same order in every
    // log.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- The table ----------------------------------------------------------------------

struct row_tally {
    // One slot per outcome, indexed by the enumerator's value; `outcome::count` gives the size
    // because it stands last.
    int counts[static_cast<int>(outcome::count)] = {};
    int interruptions_planned = 0;
    int not_interrupted = 0;
    double longest_step_s = 0;
    int over_long = 0;  // transfers with a chunk that took longer than its time limit and the slack
};

int count_of(const row_tally &t, outcome o) { return t.counts[static_cast<int>(o)]; }

// Both are indexes: `kind` into `kinds()`, `noise` into `settings::noise`.
struct row_key {
    size_t kind;
    size_t noise;
};

struct item {
    row_key row;
    int number;
};

class runner {
public:
    runner(const settings &s, fs::path root) : s_(s), root_(std::move(root)) {
        // Sized for all kinds, not just the chosen ones, so that a kind's index can be used
        // directly. With 4 noise levels, kind 2 at level 1 is slot 2 * 4 + 1 = 9.
        tallies_.resize(kinds().size() * s_.noise.size());
    }

    void run(const std::vector<item> &items) {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        // Never more threads than transfers; an empty list starts none.
        const size_t count = std::min(items.size(), static_cast<size_t>(s_.jobs));
        for (size_t i = 0; i < count; ++i) {
            workers.emplace_back([&] {
                // `next++` is atomic, so each index goes to exactly one worker, and a worker that
                // finishes early simply takes the next transfer. A worker stops when the index it
                // draws is past the end.
                for (size_t at = next++; at < items.size(); at = next++) run_one(items[at]);
            });
        }
        // The workers hold references to `next` and `items`, so they must all end before this
        // returns. The join also makes their tallies visible to the calling thread.
        for (std::thread &w : workers) w.join();
    }

    // Takes no lock, so call it only after `run` has returned.
    const row_tally &tally(row_key k) const { return tallies_[k.kind * s_.noise.size() + k.noise]; }

private:
    row_tally &tally_of(row_key k) { return tallies_[k.kind * s_.noise.size() + k.noise]; }

    void run_one(const item &it) {
        const kind &k = kinds()[it.row.kind];
        const std::string &noise = s_.noise[it.row.noise];
        // Takes nothing from other transfers, only the seed, the kind, the noise text and the
        // number, so the order in which workers pick up transfers has no part in the plan.
        const plan p = make_plan(s_.seed, k.name, k.file_sizes, k.two_files, noise, it.number);
        const fs::path dir = root_ / (std::string(k.name) + "-noise-" + noise + "-transfer-" + std::to_string(it.number));
        fs::create_directories(dir / "cable");
        // `create_directories` leaves the mode to the umask; this sets it to owner only, whatever
        // the umask is.
        chmod((dir / "cable").c_str(), 0700);
        write_all(dir / "sent.bin", p.content);
        if (k.two_files) write_all(dir / "other.bin", p.other_content);
        // Every other transfer receives over an old file, which a failed
        // receive must leave as it was.
        const bool old_file = it.number % 2 == 1;
        if (old_file) write_all(dir / "received.bin", old_file_content());
        const int limit_s = k.time_limit_s(s_.l);
        // The same limit goes to the tool and to `judge`, which measures the longest chunk against
        // it.
        exchange x(end_settings{s_.parlink, dir / "cable", noise, limit_s}, std::chrono::seconds(k.watchdog_s(s_.l)));
        kind_context context{p, s_.l, dir, x};
        kind_result result;
        k.run(context, result);
        // Has to come before `judge`, which reads the wait status, output and times of every end.
        x.finish();
        judge(it, k, p, dir, limit_s, x, result, old_file);
    }

    // Used both to write the old file and to check it afterwards, so the two cannot differ.
    static bytes old_file_content() {
        static const std::string words = "an old file that a failed receive leaves as it was\n";
        return bytes(words.begin(), words.end());
    }

    static ending ending_of_end(const end_run &e) {
        return ending_of(e.wait_status, e.killed_by_watchdog, e.has_message(), e.signal_sent);
    }

    // Reads the files and classifies before taking the lock, so that other workers wait only for
    // the tallying, the output and the clearing up.
    void judge(const item &it, const kind &k, const plan &p, const fs::path &dir, int limit_s, const exchange &x,
               const kind_result &result, bool old_file) {
        facts f;
        double longest_s = 0;
        const end_run *slowest = nullptr;
        // Every process counts for crashes and hangs, even one that was interrupted and run again.
        // What the ends said is taken further down, from the senders and the receiver that the
        // kind named in `result`.
        for (const end_run &e : x.ends()) {
            const ending how = ending_of_end(e);
            f.any_crashed = f.any_crashed || how == ending::crashed;
            f.any_hung = f.any_hung || how == ending::hung;
            // With `>=` an end is named even if every step took 0 s; with `>` the pointer would
            // stay null then. On a tie the later end is named.
            if (e.longest_step_s >= longest_s) {
                longest_s = e.longest_step_s;
                slowest = &e;
            }
        }
        for (const end_run *e : result.senders) {
            f.senders.push_back(ending_of_end(*e));
            f.collision_named = f.collision_named || e->output.find(COLLISION_WORDS) != std::string::npos;
        }
        f.has_receiver = result.receiver != nullptr;
        if (f.has_receiver) {
            f.receiver = ending_of_end(*result.receiver);
            const fs::path received = dir / "received.bin";
            std::error_code error;
            // Asks about the name itself without following a link, so even a dangling link counts
            // as a file that is there.
            const bool there = fs::exists(fs::symlink_status(received, error));
            const bytes content = read_all(received);
            f.files = compare(p.content, content);
            // Over an old file (odd numbers) the same bytes must still be there; otherwise (even
            // numbers) there must be no file at all. An empty file therefore counts as changed in
            // both cases.
            f.file_as_before = old_file ? there && content == old_file_content() : !there;
        }
        const outcome o = classify(f);
        // With a limit of 1 s, a chunk is over long from just above 6 s.
        const bool over_long = longest_s > limit_s + CHUNK_SLACK_S;
        const std::vector<std::string> left = left_behind(dir);
        // A process killed by SIGKILL gets no chance to remove its temporary file, so leftovers
        // prove nothing in such a transfer.
        const bool killed_hard = std::any_of(x.ends().begin(), x.ends().end(), [](const end_run &e) {
            return e.signal_sent == SIGKILL || e.killed_by_watchdog;
        });
        const bool stray_files = !left.empty() && !killed_hard;
        // Wider than what fails the run: a failed receive, a file off by one chunk or a stray file
        // also keeps the folder and prints a line, but does not change the exit status. A chunk
        // over its limit does both.
        const bool worth_a_look = is_trouble(o) || shape_of(f.files) != shape::right || over_long || stray_files;

        // Held to the end of the function: it guards the tallies, the log file and standard
        // output, so lines of different transfers do not mix.
        std::lock_guard<std::mutex> hold(lock_);
        row_tally &t = tally_of(it.row);
        ++t.counts[static_cast<int>(o)];
        if (result.interruption_planned) ++t.interruptions_planned;
        // Only a planned interruption can be missed: the transfer ended before it fell.
        if (result.interruption_planned && !result.interrupted) ++t.not_interrupted;
        t.longest_step_s = std::max(t.longest_step_s, longest_s);
        if (over_long) ++t.over_long;
        log_line(it, k, p, dir, o, x, f.files, result, longest_s, slowest, left);
        if (worth_a_look) {
            std::printf(
                "%s, noise %s, transfer %d (%zu bytes): %s%s%s after %.2f s, longest chunk %.1f s (%s); kept in %s\n"
                "  again: %s --seed %" PRIu64 " --kinds %s --noise %s --transfer %d\n",
                k.name, p.noise.c_str(), p.number, p.content.size(), outcome_name(o),
                over_long ? ", a chunk over its time limit" : "", stray_files ? ", files left behind" : "", x.seconds(),
                longest_s,
                slowest != nullptr ? slowest->role.c_str() : "-", dir.c_str(), s_.program.c_str(), s_.seed, k.name,
                p.noise.c_str(), p.number);
            std::fflush(stdout);
        } else if (!s_.keep) {
            // Failing to remove the folder is no reason to stop the run or to change the outcome.
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

    // One line per transfer in the run folder's log: what was done, what
    // each end said.
    void log_line(const item &it, const kind &k, const plan &p, const fs::path &dir, outcome o, const exchange &x, const comparison &files,
                  const kind_result &result, double longest_s, const end_run *slowest,
                  const std::vector<std::string> &left) {
        // Opened for appending and closed again for each transfer, so finished lines are in the
        // file even if the run is cut short. The caller must hold `lock_`.
        std::FILE *log = std::fopen((root_ / "transfers.log").c_str(), "a");
        // The tally is already updated at this point, so without a log the table still comes out
        // right.
        if (log == nullptr) return;
        std::fprintf(log, "%s noise %s transfer %d: %zu bytes, %s, %.2f s, longest chunk %.2f s (%s)", k.name,
                     p.noise.c_str(), it.number, p.content.size(), outcome_name(o), x.seconds(), longest_s,
                     slowest != nullptr ? slowest->role.c_str() : "-");
        // Can also show up beside other damage: the counts are those found before the walk over
        // the chunks stopped.
        if (files.twice > 0 || files.missing > 0) {
            std::fprintf(log, ", %d chunks twice, %d missing", files.twice, files.missing);
        }
        if (result.interruption_planned) {
            std::fprintf(log, ", %s", result.interrupted ? result.note.c_str() : "ended before the interruption");
        }
        for (const std::string &name : left) std::fprintf(log, ", left behind: %s", name.c_str());
        // The messages name the files by their whole path: the folder is the
        // transfer's own, so it goes.
        const std::string folder = dir.string() + "/";
        for (const end_run &e : x.ends()) {
            std::string said = e.message();
            // Each pass removes one occurrence, so the loop ends when none is left. An empty
            // `folder` would be found at position 0 for ever, hence the test.
            for (size_t at = said.find(folder); !folder.empty() && at != std::string::npos; at = said.find(folder)) {
                said.erase(at, folder.size());
            }
            std::fprintf(log, "; %s: %s", e.role.c_str(), said.empty() ? "-" : said.c_str());
        }
        std::fputc('\n', log);
        std::fclose(log);
    }

    // A reference, so the settings must outlive the runner; `main` owns both.
    const settings &s_;
    fs::path root_;
    std::mutex lock_;
    std::vector<row_tally> tallies_;
};

// The trouble a row shows, in words; empty when there is none.
std::string row_trouble(const row_tally &t) {
    std::string words;
    auto add = [&](int count, const char *what) {
        if (count == 0) return;
        words += (words.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    // Relies on the enumerators running from 0 without gaps, with `count` last.
    for (int i = 0; i < static_cast<int>(outcome::count); ++i) {
        const auto o = static_cast<outcome>(i);
        if (is_trouble(o)) add(count_of(t, o), outcome_name(o));
    }
    // The 5 s here is plain text and has to follow `CHUNK_SLACK_S` if that changes.
    add(t.over_long, "with a chunk over its time limit + 5 s");
    return words;
}

// Heading, format string and argument list must stay in the same column order. Rows follow the
// order in which the kinds and noise levels were given.
void print_table(const settings &s, const runner &r) {
    std::printf("\nseed %" PRIu64 ", a stopped sender stays stopped %d ms\n\n", s.seed, s.l.stop_ms);
    std::printf(
        "| kind | flips per status read | transfers | intact | failed, said so | failed, FILE changed |"
        " intact, sender said failed | wrong, only the receiver said done: a chunk twice / missing / other |"
        " wrong while both said done: a chunk twice / missing / other | both sending, named at one end |"
        " sent, nobody received or said so | not interrupted | hangs | crashes | longest chunk |"
        " time limit, watchdog |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t ki : s.kinds) {
        const kind &k = kinds()[ki];
        for (size_t ni = 0; ni < s.noise.size(); ++ni) {
            const row_tally &t = r.tally({ki, ni});
            auto n = [&](outcome o) { return count_of(t, o); };
            int total = 0;
            // Each transfer adds to exactly one outcome, so the sum is the number of transfers
            // judged in this row.
            for (int c : t.counts) total += c;
            if (total == 0) continue;  // a kind given no transfers
            // "-" tells a row where no interruption was planned from one where all of them took
            // place, which shows 0.
            const std::string not_interrupted =
                t.interruptions_planned == 0 ? std::string("-") : std::to_string(t.not_interrupted);
            std::printf("| %s | %s | %d | %d | %d | %d | %d | %d / %d / %d | %d / %d / %d | %d | %d | %s | %d | %d |"
                        " %.1f s | %d s, %d s |\n",
                        k.name, s.noise[ni].c_str(), total, n(outcome::intact), n(outcome::failed_said_so),
                        n(outcome::failed_file_changed), n(outcome::intact_sender_said_failed),
                        n(outcome::wrong_receiver_done_chunk_twice), n(outcome::wrong_receiver_done_chunk_missing),
                        n(outcome::wrong_receiver_done_other), n(outcome::wrong_done_chunk_twice),
                        n(outcome::wrong_done_chunk_missing), n(outcome::wrong_done_other),
                        n(outcome::collision_named), n(outcome::sent_nobody_named), not_interrupted.c_str(),
                        n(outcome::hung), n(outcome::crashed), t.longest_step_s, k.time_limit_s(s.l),
                        k.watchdog_s(s.l));
        }
    }
}

// The files wrong by exactly one whole chunk while their receiver said
// done, over the whole run: the frame format has no sequence numbers, so
// no end can tell them; the run does not fail on them, but says so.
void print_chunk_counts(const settings &s, const runner &r) {
    int twice = 0;
    int missing = 0;
    for (size_t ki : s.kinds) {
        for (size_t ni = 0; ni < s.noise.size(); ++ni) {
            const row_tally &t = r.tally({ki, ni});
            // Adds the class where the sender said done to the one where it said failed; in both
            // the receiver said done.
            twice += count_of(t, outcome::wrong_done_chunk_twice) + count_of(t, outcome::wrong_receiver_done_chunk_twice);
            missing +=
                count_of(t, outcome::wrong_done_chunk_missing) + count_of(t, outcome::wrong_receiver_done_chunk_missing);
        }
    }
    std::printf("\nfiles with a chunk twice: %d, with a chunk missing: %d, while the receiver said done\n", twice,
                missing);
    std::printf("(frames carry no sequence numbers, so `send` and `recv` cannot tell; `parlink push` and `pull`\n"
                " check every file end to end and catch them)\n");
}

// ---- Options ------------------------------------------------------------------------

[[noreturn]] void usage(const char *problem) {
    std::FILE *out = problem != nullptr ? stderr : stdout;
    if (problem != nullptr) std::fprintf(stderr, "parlink_soak: %s\n", problem);
    std::fprintf(out,
                 "Usage: parlink_soak [--seed N] [--kinds K,K,...] [--noise P,P,...] [--transfers N|K=N,...]\n"
                 "                    [--transfer T] [--timeout S] [--stop-timeout S] [--stop MS] [--watchdog S]\n"
                 "                    [--jobs N] [--parlink PATH] [--keep]\n"
                 "File transfers between parlink processes over a noisy simulated cable.\n"
                 "  --seed N          seed of everything random (default: from the clock, printed)\n"
                 "  --kinds LIST      kinds of run (default: all of them, see below)\n"
                 "  --noise LIST      flip probabilities per status read (default 0,0.00003,0.0001,0.0003)\n"
                 "  --transfers N     transfers per row, for every kind; KIND=N,... for some kinds\n"
                 "  --transfer T      run only transfer T of each row (to see one again)\n"
                 "  --timeout S       the parlink time limit per chunk (default 1)\n"
                 "  --stop-timeout S  the time limit where a sender is stopped (default 10)\n"
                 "  --stop MS         how long a stopped sender stays stopped (default 4000)\n"
                 "  --watchdog S      a transfer still running after S seconds counts as hung (default 20;\n"
                 "                    where a sender is stopped, also the stop and twice the longer limit)\n"
                 "  --jobs N          transfers at a time (default: half the processors)\n"
                 "  --parlink PATH    the parlink tool to run\n"
                 "  --keep            keep every transfer's folder, not just those worth a look\n"
                 "Kinds (transfers per row by default):\n");
    for (const kind &k : kinds()) std::fprintf(out, "  %-16s  %s (%d)\n", k.name, k.description, k.default_transfers);
    std::exit(problem != nullptr ? 2 : 0);
}

long number_argument(const std::string &option, const std::string &text, long low, long high) {
    char *end = nullptr;
    // `strtol` reports overflow only through `errno` and does not clear it on success, so an old
    // value would look like a failure.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // In order: overflow, no digits at all, something after the number ("5s"), out of range.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
        usage((option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high)).c_str());
    }
    return value;
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> parts;
    // `<=` keeps an empty last part: "0,0.1," gives "0", "0.1" and "". The callers thus get to
    // refuse a stray comma instead of having it silently dropped.
    for (size_t from = 0; from <= list.size();) {
        const size_t comma = std::min(list.find(',', from), list.size());
        parts.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return parts;
}

size_t kind_index(const std::string &name) {
    for (size_t i = 0; i < kinds().size(); ++i) {
        if (name == kinds()[i].name) return i;
    }
    // `usage` does not return, so no return value is needed here.
    usage(("no kind of run is called \"" + name + "\"").c_str());
}

settings parse(int argc, char **argv) {
    settings s;
    if (argc > 0) s.program = argv[0];
    // Filled before the options are read, because `--transfers` overwrites entries in place.
    for (const kind &k : kinds()) s.transfers.push_back(k.default_transfers);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") usage(nullptr);
        if (option == "--keep") {
            s.keep = true;
            continue;
        }
        // The options without a value are dealt with above, so whatever gets here must be followed
        // by one.
        if (i + 1 >= argc) usage((option + " needs a value or is unknown").c_str());
        const std::string value = argv[++i];
        if (option == "--seed") {
            char *end = nullptr;
            errno = 0;
            s.seed = std::strtoull(value.c_str(), &end, 10);
            // `strtoull` accepts a minus sign and wraps: "-1" would become 18446744073709551615.
            if (errno != 0 || end == value.c_str() || *end != '\0' || value[0] == '-') {
                usage("--seed takes an unsigned number");
            }
            s.seed_given = true;
        } else if (option == "--kinds") {
            s.kinds.clear();
            for (const std::string &name : split(value)) s.kinds.push_back(kind_index(name));
        } else if (option == "--noise") {
            s.noise.clear();
            for (const std::string &level : split(value)) {
                char *end = nullptr;
                const double p = std::strtod(level.c_str(), &end);
                // Written as a negated range so that "nan", which `strtod` accepts, is refused
                // too. The empty text needs its own test, since it parses as 0 with nothing left
                // over.
                if (level.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
                    usage("--noise takes probabilities from 0 to 1");
                }
                s.noise.push_back(level);
            }
        } else if (option == "--transfers") {
            // Parts apply from left to right: "5,K=20" gives kind K 20 and the others 5, while
            // "K=20,5" gives every kind 5.
            for (const std::string &part : split(value)) {
                const size_t equals = part.find('=');
                if (equals == std::string::npos) {
                    const int n = static_cast<int>(number_argument(option, part, 1, 100000));
                    std::fill(s.transfers.begin(), s.transfers.end(), n);
                } else {
                    // Unlike the plain number, 0 is allowed here and leaves the kind without
                    // transfers.
                    s.transfers[kind_index(part.substr(0, equals))] =
                        static_cast<int>(number_argument(option, part.substr(equals + 1), 0, 100000));
                }
            }
        } else if (option == "--transfer") {
            s.only_transfer = static_cast<int>(number_argument(option, value, 0, 100000));
        } else if (option == "--timeout") {
            s.l.time_limit_s = static_cast<int>(number_argument(option, value, 0, 60));
        } else if (option == "--stop-timeout") {
            s.l.stop_time_limit_s = static_cast<int>(number_argument(option, value, 0, 60));
        } else if (option == "--stop") {
            s.l.stop_ms = static_cast<int>(number_argument(option, value, 0, 600000));
        } else if (option == "--watchdog") {
            s.l.watchdog_s = static_cast<int>(number_argument(option, value, 1, 3600));
        } else if (option == "--jobs") {
            s.jobs = static_cast<int>(number_argument(option, value, 1, 256));
        } else if (option == "--parlink") {
            s.parlink = value;
        } else {
            usage(("unknown option " + option).c_str());
        }
    }
    if (s.kinds.empty()) {
        for (size_t i = 0; i < kinds().size(); ++i) s.kinds.push_back(i);
    }
    // Needs its own flag because 0 is a valid seed.
    if (!s.seed_given) s.seed = fresh_seed();
    if (s.jobs == 0) {
        // `hardware_concurrency` may return 0 when the number is unknown. Eight processors give 4
        // jobs; one gives 1, not 0.
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        s.jobs = static_cast<int>(std::max(1u, processors / 2));
    }
    return s;
}

// Every transfer of the run, the rows taken in turn, so that the slower
// kinds do not all come at the end.
std::vector<item> items_of(const settings &s) {
    std::vector<item> items;
    int most = 1;
    // A single chosen transfer needs just one round.
    if (s.only_transfer < 0) {
        for (size_t ki : s.kinds) most = std::max(most, s.transfers[ki]);
    }
    for (int n = 0; n < most; ++n) {
        for (size_t ki : s.kinds) {
            for (size_t ni = 0; ni < s.noise.size(); ++ni) {
                // The chosen number is taken as it is, even if it lies beyond the kind's number of
                // transfers.
                if (s.only_transfer >= 0) {
                    items.push_back({{ki, ni}, s.only_transfer});
                } else if (n < s.transfers[ki]) {
                    items.push_back({{ki, ni}, n});
                }
            }
        }
    }
    return items;
}

}  // namespace
}  // namespace soak

int main(int argc, char **argv) {
    using namespace soak;
    const settings s = parse(argc, argv);
    // `mkdtemp` writes the final name over the X's, so this must be an array that can be changed,
    // not a pointer to a literal.
    char root_name[] = "/tmp/parlink-soak-XXXXXX";
    if (mkdtemp(root_name) == nullptr) {
        std::fprintf(stderr, "parlink_soak: cannot make a folder for the run: %s\n", std::strerror(errno));
        return 2;
    }
    const std::vector<item> items = items_of(s);
    std::printf("parlink soak: seed %" PRIu64 ", %zu transfers in %zu rows, %d jobs, run folder %s\n", s.seed,
                items.size(), s.kinds.size() * s.noise.size(), s.jobs, root_name);
    // Puts the seed out at once, even when the output goes to a pipe or file and the run is
    // stopped early.
    std::fflush(stdout);
    runner r(s, root_name);
    r.run(items);
    print_table(s, r);
    print_chunk_counts(s, r);
    std::vector<std::string> troubles;
    for (size_t ki : s.kinds) {
        for (size_t ni = 0; ni < s.noise.size(); ++ni) {
            const std::string words = row_trouble(r.tally({ki, ni}));
            if (!words.empty()) troubles.push_back(std::string(kinds()[ki].name) + " at " + s.noise[ni] + ": " + words);
        }
    }
    std::printf("\nevery transfer's outcome: %s/transfers.log\n", root_name);
    for (const std::string &t : troubles) std::printf("trouble: %s\n", t.c_str());
    return troubles.empty() ? 0 : 1;
}
