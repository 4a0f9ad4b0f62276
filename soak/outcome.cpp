// Judging one soak transfer (see outcome.h).
#include "outcome.h"

#include <algorithm>

namespace soak {

namespace {

constexpr size_t FIRST_CHUNK = 16;
constexpr size_t MIDDLE_CHUNK = 2048;

// Whether `chunk` of `sent` (offset, size) stands in `received` at `at`.
bool stands_at(const bytes &sent, size_t offset, size_t size, const bytes &received, size_t at) {
    return at + size <= received.size() && std::equal(sent.begin() + static_cast<std::ptrdiff_t>(offset),
                                                      sent.begin() + static_cast<std::ptrdiff_t>(offset + size),
                                                      received.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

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

// Walks the received file chunk by chunk: each place holds either the next
// sent chunk or a repeat of the one before it.  Anything else is damage.
comparison compare(const bytes &sent, const bytes &received) {
    comparison result;
    result.equal = sent == received;
    const std::vector<size_t> sizes = chunk_sizes(sent.size());
    size_t at = 0;
    size_t next = 0;
    size_t offset = 0;
    size_t previous_offset = 0;
    while (at < received.size()) {
        if (next < sizes.size() && stands_at(sent, offset, sizes[next], received, at) && sizes[next] > 0) {
            at += sizes[next];
            previous_offset = offset;
            offset += sizes[next];
            ++next;
        } else if (next > 0 && sizes[next - 1] > 0 && stands_at(sent, previous_offset, sizes[next - 1], received, at)) {
            at += sizes[next - 1];
            ++result.duplicated_chunks;
        } else {
            return result;
        }
    }
    // An empty last chunk leaves nothing to see.
    const bool all_chunks = next == sizes.size() || (next + 1 == sizes.size() && sizes.back() == 0);
    result.equal_but_for_duplicates = all_chunks && result.duplicated_chunks > 0;
    return result;
}

outcome classify(size_t length, ending sender, bool sender_refused_short, ending receiver, const comparison &files) {
    if (sender == ending::crashed || receiver == ending::crashed) return outcome::crashed;
    if (sender == ending::hung || receiver == ending::hung) return outcome::hung;
    if (length <= FIRST_CHUNK) return sender_refused_short ? outcome::refused : outcome::failed_said_so;
    if (receiver == ending::failed) return outcome::failed_said_so;
    if (files.equal) return sender == ending::done ? outcome::intact : outcome::intact_sender_said_failed;
    return sender == ending::done ? outcome::wrong_said_nothing : outcome::wrong_sender_said_so;
}

const char *outcome_name(outcome o) {
    switch (o) {
        case outcome::refused: return "refused";
        case outcome::intact: return "intact";
        case outcome::failed_said_so: return "failed, said so";
        case outcome::intact_sender_said_failed: return "intact, sender said failed";
        case outcome::wrong_sender_said_so: return "wrong, sender said failed";
        case outcome::wrong_said_nothing: return "wrong, said nothing";
        case outcome::hung: return "hung";
        case outcome::crashed: return "crashed";
        case outcome::count: break;
    }
    return "?";
}

}  // namespace soak
