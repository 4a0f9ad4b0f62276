// Exit statuses and environments for the tests' child processes; see
// process.h.
#include "support/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace support {

namespace {
std::string name_of(const std::string &setting) { return setting.substr(0, setting.find('=') + 1); }
}  // namespace

int exit_status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> environment_with(const std::vector<std::string> &settings) {
    std::vector<std::string> words = settings;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool overridden = false;
        for (const std::string &setting : settings) {
            const std::string name = name_of(setting);
            overridden = overridden || std::strncmp(*entry, name.c_str(), name.size()) == 0;
        }
        if (!overridden) words.emplace_back(*entry);
    }
    return words;
}

}  // namespace support
