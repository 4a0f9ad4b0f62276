// The session soak: at each noise level, a random tree of 200 files
// (0 B to 300 KiB) is pushed to `parlink serve` over a simulated cable that
// flips line bits, while the client or the server is killed at random
// moments (the server then started again), and pushed again until a push
// says it is done.  After every push that says done, every file of the
// tree is laid against the served copy (a file is the same only when its
// copy exists, 0-byte files too).  One row per noise level: files intact,
// files failed and said so, files that differ while the client said
// success (by the shape of the damage: one whole chunk twice, one missing,
// other), files resumed, the kills it took, and hangs, crashes and server
// deaths.  The run exits non-zero on any file wrong while the client said
// done, a hang, a server that ended by itself, a crash, or a level that
// never reached a push that said done.  Everything random comes from one
// seed, printed at the start.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outcome.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int file_count = 200;
constexpr size_t file_max_bytes = 300 * 1024;
constexpr int kills_wanted = 6;        // kills per level
constexpr int kill_rounds_max = 30;    // pushes with a kill planned, per level
constexpr int clean_rounds_max = 10;   // pushes without, until one says done
constexpr double kill_after_max_s = 4.0;
constexpr int removed_share = 4;       // after a push that said done, 1 in 4 served files go
constexpr int poll_ms = 20;
constexpr double push_watchdog_s = 600.0;

struct settings {
    uint64_t seed = 0;
    std::vector<std::string> noise = {"0.00003", "0.0001", "0.0003"};
    int files = file_count;
    int time_limit_s = 1;  // parlink --timeout of both ends
    std::string parlink = PARLINK_TOOL;
    bool keep = false;
};

struct row {
    std::string noise;
    int intact = 0;
    int failed_said_so = 0;       // failure lines of pushes, summed over the rounds
    int differ_said_success = 0;  // after a push that said done
    int differ_chunk_twice = 0;   // of those, the copy is the file but for one whole chunk twice
    int differ_chunk_missing = 0;  //   or one whole chunk missing
    int hangs = 0;                // pushes still running at the watchdog
    int crashes = 0;              // pushes ended by a signal not sent, or with a status the tool never gives
    int server_deaths = 0;        // servers that ended by themselves
    int resumed = 0;
    int client_kills = 0;
    int server_kills = 0;
    int rounds = 0;
    bool done = false;
    double seconds = 0;
};

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copy is the file: it exists as a regular file (an empty file is no
// copy of a missing one) and holds the same bytes.
bool same_file(const fs::path &original, const fs::path &copy) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(copy, error)) && read_all(original) == read_all(copy);
}

soak::bytes bytes_of(const std::string &text) { return soak::bytes(text.begin(), text.end()); }

void write_all(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A process of the run: the tool with its words, in a folder, output to
// files.
struct child {
    pid_t pid = -1;
    int status = -1;
};

child start(const settings &s, const std::vector<std::string> &words, const fs::path &work, const fs::path &out,
            const fs::path &err, const fs::path &cable, const std::string &noise, uint64_t fault_seed) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "PARLINK_", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("PARLINK_CABLE_DIR=" + cable.string());
    env.push_back("PARLINK_FAULT_FLIP=" + noise);
    env.push_back("PARLINK_FAULT_SEED=" + std::to_string(fault_seed));
    std::vector<std::string> argv_words{s.parlink, "--timeout", std::to_string(s.time_limit_s)};
    argv_words.insert(argv_words.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    child c;
    c.pid = fork();
    if (c.pid < 0) {
        std::perror("session soak: fork");
        std::exit(2);
    }
    if (c.pid == 0) {
        if (chdir(work.c_str()) != 0 || !std::freopen(out.c_str(), "w", stdout) ||
            !std::freopen(err.c_str(), "w", stderr) || !std::freopen("/dev/null", "r", stdin)) {
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return c;
}

bool finished(child &c) {
    if (c.pid < 0) return true;
    int status = 0;
    const pid_t got = waitpid(c.pid, &status, WNOHANG);
    if (got == c.pid) {
        c.status = status;
        c.pid = -1;
        return true;
    }
    return false;
}

// How a push ended that the soak ended with `signal_sent` (0: it ended
// by itself): a crash is a signal not sent, or an exit status other than
// 0, 1 or the tool's own for the signal sent (128 + signal).
bool crashed(int status, int signal_sent) {
    if (WIFSIGNALED(status)) return signal_sent == 0 || WTERMSIG(status) != signal_sent;
    if (!WIFEXITED(status)) return true;
    const int code = WEXITSTATUS(status);
    return code != 0 && code != 1 && !(signal_sent != 0 && code == 128 + signal_sent);
}

void end_now(child &c, int signal_number) {
    if (c.pid < 0) return;
    kill(c.pid, signal_number);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.status = status;
    c.pid = -1;
}

int count_of(const std::string &text, const std::string &word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

// "..., 3 resumed" in a summary line.
int resumed_in(const std::string &out) {
    const size_t at = out.find(" resumed");
    if (at == std::string::npos) return 0;
    size_t start = at;
    while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
    return std::atoi(out.substr(start, at - start).c_str());
}

std::vector<std::string> make_tree(const fs::path &root, int files, std::mt19937_64 &random) {
    std::vector<std::string> names;
    const char *folders[] = {"", "docs/", "docs/old letters/", "caf\xC3\xA9/", "games/tree/deep/"};
    for (int i = 0; i < files; ++i) {
        const std::string folder = folders[random() % std::size(folders)];
        const std::string name = folder + "file " + std::to_string(i) + (i % 7 == 0 ? " \xE6\x97\xA5" : "") + ".bin";
        // A third small, a third middling, a third large.
        size_t size = 0;
        switch (random() % 3) {
        case 0: size = random() % 2049; break;
        case 1: size = 2049 + random() % (64 * 1024); break;
        default: size = 64 * 1024 + random() % (file_max_bytes - 64 * 1024 + 1); break;
        }
        std::string bytes(size, '\0');
        for (char &b : bytes) b = static_cast<char>(random());
        fs::create_directories((root / name).parent_path());
        write_all(root / name, bytes);
        names.push_back(name);
    }
    return names;
}

row soak_level(const settings &s, const std::string &noise, const fs::path &dir, std::mt19937_64 &random) {
    row r;
    r.noise = noise;
    const auto begin = clock_type::now();
    const fs::path cable = dir / "cable";
    const fs::path served = dir / "served";
    const fs::path local = dir / "local";
    fs::create_directories(cable);
    fs::create_directories(served);
    fs::create_directories(local);
    const std::vector<std::string> names = make_tree(local / "tree", s.files, random);
    int serial = 0;
    auto log_path = [&](const char *what) { return dir / (std::string(what) + "-" + std::to_string(++serial)); };
    child server = start(s, {"serve"}, served, log_path("serve.out"), log_path("serve.err"), cable, noise, random());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    int kill_rounds = 0;
    int clean_rounds = 0;
    for (;;) {
        const bool interrupt = r.client_kills + r.server_kills < kills_wanted && kill_rounds < kill_rounds_max;
        if (interrupt) {
            ++kill_rounds;
        } else if (++clean_rounds > clean_rounds_max) {
            break;
        }
        ++r.rounds;
        const fs::path out = log_path("push.out");
        const fs::path err = log_path("push.err");
        child push = start(s, {"push", "--to", "dest", "tree"}, local, out, err, cable, noise, random());
        const auto started = clock_type::now();
        const double kill_at_s =
            interrupt ? 0.3 + static_cast<double>(random() % 1000) / 1000.0 * kill_after_max_s : push_watchdog_s;
        const bool kill_server = random() % 2 == 0;
        bool killed = false;
        int signal_sent = 0;
        bool hung = false;
        while (!finished(push)) {
            const double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
            if (elapsed >= push_watchdog_s) {
                std::fprintf(stderr, "session soak: a push ran %.0f s; killed (%s)\n", elapsed, err.c_str());
                end_now(push, SIGKILL);
                hung = true;
                break;
            }
            if (elapsed >= kill_at_s && !killed) {
                killed = true;
                if (kill_server) {
                    end_now(server, SIGKILL);
                    ++r.server_kills;
                    server = start(s, {"serve"}, served, log_path("serve.out"), log_path("serve.err"), cable, noise,
                                   random());
                } else {
                    const int signals[] = {SIGKILL, SIGINT, SIGTERM};
                    signal_sent = signals[random() % 3];
                    end_now(push, signal_sent);
                    ++r.client_kills;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
        }
        if (finished(server) && server.pid < 0) {
            // A server that ended by itself is a finding; start it again.
            std::fprintf(stderr, "session soak: the server ended (status %d) at noise %s\n", server.status,
                         noise.c_str());
            ++r.server_deaths;
            server = start(s, {"serve"}, served, log_path("serve.out"), log_path("serve.err"), cable, noise, random());
        }
        if (hung) {
            ++r.hangs;
        } else if (crashed(push.status, signal_sent)) {
            ++r.crashes;
            std::fprintf(stderr, "session soak: a push crashed (status %d, %s)\n", push.status, err.c_str());
        }
        const std::string said = read_all(out);
        const std::string complaints = read_all(err);
        r.failed_said_so += count_of(complaints, ": failed: ");
        r.resumed += resumed_in(said);
        const bool said_done = !hung && WIFEXITED(push.status) && WEXITSTATUS(push.status) == 0;
        if (!said_done) continue;
        for (const std::string &name : names) {
            const fs::path original = local / "tree" / name;
            const fs::path copy = served / "dest" / "tree" / name;
            if (same_file(original, copy)) continue;
            ++r.differ_said_success;
            const soak::shape damage = soak::shape_of(soak::compare(bytes_of(read_all(original)), bytes_of(read_all(copy))));
            if (damage == soak::shape::chunk_twice) ++r.differ_chunk_twice;
            if (damage == soak::shape::chunk_missing) ++r.differ_chunk_missing;
            std::fprintf(stderr, "session soak: %s differs after a push that said done (%s)\n", name.c_str(),
                         out.c_str());
        }
        if (!interrupt) {
            r.done = true;
            break;
        }
        // Work for the next kill: some served files go again.
        for (const std::string &name : names) {
            if (random() % removed_share == 0) {
                std::error_code ignored;
                fs::remove(served / "dest" / "tree" / name, ignored);
            }
        }
    }
    for (const std::string &name : names) {
        if (same_file(local / "tree" / name, served / "dest" / "tree" / name)) ++r.intact;
    }
    end_now(server, SIGTERM);
    r.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    return r;
}

void usage() {
    std::printf(
        "Usage: parlink_soak_session [--seed N] [--noise P,P,...] [--files N] [--timeout S] [--parlink PATH] [--keep]\n"
        "Pushes a random tree of files to `parlink serve` at each noise level while the\n"
        "client or the server is killed at random moments, then pushes again until a\n"
        "push says done, and tables what became of the files.\n");
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    s.seed = static_cast<uint64_t>(clock_type::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--seed" && has_value) {
            s.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--timeout" && has_value) {
            s.time_limit_s = std::atoi(argv[++i]);
        } else if (word == "--files" && has_value) {
            s.files = std::atoi(argv[++i]);
        } else if (word == "--noise" && has_value) {
            s.noise.clear();
            std::string list = argv[++i];
            for (size_t start = 0; start <= list.size();) {
                const size_t comma = list.find(',', start);
                s.noise.push_back(list.substr(start, comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (word == "--parlink" && has_value) {
            s.parlink = argv[++i];
        } else if (word == "--keep") {
            s.keep = true;
        } else {
            usage();
            return word == "--help" ? 0 : 2;
        }
    }
    std::printf("session soak: seed %" PRIu64 ", %d files per level, time limit %d s\n", s.seed, s.files,
                s.time_limit_s);
    std::fflush(stdout);
    std::mt19937_64 random(s.seed);
    char folder_template[] = "/tmp/parlink-session-soak-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        std::perror("session soak: mkdtemp");
        return 2;
    }
    const fs::path base = folder_template;
    std::vector<row> rows;
    for (const std::string &noise : s.noise) {
        rows.push_back(soak_level(s, noise, base / ("noise-" + noise), random));
        const row &r = rows.back();
        std::printf("noise %s: %d intact, %d differ after done, %.0f s\n", r.noise.c_str(), r.intact,
                    r.differ_said_success, r.seconds);
        std::fflush(stdout);
    }
    std::printf("\n| kind | noise | files | intact | failed, said so | differ, client said success: a chunk twice / "
                "missing / other | resumed | client kills | server kills | hangs | crashes | server deaths | pushes | "
                "done | time |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool sound = true;
    int twice = 0;
    int missing = 0;
    for (const row &r : rows) {
        std::printf("| session | %s | %d | %d | %d | %d / %d / %d | %d | %d | %d | %d | %d | %d | %d | %s | %.0f s |\n",
                    r.noise.c_str(), s.files, r.intact, r.failed_said_so, r.differ_chunk_twice, r.differ_chunk_missing,
                    r.differ_said_success - r.differ_chunk_twice - r.differ_chunk_missing, r.resumed, r.client_kills,
                    r.server_kills, r.hangs, r.crashes, r.server_deaths, r.rounds, r.done ? "yes" : "no", r.seconds);
        sound = sound && r.differ_said_success == 0 && r.hangs == 0 && r.crashes == 0 && r.server_deaths == 0 && r.done;
        twice += r.differ_chunk_twice;
        missing += r.differ_chunk_missing;
    }
    std::printf("\nfiles with a chunk twice: %d, with a chunk missing: %d, after a push that said done\n"
                "(push and pull check every file end to end and catch these: any is a fault of the session)\n",
                twice, missing);
    if (!sound) std::printf("trouble: a file wrong after done, a hang, a crash, a server death or a level never done\n");
    if (!s.keep) {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    } else {
        std::printf("kept %s\n", base.c_str());
    }
    return sound ? 0 : 1;
}
