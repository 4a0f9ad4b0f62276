// The tests' one way of running library ends in processes of their own:
// a forked child that opens the link on printer port 0 of a simulated
// cable, runs the test's script and exits with its verdict; and a fixture
// that runs two such ends against each other on a fresh private cable
// (PARLINK_CABLE_DIR set to a scratch folder of the test's own).
#ifndef PARLINK_TESTS_SUPPORT_TWO_ENDS_H
#define PARLINK_TESTS_SUPPORT_TWO_ENDS_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "support/process.h"
#include "support/scratch_dir.h"

namespace support {

// Exit statuses of an end that did not get to run its script as asked.
inline constexpr int link_not_opened_status = 90;
inline constexpr int link_not_closed_status = 92;

// Where and how a forked library end runs.
struct end_setup {
    std::filesystem::path cable_dir;  // empty: the test's PARLINK_CABLE_DIR
    std::filesystem::path work_dir;   // empty: the test's working folder
    int open_failed_status = link_not_opened_status;
    bool close_must_succeed = false;  // exit link_not_closed_status when par_close fails
    unsigned hang_guard_s = 0;        // SIGALRM ends it after so many seconds (0: never)
    std::function<void()> prepare;    // run in the child before the link opens
};

// One library end in a forked child: it takes the port backend from its
// environment (the simulated cable unless told otherwise), opens the link
// on printer port 0, runs body, closes the link and exits with body's
// status.  Killed if still running at the end of its life.
class library_end {
public:
    library_end(const std::function<int()> &body, const end_setup &setup = {});
    ~library_end();
    library_end(const library_end &) = delete;
    library_end &operator=(const library_end &) = delete;

    // Its exit status, -1 when it did not exit normally.
    int wait();
    ending wait_for(int guard_s = 0);
    // Gives up the child to the caller, who waits for it.
    pid_t release();

private:
    pid_t pid_ = -1;
};

// What one end of a two-ends run came to.
struct end_result {
    ending end;
    bool hung = false;  // ended by its hang guard
    std::string note;   // what the script wrote into its note
};

// An end's script: its exit status, and a note handed back to the test.
using end_script = std::function<int(std::string &note)>;

// Two library ends, each a forked child with the link open on printer
// port 0 of this test's own cable, the library reset in the test process.
class two_ends_fixture : public ::testing::Test {
protected:
    explicit two_ends_fixture(const std::string &label = "ends", unsigned hang_guard_s = 60);
    void SetUp() override;

    const std::filesystem::path &cable_folder() const { return scratch_.path(); }
    std::string path(const std::string &name) const { return (scratch_.path() / name).string(); }

    // Run in each end's child (side 0 or 1) before its link opens.
    virtual void prepare_end(int side);

    // Starts both ends, waits for both, and gives what each came to.
    std::array<end_result, 2> run_ends(const end_script &a, const end_script &b);

private:
    support::scratch_dir scratch_;
    unsigned hang_guard_s_;
};

}  // namespace support

#endif
