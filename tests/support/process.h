// Pieces shared by the tests that run programs as child processes: what a
// finished child left behind, its exit status, and the environment it is
// given.
#ifndef PARLINK_TESTS_SUPPORT_PROCESS_H
#define PARLINK_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace support {

// What a finished process left behind.
struct process_result {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Waits for the child (through interruptions) and gives its exit status,
// -1 when it did not exit normally.
int exit_status_of(pid_t pid);

// This process's environment with `settings` ("NAME=VALUE") put in, each
// replacing any variable of the same name.
std::vector<std::string> environment_with(const std::vector<std::string> &settings);

}  // namespace support

#endif
