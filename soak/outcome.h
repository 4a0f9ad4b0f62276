// What one soak transfer came to: the sizes of the chunks a file crosses
// in, the received file laid against the sent one chunk by chunk (to tell
// a chunk taken twice or a chunk dropped from other damage), how each
// process ended, the outcome class that the soak table counts, and which
// outcomes fail the run.
#ifndef PARLINK_SOAK_OUTCOME_H
#define PARLINK_SOAK_OUTCOME_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace soak {

using bytes = std::vector<uint8_t>;

inline constexpr size_t FIRST_CHUNK = 16;
inline constexpr size_t MIDDLE_CHUNK = 2048;

// The data sizes of the frames that carry a file of `length` bytes
// (length above 16): 16, then 2048 each, then the rest (0 to 2047).
std::vector<size_t> chunk_sizes(size_t length);

// The received file against the sent one, walked chunk by chunk.
struct comparison {
    bool equal = false;
    // Chunks found twice in a row (a frame taken again after its sender
    // missed the verdict).  Empty chunks cannot be seen twice.
    int twice = 0;
    // Chunks missing between their neighbours (a frame given a good
    // verdict and then dropped).  A missing empty chunk cannot be seen.
    int missing = 0;
    // The received file is the sent one but for whole chunks taken twice
    // or missing: nothing else differs.
    bool whole_chunks_only = false;
};
comparison compare(const bytes &sent, const bytes &received);

// How a process ended.
enum class ending : uint8_t {
    done,         // exit status 0
    failed,       // exit status 1 with the tool's message
    interrupted,  // ended by the signal the soak sent it, or by the tool's exit status for it (128 + signal)
    hung,         // still running at the watchdog, killed
    crashed,      // another signal, a sanitizer report, or an exit status the tool never gives
};

// `signal_sent` is the signal the soak sent to end the process on
// purpose (0: none).
ending ending_of(int wait_status, bool killed_by_watchdog, bool has_tool_message, int signal_sent);

// The shape of a received file against the sent one: right, wrong by
// exactly one whole chunk taken twice in a row or exactly one whole chunk
// missing (which a frame format without sequence numbers allows), or
// damaged in any other way.
enum class shape : uint8_t { right, chunk_twice, chunk_missing, other };
shape shape_of(const comparison &c);

// A transfer is judged first by what each end said and whether the file
// is right, and only then, for a wrong file, by the shape of the damage.
enum class outcome : uint8_t {
    intact,                     // both said done; the file is the sent one
    intact_sender_said_failed,  // the file came whole, but the sender said it failed
    failed_said_so,             // the receiver said it failed and left FILE absent or as it was (in a collision: both senders failed)
    failed_file_changed,        // the receiver said it failed, yet FILE is there and not as it was
    wrong_receiver_done_chunk_twice,  // the receiver said done, the sender failed; one chunk twice
    wrong_receiver_done_chunk_missing,
    wrong_receiver_done_other,
    wrong_done_chunk_twice,     // wrong while both ends said done: one chunk twice
    wrong_done_chunk_missing,   //   one chunk missing
    wrong_done_other,           //   any other damage
    collision_named,            // a collision: one sender said done, the other failed naming the frames it took in
    sent_nobody_named,          // a collision: a sender said done, nobody received and nobody said so
    hung,
    crashed,
    count
};

// The facts a transfer is judged on.  `senders` holds the sender whose
// word counts (the re-run one where a sender was re-run); a collision has
// two senders and no receiver.
struct facts {
    bool any_crashed = false;  // of every process of the transfer, the interrupted ones too
    bool any_hung = false;
    bool has_receiver = true;
    bool collision_named = false;  // a sender's message named the other end's frames it took in and dropped
    ending receiver = ending::done;
    std::vector<ending> senders;
    comparison files;
    bool file_as_before = true;  // FILE absent, or as it was before the transfer
};
outcome classify(const facts &f);

// Whether an outcome fails the soak run: a file wrong while its receiver
// said done in a shape other than one chunk twice or missing, a failed
// receive that changed FILE, a sender's word that nobody can back, a hang
// or a crash.
bool is_trouble(outcome o);

const char *outcome_name(outcome o);

}  // namespace soak

#endif
