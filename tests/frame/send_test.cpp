// One frame send attempt against a receiver played on the test double:
// every result of par_send with the failure point it traces, and whether
// it touched the lines at all.
#include <gtest/gtest.h>

#include <functional>

#include "frame/frame_fixture.h"

namespace frame_test {
namespace {

class FrameSend : public frame_fixture {};

TEST_F(FrameSend, EachResultWithItsTrace) {
    enum class lines { untouched, status_read_only, used };
    struct row {
        const char *name;
        bool open;
        int16_t type;
        int16_t length;
        std::function<void(peers::receiver &)> peer;  // empty: a silent peer
        int16_t result;
        messages trace;
        lines touched;
    };
    // The count picks the part of the frame that breaks off. A frame with 4 data bytes has 8
    // header bytes, then data at 8 to 11 and the CRC at 12 and 13, so stopping after 3, 9 or 12
    // bytes fails in the header, the data or the CRC.
    const auto stall_after = [](int bytes_taken) {
        return [bytes_taken](peers::receiver &rx) {
            rx.stall_after_bytes = bytes_taken;
            rx.install();
        };
    };
    // In the rows that are refused for their arguments, this peer would turn the result into -1 if
    // the line were looked at first.
    const auto calling = [](peers::receiver &) { par_double::set_peer(0x15); };
    // The closed row also has a bad type, so -99 shows which check comes first. A bad verdict
    // gives -5 without a trace, since the exchange itself went through.
    const row rows[] = {
        {"closed, type 7", false, 7, 4, calling, -99, {}, lines::untouched},
        {"type 4", true, 4, 4, calling, -4, {}, lines::untouched},
        {"type -1", true, -1, 4, calling, -4, {}, lines::untouched},
        {"peer's strobe raised", true, 0, 4, calling, -1, {"f=par_send BUSY"}, lines::status_read_only},
        {"nobody answers", true, 0, 4, {}, -3, {"f=par_send_detect  2", "f=par_send  can't detect"}, lines::used},
        {"header byte", true, 0, 4, stall_after(3), -3, {"f=par_send_byte  over 2", "f=par_send  header"}, lines::used},
        {"data byte", true, 1, 4, stall_after(9), -3, {"f=par_send_byte  over 2", "f=par_send  data"}, lines::used},
        {"CRC byte", true, 3, 4, stall_after(12), -3, {"f=par_send_byte  over 2", "f=par_send  CRC"}, lines::used},
        {"no verdict", true, 0, 4,
         [](peers::receiver &rx) {
             rx.answer_end = false;
             rx.install();
         },
         -3, {"f=par_send_link_end  1"}, lines::used},
        {"reported bad", true, 2, 4,
         [](peers::receiver &rx) {
             // One bad verdict is enough, because par_send makes a single attempt and leaves
             // repeating to par_send_data.
             rx.bad_verdicts = 1;
             rx.install();
         },
         -5, {}, lines::used},
        {"reported good", true, 3, 4, [](peers::receiver &rx) { rx.install(); }, 0, {}, lines::used},
    };
    const bytes data = pattern(4, 0x90);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        if (!r.open) par_is_open = 0;
        peers::receiver rx;
        if (r.peer) r.peer(rx);
        EXPECT_EQ(par_send(r.length, r.type, data.data(), 0), r.result);
        EXPECT_EQ(traces(), r.trace);
        switch (r.touched) {
            case lines::untouched: EXPECT_TRUE(par_double::log().empty()); break;
            case lines::status_read_only:
                EXPECT_EQ(writes_logged(), 0u);
                EXPECT_EQ(status_reads_logged(), 1u);
                break;
            // Whether the attempt succeeded or broke off midway, the data lines must be back at
            // rest, or the peer would go on seeing a raised code.
            case lines::used: EXPECT_EQ(par_double::own_data(), PAR_DATA_REST); break;
        }
    }
}

TEST_F(FrameSend, AGoodFrameCrossesUnchanged) {
    peers::receiver rx;
    rx.install();
    // A length of 300 is 0x012C, so both bytes of the length field matter, and a frame that used
    // only the low one would not compare equal.
    const bytes data = pattern(300, 0x33);
    ASSERT_EQ(par_send(300, 1, data.data(), 5), 0);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0].bytes, peers::wire_frame(1, data));
    EXPECT_EQ(rx.calls, 1);
}

}  // namespace
}  // namespace frame_test
