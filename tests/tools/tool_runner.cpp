// Running the parlink tool and a library-driven peer as child processes
// for the tool's tests; see tool_runner.h.
#include "tool_runner.h"

namespace tool_test {

namespace {

constexpr int child_failed_status = 1;
constexpr int child_ok_status = 0;

std::vector<std::string> tool_words(const std::vector<std::string> &args) {
    std::vector<std::string> words{PARLINK_TOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

support::program_setup tool_setup(const std::filesystem::path &cable_dir, const std::filesystem::path &work_dir,
                                  int stderr_fd) {
    support::program_setup setup;
    setup.settings = {"PARLINK_CABLE_DIR=" + cable_dir.string()};
    setup.work_dir = work_dir;
    if (stderr_fd >= 0) {
        setup.errors = support::error_output::fd;
        setup.error_fd = stderr_fd;
    }
    return setup;
}

support::end_setup peer_setup(const std::filesystem::path &cable_dir) {
    support::end_setup setup;
    setup.cable_dir = cable_dir;
    setup.open_failed_status = child_failed_status;
    return setup;
}

}  // namespace

tool_process::tool_process(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                           const std::filesystem::path &work_dir, int stderr_fd)
    : child_program(tool_words(args), tool_setup(cable_dir, work_dir, stderr_fd)) {}

tool_result run_tool(const std::vector<std::string> &args, const std::filesystem::path &cable_dir,
                     const std::filesystem::path &work_dir) {
    return tool_process(args, cable_dir, work_dir).wait();
}

library_peer::library_peer(const std::filesystem::path &cable_dir, const std::function<bool()> &body)
    : library_end([body] { return body() ? child_ok_status : child_failed_status; }, peer_setup(cable_dir)) {}

}  // namespace tool_test
