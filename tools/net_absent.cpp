// parlink net in a build without libmnl (PARLINK_NET off): one line that
// says so.
#include "link.h"
#include "tool.h"

namespace parlink_tool {

int run_net(const options &, arguments) {
    report_problem("this build has no net: it was built without libmnl");
    return exit_failed;
}

}  // namespace parlink_tool
