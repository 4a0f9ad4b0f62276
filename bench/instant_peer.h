// Frames through the recording test double with a peer that answers every
// change of this side's lines at once: the setting in which the benchmarks
// count port accesses and instructions per payload byte, with no second
// process and no waiting, so that every figure is the library's own.
#ifndef PARLINK_BENCH_INSTANT_PEER_H
#define PARLINK_BENCH_INSTANT_PEER_H

#include <cstdint>

namespace instant_peer {

// Installs the double (logging off, counters only), opens printer port 0
// and puts an instantly answering receiver at the other end.
void begin_sending();
// One frame of `length` bytes sent with par_send_buf; true when confirmed.
bool send_frame(int16_t length);

// As begin_sending, with an instantly answering sender at the other end.
void begin_receiving();
// Queues one frame of `length` bytes at the peer, for the next receive.
void queue_frame(int16_t length);
// One frame received with par_rcv_buf; true when `length` bytes came.
bool receive_frame(int16_t length);

// Register accesses made so far through the double.
uint64_t reads();
uint64_t writes();

}  // namespace instant_peer

#endif
