// The port layer's queries that the tool asks before and beside a
// transfer: whether a block attached, where it lives, what a cable file
// shows of its ends, and the signal-safe store that puts the lines at
// rest.  The port layer declares them; this header brings them in.
#ifndef PARLINK_TOOLS_PORT_QUERIES_H
#define PARLINK_TOOLS_PORT_QUERIES_H

#include "parlink/port/port.h"

#endif
