// Resets the library's static state between tests (see library_state.h).
#include "testing/library_state.h"

#include "parlink/api/api.h"
#include "testing/double.h"

namespace support {

void reset_library() {
    par_double::install();
    par_is_open = 0;
    par_interface = 0;
    par_data_port = 0;
    par_status_port = 0;
    par_ctrl_port = 0;
    par_saved_ctrl = 0;
    par_ring_clear();
    par_last_error = 0;
}

}  // namespace support
