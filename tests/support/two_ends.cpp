// Forked library ends and the two-ends fixture; see two_ends.h.
#include "support/two_ends.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "parlink/parlink.h"
#include "parlink/port/port.h"
#include "support/files.h"
#include "testing/library_state.h"

namespace support {

// Forks a child for a library end and builds a run of two such ends on that. The constructor
// returns only in the parent; the child goes through setup, prepare, open, body and close and ends
// in _exit, which skips the test process's exit handlers. The parent keeps just the pid: wait,
// wait_for and release set it to -1, and the destructor kills and reaps a child whose pid it still
// holds. A child's memory is a copy, so run_ends gets its results through the exit status and a
// note file.
library_end::library_end(const std::function<int()> &body, const end_setup &setup) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ != 0) return;
    if (setup.hang_guard_s > 0) alarm(setup.hang_guard_s);
    if (!setup.cable_dir.empty()) setenv("PARLINK_CABLE_DIR", setup.cable_dir.c_str(), 1);
    if (!setup.work_dir.empty() && chdir(setup.work_dir.c_str()) != 0) _exit(setup.open_failed_status);
    if (setup.prepare) setup.prepare();
    // Comes after prepare, which may still change the environment that the backend is taken from,
    // as run_ends does with PARLINK_BACKEND.
    port_use_backend(nullptr);
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) _exit(setup.open_failed_status);
    int status = body();
    // A failed close replaces only a status of 0: a body that returned 3 still exits with 3.
    if (par_close() != 1 && setup.close_must_succeed && status == 0) status = link_not_closed_status;
    _exit(status);
}

library_end::~library_end() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        exit_status_of(pid_);
    }
}

int library_end::wait() {
    const int status = exit_status_of(pid_);
    pid_ = -1;
    return status;
}

ending library_end::wait_for(int guard_s) {
    const ending end = wait_for_end(pid_, guard_s);
    pid_ = -1;
    return end;
}

pid_t library_end::release() {
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
}

two_ends_fixture::two_ends_fixture(const std::string &label, unsigned hang_guard_s)
    : scratch_(label), hang_guard_s_(hang_guard_s) {}

void two_ends_fixture::SetUp() {
    support::reset_library();
    setenv("PARLINK_CABLE_DIR", scratch_.path().c_str(), 1);
}

void two_ends_fixture::prepare_end(int) {}

std::array<end_result, 2> two_ends_fixture::run_ends(const end_script &a, const end_script &b) {
    const end_script *scripts[2] = {&a, &b};
    std::array<std::string, 2> note_paths = {path("end-a.note"), path("end-b.note")};
    std::array<std::unique_ptr<library_end>, 2> ends;
    for (int side = 0; side < 2; ++side) {
        end_setup setup;
        setup.close_must_succeed = true;
        setup.hang_guard_s = hang_guard_s_;
        setup.prepare = [this, side] {
            // The simulated cable, whatever the test's environment says.
            setenv("PARLINK_BACKEND", "cable", 1);
            prepare_end(side);
        };
        const end_script &script = *scripts[side];
        const std::string note_path = note_paths[static_cast<size_t>(side)];
        ends[static_cast<size_t>(side)] = std::make_unique<library_end>(
            [&script, note_path] {
                std::string note;
                const int status = script(note);
                // Written only once the script has returned, so an end killed by its hang guard
                // leaves no note.
                write_file(note_path, note);
                return status;
            },
            setup);
    }
    std::array<end_result, 2> results;
    // Waiting begins after both forks, since each end may need the other to be running before it
    // can finish.
    for (size_t side = 0; side < 2; ++side) {
        results[side].end = ends[side]->wait_for();
        results[side].hung = results[side].end.signal_number == SIGALRM;
        results[side].note = read_file(note_paths[side]);
    }
    return results;
}

}  // namespace support
