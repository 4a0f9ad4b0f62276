// The trace hook: every failure point of the framing and signal layers
// hands it one fixed message before returning its failure.  It changes no
// result; the port layer shows the messages when asked to.
#include "parlink/signal/signal.h"

void par_trace(const char *message) { port_trace(message); }
