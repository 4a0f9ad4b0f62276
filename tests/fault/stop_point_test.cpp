// A peer that stops at every possible point of an exchange: with the
// faulty cable's counted fault around the recording double, the peer reads
// as at rest from the N-th status read on, for every N from the first read
// of a clean exchange to one past its last.  Whatever the point, the
// outcome must be one the interface documents, the last-status word must
// say the same as the result, this side's data lines must end at rest and
// every trace message must be one of the layers' failure points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "parlink/parlink.h"
#include "parlink/port/fault.h"
#include "parlink/port/port.h"
#include "testing/double.h"
#include "testing/library_state.h"
#include "testing/peers.h"

namespace {

constexpr uint16_t STATUS = PAR_LPT1_BASE + PAR_REG_STATUS;
constexpr int16_t TIME_LIMIT_S = 1;

// Every failure point that the signal and framing layers trace.
const std::set<std::string> FAILURE_POINTS = {
    "f=par_send_detect  2", "f=par_send_detect  3", "f=par_send_detect  4", "f=par_send_detect  5",
    "f=par_send_detect  6", "f=par_send_detect  7", "f=par_rcv_detect  2",  "f=par_rcv_detect  3",
    "f=par_rcv_detect  4",  "f=par_rcv_detect  5",  "f=par_rcv_detect  6",  "f=par_rcv_detect  7",
    "f=par_send_link_end  can't wait", "f=par_send_link_end  1", "f=par_send_link_end  2",
    "f=par_send_link_end  3", "f=par_rcv_link_end  1", "f=par_rcv_link_end 2", "f=par_rcv_link_end  3",
    "f=par_rcv_link_end  4", "f=par_send_byte  over 1", "f=par_send_byte  over 2", "f=par_rcv_byte  over 1",
    "f=par_rcv_byte  over 2", "f=par_send_data  3", "f=par_rcv_data  3", "f=par_send BUSY",
    "f=par_send  can't detect", "f=par_send  header", "f=par_send  data", "f=par_send  CRC",
    "f=par_rcv  can't detect", "f=par_rcv  header", "f=par_rcv  length", "f=par_rcv  data", "f=par_rcv  CRC",
    "f=par_rcv  CRC no match",
};

std::vector<std::string> traced;
void keep_trace(const char *message) { traced.emplace_back(message); }

struct outcome {
    int16_t result;
    int16_t status;  // the last-status word
    int16_t error;   // its public error number
};

// One exchange as this side runs it, with its peer already installed.
struct exchange {
    const char *name;
    std::function<void()> install_peer;
    std::function<int16_t()> run;
    // What the last-status word holds after a success.
    int16_t success_status;
    // The failure codes the interface documents for this operation (those
    // of a bad argument or a closed link cannot occur here).
    std::set<int16_t> failures;
};

const std::vector<uint8_t> DATA = {0x00, 0xFF, 0x5A, 0xA5, 0x10, 0x0F};

outcome run_once(const exchange &e, const port_fault_settings *fault, uint64_t *status_reads) {
    support::reset_library();
    EXPECT_EQ(par_open(PAR_INTERFACE_PRINTER, 0), 1);
    e.install_peer();
    par_double::set_logging(status_reads != nullptr);
    par_double::clear_log();
    if (fault != nullptr) port_use_backend(port_fault_wrap(port_backend(), *fault, par_double::now_ms));
    traced.clear();
    port_set_trace_sink(keep_trace);
    const int16_t result = e.run();
    port_set_trace_sink(nullptr);
    if (status_reads != nullptr) {
        const auto &log = par_double::log();
        *status_reads = static_cast<uint64_t>(
            std::count_if(log.begin(), log.end(), [](const par_double::access &a) { return a.address == STATUS; }));
    }
    return {result, par_get_error(), par_error_code()};
}

TEST(StopPoints, APeerThatStopsAtAnyStatusReadEndsTheExchangeInADocumentedWay) {
    peers::receiver receiving_peer;
    peers::sender sending_peer;
    uint8_t buffer[PAR_FRAME_DATA_MAX];
    int16_t length = -1;
    // A short file: a first chunk of 16 bytes and a last one of 24.
    std::vector<uint8_t> file(40);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
    FILE *to_send = std::tmpfile();
    FILE *received = std::tmpfile();
    ASSERT_NE(to_send, nullptr);
    ASSERT_NE(received, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), to_send), file.size());
    std::fflush(to_send);
    const exchange exchanges[] = {
        {"send a frame",
         [&] {
             receiving_peer = peers::receiver();
             receiving_peer.install();
         },
         [&] { return par_send_buf(DATA.data(), static_cast<int16_t>(DATA.size()), TIME_LIMIT_S); }, PAR_OK,
         {PAR_ERR_TIME_LIMIT, PAR_ERR_BROKE_OFF, PAR_ERR_BAD_FRAMES}},
        {"receive a frame",
         [&] {
             sending_peer = peers::sender();
             sending_peer.install();
             sending_peer.queue_frame(0, DATA);
         },
         [&] { return par_rcv_buf(buffer, &length, TIME_LIMIT_S); }, static_cast<int16_t>(DATA.size()),
         {PAR_ERR_TIME_LIMIT, PAR_ERR_BROKE_OFF, PAR_ERR_BAD_FRAMES}},
        {"send a short file",
         [&] {
             receiving_peer = peers::receiver();
             receiving_peer.install();
         },
         [&] {
             std::rewind(to_send);
             return par_send_file(to_send, nullptr, TIME_LIMIT_S);
         },
         PAR_OK, {PAR_ERR_TIME_LIMIT, PAR_ERR_BROKE_OFF, PAR_ERR_BAD_FRAMES}},
        {"receive a short file",
         [&] {
             sending_peer = peers::sender();
             sending_peer.install();
             sending_peer.queue_frame(1, std::vector<uint8_t>(file.begin(), file.begin() + 16));
             sending_peer.queue_frame(3, std::vector<uint8_t>(file.begin() + 16, file.end()));
         },
         [&] {
             std::rewind(received);
             return par_rcv_file(received, nullptr, TIME_LIMIT_S);
         },
         24, {PAR_ERR_TIME_LIMIT, PAR_ERR_BROKE_OFF, PAR_ERR_BAD_FRAMES}},
    };
    for (const exchange &e : exchanges) {
        SCOPED_TRACE(e.name);
        uint64_t reads = 0;
        const outcome clean = run_once(e, nullptr, &reads);
        ASSERT_EQ(clean.result, 1);
        ASSERT_EQ(clean.status, e.success_status);
        ASSERT_GT(reads, 0u);
        EXPECT_TRUE(traced.empty());

        int failed = 0;
        std::set<std::string> points_reached;
        for (uint64_t n = 1; n <= reads + 1; ++n) {
            SCOPED_TRACE(testing::Message() << "peer at rest from status read " << n << " of " << reads);
            port_fault_settings fault;
            fault.rest_from = true;
            fault.rest_from_read = n;
            const outcome o = run_once(e, &fault, nullptr);
            ASSERT_TRUE(o.result == 0 || o.result == 1) << o.result;
            if (o.result == 1) {
                EXPECT_EQ(o.status, e.success_status);
                EXPECT_EQ(o.error, e.success_status == PAR_OK ? 0 : 999);
            } else {
                ++failed;
                EXPECT_EQ(e.failures.count(o.status), 1u) << "status " << o.status;
                EXPECT_TRUE(o.error == 13 || o.error == 888) << "error number " << o.error;
            }
            if (n > reads) {
                EXPECT_EQ(o.result, 1) << "a peer that stops after the exchange changes nothing";
            }
            EXPECT_EQ(par_double::own_data(), PAR_LINES_AT_REST);
            points_reached.insert(traced.begin(), traced.end());
            for (const std::string &message : traced) {
                EXPECT_EQ(FAILURE_POINTS.count(message), 1u) << "unknown trace message \"" << message << '"';
            }
            if (o.status == PAR_ERR_BROKE_OFF) {
                EXPECT_FALSE(traced.empty()) << "a broken exchange says where";
            }
            if (HasFailure()) return;  // one failing point is enough to read
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(points_reached.size(), 3u) << "the stops fall at many points of the exchange";
    }
    std::fclose(to_send);
    std::fclose(received);
    support::reset_library();
}

}  // namespace
