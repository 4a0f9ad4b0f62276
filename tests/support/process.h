// The tests' one way of running a program as a child process: the program
// started with settings of its own in the environment it inherits, in a
// working folder of its own, standard input from /dev/null, standard output
// into a file and standard error into a file, a pipe or a given
// descriptor; then its end (exit status or signal) and what it printed.
// Also the pieces that the forked library ends share: waiting with a
// guard, and the environment a child is given.
#ifndef PARLINK_TESTS_SUPPORT_PROCESS_H
#define PARLINK_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// How a child's run ended.
struct ending {
    bool exited = false;    // it called exit (or returned from main)
    int exit_status = -1;   // -1 when it did not exit normally
    int signal_number = 0;  // the signal that ended it, 0 when it exited
    int wait_status = 0;    // as waitpid gave it
};

// What a finished process left behind.
struct process_result {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Waits for the child (through interruptions) and gives its exit status,
// -1 when it did not exit normally.
int exit_status_of(pid_t pid);

// Waits for the child; one still running after guard_s seconds (0: no
// guard) is killed and reported as killed by SIGKILL.
ending wait_for_end(pid_t pid, int guard_s = 0);

// This process's environment with `settings` ("NAME=VALUE") put in, each
// replacing any variable of the same name, and without the variables whose
// name starts with one of `dropped_prefixes`.
std::vector<std::string> environment_with(const std::vector<std::string> &settings,
                                          const std::vector<std::string> &dropped_prefixes = {});

// Where a child program's standard error goes.
enum class error_output {
    file,     // a file of its own, read by wait()
    pipe,     // a pipe: readable while it runs (first_error_line) and by wait()
    inherit,  // the test's own standard error
    fd,       // the descriptor error_fd (a terminal, say)
};

// How a child program is started.
struct program_setup {
    std::vector<std::string> settings;          // "NAME=VALUE", put into the environment
    std::vector<std::string> dropped_prefixes;  // variables left out of it ("PARLINK_")
    std::filesystem::path work_dir;             // empty: the test's working folder
    std::filesystem::path stdout_path;          // empty: a file of its own, read by wait()
    error_output errors = error_output::file;
    int error_fd = -1;  // with error_output::fd
};

// A program started at construction, found on PATH when its name has no
// slash.  Killed if still running at the end of its life; its own output
// files go with it.
class child_program {
public:
    child_program(const std::vector<std::string> &argv, const program_setup &setup = {});
    ~child_program();
    child_program(const child_program &) = delete;
    child_program &operator=(const child_program &) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard error (error_output::pipe) up to the end of its first
    // line and returns that line ("" if the program closed it first).
    std::string first_error_line();
    void send_signal(int signal_number);
    // Waits for its end (see wait_for_end) and gives what it printed: the
    // output file's contents when it is the program's own, standard error
    // when it went to a file of its own or the pipe.
    process_result wait(int guard_s = 0);
    ending last_ending() const { return ending_; }
    // Gives up the child to the caller, who waits for it; the program's own
    // files stay.
    pid_t release();

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
    bool own_out_ = false;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    ending ending_;
};

// Runs a program to its end.
process_result run_program(const std::vector<std::string> &argv, const program_setup &setup = {});

}  // namespace support

#endif
