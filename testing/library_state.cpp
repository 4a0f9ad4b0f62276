// Resets the library's static state between tests (see library_state.h).
#include "testing/library_state.h"

#include "parlink/api/api.h"
#include "parlink/port/port.h"
#include "testing/double.h"

namespace support {

void reset_library() {
    port_reset();
    par_double::install();
    par_signal_reset();
    par_frame_reset();
    par_api_reset();
}

}  // namespace support
