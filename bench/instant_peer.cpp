// The instantly answering peers of the benchmarks (see instant_peer.h): the
// test support's reactive receiver and sender on the recording double,
// with a fixed payload that carries every nibble pattern.
#include "instant_peer.h"

#include <vector>

#include "parlink/parlink.h"
#include "testing/double.h"
#include "testing/peers.h"

namespace instant_peer {
namespace {

constexpr int16_t time_limit_s = 10;

// Payload bytes: every value 0..255 in turn, so that every nibble pattern
// crosses the lines.
uint8_t payload[PAR_FRAME_DATA_MAX];
uint8_t received[PAR_FRAME_DATA_MAX];

peers::receiver *receiving_peer = nullptr;
peers::sender *sending_peer = nullptr;

void open_link() {
    for (int i = 0; i < PAR_FRAME_DATA_MAX; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    par_double::install();
    par_double::set_logging(false);
    par_close();
    par_open(PAR_INTERFACE_PRINTER, 0);
}

}  // namespace

void begin_sending() {
    open_link();
    static peers::receiver peer;
    peer = peers::receiver();
    receiving_peer = &peer;
    peer.install();
}

bool send_frame(int16_t length) {
    const bool sent = par_send_buf(payload, length, time_limit_s) == 1;
    receiving_peer->frames.clear();  // the peer keeps every frame; drop it
    return sent;
}

void begin_receiving() {
    open_link();
    static peers::sender peer;
    peer = peers::sender();
    sending_peer = &peer;
    peer.install();
}

void queue_frame(int16_t length) {
    sending_peer->queue(peers::wire_frame(0, std::vector<uint8_t>(payload, payload + length)));
}

bool receive_frame(int16_t length) {
    int16_t got = -1;
    return par_rcv_buf(received, &got, time_limit_s) == 1 && got == length;
}

uint64_t reads() { return par_double::reads(); }
uint64_t writes() { return par_double::writes(); }

}  // namespace instant_peer
