/* A C client of the parlink library: it opens printer port 0, sends one
 * short message to the peer as a frame and closes the link again.  The
 * message is the first argument, or a greeting when none is given.  Exit
 * status 0 when the peer confirmed the frame good, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <parlink/parlink.h>

enum { time_limit_s = 10 };

int main(int argc, char **argv) {
    const char *message = argc > 1 ? argv[1] : "hello from c_client";
    size_t length = strlen(message);
    char where[PAR_WHERE_BYTES];
    int16_t sent;
    if (length > PAR_FRAME_DATA_MAX) {
        fprintf(stderr, "c_client: the message is longer than %d bytes\n", PAR_FRAME_DATA_MAX);
        return 1;
    }
    if (par_where(where, (int16_t)sizeof where) < 0) strcpy(where, "printer port 0");
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        fprintf(stderr, "c_client: the link did not open on %s\n", where);
        return 1;
    }
    sent = par_send_buf((const uint8_t *)message, (int16_t)length, time_limit_s);
    if (sent)
        printf("c_client: sent %u bytes on %s\n", (unsigned)length, where);
    else
        fprintf(stderr, "c_client: the send on %s failed: %s (status %d)\n", where,
                par_status_text(par_get_error()), par_get_error());
    par_close();
    return sent ? 0 : 1;
}
