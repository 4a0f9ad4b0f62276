// File transfer in chunks: a first chunk of 16 bytes (frame type 1),
// middle chunks of 2048 bytes (type 2) and a short last chunk (type 3),
// each through the library transfer buffer, with a progress call after
// each chunk.  Nothing is reported done that is not: a read error sends
// nothing more, a receive must begin with a first chunk (or be one
// whole-file frame) and never meets a new beginning later, and a received
// file counts as written only once its stream has been flushed.
#include <cstdint>
#include <cstdio>

#include "parlink/api/api.h"

namespace {

constexpr int16_t first_chunk_bytes = 16;
constexpr int16_t chunk_bytes = PAR_FRAME_DATA_MAX;
constexpr int16_t total_offset = 4;  // bytes 4..7 of a first chunk: the progress total
constexpr int16_t total_end = 8;
constexpr int64_t progress_total_max = INT32_MAX;
// A frame type that no receive writes (types are bytes): left in place, it
// tells that the receive delivered held bytes instead of a frame.
constexpr int16_t no_type = -1;
static_assert(total_end <= first_chunk_bytes, "a first chunk carries the progress total");
static_assert(chunk_bytes <= PAR_XFER_BUF_BYTES, "a chunk fits the transfer buffer");

int32_t total_from(const uint8_t *chunk, int16_t count) {
    if (count < total_end) return count;  // the frame does not carry bytes 4 to 7
    const uint32_t value = static_cast<uint32_t>(chunk[total_offset]) |
                           (static_cast<uint32_t>(chunk[total_offset + 1]) << 8) |
                           (static_cast<uint32_t>(chunk[total_offset + 2]) << 16) |
                           (static_cast<uint32_t>(chunk[total_offset + 3]) << 24);
    return static_cast<int32_t>(value);
}

}  // namespace

int16_t par_send_file(FILE *stream, par_progress_fn progress, int16_t time_limit) {
    // The length as the platform gives it, so that a file of 2 GiB or more
    // is neither refused nor reported with a wrapped total.
    const int64_t length = port_file_length(stream);
    if (length <= first_chunk_bytes) {
        par_last_error = PAR_ERR_FILE_SHORT;
        return 0;
    }
    auto total = static_cast<int32_t>(length > progress_total_max ? progress_total_max : length);
    bool first = true;
    bool final = false;
    for (;;) {
        if (final) return 1;
        int16_t count = 0;
        int16_t type = PAR_FRAME_MIDDLE;
        if (first) {
            count = static_cast<int16_t>(std::fread(par_xfer_buf, 1, first_chunk_bytes, stream));
            if (count < first_chunk_bytes) {
                par_last_error = PAR_ERR_FILE_READ;
                return 0;
            }
            type = PAR_FRAME_FIRST;
            first = false;
        } else {
            count = static_cast<int16_t>(std::fread(par_xfer_buf, 1, chunk_bytes, stream));
            if (count < chunk_bytes) {
                // A short read is the end of the file only when no read
                // failed: sent as the last chunk, the bytes before a read
                // error would let the peer complete a shorter file.  Nothing
                // more goes out, and the peer fails on its time limit.
                if (std::ferror(stream) != 0) {
                    par_last_error = PAR_ERR_FILE_READ;
                    return 0;
                }
                type = PAR_FRAME_LAST;
                final = true;
            }
        }
        par_last_error = par_send_data(count, time_limit, par_xfer_buf, type);
        if (par_last_error != PAR_OK) return 0;
        if (progress != nullptr) {
            progress(total, count);
            total = 0;
        }
        if (std::ferror(stream) != 0) {
            par_last_error = PAR_ERR_FILE_READ;
            return 0;
        }
    }
}

int16_t par_rcv_file(FILE *stream, par_progress_fn progress, int16_t time_limit) {
    int32_t total = 0;
    bool ended = false;
    bool first_delivery = true;
    // Bytes held from a collision carry no frame type: the receive leaves
    // the type as it was.  As the first delivery of a call (the only one
    // they can be: a receive takes all that is held) they count as a
    // middle chunk for the table below, and as the start of the transfer,
    // since they are what the peer's send began with while this side was
    // sending.
    int16_t type = PAR_FRAME_MIDDLE;
    for (;;) {
        if (ended) return 1;
        int16_t received_type = no_type;
        const int16_t count = par_rcv_data(par_xfer_buf, time_limit, &received_type);
        par_last_error = count;
        if (count < 0) return 0;
        const bool held = received_type == no_type;
        if (!held) type = received_type;
        // A transfer begins with its first chunk.  A middle or last chunk
        // first means this side joined a transfer under way; a first chunk
        // or a whole-file frame later means a new transfer began over a
        // broken one (no sender puts a whole file in the middle of one).
        // Either way nothing of the frame is written.
        const bool joined = first_delivery && !held && (type == PAR_FRAME_MIDDLE || type == PAR_FRAME_LAST);
        const bool restarted = !first_delivery && !held && (type == PAR_FRAME_FIRST || type == PAR_FRAME_WHOLE);
        if (joined || restarted) {
            par_last_error = PAR_ERR_BROKE_OFF;
            return 0;
        }
        first_delivery = false;
        if (type == PAR_FRAME_WHOLE || type == PAR_FRAME_FIRST) total = total_from(par_xfer_buf, count);
        const size_t written = std::fwrite(par_xfer_buf, 1, static_cast<size_t>(count), stream);
        if (written < static_cast<size_t>(count) || std::ferror(stream) != 0) {
            par_last_error = PAR_ERR_FILE_WRITE;
            return 0;
        }
        if (type == PAR_FRAME_LAST || type == PAR_FRAME_WHOLE) ended = true;
        // A write error can show only when the stream's buffer goes out
        // (a full disk, a file-size limit): the file is complete only once
        // it has.
        if (ended && (std::fflush(stream) != 0 || std::ferror(stream) != 0)) {
            par_last_error = PAR_ERR_FILE_WRITE;
            return 0;
        }
        if (progress != nullptr) {
            progress(total, static_cast<int32_t>(written));
            total = 0;
        }
    }
}
