// The channel on the public link interface (parlink.h): lines with
// par_send_line, data with par_send_buf, every frame taken with
// par_rcv_buf.  The link must be open.
#ifndef PARLINK_SESSION_LINK_CHANNEL_H
#define PARLINK_SESSION_LINK_CHANNEL_H

#include "session/channel.h"

namespace session {

class link_channel final : public channel {
public:
    explicit link_channel(int16_t timeout_s) : timeout_s_(timeout_s) {}
    int16_t timeout_s() const override { return timeout_s_; }
    bool send_line(const std::string &line) override;
    bool send_data(const uint8_t *bytes, size_t size) override;
    bool receive_within(frame &into, int16_t timeout_s) override;
    void stay_silent(uint64_t quiet_ms) override;
    std::string where() override;
    bool other_end_calling() override;
    bool wait_for_call(uint64_t within_ms) override;
    int peer_held_s() override;
    std::string failure_words() override;
    uint64_t now_ms() override;

private:
    int16_t timeout_s_;
};

}  // namespace session

#endif
