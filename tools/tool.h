// Shared pieces of the parlink command-line tool: the options that every
// subcommand sees, the exit statuses, the dispatch table's entry type and
// the subcommands' entry points, so that main.cpp can stay a plain table.
#ifndef PARLINK_TOOLS_TOOL_H
#define PARLINK_TOOLS_TOOL_H

#include <cstdint>
#include <span>
#include <vector>

#include "progress.h"

namespace parlink_tool {

// Exit statuses of the tool.
enum exit_status : int {
    exit_ok = 0,              // done; for `command`, the reply carried '!'
    exit_failed = 1,          // the link, a file or the exchange failed
    exit_usage = 2,           // bad arguments; the link was not touched
    exit_reply_percent = 3,   // `command`: the reply carried '%'
    exit_reply_question = 4,  // `command`: the reply carried '?'
};

inline constexpr int16_t default_timeout_s = 10;
inline constexpr int printer_port_max = 2;

// The options given before or after the subcommand.
struct options {
    bool card = false;            // the interface card in place of a printer port
    int16_t port = 0;             // printer port 0 to 2
    int16_t timeout_s = default_timeout_s;
    int32_t wait_s = -1;          // --wait: -1 none, 0 for ever, else seconds
    int64_t size_bytes = 0;       // --size: the receiving side's expected total, 0 unknown
    progress_mode progress = progress_mode::automatic;  // --quiet, --progress
    bool quiet = false;           // --quiet: no result line either
    const char *vcd_path = nullptr;  // monitor: the trace file to write
    const char *to_dir = nullptr;    // push, pull: the folder to copy into
    bool no_clobber = false;         // push, pull: keep files that are there
    bool whole_file = false;         // push, pull: never a delta
    bool read_only = false;          // serve, mount: refuse every change
    int32_t umask = -1;              // serve: --umask, -1 for the process's own
    int64_t max_entries = 1000000;   // ls, pull: --max-entries of one listing
    bool dry_run = false;            // push, pull: -n, show what would be done
    bool verbose = false;            // push, pull: -v, a line for each entry
    bool delete_extra = false;       // push, pull: --delete what the source lacks
    bool follow_links = false;       // push: --links=follow inside folders
    std::vector<const char *> excludes;  // push, pull: --exclude GLOB
    bool recursive = false;          // rm -r, ls -R
    bool force = false;              // mv -f: replace; rm -f: a missing path is fine
    bool long_list = false;          // ls -l
    bool parents = false;            // mkdir -p: the folders above too, none there an error
    bool foreground = false;         // mount: stay in the foreground
    bool receiving = false;          // the subcommand waits for the other end's call first
    const char *net_address = nullptr;  // net: --address ADDR/PREFIX
    const char *net_peer = nullptr;     // net: --peer ADDR
    int32_t net_mtu = 0;                // net: --mtu N, 0 for the largest
    const char *net_name = nullptr;     // net: --name IFNAME
    const char *compress = "auto";      // push, pull, ls, mount: --compress auto, off or LEVEL
};

// A subcommand's words after its name.
using arguments = std::span<char *const>;

// One row of the dispatch table.  A subcommand takes between min_args and
// max_args words; check_args, when set, looks at them further and returns
// a description of what is wrong, or nullptr.  All of this happens before
// run, which alone may touch the link.
struct subcommand {
    const char *name;
    const char *synopsis;  // the words after the name, for the usage text
    const char *summary;   // one line for the usage text
    int min_args;
    int max_args;
    const char *(*check_args)(arguments args);
    int (*run)(const options &opts, arguments args);
    // The subcommand's first exchange is a receive (for --wait).
    bool receives_first = false;
    // More lines for `parlink help NAME`, or nullptr.
    const char *details = nullptr;
};

// File transfer (file_commands.cpp).
int run_send(const options &opts, arguments args);
int run_recv(const options &opts, arguments args);
// Single frames (frame_commands.cpp).
const char *check_put(arguments args);
int run_put(const options &opts, arguments args);
int run_get(const options &opts, arguments args);
// Command lines and prompts (line_commands.cpp).
const char *check_command(arguments args);
int run_command(const options &opts, arguments args);
int run_prompt(const options &opts, arguments args);
// The counterpart of the sample program (peer_command.cpp).
int run_peer(const options &opts, arguments args);
// A line trace of the simulated cable (monitor_command.cpp).
int run_monitor(const options &opts, arguments args);
// The wiring test of a new cable (check_command.cpp).
int run_check(const options &opts, arguments args);
// The file-copy session (session/commands.cpp).
int run_serve(const options &opts, arguments args);
int run_ls(const options &opts, arguments args);
int run_push(const options &opts, arguments args);
int run_pull(const options &opts, arguments args);
int run_mkdir(const options &opts, arguments args);
int run_quit(const options &opts, arguments args);
int run_rm(const options &opts, arguments args);
int run_rmdir(const options &opts, arguments args);
int run_mv(const options &opts, arguments args);
int run_cp(const options &opts, arguments args);
int run_df(const options &opts, arguments args);
// The session's options that go with some subcommands only: what is
// wrong, or nullptr.
const char *check_session_options(const char *subcommand, const options &opts);
// The other end's served folder as a folder here (mount_command.cpp).
int run_mount(const options &opts, arguments args);
int run_umount(const options &opts, arguments args);
// IP over the link through a TUN device (net_command.cpp).
int run_net(const options &opts, arguments args);
// What the port and the cable show (status_command.cpp).
int run_status(const options &opts, arguments args);

}  // namespace parlink_tool

#endif
