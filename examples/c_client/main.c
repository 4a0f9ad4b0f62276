/* A C client of the parlink library: it opens printer port 0, sends one
 * short message to the peer as a frame and closes the link again.  The
 * message is the first argument, or a greeting when none is given.  Exit
 * status 0 when the peer confirmed the frame good, 1 otherwise. */
#include <stdio.h>
#include <string.h>

#include <parlink/parlink.h>

enum { time_limit_s = 10 };

/* The causes par_send_buf leaves in the last-status word, in words. */
static const char *send_failure(int16_t status) {
    switch (status) {
    case PAR_ERR_TIME_LIMIT: return "the peer did not answer within the time limit";
    case PAR_ERR_BROKE_OFF: return "the transfer broke off";
    case PAR_ERR_ARGUMENT: return "an argument is out of range";
    case PAR_ERR_BAD_FRAMES: return "the peer found ten frames in a row bad";
    case PAR_ERR_NOT_OPEN: return "the link is not open";
    default: return "unknown status";
    }
}

int main(int argc, char **argv) {
    const char *message = argc > 1 ? argv[1] : "hello from c_client";
    size_t length = strlen(message);
    int16_t sent;
    if (length > PAR_FRAME_DATA_MAX) {
        fprintf(stderr, "c_client: the message is longer than %d bytes\n", PAR_FRAME_DATA_MAX);
        return 1;
    }
    if (par_open(PAR_INTERFACE_PRINTER, 0) != 1) {
        fprintf(stderr, "c_client: the link did not open\n");
        return 1;
    }
    sent = par_send_buf((const uint8_t *)message, (int16_t)length, time_limit_s);
    if (sent)
        printf("c_client: sent %u bytes\n", (unsigned)length);
    else
        fprintf(stderr, "c_client: the send failed: %s (status %d)\n", send_failure(par_get_error()),
                par_get_error());
    par_close();
    return sent ? 0 : 1;
}
