// Running `parlink serve` and the session's client subcommands as child
// processes over a simulated cable of the test's own, with output caught
// in files, and a raw client that speaks lines to the server through the
// library itself, for the replies the real client never provokes.
#ifndef PARLINK_TESTS_SESSION_SESSION_RUNNER_H
#define PARLINK_TESTS_SESSION_SESSION_RUNNER_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace session_test {

using support::process_result;

// One run of the parlink tool with PARLINK_CABLE_DIR=cable_dir, in
// work_dir, with extra "NAME=VALUE" settings.
class tool_run {
public:
    tool_run(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
             const std::filesystem::path &work_dir, const std::vector<std::string> &settings = {});
    ~tool_run();
    tool_run(const tool_run &) = delete;
    tool_run &operator=(const tool_run &) = delete;
    pid_t pid() const { return pid_; }
    void kill_now();  // SIGKILL, and reaped
    process_result wait();
    std::string err_so_far() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

process_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                        const std::filesystem::path &work_dir,
                        const std::vector<std::string> &settings = {});

// Sends each line to the server in a child process over the cable and
// gives back the reply lines (the text of the first frame after each
// line, CR LF taken off; "" when none came).
std::vector<std::string> raw_exchange(const std::filesystem::path &cable_dir,
                                      const std::vector<std::string> &lines);

// A server of its own in a child process: answers the hello, then answers
// every further command line with the next of replies (each a reply line
// and the data frames that follow it), and ends after the last.
class fake_server {
public:
    struct answer {
        std::string reply;                // without the tag: "! LIST d 1 ..."
        std::vector<std::string> frames;  // data frames after it
    };
    fake_server(const std::filesystem::path &cable_dir, const std::vector<answer> &answers);
    ~fake_server();
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;

private:
    pid_t pid_ = -1;
};

// Waits (polling every 10 ms, up to limit_s) until the file at path has
// at least size_bytes bytes; false when the time passed.
bool wait_for_size(const std::filesystem::path &path, uintmax_t size_bytes, double limit_s);

}  // namespace session_test

#endif
