// The client's changed-parts-only transfers (docs/session.md, "Deltas"):
// a push of a file the server has asks for its signature (SIGS) and sends
// a delta (PATCH) when that is smaller than the file.  Whatever stands in
// the way of a delta, the file goes whole after it.
#include <cerrno>
#include <cstring>

#include "session/client.h"
#include "session/delta.h"

#include "client_work.h"

namespace session {

namespace {

// A run observer that shows nothing: the signature is no part of the
// file's bytes.
class unseen final : public run_observer {
    void file_begins(const std::string &, uint64_t) override {}
    void bytes_moved(uint64_t) override {}
    void note(const std::string &) override {}
};

// The signature as the D frames bring it, through the writer that
// receive_file_data fills.
class signature_writer final : public writer {
public:
    explicit signature_writer(signature_in &sig) : sig_(sig) {}
    int write(const uint8_t *bytes, size_t size) override { return (result = sig_.take(bytes, size)) ? 0 : EPROTO; }
    int finish() override { return 0; }
    delta_result result;

private:
    signature_in &sig_;
};

}  // namespace

// The delta made into U frames of 2024 bytes at positions from 0, never
// past its announced length; stops at a reply under its tag (given back
// in early).
class client::upload_sink final : public byte_sink {
public:
    upload_sink(client &owner, uint32_t tag, uint64_t length, run_observer &observer, std::optional<reply> &early)
        : owner_(owner), tag_(tag), length_(length), observer_(observer), early_(early) {}
    int put(const uint8_t *bytes, size_t size) override {
        const bool over = size > length_ - made();
        if (over) size = static_cast<size_t>(length_ - made());
        while (size > 0) {
            const size_t take = std::min(frame_payload_max - held_.size(), size);
            held_.insert(held_.end(), bytes, bytes + take);
            bytes += take;
            size -= take;
            if (held_.size() == frame_payload_max) {
                if (const int error = flush()) return error;
            }
        }
        return over ? EOVERFLOW : 0;
    }
    // The rest, zero bytes to the announced length when the delta came
    // out shorter than measured (the file changed here): the server
    // refuses it at its end in place of waiting for more.
    int finish() {
        while (made() < length_) {
            const uint8_t zeros[frame_payload_max] = {};
            const size_t fill =
                static_cast<size_t>(std::min<uint64_t>(length_ - made(), frame_payload_max - held_.size()));
            if (const int error = put(zeros, fill)) return error;
        }
        return flush();
    }

private:
    uint64_t made() const { return sent_ + held_.size(); }
    int flush() {
        if (held_.empty()) return 0;
        owner_.look_for_early_reply(tag_, early_);
        if (early_) return ECANCELED;
        if (!owner_.send_upload(tag_, sent_, held_.data(), held_.size())) return ENOTCONN;
        sent_ += held_.size();
        owner_.moved_in_attempt_ += held_.size();
        observer_.bytes_moved(held_.size());
        held_.clear();
        return 0;
    }
    client &owner_;
    uint32_t tag_;
    uint64_t length_;
    run_observer &observer_;
    std::optional<reply> &early_;
    uint64_t sent_ = 0;
    std::vector<uint8_t> held_;
};

bool client::delta_wanted(bool no_clobber, uint64_t size) const {
    return agreed_.version() >= 3 && !settings_.whole_file && !no_clobber && size > 0;
}

// The server's signature of the file at item.remote, into sig; nothing
// when it came whole and checked, else what the file's attempt comes to
// (with whole: the file goes whole).
std::optional<copy_attempt> client::fetch_signature(file_system &fs, const step &item, const size_crc &sent,
                                                    std::unique_ptr<signature_in> &sig, bool &whole) {
    whole = true;
    const command cmd = make_command("SIGS", {text_field("path", join_path(item.remote)),
                                              number_field("size", sent.size), crc_field("crc", sent.crc)});
    uint32_t tag = 0;
    copy_attempt settled;
    const std::optional<reply> answer = file_command(cmd, "SIGS", false, tag, settled, bound_of(cmd));
    if (!answer) return settled.what == outcome::broken ? std::optional<copy_attempt>(settled) : std::nullopt;
    if (answer->word == "SAME") return copy_attempt{outcome::unchanged, {}};
    if (answer->word != "SIGS") return std::nullopt;
    const uint64_t old_size = answer->find("old-size")->number;
    const uint64_t length = answer->find("length")->number;
    if (delta_block_bytes(old_size) == 0 || length != signature_bytes(old_size)) {
        return not_moved(outcome::failed_resync, EPROTO,
                         "the server's reply was not understood: a signature of another length than its size gives");
    }
    sig = std::make_unique<signature_in>(old_size);
    auto into = std::make_unique<signature_writer>(*sig);
    signature_writer &taken = *into;
    std::unique_ptr<writer> sink = std::move(into);
    data_phase phase{0, length, 0};
    unseen quiet;
    const copy_attempt received = receive_file_data(fs, item, tag, phase, sink, quiet);
    if (received.what == outcome::broken) return received;
    if (received.what != outcome::moved || !taken.result || !sig->finish()) {
        // A signature refused here leaves the server perhaps sending: a
        // hello stops it before the file goes whole.
        if (phase.next < phase.end && !recover(quiet)) return received;
        return std::nullopt;
    }
    whole = false;
    return std::nullopt;
}

// A push of item as a delta against the server's file: the attempt's end
// when it went as a delta (or the session broke), else nothing: the file
// goes whole.
std::optional<copy_attempt> client::push_delta(file_system &fs, const step &item, const size_crc &whole,
                                               const entry &now, run_observer &observer) {
    std::unique_ptr<signature_in> sig;
    bool as_whole = true;
    if (std::optional<copy_attempt> ended = fetch_signature(fs, item, whole, sig, as_whole)) return ended;
    if (as_whole) return std::nullopt;
    std::unique_ptr<reader> source;
    uint64_t length = 0;
    std::vector<uint8_t> kept;
    if (fs.open_read(item.local, false, source) != 0 || !measure_delta(*sig, *source, length, kept)) {
        return std::nullopt;
    }
    if (length >= whole.size) return std::nullopt;
    const command cmd = make_command(
        "PATCH", {text_field("path", join_path(item.remote)), number_field("size", whole.size),
                  crc_field("crc", whole.crc), time_field("mtime", now.mtime), mode_field("mode", now.mode),
                  number_field("old-size", sig->old_size()), number_field("length", length)});
    uint32_t tag = 0;
    copy_attempt settled;
    const std::optional<reply> answer = file_command(cmd, "PATCH", false, tag, settled, bound_of(cmd));
    if (!answer) return settled.what == outcome::broken ? std::optional<copy_attempt>(settled) : std::nullopt;
    if (answer->word != "SEND") return std::nullopt;
    std::optional<reply> early;
    upload_sink out(*this, tag, length, observer, early);
    delta_result made;
    if (!kept.empty()) {
        if (const int e = out.put(kept.data(), kept.size())) made = {delta_fault::sink_failed, e};
    } else if (fs.open_read(item.local, false, source) == 0) {
        made = make_delta(*sig, *source, out);
    } else {
        made = {delta_fault::read_failed, EIO};
    }
    // A delta that came out otherwise than measured (the file changed
    // here) goes to its announced length, cut or filled: the server's
    // checks refuse it, and the file goes whole.
    int error = early ? 0 : out.finish();
    if (made.fault == delta_fault::sink_failed && made.error != EOVERFLOW) error = made.error;
    if (error == ENOTCONN) return not_moved(outcome::broken, ENOTCONN, "the send broke off: " + failure_);
    if (!early) early = wait_reply("PATCH", tag, {}, bound_of(cmd));
    if (!early) return not_moved(outcome::broken, ENOTCONN, "no answer after the delta: " + failure_);
    if (early->kind == reply::what::done && early->word == "DONE" && made) {
        delta_moved_ = true;
        return copy_attempt{outcome::moved, {}};
    }
    if (early->kind == reply::what::refused && early->code == "SESSION") {
        return not_moved(outcome::broken, ENOTCONN, restarted_words, early->code);
    }
    return std::nullopt;
}

// The delta as the D frames bring it, built into the part file.
class patch_writer final : public writer {
public:
    explicit patch_writer(patch_in &patch) : patch_(patch) {}
    int write(const uint8_t *bytes, size_t size) override { return (result = patch_.take(bytes, size)) ? 0 : EPROTO; }
    int finish() override { return 0; }
    delta_result result;

private:
    patch_in &patch_;
};

// A pull of item as a delta against the copy here (have): the attempt's
// end when the file came as a delta, was the same, or the session broke;
// else nothing: the file comes whole.
std::optional<copy_attempt> client::pull_delta(file_system &fs, const step &item, const size_crc &have,
                                               run_observer &observer) {
    const command cmd = make_command("DELTA", {text_field("path", join_path(item.remote)),
                                               number_field("have-size", have.size), crc_field("have-crc", have.crc)});
    uint32_t tag = 0;
    copy_attempt settled;
    const std::optional<reply> answer = file_command(cmd, "DELTA", false, tag, settled, bound_of(cmd, item.item.size));
    if (!answer) return settled.what == outcome::broken ? std::optional<copy_attempt>(settled) : std::nullopt;
    if (answer->word == "SAME") return copy_attempt{outcome::unchanged, {}};
    if (answer->word != "SEND") return std::nullopt;
    std::unique_ptr<reader> old;
    std::optional<reply> early;
    unseen quiet;
    upload_sink up(*this, tag, signature_bytes(have.size), quiet, early);
    if (fs.open_read(item.local, false, old) != 0) old.reset();
    const delta_result signed_up =
        old ? make_signature(*old, have.size, up) : delta_result{delta_fault::read_failed, EIO};
    // A copy here that cannot be read, or changed, still sends a whole
    // signature: the delta built from it fails its crc32, and the file
    // comes whole.
    int error = early ? 0 : up.finish();
    if (signed_up.fault == delta_fault::sink_failed) error = signed_up.error;
    if (error == ENOTCONN) return not_moved(outcome::broken, ENOTCONN, "the send broke off: " + failure_);
    if (!early) early = wait_reply("DELTA", tag, {}, bound_of(cmd, item.item.size));
    if (!early) return not_moved(outcome::broken, ENOTCONN, "no answer after the signature: " + failure_);
    if (early->kind == reply::what::refused && early->code == "SESSION") {
        return not_moved(outcome::broken, ENOTCONN, restarted_words, early->code);
    }
    if (early->kind != reply::what::done || early->word != "DELTA") return std::nullopt;
    const size_crc whole{early->find("size")->number, early->find("crc")->crc};
    const uint64_t length = early->find("length")->number;
    if (std::optional<copy_attempt> short_of = room_for(fs, item, whole.size, outcome::failed_resync)) return short_of;
    std::unique_ptr<writer> part;
    if (const int e = fs.open_part(item.local, 0, part)) {
        return not_moved(outcome::failed_resync, e, "cannot write the part file: " + fs.error_words(e));
    }
    if (fs.open_read(item.local, false, old) != 0) {
        part.reset();
        fs.drop_part(item.local);
        return not_moved(outcome::failed_resync, EIO, "cannot read the copy here again");
    }
    patch_in patch(*old, have.size, whole.size, length, *part);
    auto into = std::make_unique<patch_writer>(patch);
    patch_writer &taken = *into;
    std::unique_ptr<writer> sink = std::move(into);
    data_phase phase{0, length, 0};
    const copy_attempt received = receive_file_data(fs, item, tag, phase, sink, observer);
    if (received.what == outcome::broken) return received;
    const bool built = received.what == outcome::moved && taken.result && patch.finish();
    if (!built) {
        part.reset();
        fs.drop_part(item.local);
        if (phase.next < phase.end && !recover(quiet)) return received;
        return std::nullopt;
    }
    const copy_attempt committed =
        commit_pulled(fs, item, whole, early->find("mtime")->time, early->find("mode")->mode, part);
    if (committed.what != outcome::moved) return std::nullopt;
    delta_moved_ = true;
    return committed;
}

}  // namespace session
