// Judging one soak transfer (see outcome.h).
#include "outcome.h"

#include <sys/wait.h>

#include <algorithm>

namespace soak {

namespace {

// Judges a transfer from plain values, keeping no state between calls. `ending_of` turns a wait
// status into how a process ended, and `compare` walks the received bytes along the chunks that
// `chunk_sizes` gives. `classify` combines those endings with the shape of the damage into one
// outcome, and `is_trouble` says whether that outcome fails the run.
constexpr int SIGNAL_EXIT_BASE = 128;  // a program that ends itself for signal n exits with 128 + n

// Whether sent[offset, offset + size) stands in `received` at `at`.
bool stands_at(const bytes &sent, size_t offset, size_t size, const bytes &received, size_t at) {
    // The length test comes first, so that `std::equal` does not read past the end of `received`.
    // The caller keeps `offset + size` within `sent`.
    return at + size <= received.size() && std::equal(sent.begin() + static_cast<std::ptrdiff_t>(offset),
                                                      sent.begin() + static_cast<std::ptrdiff_t>(offset + size),
                                                      received.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

// 5000 bytes give 16, 2048, 2048 and 888. 4112 bytes give 16, 2048, 2048 and 0: the closing chunk
// is there even when nothing is left for it. Up to 16 bytes the list is empty.
std::vector<size_t> chunk_sizes(size_t length) {
    std::vector<size_t> sizes;
    if (length <= FIRST_CHUNK) return sizes;
    sizes.push_back(FIRST_CHUNK);
    size_t rest = length - FIRST_CHUNK;
    while (rest >= MIDDLE_CHUNK) {
        sizes.push_back(MIDDLE_CHUNK);
        rest -= MIDDLE_CHUNK;
    }
    sizes.push_back(rest);
    return sizes;
}

// Walks the sent chunks over the received file: each chunk stands in its
// place, possibly again right after itself, or is missing, in which case
// the next chunk (or the end of the file) stands in its place.  Anything
// else is damage, and the walk stops there.
comparison compare(const bytes &sent, const bytes &received) {
    comparison result;
    result.equal = sent == received;
    const std::vector<size_t> sizes = chunk_sizes(sent.size());
    size_t at = 0;
    size_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const size_t size = sizes[i];
        // An empty chunk stands anywhere, so without `size > 0` the loop below would never end.
        if (size > 0 && stands_at(sent, offset, size, received, at)) {
            at += size;
            while (stands_at(sent, offset, size, received, at)) {
                at += size;
                ++result.twice;
            }
        } else if (size > 0) {
            const bool last = i + 1 == sizes.size();
            const size_t next_size = last ? 0 : sizes[i + 1];
            // A next size of 0 means that this chunk is the last or has only the empty one after
            // it; either way the received file must end here. Otherwise, if 16, A, B was sent and
            // 16, B arrived, B is found in A's place and A counts as missing.
            const bool next_in_place = next_size > 0 ? stands_at(sent, offset + size, next_size, received, at)
                                                     : at == received.size();
            if (!next_in_place) return result;
            ++result.missing;
        }
        offset += size;
    }
    // Bytes left over after the last chunk are damage as well.
    result.whole_chunks_only = at == received.size();
    return result;
}

ending ending_of(int wait_status, bool killed_by_watchdog, bool has_tool_message, int signal_sent) {
    // Tested first, because the watchdog's kill would otherwise read as a crash by a signal.
    if (killed_by_watchdog) return ending::hung;
    if (WIFSIGNALED(wait_status)) {
        return signal_sent != 0 && WTERMSIG(wait_status) == signal_sent ? ending::interrupted : ending::crashed;
    }
    if (!WIFEXITED(wait_status)) return ending::crashed;
    const int status = WEXITSTATUS(wait_status);
    if (status == 0) return ending::done;
    // Status 1 counts as an honest failure only together with the tool's message.
    if (status == 1) return has_tool_message ? ending::failed : ending::crashed;
    // For SIGTERM, 15, the status is 143. It counts as an interruption only if the soak sent that
    // very signal.
    if (signal_sent != 0 && status == SIGNAL_EXIT_BASE + signal_sent) return ending::interrupted;
    return ending::crashed;
}

shape shape_of(const comparison &c) {
    if (c.equal) return shape::right;
    // Two chunks twice, or one twice and another missing, fall through to `other`, which counts as
    // trouble.
    if (c.whole_chunks_only && c.twice == 1 && c.missing == 0) return shape::chunk_twice;
    if (c.whole_chunks_only && c.missing == 1 && c.twice == 0) return shape::chunk_missing;
    return shape::other;
}

outcome classify(const facts &f) {
    // A crash outranks a hang, and either outranks anything the ends said or the file shows.
    if (f.any_crashed) return outcome::crashed;
    if (f.any_hung) return outcome::hung;
    // One sender that said done is enough, which matters when there are two.
    const bool a_sender_done =
        std::find(f.senders.begin(), f.senders.end(), ending::done) != f.senders.end();
    if (!f.has_receiver) {
        // Nobody received: a sender that says it sent a file is wrong,
        // unless the other end said where that file went.
        if (!a_sender_done) return outcome::failed_said_so;
        return f.collision_named ? outcome::collision_named : outcome::sent_nobody_named;
    }
    // When the receiver did not say done, the sender's word is not looked at; only the state of
    // FILE decides.
    if (f.receiver != ending::done) return f.file_as_before ? outcome::failed_said_so : outcome::failed_file_changed;
    switch (shape_of(f.files)) {
        case shape::right: return a_sender_done ? outcome::intact : outcome::intact_sender_said_failed;
        case shape::chunk_twice: return a_sender_done ? outcome::wrong_done_chunk_twice : outcome::wrong_receiver_done_chunk_twice;
        case shape::chunk_missing:
            return a_sender_done ? outcome::wrong_done_chunk_missing : outcome::wrong_receiver_done_chunk_missing;
        case shape::other: break;
    }
    return a_sender_done ? outcome::wrong_done_other : outcome::wrong_receiver_done_other;
}

bool is_trouble(outcome o) {
    // There is no `default`, so a compiler that warns about unhandled enumerators points here when
    // an outcome is added.
    switch (o) {
        case outcome::failed_file_changed:
        case outcome::wrong_receiver_done_other:
        case outcome::wrong_done_other:
        case outcome::sent_nobody_named:
        case outcome::hung:
        case outcome::crashed: return true;
        case outcome::intact:
        case outcome::intact_sender_said_failed:
        case outcome::failed_said_so:
        case outcome::wrong_receiver_done_chunk_twice:
        case outcome::wrong_receiver_done_chunk_missing:
        case outcome::wrong_done_chunk_twice:
        case outcome::wrong_done_chunk_missing:
        case outcome::collision_named:
        case outcome::count: break;
    }
    return false;
}

// These words appear in the log, on the console and in the trouble lines.
const char *outcome_name(outcome o) {
    switch (o) {
        case outcome::intact: return "intact";
        case outcome::intact_sender_said_failed: return "intact, sender said failed";
        case outcome::failed_said_so: return "failed, said so";
        case outcome::failed_file_changed: return "failed, FILE changed";
        case outcome::wrong_receiver_done_chunk_twice: return "wrong, only the receiver said done: a chunk twice";
        case outcome::wrong_receiver_done_chunk_missing: return "wrong, only the receiver said done: a chunk missing";
        case outcome::wrong_receiver_done_other: return "wrong, only the receiver said done: other damage";
        case outcome::wrong_done_chunk_twice: return "wrong while both said done: a chunk twice";
        case outcome::wrong_done_chunk_missing: return "wrong while both said done: a chunk missing";
        case outcome::wrong_done_other: return "wrong while both said done: other damage";
        case outcome::collision_named: return "both sending, named at one end";
        case outcome::sent_nobody_named: return "sent, nobody received or said so";
        case outcome::hung: return "hung";
        case outcome::crashed: return "crashed";
        case outcome::count: break;
    }
    return "?";
}

}  // namespace soak
