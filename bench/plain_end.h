// A port backend for the benchmarks that drives printer port 0 on the
// benchmarks' own cable end (bench_cable.h): every access one load or
// store on the mapping, nothing else.  It never waits politely, never
// blocks and never wakes a blocked peer, so a library end on it is what an
// end that spins looks like, and what a peer knowing nothing of the
// sleeping words looks like.
#ifndef PARLINK_BENCH_PLAIN_END_H
#define PARLINK_BENCH_PLAIN_END_H

namespace plain_end {

// Attaches to the cable and installs the backend in the port layer.
void install(const char *program);

}  // namespace plain_end

#endif
