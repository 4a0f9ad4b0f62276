/* A C client of the parlink library: it opens printer port 0, raises its
 * strobe with code 5 on the data lines, waits until the peer shows code 10
 * with its strobe dropped, and closes the link again.  Exit status 0 when
 * the peer was seen, 1 otherwise. */
#include <stdio.h>
#include <time.h>

#include <parlink/parlink.h>

enum {
    lines_call = 0x15,          /* code 5, strobe raised */
    status_lines_mask = 0xF8,   /* status bits 3-7: the peer's five lines */
    status_peer_code_10 = 0xD0, /* peer shows code 10, strobe dropped */
    wait_s_max = 10
};

int main(void) {
    uint8_t status = 0;
    time_t start;
    int seen = 0;
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        fprintf(stderr, "c_client: the link did not open\n");
        return 1;
    }
    par_put_data(lines_call);
    start = time(NULL);
    while (time(NULL) - start <= wait_s_max) {
        if (par_get_status(&status) == PAR_OK && (status & status_lines_mask) == status_peer_code_10) {
            seen = 1;
            break;
        }
    }
    par_close();
    printf("c_client: peer %s, last status 0x%02X\n", seen ? "seen" : "not seen", status);
    return seen ? 0 : 1;
}
