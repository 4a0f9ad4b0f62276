// Waiting for the other end to start, before any time limit begins: on
// the simulated cable until the other end has claimed its side of the
// cable file; on other backends, for a receiving end, until the other end
// calls (raises its strobe).  A sending end on real hardware cannot see a
// peer that has not started, and goes ahead at once.  The wait sleeps
// between looks, so it costs next to no processor time however long it is.
#ifndef PARLINK_TOOLS_PEER_WAIT_H
#define PARLINK_TOOLS_PEER_WAIT_H

#include <cstdint>
#include <string>

namespace parlink_tool {

enum class end_role { receiving, sending };

// Whether the other end of the block at address can be seen to be there
// now: 1 yes, 0 not yet, -1 this backend cannot tell for the role.
int other_end_present(uint16_t address, end_role role);

// Wait up to wait_s seconds (0: for ever) until the other end is present;
// waiting_text is shown on a terminal meanwhile and taken away after.
// False when the time passed first.
// With quiet set the line is never shown.
bool wait_for_other_end(uint16_t address, end_role role, int32_t wait_s, const std::string &waiting_text,
                        bool quiet = false);

}  // namespace parlink_tool

#endif
