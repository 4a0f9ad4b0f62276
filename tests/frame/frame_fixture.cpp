// The framing-layer test fixture (see frame_fixture.h).
#include "frame/frame_fixture.h"

namespace frame_test {

bytes pattern(size_t n, uint8_t seed) {
    bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed + i / 256);
    return out;
}

bytes corrupted(bytes wire) {
    wire.back() ^= 0x01;
    return wire;
}

}  // namespace frame_test
