// The link fixture of the layer tests; see link_fixture.h.
#include "support/link_fixture.h"

#include "parlink/parlink.h"
#include "parlink/port/hardware.h"
#include "parlink/port/port.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace support {
namespace {

// Brings the library to a known open state and records its trace messages. The list stands at file
// level because the sink receives the message and nothing else; each opening empties it, so rows
// of a table do not see each other's traces.
std::vector<trace_entry> captured;

void keep(const char *message) { captured.push_back({message, par_double::writes()}); }

constexpr uint16_t first_status_register = PAR_LPT1_BASE + PAR_REG_STATUS;

}  // namespace

void open_fresh_link() {
    reset_library();
    captured.clear();
    // Set before the open, so that a trace made by a failing open is kept too.
    port_set_trace_sink(keep);
    ASSERT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
    // Empties the log only: the open's writes still count in par_double::writes().
    par_double::clear_log();
}

const std::vector<trace_entry> &kept_traces() { return captured; }

std::vector<std::string> kept_messages() {
    std::vector<std::string> messages;
    for (const trace_entry &entry : captured) messages.push_back(entry.message);
    return messages;
}

size_t writes_logged() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += a.write ? 1 : 0;
    return n;
}

size_t status_reads_logged() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += (!a.write && a.address == first_status_register) ? 1 : 0;
    return n;
}

void link_fixture::TearDown() { port_set_trace_sink(nullptr); }

}  // namespace support
