// The port layer's queries that the tool asks before and beside a
// transfer: whether a block attached, where it lives, what a cable file
// shows of its ends, and the signal-safe store that puts the lines at
// rest.  Declared here as the port layer declares them, until its header
// carries them.
#ifndef PARLINK_TOOLS_PORT_QUERIES_H
#define PARLINK_TOOLS_PORT_QUERIES_H

#include <cstddef>
#include <cstdint>

int port_attach(uint16_t address);
int port_where(uint16_t address, char *text, size_t size);
struct port_cable_ends {
    int exists;
    int end0_held;
    int end1_held;
    long end0_pid;
    long end1_pid;
    int this_end;
    uint8_t data[2];
};
int port_cable_ends_of(uint16_t address, port_cable_ends *info);
void port_rest_lines();

#endif
