// Helpers for the tests of line traces and of the wiring check: a scratch
// folder per test for its cable and files, a program (the parlink tool,
// sigrok-cli) run as a child process (by the tests' child-program runner)
// with settings of its own in its environment, and the simulated cable
// readied or watched from the test.
#ifndef PARLINK_TESTS_TRACE_CHILD_H
#define PARLINK_TESTS_TRACE_CHILD_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace trace_test {

// A fresh folder ("parlink-trace-..."), removed with everything in it at
// the end.
class scratch_dir : public support::scratch_dir {
public:
    scratch_dir() : support::scratch_dir("trace") {}
};

using child_result = support::process_result;

// A program started at construction, found on PATH when its name has no
// slash, with `settings` ("NAME=VALUE") put into the environment it
// inherits, standard input from /dev/null, standard output into a file
// and standard error through a pipe.  Killed if still running at the end.
class child : public support::child_program {
public:
    child(const std::vector<std::string> &argv, const std::vector<std::string> &settings);
};

child_result run(const std::vector<std::string> &argv, const std::vector<std::string> &settings);

// The parlink tool under test.
std::string tool();
// "PARLINK_CABLE_DIR=<dir>".
std::string cable_setting(const std::filesystem::path &dir);

// Creates and initialises the cable file of printer port 0 in `dir` by
// attaching to it and letting it go again, so that a monitor can watch it
// before either end has come.
void ready_cable(const std::filesystem::path &dir);

// Waits (a few seconds at most) until some process holds end `end` of the
// cable of printer port 0 in `dir`; false if none did.
bool wait_for_claim(const std::filesystem::path &dir, int end);

using support::read_file;

}  // namespace trace_test

#endif
