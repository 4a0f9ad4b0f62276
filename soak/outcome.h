// What one soak transfer came to: the sizes of the chunks a file crosses
// in, the received file laid against the sent one chunk by chunk (to tell
// duplicated chunks from other damage), and the outcome class that the
// soak table counts.
#ifndef PARLINK_SOAK_OUTCOME_H
#define PARLINK_SOAK_OUTCOME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace soak {

using bytes = std::vector<uint8_t>;

// The data sizes of the frames that carry a file of `length` bytes
// (length above 16): 16, then 2048 each, then the rest (0 to 2047).
std::vector<size_t> chunk_sizes(size_t length);

// The received file against the sent one.
struct comparison {
    bool equal = false;
    // Chunks found twice in a row (a frame taken again after its sender
    // missed the verdict).  Empty chunks cannot be seen twice.
    int duplicated_chunks = 0;
    // With the duplicates taken out, the file is the sent one.
    bool equal_but_for_duplicates = false;
};
comparison compare(const bytes &sent, const bytes &received);

// How a process of the pair ended.
enum class ending : uint8_t {
    done,     // exit status 0
    failed,   // exit status 1 with a message on standard error
    hung,     // still running at the watchdog, killed
    crashed,  // a signal, or an exit status the tool never gives
};

enum class outcome : uint8_t {
    refused,                    // 16 bytes or fewer: the sender refused it, as it must
    intact,                     // both said done; the file is the sent one
    failed_said_so,             // the receiver said it failed
    intact_sender_said_failed,  // the file came whole, but the sender said it failed
    wrong_sender_said_so,       // the receiver said done with a wrong file; the sender said failed
    wrong_said_nothing,         // both said done; the file is wrong
    hung,
    crashed,
    count
};

// A file of 16 bytes or fewer is sent alone, without a receiver: it counts
// as refused when the sender refused it as too short.
outcome classify(size_t length, ending sender, bool sender_refused_short, ending receiver, const comparison &files);

const char *outcome_name(outcome o);

}  // namespace soak

#endif
