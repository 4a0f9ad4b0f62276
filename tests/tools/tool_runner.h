// Helpers for running the parlink tool as a separate process over a
// simulated cable of the test's own: a scratch folder per test for the
// cable and the files, the tool started in the background with its
// output caught in files (the tests' child-program runner), and a forked
// library end that plays the other side.
#ifndef PARLINK_TESTS_TOOLS_TOOL_RUNNER_H
#define PARLINK_TESTS_TOOLS_TOOL_RUNNER_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/two_ends.h"

namespace tool_test {

// A fresh folder ("parlink-tool-..."), removed with everything in it at
// the end of its life.
class scratch_dir : public support::scratch_dir {
public:
    scratch_dir() : support::scratch_dir("tool") {}
};

using tool_result = support::process_result;

// The tool's exit statuses: it did what it says, or it failed.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;

// How a run differs from the plain one.  Standard input from a file or a
// pipe and a file-size limit are set up by a shell that then runs the
// tool (pid() is then the shell's).
struct launch {
    std::vector<std::string> env{};   // more "NAME=VALUE" settings
    int stderr_fd = -1;               // standard error there in place of a file
    std::string stdin_path{};         // standard input from this file in place of /dev/null
    std::string stdin_pipe_from{};    // standard input a pipe carrying this file's bytes
    std::string stdout_path{};        // standard output there in place of a file
    long file_size_limit_kib = -1;    // RLIMIT_FSIZE in KiB, -1 none
    bool cable_dir_as_given = false;  // PARLINK_CABLE_DIR from env alone
};

// One run of the parlink tool, started at construction with
// PARLINK_CABLE_DIR set to cable_dir and the working folder work_dir.
// Standard output and standard error go to files, or standard error to
// stderr_fd when one is given (a terminal, for the progress bar).
class tool_process : public support::child_program {
public:
    tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                 const std::filesystem::path &work_dir, int stderr_fd = -1);
    tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                 const std::filesystem::path &work_dir, const launch &how);
};

// Run the tool to its end.
tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir);
tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir, const launch &how);

// A forked child that opens the link on printer port 0 of cable_dir, runs
// body and exits 0 when body returned true.  wait() gives that status.
class library_peer : public support::library_end {
public:
    library_peer(const std::filesystem::path &cable_dir, const std::function<bool()> &body);
};

// Looks at `condition` every millisecond until it holds (true) or 10 s
// have gone by (false).
bool becomes(const std::function<bool()> &condition);

using support::read_file;
using support::write_file;

}  // namespace tool_test

#endif
