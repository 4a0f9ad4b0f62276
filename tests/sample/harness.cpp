// Helpers for the sample program's tests: scratch folders, files, child
// programs and the scripted peer.
#include "sample/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "parlink/parlink.h"
#include "support/two_ends.h"

namespace sample_test {

namespace {

constexpr char cable_folder_name[] = "cable";
constexpr int length_field_offset = 4;
constexpr int length_field_bytes = 4;
constexpr int bits_per_byte = 8;

}  // namespace

// Every scratch made later in the same process points PARLINK_CABLE_DIR at its own root, as setenv
// overwrites. Children take the value with the environment they inherit, so a scratch has to exist
// before the programs that share its cable are started.
scratch::scratch() { setenv("PARLINK_CABLE_DIR", (root_ + "/" + cable_folder_name).c_str(), 1); }

// Asking again for the same name is harmless: create_directories accepts a folder that already
// exists.
std::string scratch::folder(const std::string &name) const {
    const std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    return path;
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

// The same length and seed give the same bytes on every run. The length must be at least 8, or
// at() throws while the field is stored. A length of 3000 (0x0BB8) puts B8 0B 00 00 at offsets 4
// to 7.
std::string file_holding_its_length(uint32_t length, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random());
    for (int i = 0; i < length_field_bytes; ++i) {
        bytes.at(static_cast<size_t>(length_field_offset + i)) = static_cast<char>(length >> (bits_per_byte * i));
    }
    return bytes;
}

pid_t start_program(const std::string &program, const std::vector<std::string> &arguments,
                    const std::string &folder, const std::string &stdout_path) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    support::program_setup setup;
    setup.work_dir = folder;
    setup.stdout_path = stdout_path;
    setup.errors = support::error_output::inherit;
    return support::child_program(argv, setup).release();
}

ending wait_for(pid_t child, int guard_s) { return support::wait_for_end(child, guard_s); }

namespace {

// State of the scripted peer's child process.
int peer_steps_done = 0;
// Set by each send_file step before its transfer starts and counted down by the progress callback.
int peer_chunks_left = 0;

// Ends the peer from inside the running transfer. With chunks = 2 the second report brings the
// counter to 0, and the exit status counts only the steps before this one, since the interrupted
// step never returns to be counted.
void count_chunk_then_maybe_die(int32_t, int32_t) {
    if (--peer_chunks_left == 0) _exit(peer_steps_done);
}

bool run_step(const peer_step &step) {
    switch (step.action) {
        case peer_action::receive_frame: {
            uint8_t frame[PAR_FRAME_DATA_MAX];
            int16_t length = 0;
            // The length is looked at only after a successful receive, and an empty frame matches
            // empty bytes.
            return par_rcv_buf(frame, &length, step.time_limit_s) != 0 &&
                   std::string(reinterpret_cast<const char *>(frame), static_cast<size_t>(length)) == step.bytes;
        }
        case peer_action::send_frame:
            return par_send_buf(reinterpret_cast<const uint8_t *>(step.bytes.data()),
                                static_cast<int16_t>(step.bytes.size()), step.time_limit_s) != 0;
        case peer_action::receive_file: {
            FILE *file = std::fopen("SAMPLE.DAT", "wb");
            if (file == nullptr) return false;
            // The result is kept so that the file is closed on success and failure alike.
            const bool received = par_rcv_file(file, nullptr, step.time_limit_s) != 0;
            std::fclose(file);
            return received;
        }
        case peer_action::send_file: {
            FILE *file = std::fopen("SAMPLE.D91", "rb");
            if (file == nullptr) return false;
            // Must be set before the send, whose callback reads it. With chunks = 0 no callback is
            // passed, so the peer survives the whole file.
            peer_chunks_left = step.chunks;
            const bool sent =
                par_send_file(file, step.chunks > 0 ? count_chunk_then_maybe_die : nullptr, step.time_limit_s) != 0;
            std::fclose(file);
            return sent;
        }
        case peer_action::receive_frames: {
            uint8_t frame[PAR_FRAME_DATA_MAX];
            int16_t length = 0;
            for (int i = 0; i < step.chunks; ++i) {
                // One frame that fails to arrive fails the whole step, however many came before
                // it.
                if (par_rcv_buf(frame, &length, step.time_limit_s) == 0) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

pid_t start_scripted_peer(const std::string &folder, const std::vector<peer_step> &steps) {
    support::end_setup setup;
    setup.work_dir = folder;
    setup.open_failed_status = 0;  // no step done
    return support::library_end(
               [&steps] {
                   for (const peer_step &step : steps) {
                       // A failed step leaves the loop before the increment, so a script of six
                       // steps whose last one fails yields 5. The counter grows in the forked
                       // child only, so each new peer starts from 0.
                       if (!run_step(step)) break;
                       ++peer_steps_done;
                   }
                   return peer_steps_done;
               },
               setup)
        .release();
}

}  // namespace sample_test
