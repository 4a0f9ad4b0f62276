// The engine's link over the public link interface (docs/net.md N1):
// frames of type 0, the time limit 0 for each send and receive.
#ifndef PARLINK_NET_PARLINK_LINK_H
#define PARLINK_NET_PARLINK_LINK_H

#include "net/engine.h"

namespace net {

class parlink_link final : public link_io {
public:
    int16_t send(const uint8_t *bytes, size_t size) override;
    int16_t receive(uint8_t *buffer, int &type) override;
    // The other end's strobe is raised: a frame may be coming.
    static bool peer_calling();

private:
    bool sent_last_ = false;  // the last operation was a frame sent
};

}  // namespace net

#endif
