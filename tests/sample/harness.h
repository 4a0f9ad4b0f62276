// Helpers for the sample program's tests: a private folder per test with
// its own cable, files made and read whole, programs started in a folder of
// their own (by the tests' child-program runner), and a scripted peer, a
// forked library end that plays the other end of the cable step by step,
// so that a test can make the exchange fail where it wants.
#ifndef PARLINK_TESTS_SAMPLE_HARNESS_H
#define PARLINK_TESTS_SAMPLE_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace sample_test {

// A fresh folder under the system's temporary folder, removed at the end
// of the test, with PARLINK_CABLE_DIR pointing into it for this process
// and every child it starts.
class scratch {
public:
    scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;

    // A sub-folder, made on first use.
    std::string folder(const std::string &name) const;
    const std::string &root() const { return root_; }

private:
    support::scratch_dir dir_{"sample"};
    std::string root_ = dir_.path().string();
};

using support::read_file;
using support::write_file;
bool file_exists(const std::string &path);

// length random bytes whose bytes 4 to 7 hold the length, little-endian,
// as the receiving meter expects of a file.
std::string file_holding_its_length(uint32_t length, uint32_t seed);

// Start program (no arguments) in folder with standard input from
// /dev/null and standard output to stdout_path; standard error stays the
// test's.
pid_t start_program(const std::string &program, const std::vector<std::string> &arguments,
                    const std::string &folder, const std::string &stdout_path);

// What a child's end comes to.
using support::ending;

// Wait for a child; one still running after guard_s seconds is killed and
// reported as killed by SIGKILL.
ending wait_for(pid_t child, int guard_s = 120);

// One step of a scripted peer.
enum class peer_action {
    receive_frame,       // one frame, which must hold exactly `bytes`
    send_frame,          // `bytes` as one frame
    receive_file,        // a file into SAMPLE.DAT
    send_file,           // SAMPLE.D91; with `chunks` > 0 the peer dies after that many chunks
    receive_frames,      // `chunks` frames of any content, then the step is done
};

struct peer_step {
    peer_action action;
    std::string bytes = {};
    int chunks = 0;
    int16_t time_limit_s = 10;
};

// Fork a peer that opens printer port 0 in folder and runs the steps in
// order until one fails.  Its exit status is the number of steps that
// succeeded.
pid_t start_scripted_peer(const std::string &folder, const std::vector<peer_step> &steps);

}  // namespace sample_test

#endif
