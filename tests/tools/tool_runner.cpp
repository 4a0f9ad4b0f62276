// Running the parlink tool and a library-driven peer as child processes
// for the tool's tests; see tool_runner.h.
#include "tool_runner.h"

#include <chrono>
#include <thread>

namespace tool_test {

namespace {

constexpr int child_failed_status = 1;
constexpr int child_ok_status = 0;
constexpr auto look_interval = std::chrono::milliseconds(1);
constexpr auto look_limit = std::chrono::seconds(10);

// The tool's words, behind a shell when standard input or a limit must be
// set up first: bash -c SCRIPT bash TOOL ARGS..., the script ending in
// exec "$@".
std::vector<std::string> tool_words(const std::vector<std::string> &args, const launch &how = {}) {
    // The tool's path comes first and its arguments follow unchanged. The script grows in two
    // steps, a limit prefix and then one form of exec; if it is still empty at the end, no shell
    // is put in front.
    std::vector<std::string> words{PARLINK_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::string script;
    // A limit of 0 is a real limit, so only negative values mean none. A limit of 8 gives "ulimit
    // -f 8; ", which the exec after it inherits.
    if (how.file_size_limit_kib >= 0) script += "ulimit -f " + std::to_string(how.file_size_limit_kib) + "; ";
    if (!how.stdin_pipe_from.empty()) {
        // The pipe wins if stdin_path is set too. The path sits in single quotes, so it must not
        // contain one. Here exec replaces only the subshell of the pipe's last stage; bash waits
        // for it and passes on its status, the tool's.
        script += "cat -- '" + how.stdin_pipe_from + "' | exec \"$@\"";
    } else if (!how.stdin_path.empty()) {
        script += "exec \"$@\" < '" + how.stdin_path + "'";
    } else if (!script.empty()) {
        script += "exec \"$@\"";
    }
    if (script.empty()) return words;
    // The fourth word becomes $0 of the script, so the tool and its arguments start at $1 and "$@"
    // hands them over without splitting or quoting them again.
    std::vector<std::string> shell{"/bin/bash", "-c", script, "bash"};
    shell.insert(shell.end(), words.begin(), words.end());
    return shell;
}

support::program_setup tool_setup(const std::filesystem::path &cable_dir, const std::filesystem::path &work_dir,
                                  const launch &how) {
    support::program_setup setup;
    if (!how.cable_dir_as_given) setup.settings = {"PARLINK_CABLE_DIR=" + cable_dir.string()};
    setup.settings.insert(setup.settings.end(), how.env.begin(), how.env.end());
    setup.work_dir = work_dir;
    setup.stdout_path = how.stdout_path;
    // Descriptor 0 would count as given; only a negative value leaves the default way of catching
    // errors.
    if (how.stderr_fd >= 0) {
        setup.errors = support::error_output::fd;
        setup.error_fd = how.stderr_fd;
    }
    return setup;
}

support::end_setup peer_setup(const std::filesystem::path &cable_dir) {
    support::end_setup setup;
    setup.cable_dir = cable_dir;
    // A link that can't be opened ends with the same status as a body that returned false, so the
    // status alone doesn't tell the two apart.
    setup.open_failed_status = child_failed_status;
    return setup;
}

}  // namespace

tool_process::tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, int stderr_fd)
    : child_program(tool_words(args), tool_setup(cable_dir, work_dir, launch{.stderr_fd = stderr_fd})) {}

tool_process::tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, const launch &how)
    : child_program(tool_words(args, how), tool_setup(cable_dir, work_dir, how)) {}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir) {
    return tool_process(args, cable_dir, work_dir).wait();
}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir, const launch &how) {
    return tool_process(args, cable_dir, work_dir, how).wait();
}

// The lambda keeps its own copy of body. Only the status comes back from the forked child;
// variables that body changes there stay unchanged in the test.
library_peer::library_peer(const std::filesystem::path &cable_dir, const std::function<bool()> &body)
    : library_end([body] { return body() ? child_ok_status : child_failed_status; }, peer_setup(cable_dir)) {}

bool becomes(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + look_limit;
    // The condition is looked at before the clock, so it gets at least one look, and another after
    // each sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(look_interval);
    }
    return true;
}

}  // namespace tool_test
