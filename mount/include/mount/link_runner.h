// The one thread that talks to the server: calls are handed to it one at
// a time, and the caller waits for the answer only until a deadline,
// which moves on by the same span while frames keep coming.  A call that
// has not come back by then is left to finish on its own (its result is
// thrown away) and the caller is told ETIMEDOUT, so that no operation of
// the mounted folder waits longer than that span after the last frame,
// however long the link takes to notice it is gone.
#ifndef PARLINK_MOUNT_LINK_RUNNER_H
#define PARLINK_MOUNT_LINK_RUNNER_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mount/clock.h"
#include "session/remote.h"

namespace mountfs {

using session::entry;
using session::entry_type;
using session::file_time;
using session::path_names;
using session::remote;
using session::size_crc;
using session::status;
using session::transfer_max_bytes;

class link_runner {
public:
    link_runner(remote &server, clock &time);
    ~link_runner();  // waits for the call under way, if any
    link_runner(const link_runner &) = delete;
    link_runner &operator=(const link_runner &) = delete;

    // Runs call on the link thread; its outcome, or ETIMEDOUT when it had
    // not come back by deadline_ms, or EBUSY at once when an earlier call
    // that timed out is still under way.  Whatever call writes to must be
    // owned by call itself (it may outlive this wait).
    status run(std::function<status(remote &)> call, uint64_t deadline_ms);
    bool busy();
    bool link_known_down() const { return server_.link_known_down(); }

private:
    struct job {
        std::function<status(remote &)> call;
        status outcome;
        bool done = false;
    };
    void work();

    remote &server_;
    clock &time_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<job> current_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace mountfs

#endif
