// Child processes, scratch folders and cable helpers for the trace and
// check tests; see child.h.
#include "child.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "parlink/parlink.h"
#include "parlink/port/cable.h"

namespace trace_test {

namespace {

constexpr auto claim_wait_limit = std::chrono::seconds(10);

support::program_setup setup_with(const std::vector<std::string> &settings) {
    support::program_setup setup;
    setup.settings = settings;
    // A pipe lets a test read the first error line while the program still runs, as the monitor
    // tests do to learn that it is watching.
    setup.errors = support::error_output::pipe;
    return setup;
}

}  // namespace

child::child(const std::vector<std::string> &argv, const std::vector<std::string> &settings)
    : child_program(argv, setup_with(settings)) {}

child_result run(const std::vector<std::string> &argv, const std::vector<std::string> &settings) {
    return child(argv, settings).wait();
}

std::string tool() { return PARLINK_TOOL_PATH; }

std::string cable_setting(const std::filesystem::path &dir) { return "PARLINK_CABLE_DIR=" + dir.string(); }

void ready_cable(const std::filesystem::path &dir) {
    // The library runs inside the test process here, so the setting must be in place before
    // par_open and gone afterwards, or later opens would inherit it.
    setenv("PARLINK_CABLE_DIR", dir.c_str(), 1);
    par_open(PAR_INTERFACE_PRINTER, 0);
    par_close();
    port_cable_detach_all();
    unsetenv("PARLINK_CABLE_DIR");
}

bool wait_for_claim(const std::filesystem::path &dir, int end) {
    // The file must exist already: without it the answer is false at once, with no waiting.
    const int fd = open((dir / "lpt1").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + claim_wait_limit;
    bool claimed = false;
    while (!claimed && std::chrono::steady_clock::now() < deadline) {
        // F_GETLK overwrites the struct with its answer, so each round fills a new one. It takes
        // no lock and doesn't report locks of the calling process.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = end == 0 ? PAR_CABLE_END0_OFFSET : PAR_CABLE_END1_OFFSET;
        lock.l_len = 1;
        claimed = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
        if (!claimed) sched_yield();
    }
    // Closing drops any fcntl record locks this process holds on the file, so call this before
    // attaching from the same process.
    close(fd);
    return claimed;
}

}  // namespace trace_test
