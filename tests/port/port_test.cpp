// Tests of the port layer's seam: where the library's messages go (one
// line with the prefix on standard error, or the text alone to a test's
// sink).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parlink/port/port.h"
#include "support/stderr_capture.h"

namespace {

std::vector<std::string> told;
void keep(const char *message) { told.emplace_back(message); }

TEST(PortTell, OneLineWithThePrefixOnStandardErrorOrTheTextAloneToTheSink) {
    {
        support::stderr_capture err;
        port_tell("cannot open %s: %s", "the cable file /x/lpt1", "No such file or directory");
        EXPECT_EQ(err.text(), "parlink: cannot open the cable file /x/lpt1: No such file or directory\n");
    }
    told.clear();
    port_set_tell_sink(keep);
    {
        support::stderr_capture err;
        port_tell("%d%%", 50);
        EXPECT_EQ(err.text(), "") << "a sink takes the message in place of standard error";
    }
    port_set_tell_sink(nullptr);
    EXPECT_EQ(told, std::vector<std::string>{"50%"});

    // A message longer than the seam's room is cut, not overrun.
    const std::string long_name(2000, 'a');
    support::stderr_capture err;
    port_tell("%s", long_name.c_str());
    const std::string text = err.text();
    EXPECT_LT(text.size(), 600u);
    EXPECT_EQ(text.substr(0, 12), "parlink: aaa");
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
