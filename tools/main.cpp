// Entry of the parlink command-line tool: the options, the table of
// subcommands and the dispatch to them.  Every argument is checked here,
// before a subcommand runs, so that bad arguments never touch the link.
#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parlink/parlink.h"
#include "tool.h"

namespace parlink_tool {

namespace {

// The subcommands, in the order the usage text lists them.  A new one is
// a new row here and a run function of its own.
constexpr subcommand subcommands[] = {
    {"send", "FILE", "send FILE as a file transfer", 1, 1, nullptr, run_send},
    {"recv", "FILE", "receive a file transfer into FILE (created or emptied)", 1, 1, nullptr,
     run_recv},
    {"put", "TEXT", "send TEXT as one frame", 1, 1, check_put, run_put},
    {"get", "", "receive one frame and write its bytes to standard output", 0, 0, nullptr,
     run_get},
    {"command", "LINE", "send LINE as a command and print the reply's mark: ! % or ?", 1, 1,
     check_command, run_command},
    {"prompt", "", "wait for a frame holding the prompt '>'", 0, 0, nullptr, run_prompt},
    {"peer", "", "play the sample program's other end in the current folder", 0, 0, nullptr,
     run_peer},
    {"monitor", "", "record both ends' lines into the --vcd FILE until interrupted", 0, 0, nullptr,
     run_monitor},
    {"check", "", "test the cable's wiring; run it at both ends at once", 0, 0, nullptr,
     run_check},
    {"serve", "[DIR]", "serve DIR (default: here) to file-copy sessions until quit", 0, 1, nullptr,
     run_serve},
    {"ls", "[PATH]", "list a folder or file of the serving end", 0, 1, nullptr, run_ls},
    {"push", "LOCAL...", "copy files and folders to the serving end (--to REMOTE-DIR)", 1, INT_MAX,
     nullptr, run_push},
    {"pull", "REMOTE...", "copy files and folders from the serving end (--to LOCAL-DIR)", 1,
     INT_MAX, nullptr, run_pull},
    {"mkdir", "PATH", "make a folder at the serving end", 1, 1, nullptr, run_mkdir},
    {"quit", "", "end the serving end", 0, 0, nullptr, run_quit},
};

enum option_id : int {
    option_port = 1000,
    option_card,
    option_timeout,
    option_vcd,
    option_help,
    option_to,
    option_no_clobber,
    option_read_only,
};

constexpr option long_options[] = {
    {"port", required_argument, nullptr, option_port},
    {"card", no_argument, nullptr, option_card},
    {"timeout", required_argument, nullptr, option_timeout},
    {"vcd", required_argument, nullptr, option_vcd},
    {"help", no_argument, nullptr, option_help},
    {"to", required_argument, nullptr, option_to},
    {"no-clobber", no_argument, nullptr, option_no_clobber},
    {"read-only", no_argument, nullptr, option_read_only},
    {nullptr, 0, nullptr, 0},
};

// getopt_long's answers for an unknown option and a missing argument
// (with ':' leading the option string).
constexpr int getopt_unknown = '?';
constexpr int getopt_missing = ':';
constexpr int getopt_done = -1;
constexpr int decimal_base = 10;

constexpr const char *usage_synopsis = "Usage: parlink [OPTION]... SUBCOMMAND [ARGUMENT]...\n";

void print_usage(FILE *out) {
    std::fputs(usage_synopsis, out);
    std::fputs("Move data over the parallel link from a shell.\n"
               "\n"
               "Subcommands:\n",
               out);
    for (const subcommand &entry : subcommands) {
        const std::string words = std::string(entry.name) + " " + entry.synopsis;
        std::fprintf(out, "  %-14s %s\n", words.c_str(), entry.summary);
    }
    std::fprintf(out,
                 "\n"
                 "Options:\n"
                 "  --port N       printer port 0, 1 or 2 (default 0)\n"
                 "  --card         the interface card in place of a printer port\n"
                 "  --timeout S    time limit in seconds for each frame, 0 to %d (default %d)\n"
                 "  --vcd FILE     monitor: the line trace to write\n"
                 "  --to DIR       push, pull: the folder to copy into (made when missing)\n"
                 "  --no-clobber   push, pull: keep files that are there already\n"
                 "  --read-only    serve: refuse every change to the folder\n"
                 "  --help         show this text and exit\n"
                 "\n"
                 "Exit status: %d done, %d failed, %d bad arguments; for command, %d when\n"
                 "the reply carried '%%' and %d when it carried '?'.\n",
                 PAR_TIME_LIMIT_MAX_S, default_timeout_s, exit_ok, exit_failed, exit_usage,
                 exit_reply_percent, exit_reply_question);
}

int usage_error(const std::string &problem) {
    std::fprintf(stderr,
                 "parlink: %s\n"
                 "%s"
                 "Run 'parlink --help' for the subcommands and options.\n",
                 problem.c_str(), usage_synopsis);
    return exit_usage;
}

// A whole decimal number from low to high, or false.
bool parse_number(const char *text, long low, long high, int16_t &value) {
    errno = 0;
    char *end = nullptr;
    const long number = std::strtol(text, &end, decimal_base);
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high) return false;
    value = static_cast<int16_t>(number);
    return true;
}

const subcommand *find_subcommand(const char *name) {
    for (const subcommand &entry : subcommands) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

int run(int argc, char **argv) {
    options opts;
    bool port_given = false;
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, ":", long_options, nullptr);
        if (id == getopt_done) break;
        switch (id) {
        case option_port:
            if (!parse_number(optarg, 0, printer_port_max, opts.port)) {
                return usage_error(std::string("--port takes 0, 1 or 2, not '") + optarg + "'");
            }
            port_given = true;
            break;
        case option_card:
            opts.card = true;
            break;
        case option_timeout:
            if (!parse_number(optarg, 0, PAR_TIME_LIMIT_MAX_S, opts.timeout_s)) {
                return usage_error("--timeout takes whole seconds from 0 to " +
                                   std::to_string(PAR_TIME_LIMIT_MAX_S) + ", not '" + optarg +
                                   "'");
            }
            break;
        case option_vcd:
            opts.vcd_path = optarg;
            break;
        case option_to:
            opts.to_dir = optarg;
            break;
        case option_no_clobber:
            opts.no_clobber = true;
            break;
        case option_read_only:
            opts.read_only = true;
            break;
        case option_help:
            print_usage(stdout);
            return exit_ok;
        case getopt_missing:
            return usage_error(std::string(argv[optind - 1]) + " needs a value");
        case getopt_unknown:
        default:
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (opts.card && port_given) return usage_error("--card and --port exclude each other");
    if (optind >= argc) return usage_error("no subcommand given");

    const subcommand *entry = find_subcommand(argv[optind]);
    if (entry == nullptr) {
        return usage_error(std::string("unknown subcommand '") + argv[optind] + "'");
    }
    if (const char *problem = check_session_options(entry->name, opts)) return usage_error(problem);
    const bool monitoring = entry->run == run_monitor;
    if (monitoring && opts.vcd_path == nullptr) return usage_error("monitor needs --vcd FILE");
    if (!monitoring && opts.vcd_path != nullptr) return usage_error("--vcd goes with monitor only");
    const arguments args(argv + optind + 1, static_cast<size_t>(argc - optind - 1));
    const auto count = static_cast<int>(args.size());
    if (count < entry->min_args || count > entry->max_args) {
        const std::string expected =
            *entry->synopsis != '\0' ? std::string("takes ") + entry->synopsis : "takes no arguments";
        return usage_error(std::string(entry->name) + " " + expected);
    }
    if (entry->check_args != nullptr) {
        if (const char *problem = entry->check_args(args)) {
            return usage_error(std::string(entry->name) + ": " + problem);
        }
    }
    return entry->run(opts, args);
}

}  // namespace

}  // namespace parlink_tool

int main(int argc, char **argv) { return parlink_tool::run(argc, argv); }
