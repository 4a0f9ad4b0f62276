// The `status` subcommand: what a user needs to see when two ends do not
// meet.  It names the backend and where the chosen port lives; on the
// simulated cable it reads the cable file's ends without claiming one
// (which end is held, by which process) and the lines as they stand; on
// other backends it tries to take the port and reads its status register.
#include <cstdio>
#include <cstring>
#include <string>

#include "link.h"
#include "parlink/parlink.h"
#include "parlink/port/queries.h"
#include "tool.h"

namespace parlink_tool {

namespace {

std::string end_words(int held, long pid) {
    if (held == 0) return "free";
    if (pid > 0) return "held by process " + std::to_string(pid);
    return "held";
}

std::string hex_byte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFU);
    return text;
}

}  // namespace

int run_status(const options &opts, arguments) {
    const uint16_t address = block_address(opts);
    char address_text[8];
    std::snprintf(address_text, sizeof address_text, "0x%03X", static_cast<unsigned>(address));
    const std::string port_words = (opts.card ? std::string("the interface card")
                                              : "printer port " + std::to_string(opts.port)) +
                                   " (" + address_text + ")";
    std::printf("backend:   %s\n", port_backend_name());
    std::printf("port:      %s\n", port_words.c_str());
    std::printf("where:     %s\n", where_words(opts).c_str());
    port_cable_ends ends{};
    if (port_cable_ends_of(address, &ends) == 0) {
        if (ends.exists == 0) {
            std::printf("cable:     not set up yet: no end has attached\n");
            return exit_ok;
        }
        std::printf("end 0:     %s\n", end_words(ends.end0_held, ends.end0_pid).c_str());
        std::printf("end 1:     %s\n", end_words(ends.end1_held, ends.end1_pid).c_str());
        std::printf("lines:     end 0 drives %s, end 1 drives %s (0x00 at rest)\n", hex_byte(ends.data[0]).c_str(),
                    hex_byte(ends.data[1]).c_str());
        const int held = (ends.end0_held != 0 ? 1 : 0) + (ends.end1_held != 0 ? 1 : 0);
        const char *verdict = held == 0   ? "no end is attached"
                              : held == 1 ? "one end is attached and waits for the other"
                                          : "both ends are attached; the cable is busy for a third program";
        std::printf("state:     %s\n", verdict);
        return exit_ok;
    }
    if (port_backend_has_cable_file() != 0) {
        std::printf("cable:     there is no cable file yet: no end has attached\n");
        return exit_ok;
    }
    // Real ports: whether this end can have the port, and what it reads.
    if (port_attach(address) == 0) {
        std::printf("this end:  refused (see above)\n");
        return exit_failed;
    }
    const uint8_t status = port_read_status(address);
    std::printf("this end:  the port can be had\n");
    std::printf("other end: cannot be seen on this backend until it calls\n");
    std::printf("lines:     status register %s (the other end at rest reads 0x87)\n", hex_byte(status).c_str());
    return exit_ok;
}

}  // namespace parlink_tool
