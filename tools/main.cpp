// Entry of the parlink command-line tool: the options, the table of
// subcommands, the help texts and the dispatch.  Every argument is checked
// here, before a subcommand runs, so that bad arguments never touch the
// link.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "interrupt.h"
#include "parlink/parlink.h"
#include "progress.h"
#include "tool.h"

#ifndef PARLINK_VERSION
// Used when the build defines no PARLINK_VERSION; --version then prints "parlink unknown".
#define PARLINK_VERSION "unknown"
#endif

namespace parlink_tool {

namespace {

// Declared ahead because the table below holds its address while its body searches that same table
// through find_subcommand.
int run_help(const options &opts, arguments args);

// The subcommands, in the order the usage text lists them.  A new one is
// a new row here and a run function of its own; the fields after `run`
// may be left out.
constexpr subcommand subcommands[] = {
    {"send", "FILE", "send FILE (- for standard input) as a file transfer", 1, 1, nullptr, run_send, false,
     "Sends FILE to the other end, which runs `parlink recv`.  FILE - reads standard\n"
     "input; a pipe there is first copied to a temporary file so that its length is\n"
     "known.  Files of 0 to 16 bytes go as one frame of type 0, which every file\n"
     "receive takes as a whole file; longer ones as a first chunk of 16 bytes, middle\n"
     "chunks of 2048 bytes and a last chunk of 0 to 2047 bytes.  Fails when the file\n"
     "changed length while it was sent.  Folders, FIFOs and devices are refused.\n"},
    {"recv", "FILE", "receive a file transfer into FILE (- for standard output)", 1, 1, nullptr, run_recv, true,
     "Receives a file into FILE.  The bytes go to a temporary file beside FILE (mode\n"
     "0600), which replaces FILE only when the whole file came and was written,\n"
     "synced and closed; on any failure or interruption FILE is left as it was.  FILE\n"
     "- writes the data to standard output and every message to standard error.\n"
     "The progress line shows a total only when --size N gives it.\n"},
    {"put", "TEXT", "send TEXT as one frame", 1, 1, check_put, run_put, false,
     "Sends TEXT (at most 2048 bytes) as one frame of type 0, without a terminating\n"
     "zero or line end.\n"},
    {"get", "", "receive one frame and write its bytes to standard output", 0, 0, nullptr, run_get, true,
     "Receives one frame of any type and writes its bytes to standard output.\n"},
    {"command", "LINE", "send LINE as a command and print the reply's mark: ! % or ?", 1, 1, check_command,
     run_command, false,
     "Sends LINE (at most 2046 bytes; CR LF is added) and waits for a reply frame\n"
     "holding '!', '%' or '?'.  Exit status 0, 3 or 4 by the mark.\n"},
    {"prompt", "", "wait for a frame holding the prompt '>'", 0, 0, nullptr, run_prompt, true,
     "Receives frames until one holds the prompt '>'.\n"},
    {"peer", "", "play the sample program's other end in the current folder", 0, 0, nullptr, run_peer, true,
     "Receives \"F\", answers \"O\" and receives SAMPLE.DAT (under a temporary name\n"
     "until it is whole); then sends \"F\", waits for \"O\" and sends SAMPLE.D91.\n"},
    {"monitor", "", "record both ends' lines into the --vcd FILE until stopped", 0, 0, nullptr, run_monitor,
     false,
     "Watches both ends of a simulated cable without claiming one and records every\n"
     "change of their lines into the VCD file given by --vcd until SIGINT or\n"
     "SIGTERM.  When the cable file does not exist yet it is created (empty, mode\n"
     "0600) and the monitor waits until the first end attaches and sets it up.\n"
     "While an end is attached the monitor polls without a pause: watching an\n"
     "attached cable costs a processor.  With no end attached it costs almost\n"
     "nothing; an end that attaches then waits 5 ms so the monitor sees it all.\n"},
    {"check", "", "test the cable's wiring; run it at both ends at once", 0, 0, nullptr, run_check, false,
     "Drives a timed pattern on this end's five lines while reading the other end's,\n"
     "and prints a table of the incoming lines: good, stuck low or high, crossed.\n"},
    {"status", "", "show the backend, the cable file or device, ends and lines", 0, 0, nullptr, run_status,
     false,
     "Prints the backend, where the chosen port lives, whether each end of a\n"
     "simulated cable is held (with the holder's process id) and the lines as they\n"
     "stand.  On the simulated cable it claims no end.\n"},
    {"serve", "[DIR]", "serve DIR (default: here) to file-copy sessions until quit", 0, 1, nullptr,
     run_serve, true,
     "Serves DIR to one client at a time (parlink ls, push, pull, mkdir, quit at the\n"
     "other end) until `parlink quit`, SIGINT or SIGTERM, which end it at its next\n"
     "look at the link with the part files of its open uploads removed; logs one line\n"
     "per command on standard error.  No path leaves DIR; --read-only refuses every\n"
     "change.  Modes a client asks for are cleared of the bits of --umask MASK\n"
     "(octal; default: this process's umask).\n"},
    {"ls", "[-l] [-R] [PATH]", "list a folder or file of the serving end", 0, 1, nullptr, run_ls, false,
     "Lists PATH (default: the served folder) at the serving end, one name a line,\n"
     "folders with a trailing '/'.  -l adds type (f file, d folder, l link, o other),\n"
     "mode, size and modification time; -R lists the folders below as well, each\n"
     "under a line \"PATH:\".\n"},
    {"push", "LOCAL...", "copy files and folders to the serving end (--to REMOTE-DIR)", 1, INT_MAX,
     nullptr, run_push, false,
     "Copies each LOCAL file or folder (recursively, under its own name) into the\n"
     "served folder or --to REMOTE-DIR.  Every file is checked by size and crc32 at\n"
     "the other end before it replaces the old one; unchanged files are skipped, a\n"
     "broken file is resumed on the next run, --no-clobber keeps files that are there.\n"
     "A symbolic link named as LOCAL is followed; links inside a folder are skipped\n"
     "and listed, or followed with --links=follow; devices, FIFOs and sockets are\n"
     "skipped.  A file larger than the serving end's free space is refused before\n"
     "anything is sent.  -n shows what would be copied, kept, skipped and deleted,\n"
     "and changes nothing; -v prints a line for each entry; --exclude GLOB (again\n"
     "for more) leaves out what matches; --delete removes from a pushed folder's\n"
     "copy what the folder lacks.  Exit 0 only when every file arrived.\n"},
    {"pull", "REMOTE...", "copy files and folders from the serving end (--to LOCAL-DIR)", 1,
     INT_MAX, nullptr, run_pull, false,
     "Copies each REMOTE file or folder of the serving end into the current folder or\n"
     "--to LOCAL-DIR, with the same checks, resume and --no-clobber as push, and the\n"
     "same -n, -v, --exclude and --delete.  REMOTE may hold the patterns * ? [...],\n"
     "quoted so that the shell here leaves them alone: 'docs/*.txt'.\n"},
    {"mkdir", "[-p] PATH", "make a folder at the serving end (-p: and those above)", 1, 1, nullptr,
     run_mkdir, false, nullptr},
    {"rm", "[-r] [-f] PATH...", "remove files (with -r, folders and their content) at the serving end", 1,
     INT_MAX, nullptr, run_rm, false,
     "Removes each PATH at the serving end.  A folder needs -r, which removes its\n"
     "content first; -f makes a PATH that is not there no failure.\n"},
    {"rmdir", "PATH...", "remove empty folders at the serving end", 1, INT_MAX, nullptr, run_rmdir, false,
     nullptr},
    {"mv", "[-f] FROM TO", "rename FROM to TO at the serving end", 2, 2, nullptr, run_mv, false,
     "Renames FROM to TO at the serving end, in one step.  When TO is an existing\n"
     "folder, FROM goes into it under its own name.  An entry already at TO is never\n"
     "replaced unless -f is given.\n"},
    {"cp", "[-f] FROM TO", "copy the file FROM to TO at the serving end, across no cable", 2, 2, nullptr,
     run_cp, false,
     "Copies the file FROM to TO at the serving end: the serving end makes the copy\n"
     "from its own disk, so no byte of it crosses the cable.  The copy keeps FROM's\n"
     "mode and time, is checked by size and crc32 before it takes its name, and\n"
     "goes into TO under FROM's name when TO is a folder.  An entry at TO is never\n"
     "replaced unless -f is given.  A serving end whose parlink has no server-side\n"
     "copy refuses it, and nothing changes there.\n"},
    {"df", "[PATH]", "show the free space of the serving end's folder", 0, 1, nullptr, run_df, false, nullptr},
    {"quit", "", "end the serving end", 0, 0, nullptr, run_quit, false, nullptr},
    {"mount", "MOUNTPOINT [REMOTE-DIR]", "mount the serving end's folder (or REMOTE-DIR in it) here", 1, 2,
     nullptr, run_mount, false,
     "Mounts the folder that `parlink serve` serves at the other end (or REMOTE-DIR\n"
     "below it) at MOUNTPOINT, so that every program can use it.  Once the folder is\n"
     "mounted, the command detaches and exits 0; a mount that fails is reported\n"
     "before it exits 1.  --foreground keeps it in the foreground; --read-only\n"
     "refuses every change.  A file closed (or fsync'ed) with success is on the\n"
     "other end in whole, checked by size and crc32, and replaced the old one at\n"
     "once; a failed close gives EIO and leaves the old file.  Entries are trusted\n"
     "for 1 s.  Symbolic links, devices and FIFOs there are not shown.  When the\n"
     "link goes, every operation fails with EIO within --timeout + 4 s, and later\n"
     "ones at once; a new hello is tried at most once a second, by the next\n"
     "operation.  One line on standard error for each change of the link's state.\n"
     "While it runs, the other session commands here say where the folder is.\n"},
    {"umount", "MOUNTPOINT", "end the mount at MOUNTPOINT at once", 1, 1, nullptr, run_umount, false,
     "Unmounts MOUNTPOINT at once, also while files there are open (they fail\n"
     "from then on), and ends the mount's process; it returns once that process has\n"
     "ended, so that a new mount can follow at once.  A process still waiting for\n"
     "the other end is killed 1.5 s after SIGTERM.  A mount whose process has gone\n"
     "(ENOTCONN) is removed.  fusermount3 -u does the same but for the wait.\n"},
    {"net", "", "carry IP over the link through a TUN device until stopped", 0, 0, nullptr, run_net, false,
     "Makes a TUN device (--name IFNAME, default tunN), sets its MTU (--mtu N, 68\n"
     "to 2040; default 2040, the largest packet one frame carries), its --address\n"
     "ADDR/PREFIX and point-to-point --peer ADDR, brings it up and moves IPv4 and\n"
     "IPv6 packets between it and the link until SIGINT or SIGTERM, when the device\n"
     "goes away and the lines go to rest (exit 0).  Run it at both ends; without\n"
     "--address set the addresses yourself.  Each packet has one try of 1 s; when\n"
     "the other end does not answer, packets are dropped and counted, one line says\n"
     "the link is down, and traffic resumes by itself when it answers again.  A\n"
     "line of counters at the end, and on SIGUSR1.  Needs the right to make network\n"
     "devices.\n"},
    {"help", "[SUBCOMMAND]", "show this text, or what SUBCOMMAND does", 0, 1, nullptr, run_help, false, nullptr},
};

// What getopt_long returns for each long option. Counting starts at 1000, above any character
// code, so these ids and the short letters can share the switches in read_options and
// take_word_option without clashing; option_help is 'h', so -h and --help arrive as the same case.
// A new option needs an id here, a row in long_options and a case in one of the take functions.
enum option_id : int {
    option_port = 1000,
    option_card,
    option_timeout,
    option_wait,
    option_size,
    option_quiet,
    option_progress,
    option_vcd,
    option_version,
    option_to,
    option_no_clobber,
    option_read_only,
    option_umask,
    option_max_entries,
    option_dry_run,
    option_verbose,
    option_exclude,
    option_delete,
    option_links,
    option_foreground,
    option_address,
    option_peer,
    option_mtu,
    option_name,
    option_help = 'h',
};

// With the third field null, getopt_long returns the fourth as its result instead of storing it.
// It also accepts an unambiguous beginning of a name, so --time works as --timeout, and a new row
// can make a short form in use ambiguous. The all-zero row ends the table and must stay last.
constexpr option long_options[] = {
    {"port", required_argument, nullptr, option_port},
    {"card", no_argument, nullptr, option_card},
    {"timeout", required_argument, nullptr, option_timeout},
    {"wait", required_argument, nullptr, option_wait},
    {"size", required_argument, nullptr, option_size},
    {"quiet", no_argument, nullptr, option_quiet},
    {"progress", no_argument, nullptr, option_progress},
    {"vcd", required_argument, nullptr, option_vcd},
    {"version", no_argument, nullptr, option_version},
    {"help", no_argument, nullptr, option_help},
    {"to", required_argument, nullptr, option_to},
    {"no-clobber", no_argument, nullptr, option_no_clobber},
    {"read-only", no_argument, nullptr, option_read_only},
    {"umask", required_argument, nullptr, option_umask},
    {"max-entries", required_argument, nullptr, option_max_entries},
    {"dry-run", no_argument, nullptr, option_dry_run},
    {"verbose", no_argument, nullptr, option_verbose},
    {"exclude", required_argument, nullptr, option_exclude},
    {"delete", no_argument, nullptr, option_delete},
    {"links", required_argument, nullptr, option_links},
    {"foreground", no_argument, nullptr, option_foreground},
    {"address", required_argument, nullptr, option_address},
    {"peer", required_argument, nullptr, option_peer},
    {"mtu", required_argument, nullptr, option_mtu},
    {"name", required_argument, nullptr, option_name},
    {nullptr, 0, nullptr, 0},
};

// getopt_long's answers for an unknown option and a missing argument
// (with ':' leading the option string).
constexpr int getopt_unknown = '?';
// Comes back as ':' and not '?' because short_options begins with ':', which lets read_options
// tell a missing value from an unknown option.
constexpr int getopt_missing = ':';
constexpr int getopt_done = -1;
// Fixed at ten, not detected from a prefix: "010" is 10, and "0x10" is refused because reading
// stops at the x.
constexpr int decimal_base = 10;
// No letter is followed by ':', so none of the short options takes a value and they can be run
// together, as in -nv. There is no leading '+', so getopt_long also accepts options after the
// subcommand (unless POSIXLY_CORRECT is set) and moves the other words to the end of argv. An
// argument that starts with '-' therefore needs "--" before it, as in put -- -5; a lone - counts
// as an argument.
constexpr const char *short_options = ":hqnvrRflp";

constexpr const char *usage_synopsis = "Usage: parlink [OPTION]... SUBCOMMAND [ARGUMENT]...\n";

void print_usage(FILE *out) {
    std::fputs(usage_synopsis, out);
    std::fputs("Move data over the parallel link from a shell.\n"
               "\n"
               "Subcommands:\n",
               out);
    // The list comes straight from the table, so a new row shows up here unaided. The synopsis is
    // joined as a string and must therefore be "" and not null for a subcommand without arguments.
    for (const subcommand &entry : subcommands) {
        const std::string words = std::string(entry.name) + " " + entry.synopsis;
        // %-17s pads short names to a column but cuts nothing: "send FILE" gets eight spaces,
        // while "mount MOUNTPOINT [REMOTE-DIR]" with its 29 characters pushes the summary to the
        // right.
        std::fprintf(out, "  %-17s %s\n", words.c_str(), entry.summary);
    }
    // One format string with ten %d, filled in order by the values at the end: two for the time
    // limit, three for frame and line sizes, five exit statuses. A new %d in the text needs its
    // value at the matching place, and a literal percent sign is written %%. With a frame of 2048
    // bytes the LINE limit prints as 2046, the same bound that check_command applies.
    std::fprintf(out,
                 "\n"
                 "Options:\n"
                 "  --port N       printer port 0, 1 or 2 (default 0)\n"
                 "  --card         the interface card in place of a printer port\n"
                 "  --timeout S    time limit in seconds for each frame, 0 to %d (default %d)\n"
                 "  --wait S       first wait up to S seconds (0: for ever) for the other end to\n"
                 "                 start; the time limit begins after that (default: no wait)\n"
                 "  --size N       recv: the file's expected length, for the progress line\n"
                 "  -q, --quiet    no progress line, no waiting line and no result line\n"
                 "  --progress     show the progress line even when standard error is no terminal\n"
                 "  --vcd FILE     monitor: the line trace to write\n"
                 "  --to DIR       push, pull: the folder to copy into (made when missing)\n"
                 "  --no-clobber   push, pull: keep files that are there already\n"
                 "  --read-only    serve, mount: refuse every change to the folder\n"
                 "  --foreground   mount: stay in the foreground\n"
                 "  --address ADDR/PREFIX, --peer ADDR  net: the device's address and its peer\n"
                 "  --mtu N        net: the device's MTU, 68 to 2040 (default 2040)\n"
                 "  --name IFNAME  net: the device's name (default: the kernel's tunN)\n"
                 "  --umask MASK   serve: clear these bits (octal) of the modes clients ask for\n"
                 "  --max-entries N  ls, pull: the most entries a listing may have (1000000);\n"
                 "                 pull: also the most of the whole tree it copies\n"
                 "  -n, --dry-run  push, pull: show what would be done, change nothing\n"
                 "  -v, --verbose  push, pull: a line for each entry and what was done, and\n"
                 "                 one for the frames the client passed over, if any\n"
                 "  --exclude GLOB push, pull: leave out what matches (again for more)\n"
                 "  --delete       push, pull of a folder: remove what the source lacks\n"
                 "  --links=follow push: follow links inside folders (default: skip)\n"
                 "  -r, -R         rm: folders and their content; ls: the folders below too\n"
                 "  -f             mv, cp: replace what is at TO; rm: a missing PATH is fine\n"
                 "  -l             ls: type, mode, size and time of each entry\n"
                 "  -h, --help     show this text and exit\n"
                 "  --version      show the version and exit\n"
                 "\n"
                 "Limits:\n"
                 "  A frame carries 0 to %d bytes (put TEXT at most %d); a command LINE\n"
                 "  at most %d bytes.  The time limit applies anew to every frame; a limit\n"
                 "  of S ends after S + 1 seconds without an answer.  Files of 0 to 16\n"
                 "  bytes go as one frame; longer ones as chunks of 16, 2048 ... and 0 to\n"
                 "  2047 bytes.\n"
                 "\n"
                 "Environment:\n"
                 "  PARLINK_BACKEND     cable (default: the simulated cable) or ppdev (real ports,\n"
                 "                      /dev/parport0 to 2)\n"
                 "  PARLINK_CABLE_DIR   the simulated cable's folder (a relative one is taken\n"
                 "                      from the current folder, with a warning)\n"
                 "  XDG_RUNTIME_DIR     without PARLINK_CABLE_DIR: its parlink folder, else\n"
                 "                      /tmp/parlink-UID; both ends must see the same folder\n"
                 "  PARLINK_TRACE       1: the library's trace messages on standard error\n"
                 "  PARLINK_RECORD_VCD  FILE: record this end's every register access as VCD\n"
                 "  PARLINK_FAULT_...   a faulty cable for tests: line flips, a frozen peer, a\n"
                 "                      cut-off end, miswired lines (see the README)\n"
                 "\n"
                 "Exit status: %d done, %d failed, %d bad arguments; for command, %d when\n"
                 "the reply carried '%%' and %d when it carried '?'; 129, 130 or 143 when\n"
                 "interrupted by SIGHUP, SIGINT or SIGTERM.\n",
                 PAR_TIME_LIMIT_MAX_S, default_timeout_s, PAR_FRAME_DATA_MAX, PAR_FRAME_DATA_MAX,
                 PAR_FRAME_DATA_MAX - 2, exit_ok, exit_failed, exit_usage, exit_reply_percent,
                 exit_reply_question);
}

// Prints the problem and returns exit_usage, so a caller can write return usage_error(...) and the
// status travels up through read_options or check_subcommand to run.
int usage_error(const std::string &problem) {
    std::fprintf(stderr,
                 "parlink: %s\n"
                 "%s"
                 "Run 'parlink --help' for the subcommands and options.\n",
                 problem.c_str(), usage_synopsis);
    return exit_usage;
}

// A whole decimal number from low to high, or false.
template <typename number_type>
bool parse_number(const char *text, long long low, long long high, number_type &value) {
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // left there would make a good number fail.
    errno = 0;
    char *end = nullptr;
    const long long number = std::strtoll(text, &end, decimal_base);
    // Refuses, in this order, overflow, a text without digits (""), something after the number
    // ("12x"), and a number outside the range, whose two ends are allowed. strtoll itself skips
    // leading spaces and takes a sign, so "+5" passes as 5. On failure value keeps what it had.
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high) return false;
    // The range test is what keeps this cast from losing digits, so a caller must choose low and
    // high that fit the type of its field.
    value = static_cast<number_type>(number);
    return true;
}

// Compares whole names, so a shortened subcommand is unknown, unlike a shortened long option. The
// result points into the static table and stays valid for the whole run; null means no such row,
// and both callers test for it.
const subcommand *find_subcommand(const char *name) {
    for (const subcommand &entry : subcommands) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

// Runs as an ordinary subcommand: check_subcommand has already held the arguments to none or one,
// so args[0] below is the sole name when args is not empty.
int run_help(const options &, arguments args) {
    if (args.empty()) {
        print_usage(stdout);
        return exit_ok;
    }
    const subcommand *entry = find_subcommand(args[0]);
    if (entry == nullptr) return usage_error(std::string("no help for unknown subcommand '") + args[0] + "'");
    std::printf("Usage: parlink [OPTION]... %s %s\n%s.\n", entry->name, entry->synopsis, entry->summary);
    if (entry->details != nullptr) std::printf("\n%s", entry->details);
    return exit_ok;
}

// A relative cable folder would mean another folder for every working
// folder; it is fixed against this one, and said so.
void make_cable_folder_absolute() {
    const char *dir = std::getenv("PARLINK_CABLE_DIR");
    if (dir == nullptr || dir[0] == '\0' || dir[0] == '/') return;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return;  // the port layer then says what it finds
    // The two are joined, not resolved: from /srv with "../cable" the result is /srv/../cable,
    // which no longer depends on the working folder.
    const std::string absolute = std::string(here) + "/" + dir;
    std::fprintf(stderr, "parlink: PARLINK_CABLE_DIR=%s is relative; using %s\n", dir, absolute.c_str());
    // The final 1 asks for overwriting; with 0 the relative value would stay. This has to happen
    // before the subcommand runs, so that whatever reads the variable later gets the absolute
    // path.
    setenv("PARLINK_CABLE_DIR", absolute.c_str(), 1);
}

// What the options said beyond opts itself.
struct options_seen {
    // The help gives 0 as the default port, so opts.port alone cannot show whether --port 0 was
    // typed; the clash with --card is judged by this flag.
    bool port = false;
    // --size 0 is a valid length, so check_subcommand goes by this flag and not by the number when
    // it holds --size to recv.
    bool size = false;
};

// take_* below: option_taken, option_unknown, or the exit status of a
// usage error told.
constexpr int option_taken = -1;
// Both marks are negative to stay apart from exit statuses, which travel through the same int.
// read_options turns option_unknown into a usage error, so run sees option_taken or a status.
constexpr int option_unknown = -2;

int take_umask(options &opts) {
    char *end = nullptr;
    errno = 0;
    // Base 8 is why parse_number cannot serve here: "22" and "022" both give 18, "8" holds no
    // octal digit and is refused, and "1777" is 1023, more than 0777, which is 511.
    const long mask = std::strtol(optarg, &end, 8);
    if (errno != 0 || end == optarg || *end != '\0' || mask < 0 || mask > 0777) {
        return usage_error(std::string("--umask takes octal permission bits from 0 to 777, not '") + optarg + "'");
    }
    opts.umask = static_cast<int32_t>(mask);
    return option_taken;
}

int take_links(options &opts) {
    if (std::strcmp(optarg, "follow") == 0) {
        opts.follow_links = true;
    } else if (std::strcmp(optarg, "skip") == 0) {
        opts.follow_links = false;
    } else {
        return usage_error(std::string("--links takes follow or skip, not '") + optarg + "'");
    }
    return option_taken;
}

// An option that takes a number.
int take_number_option(int id, options &opts, options_seen &seen) {
    // optarg is set for every id handled here because their rows in long_options require a value.
    // A refused text leaves its field of opts as it was and ends the run with a usage error.
    switch (id) {
    case option_port:
        if (!parse_number(optarg, 0, printer_port_max, opts.port)) {
            return usage_error(std::string("--port takes 0, 1 or 2, not '") + optarg + "'");
        }
        seen.port = true;
        return option_taken;
    case option_timeout:
        // 0 passes, and a value above PAR_TIME_LIMIT_MAX_S is refused, not cut down to it. The
        // message mentions --wait since a late start of the other end is covered there and not by
        // the limit for each frame.
        if (!parse_number(optarg, 0, PAR_TIME_LIMIT_MAX_S, opts.timeout_s)) {
            return usage_error("--timeout takes whole seconds from 0 to " + std::to_string(PAR_TIME_LIMIT_MAX_S) +
                               ", not '" + optarg + "'" + " (use --wait S to wait longer for the other end to start)");
        }
        return option_taken;
    case option_wait:
        // 0 is a real choice here, waiting without end, so negative numbers are refused and a
        // negative wait_s is left to mean no wait in open_link.
        if (!parse_number(optarg, 0, INT32_MAX, opts.wait_s)) {
            return usage_error(std::string("--wait takes whole seconds, 0 for ever, not '") + optarg + "'");
        }
        return option_taken;
    case option_size:
        if (!parse_number(optarg, 0, INT64_MAX, opts.size_bytes)) {
            return usage_error(std::string("--size takes a length in bytes, not '") + optarg + "'");
        }
        seen.size = true;
        return option_taken;
    case option_max_entries:
        if (!parse_number(optarg, 1, INT64_MAX, opts.max_entries)) {
            return usage_error(std::string("--max-entries takes a count from 1, not '") + optarg + "'");
        }
        return option_taken;
    case option_umask: return take_umask(opts);
    case option_mtu:
        // The lower bound also keeps 0 free: check_subcommand takes a net_mtu of 0 to mean that
        // --mtu was not given.
        if (!parse_number(optarg, 68, 2040, opts.net_mtu)) {
            return usage_error(std::string("--mtu takes a size in bytes from 68 to 2040, not '") + optarg + "'");
        }
        return option_taken;
    default: return option_unknown;
    }
}

// An option that takes a word, or none.
int take_word_option(int id, options &opts) {
    // Some short letters stand beside their long form: -n and --dry-run set the same flag, as do
    // -r and -R. The flags are set whatever the subcommand is, since it has not been looked up
    // yet; check_subcommand hands them to check_session_options once it has.
    switch (id) {
    // check_subcommand takes a null vcd_path to mean that --vcd was not given. The pointer stored
    // leads into argv, which lasts as long as the program.
    case option_vcd: opts.vcd_path = optarg; break;
    case option_to: opts.to_dir = optarg; break;
    // Gathers the patterns in the order given; the other words stored here overwrite, so their
    // last use counts.
    case option_exclude: opts.excludes.push_back(optarg); break;
    case option_links: return take_links(opts);
    case 'q':
    case option_quiet:
        opts.quiet = true;
        opts.progress = progress_mode::quiet;
        break;
    case option_progress: opts.progress = progress_mode::forced; break;
    case option_card: opts.card = true; break;
    case option_no_clobber: opts.no_clobber = true; break;
    case option_read_only: opts.read_only = true; break;
    case 'n':
    case option_dry_run: opts.dry_run = true; break;
    case 'v':
    case option_verbose: opts.verbose = true; break;
    case option_delete: opts.delete_extra = true; break;
    case 'r':
    case 'R': opts.recursive = true; break;
    case 'f': opts.force = true; break;
    case 'l': opts.long_list = true; break;
    case 'p': opts.parents = true; break;
    case option_foreground: opts.foreground = true; break;
    case option_address: opts.net_address = optarg; break;
    case option_peer: opts.net_peer = optarg; break;
    case option_name: opts.net_name = optarg; break;
    default: return option_unknown;
    }
    return option_taken;
}

// Every option before the subcommand; option_taken, or the exit status
// (of --help, --version or a usage error).
int read_options(int argc, char **argv, options &opts, options_seen &seen) {
    // Silences getopt_long's own messages; the problems are told by usage_error in the tool's
    // form.
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (id == getopt_done) break;
        int taken = option_taken;
        // Sorts each id to the function that can store it: the seven with numbers to
        // take_number_option, the other known ones to take_word_option. A new option with a number
        // has to be listed here too, or it falls to take_word_option and is reported as unknown.
        switch (id) {
        case option_port:
        case option_timeout:
        case option_wait:
        case option_size:
        case option_max_entries:
        case option_mtu:
        case option_umask: taken = take_number_option(id, opts, seen); break;
        // Returns at once, so words after --help are not looked at: --help --card prints the help,
        // while a bad option before --help is reported first. run passes the status on because it
        // differs from option_taken.
        case option_help: print_usage(stdout); return exit_ok;
        case option_version: std::printf("parlink %s\n", PARLINK_VERSION); return exit_ok;
        // The value is missing at the end of the line and optind has moved past the option, so the
        // word before it is the option itself: for "parlink --timeout" optind is 2 and argv[1] is
        // named.
        case getopt_missing: return usage_error(std::string(argv[optind - 1]) + " needs a value");
        default: taken = id == getopt_unknown ? option_unknown : take_word_option(id, opts); break;
        }
        if (taken == option_unknown) return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        if (taken != option_taken) return taken;
    }
    // Tested after the loop, so the order of the two options does not matter; block_address would
    // otherwise take the card and drop the port without a word.
    if (opts.card && seen.port) return usage_error("--card and --port exclude each other");
    if (opts.quiet && opts.progress == progress_mode::forced) {
        return usage_error("--quiet and --progress exclude each other");
    }
    return option_taken;
}

// Whether the options and the arguments suit the subcommand:
// option_taken, or the exit status of the usage error told.
int check_subcommand(const subcommand &entry, const options &opts, const options_seen &seen, arguments args) {
    if (const char *problem = check_session_options(entry.name, opts)) return usage_error(problem);
    // Subcommands are told apart by their run function, not by name, so a row can be renamed
    // without touching the tests here.
    const bool monitoring = entry.run == run_monitor;
    if (monitoring && opts.vcd_path == nullptr) return usage_error("monitor needs --vcd FILE");
    if (!monitoring && opts.vcd_path != nullptr) return usage_error("--vcd goes with monitor only");
    if (seen.size && entry.run != run_recv) return usage_error("--size goes with recv only");
    // True when at least one of the four net options was given: the words count when not null, the
    // MTU when not 0.
    const bool net_option = opts.net_address != nullptr || opts.net_peer != nullptr || opts.net_mtu != 0 ||
                            opts.net_name != nullptr;
    if (net_option && entry.run != run_net) return usage_error("--address, --peer, --mtu and --name go with net only");
    // max_args is INT_MAX for push, pull, rm and rmdir, which in effect sets no upper limit.
    const auto count = static_cast<int>(args.size());
    if (count < entry.min_args || count > entry.max_args) {
        const std::string expected =
            *entry.synopsis != '\0' ? std::string("takes ") + entry.synopsis : "takes no arguments";
        return usage_error(std::string(entry.name) + " " + expected);
    }
    // Comes after the count test because a checker may read args[0] without looking at the size,
    // as check_command does. A LINE of 2047 characters is turned down here, before the link is
    // opened. A null checker means no further test.
    if (entry.check_args != nullptr) {
        if (const char *problem = entry.check_args(args)) {
            return usage_error(std::string(entry.name) + ": " + problem);
        }
    }
    return option_taken;
}

// Works in a fixed order: options, subcommand, its checks, then the process-wide settings, then
// the subcommand itself. A failing step returns its exit status at once, so bad arguments leave
// the environment and the signal handling as they were.
int run(int argc, char **argv) {
    options opts;
    options_seen seen;
    if (const int read = read_options(argc, argv, opts, seen); read != option_taken) return read;
    // getopt_long has moved the options to the front, so argv[optind] is the subcommand; optind
    // equals argc when nothing but options was typed.
    if (optind >= argc) return usage_error("no subcommand given");
    const subcommand *entry = find_subcommand(argv[optind]);
    if (entry == nullptr) return usage_error(std::string("unknown subcommand '") + argv[optind] + "'");
    // For "parlink --card send f" argc is 4 and optind 2, so the arguments start at argv[3] and
    // their count is 1.
    const arguments args(argv + optind + 1, static_cast<size_t>(argc - optind - 1));
    if (const int checked = check_subcommand(*entry, opts, seen, args); checked != option_taken) return checked;
    // Carried from the table to open_link, which picks the role for wait_for_other_end by it: true
    // for recv, false for send. It must be set before the subcommand runs, as the constructor of
    // open_link reads it.
    opts.receiving = entry->receives_first;
    // help opens no link, so it leaves the environment and the signal handling as found.
    if (entry->run != run_help) {
        make_cable_folder_absolute();
        // A closed pipe or a file-size limit is a failed write with its
        // reason, not a silent death that leaves the lines driven.
        std::signal(SIGPIPE, SIG_IGN);
        std::signal(SIGXFSZ, SIG_IGN);
        // Installed before the subcommand can open the link; when it fails, the run ends here with
        // no link opened.
        if (!interrupt_install("parlink", erase_drawn_line)) {
            std::fprintf(stderr, "parlink: cannot catch SIGINT, SIGTERM and SIGHUP: %s\n", std::strerror(errno));
            return exit_failed;
        }
    }
    return entry->run(opts, args);
}

// Output that could not be written is a failure, whatever the subcommand
// did.
int finish(int status) {
    // Standard output may be buffered, so a full disk can come to light as late as this flush;
    // ferror also remembers a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "parlink: writing standard output failed: %s\n", std::strerror(errno));
        // A status that already tells something, such as 3 or 4 from command, is kept; plain
        // success becomes exit_failed.
        return status == exit_ok ? exit_failed : status;
    }
    return status;
}

}  // namespace

}  // namespace parlink_tool

// run has returned before finish starts, so a subcommand's local objects, an open_link among them,
// are gone and the link is closed by the time standard output is flushed. --help, --version and
// usage errors take the same path.
int main(int argc, char **argv) { return parlink_tool::finish(parlink_tool::run(argc, argv)); }
