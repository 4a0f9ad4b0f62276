// The link state: whether the link is open, on which interface, and the
// I/O addresses of the registers that every layer drives and reads.  The
// link opening writes it; it is zero at program start (link closed).
#include "parlink/signal/signal.h"

int16_t par_is_open = 0;
int16_t par_interface = 0;
uint16_t par_data_port = 0;
uint16_t par_status_port = 0;
uint16_t par_ctrl_port = 0;
int16_t par_saved_ctrl = 0;
