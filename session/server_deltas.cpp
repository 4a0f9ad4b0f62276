// The server's changed-parts-only transfers (docs/session.md, "Deltas"):
// SIGS sends the signature of the file at a path, PATCH builds a new file
// there from it and a delta the client sends, DELTA sends a delta of the
// file at a path against the signature the client sends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "server_work.h"
#include "session/delta.h"

namespace session::serving {

namespace {

// A reader that tells the server's loop of every block it reads, so that
// keep-alives go and frames are looked for while librsync works (R10.2,
// R10.5); a stop reads as ECANCELED.
class watched_reader final : public reader {
public:
    watched_reader(reader &inner, sum_watcher &watcher) : inner_(inner), watcher_(watcher) {}
    int64_t read(uint8_t *bytes, size_t size) override {
        const int64_t got = inner_.read(bytes, size);
        if (got > 0) done_ += static_cast<uint64_t>(got);
        // A read that returns 0 or more asks the watcher, the one at the end of the file included,
        // while a read error goes up unchanged. On a stop the bytes just read are given up, as the
        // caller sees only -ECANCELED.
        if (got >= 0 && !watcher_.summed(done_)) return -ECANCELED;
        return got;
    }
    // A seek leaves done_ alone: it counts the bytes read, not the place in the file, so bytes
    // read twice count twice.
    int seek(uint64_t offset) override { return inner_.seek(offset); }
    uint64_t done() const { return done_; }

private:
    reader &inner_;
    sum_watcher &watcher_;
    uint64_t done_ = 0;
};

}  // namespace

// Bytes made into D frames of 2024 bytes at positions from 0, at most
// `length` of them; a send that fails (the phase ended) stops the work.
class server::download_sink final : public byte_sink {
public:
    download_sink(server &owner, uint64_t length) : owner_(owner), length_(length) {}
    int put(const uint8_t *bytes, size_t size) override {
        // Refused before a byte is taken, so the sink never accepts more than the length its owner
        // announced. sent_ + held_.size() stays at or below length_, which keeps the unsigned
        // subtraction from wrapping.
        if (size > length_ - sent_ - held_.size()) return EOVERFLOW;
        while (size > 0) {
            const size_t room = frame_payload_max - held_.size();
            const size_t take = std::min(room, size);
            held_.insert(held_.end(), bytes, bytes + take);
            bytes += take;
            size -= take;
            // Only a full frame goes out here. With 2024-byte frames, 5000 bytes put at once leave
            // as frames at 0 and 2024, and the last 952 wait in held_ for the owner's flush().
            // ECANCELED makes delta_failed() end without a reply.
            if (held_.size() == frame_payload_max && !flush()) return ECANCELED;
        }
        return 0;
    }
    // Sends what is held, even a short frame, so the owner calls it once more after the last
    // put(). sent_ moves on only after the send, as it is the position that frame carries.
    bool flush() {
        if (held_.empty()) return true;
        const std::string_view payload(reinterpret_cast<const char *>(held_.data()), held_.size());
        if (!owner_.send_data_frame(frame_kind::download, sent_, payload)) return false;
        sent_ += held_.size();
        held_.clear();
        return true;
    }
    // Counts the held bytes too, so it is the number of bytes accepted; they have all gone out
    // only after a successful flush().
    uint64_t sent() const { return sent_ + held_.size(); }

private:
    server &owner_;
    uint64_t length_;
    uint64_t sent_ = 0;
    std::vector<uint8_t> held_;
};

// What a failed delta step answers: nothing more when the server's loop
// stopped it (a new command, the client gone), else its reply.
void server::delta_failed(const std::string &what, const delta_result &result) {
    if (result.error == ECANCELED) return;
    if (result.fault == delta_fault::read_failed) {
        // EIO on the reading side is answered as CHANGED; other read errors get their code from
        // code_of_error().
        if (result.error == EIO) return void(refuse_code(what, "CHANGED"));
        return void(refuse_error(what, result.error));
    }
    if (result.fault == delta_fault::sink_failed) return void(refuse_error(what, result.error));
    log(what + ": the delta is refused: " + delta_words(result));
    refuse(what, refusal{'%', "DELTA", delta_words(result)});
}

// Answers WHOLE where there is nothing to make a signature of, SAME where the client's size and
// checksum match the file, and otherwise announces the signature's length and streams it through a
// download_sink held to that length.
void server::signatures(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const std::string what = "SIGS " + shown(path);
    if (tags_.agreed.version() < 3) return void(refuse_code(what, "UNKNOWN"));
    entry self;
    const int error = fs_.stat(path, self);
    // A missing file is no error here, unlike in DELTA: it gets WHOLE, as do a non-file and a size
    // for which delta_block_bytes() gives 0.
    if (error == ENOENT || (error == 0 && (self.type != entry_type::file || delta_block_bytes(self.size) == 0))) {
        return void(reply("! WHOLE"));
    }
    if (error != 0) return void(refuse_error(what, error));
    // Sets the clocks that working() measures from; with those of an earlier command it could look
    // for frames and send a keep-alive at once.
    start_work();
    // The sizes are compared first, so the file is read through for its checksum only when it can
    // still be the same.
    if (self.size == arg(cmd, "size").number) {
        const content_sum there = sum_of(path, false, 0);
        if (there.error == ECANCELED) return;
        if (there.error == 0 && there.size == self.size && there.crc == arg(cmd, "crc").crc) {
            log(what + ": unchanged");
            return void(reply("! SAME"));
        }
    }
    std::unique_ptr<reader> source;
    if (const int e = fs_.open_read(path, false, source)) return void(refuse_error(what, e));
    const uint64_t length = signature_bytes(self.size);
    if (!reply("! SIGS " + size_text(self.size) + " " + size_text(length))) return;
    watched_reader watched(*source, *this);
    download_sink sink(*this, length);
    delta_result made = make_signature(watched, self.size, sink);
    // The tail is flushed only for a complete signature. A failed flush has been logged by the
    // send and gets no reply.
    if (made && !sink.flush()) return;
    if (!made) return delta_failed(what, made);
    log(what + ": " + size_text(length) + " bytes of signature of " + size_text(self.size) + " bytes sent");
}

void server::patch(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const size_crc whole{arg(cmd, "size").number, arg(cmd, "crc").crc};
    const file_time mtime = arg(cmd, "mtime").time;
    // The server's mask takes bits away from the client's mode: 0666 under a mask of 022 becomes
    // 0644.
    const uint32_t mode = arg(cmd, "mode").mode & ~settings_.mode_mask;
    const uint64_t old_size = arg(cmd, "old-size").number;
    const uint64_t length = arg(cmd, "length").number;
    const std::string what = "PATCH " + shown(path);
    if (tags_.agreed.version() < 3) return void(refuse_code(what, "UNKNOWN"));
    start_work();
    entry existing;
    int stat_error = 0;
    if (!file_may_be_written(what, path, existing, stat_error)) return;
    // The delta refers to blocks of the old file, so that file must exist and still have the size
    // the client named.
    if (stat_error != 0 || existing.size != old_size || delta_block_bytes(old_size) == 0) {
        return void(refuse_code(what, "CHANGED"));
    }
    // For a file of 1000 bytes, lengths 1 to 999 pass. An empty result is refused with every
    // length, since no length is below 0.
    if (length == 0 || length >= whole.size) {
        return void(refuse(what, refusal{'?', "LENGTH", "a delta is shorter than its file"}));
    }
    uint64_t avail = 0;
    // When the free space cannot be learned, the check is skipped and the work goes on.
    if (fs_.free_bytes(path, avail) == 0 && whole.size > avail) return void(refuse(what, too_big(whole.size, avail)));
    std::unique_ptr<reader> old;
    // Opened before the part file, so an old file that cannot be read ends the command with no new
    // part made.
    if (const int e = fs_.open_read(path, false, old)) return void(refuse_error(what, e));
    std::unique_ptr<writer> sink;
    sweep_parts(path);
    if (const int e = fs_.open_part(path, 0, sink)) return void(refuse_error(what, e));
    patch_in builder(*old, old_size, whole.size, length, *sink);
    // Not final, so reply() does not keep it as the answer to a repeat; the outcome comes after
    // the upload.
    if (!reply("! SEND", false)) return;
    delta_result built;
    const phase_outcome taken = take_upload(
        {0}, length,
        [&](uint64_t, const uint8_t *bytes, size_t size) -> int {
            // The callback can hand back only an int, so the full result is kept in built for the
            // steps after the phase.
            built = builder.take(bytes, size);
            return built ? 0 : EPROTO;
        },
        what);
    if (taken.ok && built) built = builder.finish();
    int write_error = taken.ok && built ? sink->finish() : 0;
    // The writer is let go before its part file is dropped or completed. The builder was given a
    // reference to it and must not be used from here on.
    sink.reset();
    // A delta is not resumed: its part file goes whatever broke it.
    if (!taken.ok || !built || write_error != 0) fs_.drop_part(path);
    if (!taken.ok) return;
    if (!built) return delta_failed(what, built);
    if (write_error != 0) return void(refuse_error(what, write_error));
    log(what + ": built from " + size_text(length) + " bytes of delta");
    complete_put(path, whole, mtime, mode, what, 0);
}

// The client's signature of its copy, as U frames from 0; false when the
// phase broke off or the signature was refused (answered).
bool server::take_signature(signature_in &sig, const std::string &what) {
    delta_result got;
    // DELTA carries no signature length: it follows from the size of the client's copy, so both
    // ends must compute it alike.
    const phase_outcome taken = take_upload(
        {0}, signature_bytes(sig.old_size()),
        [&](uint64_t, const uint8_t *bytes, size_t size) -> int {
            got = sig.take(bytes, size);
            return got ? 0 : EPROTO;
        },
        what);
    if (!taken.ok) return false;
    if (got) got = sig.finish();
    if (!got) delta_failed(what, got);
    return bool(got);
}

// Works in two passes, because the reply must state the delta's length before its first frame:
// measure_delta() finds the length, then the delta is sent from kept or made again. The signature
// is asked for only when the checksums differ and both copies can take part in a delta.
void server::delta(const command &cmd) {
    const path_names path = names(arg(cmd, "path"));
    const uint64_t have_size = arg(cmd, "have-size").number;
    const uint32_t have_crc = arg(cmd, "have-crc").crc;
    const std::string what = "DELTA " + shown(path);
    if (tags_.agreed.version() < 3) return void(refuse_code(what, "UNKNOWN"));
    entry self;
    if (const int error = fs_.stat(path, self)) return void(refuse_error(what, error));
    if (self.type != entry_type::file) return void(refuse_error(what, not_a_file(self.type)));
    start_work();
    const content_sum sum = sum_of(path, false, 0);
    if (sum.error == ECANCELED) return;
    if (sum.error != 0) return void(refuse_error(what, sum.error));
    // Size and checksum come from the bytes just read, time and mode from the stat before; the
    // later size checks use sum.size too.
    const std::string facts =
        size_text(sum.size) + " " + crc_text(sum.crc) + " " + time_text(self.mtime) + " " + mode_text(self.mode);
    if (have_size == sum.size && have_crc == sum.crc) return void(reply("! SAME " + facts));
    if (delta_block_bytes(have_size) == 0 || sum.size == 0) return void(reply("! WHOLE"));
    signature_in sig(have_size);
    if (!reply("! SEND", false) || !take_signature(sig, what)) return;
    std::unique_ptr<reader> source;
    if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
    uint64_t length = 0;
    std::vector<uint8_t> kept;
    watched_reader measuring(*source, *this);
    if (const delta_result r = measure_delta(sig, measuring, length, kept); !r) return delta_failed(what, r);
    // A delta that saves nothing is not sent: 1000 bytes for a file of 1000 gives WHOLE. PATCH
    // draws the same line for what it accepts.
    if (length >= sum.size) return void(reply("! WHOLE"));
    // With nothing kept, the delta has to be made a second time, and measuring has already read
    // from this source, so the file is opened anew.
    if (kept.empty()) {
        if (const int error = fs_.open_read(path, false, source)) return void(refuse_error(what, error));
    }
    if (!reply("! DELTA " + facts + " " + size_text(length))) return;
    // Made only now because it holds a reference to *source, which the reopening above may have
    // replaced.
    watched_reader sending(*source, *this);
    download_sink sink(*this, length);
    delta_result made;
    if (!kept.empty()) {
        // put() gives a bare errno; wrapped as a sink failure it takes the same path below as an
        // error from make_delta().
        if (const int e = sink.put(kept.data(), kept.size())) made = {delta_fault::sink_failed, e};
    } else {
        made = make_delta(sig, sending, sink);
    }
    // A delta that comes out otherwise than measured: the file changed.
    if (made.error == EOVERFLOW) return void(refuse_code(what, "CHANGED"));
    if (!made) return delta_failed(what, made);
    if (!sink.flush()) return;
    // The sink stops a delta that is too long, and this catches one too short: 3000 bytes
    // announced and 2900 made ends in CHANGED, after the frames have gone out.
    if (sink.sent() != length) return void(refuse_code(what, "CHANGED"));
    log(what + ": " + size_text(length) + " bytes of delta for " + size_text(sum.size) + " bytes sent");
}

}  // namespace session::serving
