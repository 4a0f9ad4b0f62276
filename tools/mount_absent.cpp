// parlink mount in a build without libfuse3 (PARLINK_MOUNT off): one line
// that says so.
#include "link.h"
#include "tool.h"

namespace parlink_tool {

int run_mount(const options &, arguments) {
    report_problem("this build has no mount: it was built without libfuse3");
    return exit_failed;
}

}  // namespace parlink_tool
