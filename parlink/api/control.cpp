// Saving, clearing and restoring the control register when the link opens
// and closes; nothing else touches it while the link is open.
#include "parlink/api/api.h"

void par_control(int16_t mode) {
    if (mode == PAR_CONTROL_OPEN) {
        par_saved_ctrl = static_cast<int16_t>(port_in(par_ctrl_port));
        port_out(par_ctrl_port, 0);
        par_clear_data();
    } else if (mode == PAR_CONTROL_CLOSE) {
        par_clear_data();
        port_out(par_ctrl_port, static_cast<uint8_t>(par_saved_ctrl & 0xFF));
    }
}
