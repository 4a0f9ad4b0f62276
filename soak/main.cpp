// The soak run: many file transfers between two `parlink` processes over
// a simulated cable that flips line bits at random, at a few noise levels,
// with a watchdog on every transfer; at the end, one table of what became
// of the transfers.  Everything random (file sizes, contents, the two
// ends' fault seeds) comes from one seed, printed at the start and with
// every transfer worth a second look, so that any transfer can be run
// again on its own (where its flips fall within the exchange still
// depends on timing).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "outcome.h"

extern char **environ;

namespace soak {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr size_t MAX_FILE = 100 * 1024;
constexpr size_t TINY_FILE_MAX = 40;
constexpr size_t FIRST_CHUNK = 16;
constexpr size_t MIDDLE_CHUNK = 2048;
constexpr const char *REFUSED_SHORT_STATUS = "status -20";
constexpr const char *PROGRAM = "parlink_soak";
constexpr int SANITIZER_EXIT = 86;
constexpr const char *TOOL_MESSAGE = "parlink: ";

struct settings {
    uint64_t seed = 0;
    bool seed_given = false;
    std::vector<std::string> noise = {"0.00003", "0.0001", "0.0003"};
    int transfers = 60;
    int only_transfer = -1;  // run just this transfer of each level
    int timeout_s = 1;
    int watchdog_s = 20;
    int jobs = 0;
    std::string parlink = PARLINK_TOOL;
    std::string program = PROGRAM;  // as it was run, for the lines that say how to run a transfer again
    bool keep = false;
};

// ---- Randomness: everything from one seed ------------------------------------

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t hash_text(const std::string &text) {
    uint64_t h = 0xCBF29CE484222325ULL;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    return h;
}

class random_stream {
public:
    explicit random_stream(uint64_t seed) : state_(seed) {}
    uint64_t next() { return mix(state_++); }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t state_;
};

// What one transfer is, derived from the run's seed, the noise level and
// the transfer's number alone.
struct plan {
    int number;
    std::string noise;
    size_t size;
    bytes content;
    uint64_t sender_seed;
    uint64_t receiver_seed;
};

plan make_plan(uint64_t seed, const std::string &noise, int number) {
    random_stream r(mix(seed ^ hash_text(noise)) ^ mix(static_cast<uint64_t>(number)));
    plan p{number, noise, 0, {}, r.next(), r.next()};
    // Mostly any size; some tiny files (the sender refuses 16 bytes or
    // fewer) and some on the edges of a chunk (16 + k * 2048, +-1).
    switch (r.below(10)) {
        case 0: p.size = r.below(TINY_FILE_MAX + 1); break;
        case 1: {
            const size_t edge = FIRST_CHUNK + MIDDLE_CHUNK * r.below((MAX_FILE - FIRST_CHUNK) / MIDDLE_CHUNK + 1);
            p.size = std::min(MAX_FILE, edge + r.below(3) - 1);
            break;
        }
        default: p.size = r.below(MAX_FILE + 1); break;
    }
    p.content.resize(p.size);
    for (uint8_t &b : p.content) b = static_cast<uint8_t>(r.next() >> 56);
    return p;
}

// ---- Files and processes ---------------------------------------------------------

bytes read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path &path) {
    const bytes b = read_all(path);
    return std::string(b.begin(), b.end());
}

void write_all(const fs::path &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// The environment of an end: ours, with the cable folder and the noise of
// this transfer in place of any such settings of our own.
std::vector<std::string> end_environment(const fs::path &cable, const std::string &noise, uint64_t seed) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PARLINK_FAULT_", 14) == 0 || std::strncmp(*e, "PARLINK_CABLE_DIR=", 18) == 0 ||
            std::strncmp(*e, "PARLINK_BACKEND=", 16) == 0) {
            continue;
        }
        env.emplace_back(*e);
    }
    // A sanitizer's report ends the program with a status of its own, so
    // that it counts as a crash and not as a failure the tool reported.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *options = std::getenv(name);
        std::string value = std::string(name) + "=" + (options != nullptr ? std::string(options) + ":" : "");
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(std::string(name) + "=", 0) == 0; }),
                  env.end());
        env.push_back(value + "exitcode=" + std::to_string(SANITIZER_EXIT));
    }
    env.push_back("PARLINK_CABLE_DIR=" + cable.string());
    env.push_back("PARLINK_FAULT_FLIP=" + noise);
    env.push_back("PARLINK_FAULT_SEED=" + std::to_string(seed));
    return env;
}

pid_t start_end(const settings &s, const char *subcommand, const fs::path &dir, const char *name,
                const std::vector<std::string> &env) {
    const std::string file = (dir / (std::string(name) + ".bin")).string();
    const std::string out = (dir / (std::string(name) + ".out")).string();
    const std::string err = (dir / (std::string(name) + ".err")).string();
    const std::string timeout = std::to_string(s.timeout_s);
    std::vector<char *> argv = {const_cast<char *>(s.parlink.c_str()), const_cast<char *>("--timeout"),
                                const_cast<char *>(timeout.c_str()),   const_cast<char *>(subcommand),
                                const_cast<char *>(file.c_str()),      nullptr};
    std::vector<char *> envp;
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "parlink_soak: cannot start %s: %s\n", argv[0], std::strerror(error));
        std::exit(2);
    }
    return pid;
}

// A failure counts as told only with the tool's message on standard error.
ending ending_of(int wait_status, bool killed_by_watchdog, const std::string &err) {
    if (killed_by_watchdog) return ending::hung;
    if (WIFEXITED(wait_status)) {
        switch (WEXITSTATUS(wait_status)) {
            case 0: return ending::done;
            case 1: return err.find(TOOL_MESSAGE) != std::string::npos ? ending::failed : ending::crashed;
            default: return ending::crashed;
        }
    }
    return ending::crashed;
}

// ---- One transfer in flight ------------------------------------------------------

struct transfer {
    plan p;
    fs::path dir;
    pid_t pids[2] = {-1, -1};  // sender, receiver (-1: none or reaped)
    int statuses[2] = {0, 0};
    bool killed[2] = {false, false};  // by the watchdog
    clock_type::time_point start;
};

struct level_tally {
    int counts[static_cast<int>(outcome::count)] = {};
    int duplicated_chunks = 0;
    int files_with_duplicates = 0;
    double longest_s = 0;
};

struct runner {
    const settings &s;
    fs::path root;
    std::vector<level_tally> tallies;
    int kept = 0;

    void start(transfer &t) {
        t.dir = root / ("noise-" + t.p.noise + "-transfer-" + std::to_string(t.p.number));
        fs::create_directories(t.dir / "cable");
        chmod((t.dir / "cable").c_str(), 0700);
        write_all(t.dir / "sent.bin", t.p.content);
        t.start = clock_type::now();
        if (t.p.size > FIRST_CHUNK) {
            t.pids[1] =
                start_end(s, "recv", t.dir, "received", end_environment(t.dir / "cable", t.p.noise, t.p.receiver_seed));
        }
        t.pids[0] = start_end(s, "send", t.dir, "sent", end_environment(t.dir / "cable", t.p.noise, t.p.sender_seed));
    }

    // Reaps what has ended and fires the watchdog; true when both are done.
    bool poll(transfer &t) {
        for (int i = 0; i < 2; ++i) {
            if (t.pids[i] > 0 && waitpid(t.pids[i], &t.statuses[i], WNOHANG) == t.pids[i]) t.pids[i] = -1;
        }
        if (t.pids[0] < 0 && t.pids[1] < 0) return true;
        if (clock_type::now() - t.start > std::chrono::seconds(s.watchdog_s)) {
            for (int i = 0; i < 2; ++i) {
                if (t.pids[i] > 0) {
                    t.killed[i] = true;
                    kill(t.pids[i], SIGKILL);
                    waitpid(t.pids[i], &t.statuses[i], 0);
                    t.pids[i] = -1;
                }
            }
            return true;
        }
        return false;
    }

    // One line per transfer in the run folder's log: what each end said.
    void log_line(const transfer &t, outcome o, double seconds, const comparison &files) {
        auto first_line = [](const fs::path &path) {
            std::string text = read_text(path);
            return text.substr(0, text.find('\n'));
        };
        std::FILE *log = std::fopen((root / "transfers.log").c_str(), "a");
        if (log == nullptr) return;
        std::fprintf(log,
                     "noise %s transfer %d: %zu bytes, %s, %.2f s, %d duplicated chunks; sender: %s; receiver: %s\n",
                     t.p.noise.c_str(), t.p.number, t.p.size, outcome_name(o), seconds, files.duplicated_chunks,
                     first_line(t.dir / "sent.err").c_str(), first_line(t.dir / "received.err").c_str());
        std::fclose(log);
    }

    void finish(const transfer &t, level_tally &tally) {
        const double seconds = std::chrono::duration<double>(clock_type::now() - t.start).count();
        tally.longest_s = std::max(tally.longest_s, seconds);
        const std::string sender_err = read_text(t.dir / "sent.err");
        const ending sender = ending_of(t.statuses[0], t.killed[0], sender_err);
        const bool short_file = t.p.size <= FIRST_CHUNK;
        const ending receiver =
            short_file ? ending::done : ending_of(t.statuses[1], t.killed[1], read_text(t.dir / "received.err"));
        const bool refused = sender == ending::failed && sender_err.find(REFUSED_SHORT_STATUS) != std::string::npos;
        comparison files;
        if (!short_file) files = compare(t.p.content, read_all(t.dir / "received.bin"));
        const outcome o = classify(t.p.size, sender, refused, receiver, files);
        ++tally.counts[static_cast<int>(o)];
        tally.duplicated_chunks += files.duplicated_chunks;
        if (files.duplicated_chunks > 0) ++tally.files_with_duplicates;
        log_line(t, o, seconds, files);
        const bool worth_a_look = o == outcome::hung || o == outcome::crashed || o == outcome::wrong_said_nothing;
        if (worth_a_look) {
            ++kept;
            std::printf(
                "noise %s transfer %d (%zu bytes): %s%s after %.2f s; kept in %s\n"
                "  again: %s --seed %" PRIu64 " --noise %s --transfer %d\n",
                t.p.noise.c_str(), t.p.number, t.p.size, outcome_name(o),
                files.equal_but_for_duplicates ? " (only duplicated chunks)" : "", seconds, t.dir.c_str(),
                s.program.c_str(), s.seed, t.p.noise.c_str(), t.p.number);
            std::fflush(stdout);
        } else if (!s.keep) {
            std::error_code ignored;
            fs::remove_all(t.dir, ignored);
        }
    }

    void run_level(size_t level) {
        const std::string &noise = s.noise[level];
        std::vector<int> numbers;
        if (s.only_transfer >= 0) {
            numbers.push_back(s.only_transfer);
        } else {
            for (int n = 0; n < s.transfers; ++n) numbers.push_back(n);
        }
        std::vector<transfer> running;
        running.reserve(static_cast<size_t>(s.jobs));
        size_t next = 0;
        while (next < numbers.size() || !running.empty()) {
            while (next < numbers.size() && running.size() < static_cast<size_t>(s.jobs)) {
                running.push_back(
                    transfer{make_plan(s.seed, noise, numbers[next++]), {}, {-1, -1}, {0, 0}, {false, false}, {}});
                start(running.back());
            }
            bool any_done = false;
            for (size_t i = 0; i < running.size();) {
                if (poll(running[i])) {
                    finish(running[i], tallies[level]);
                    running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
                    any_done = true;
                } else {
                    ++i;
                }
            }
            if (!any_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

void print_table(const settings &s, const std::vector<level_tally> &tallies) {
    std::printf("\nseed %" PRIu64 ", %d transfers per noise level, --timeout %d, watchdog %d s\n\n", s.seed,
                s.only_transfer >= 0 ? 1 : s.transfers, s.timeout_s, s.watchdog_s);
    std::printf(
        "| flips per status read | refused (16 B or fewer) | intact | failed, said so |"
        " intact, sender said failed | wrong, sender said failed | wrong, said nothing |"
        " duplicated chunks (files) | hangs | crashes | longest transfer |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < tallies.size(); ++i) {
        const level_tally &t = tallies[i];
        auto n = [&](outcome o) { return t.counts[static_cast<int>(o)]; };
        std::printf("| %s | %d | %d | %d | %d | %d | %d | %d (%d) | %d | %d | %.1f s |\n", s.noise[i].c_str(),
                    n(outcome::refused), n(outcome::intact), n(outcome::failed_said_so),
                    n(outcome::intact_sender_said_failed), n(outcome::wrong_sender_said_so),
                    n(outcome::wrong_said_nothing), t.duplicated_chunks, t.files_with_duplicates, n(outcome::hung),
                    n(outcome::crashed), t.longest_s);
    }
}

// ---- Options ------------------------------------------------------------------------

[[noreturn]] void usage(const char *problem) {
    if (problem != nullptr) std::fprintf(stderr, "parlink_soak: %s\n", problem);
    std::fprintf(problem != nullptr ? stderr : stdout,
                 "Usage: parlink_soak [--seed N] [--noise P,P,...] [--transfers N] [--transfer K]\n"
                 "                    [--timeout S] [--watchdog S] [--jobs N] [--parlink PATH] [--keep]\n"
                 "File transfers between two parlink processes over a noisy simulated cable.\n"
                 "  --seed N       seed of everything random (default: from the clock, printed)\n"
                 "  --noise LIST   flip probabilities per status read (default 0.00003,0.0001,0.0003)\n"
                 "  --transfers N  transfers per noise level (default 60)\n"
                 "  --transfer K   run only transfer K of each level (to see one again)\n"
                 "  --timeout S    the parlink time limit per chunk (default 1)\n"
                 "  --watchdog S   a transfer still running after S seconds counts as hung (default 20)\n"
                 "  --jobs N       transfers at a time (default: half the processors)\n"
                 "  --parlink PATH the parlink tool to run\n"
                 "  --keep         keep every transfer's folder, not just those worth a look\n");
    std::exit(problem != nullptr ? 2 : 0);
}

long number_argument(const char *option, const char *text, long low, long high) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        usage((std::string(option) + " takes a number from " + std::to_string(low) + " to " + std::to_string(high))
                  .c_str());
    }
    return value;
}

settings parse(int argc, char **argv) {
    settings s;
    if (argc > 0) s.program = argv[0];
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") usage(nullptr);
        if (option == "--keep") {
            s.keep = true;
            continue;
        }
        if (i + 1 >= argc) usage((option + " needs a value or is unknown").c_str());
        const char *value = argv[++i];
        if (option == "--seed") {
            char *end = nullptr;
            errno = 0;
            s.seed = std::strtoull(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || value[0] == '-') usage("--seed takes an unsigned number");
            s.seed_given = true;
        } else if (option == "--noise") {
            s.noise.clear();
            std::string list = value;
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string level = list.substr(from, comma - from);
                char *end = nullptr;
                const double p = std::strtod(level.c_str(), &end);
                if (level.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0))
                    usage("--noise takes probabilities from 0 to 1");
                s.noise.push_back(level);
                from = comma + 1;
            }
        } else if (option == "--transfers") {
            s.transfers = static_cast<int>(number_argument("--transfers", value, 1, 100000));
        } else if (option == "--transfer") {
            s.only_transfer = static_cast<int>(number_argument("--transfer", value, 0, 100000));
        } else if (option == "--timeout") {
            s.timeout_s = static_cast<int>(number_argument("--timeout", value, 0, 60));
        } else if (option == "--watchdog") {
            s.watchdog_s = static_cast<int>(number_argument("--watchdog", value, 1, 3600));
        } else if (option == "--jobs") {
            s.jobs = static_cast<int>(number_argument("--jobs", value, 1, 256));
        } else if (option == "--parlink") {
            s.parlink = value;
        } else {
            usage(("unknown option " + option).c_str());
        }
    }
    if (!s.seed_given) {
        s.seed =
            mix(static_cast<uint64_t>(clock_type::now().time_since_epoch().count()) ^ static_cast<uint64_t>(getpid()));
    }
    if (s.jobs == 0) {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        s.jobs = static_cast<int>(std::max(1u, processors / 2));
    }
    return s;
}

}  // namespace
}  // namespace soak

int main(int argc, char **argv) {
    using namespace soak;
    const settings s = parse(argc, argv);
    char root_name[] = "/tmp/parlink-soak-XXXXXX";
    if (mkdtemp(root_name) == nullptr) {
        std::fprintf(stderr, "parlink_soak: cannot make a folder for the run: %s\n", std::strerror(errno));
        return 2;
    }
    std::printf("parlink soak: seed %" PRIu64 ", %zu noise levels, %d jobs, run folder %s\n", s.seed, s.noise.size(),
                s.jobs, root_name);
    std::fflush(stdout);
    runner r{s, root_name, std::vector<level_tally>(s.noise.size()), 0};
    for (size_t level = 0; level < s.noise.size(); ++level) r.run_level(level);
    print_table(s, r.tallies);
    int trouble = 0;
    for (const level_tally &t : r.tallies) {
        trouble += t.counts[static_cast<int>(outcome::hung)] + t.counts[static_cast<int>(outcome::crashed)];
    }
    std::printf("\nevery transfer's outcome: %s/transfers.log\n", root_name);
    return trouble == 0 ? 0 : 1;
}
