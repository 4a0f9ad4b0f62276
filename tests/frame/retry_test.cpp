// The retrying send and receive and their operation timer, against peers
// played on the test double and its virtual clock: every result row, the
// ten-bad-frames rule, the time limits (0 included), and frames the peer
// sends while this side waits to send, held and delivered first.
#include <gtest/gtest.h>

#include <functional>

#include "frame/frame_fixture.h"

namespace frame_test {
namespace {

// A peer that sends its queued frames and receives the frames sent to it.
struct duplex {
    peers::sender tx;
    peers::receiver rx;
    void install() {
        // The one reactor feeds both halves, tx first, so frames can cross in either direction
        // during a single send. The lambda keeps the address of this object: it must not be moved
        // or copied after install(), and must outlive the port accesses that follow.
        par_double::set_reactor([this](const par_double::access &a) {
            tx.on_access(a);
            rx.on_access(a);
        });
        tx.call_if_idle();
    }
};

// Counts the calls this side raised, taken as writes of 0x15 to the data port. It reads the log,
// so it covers only the accesses logged since the log was last emptied.
size_t calls_made() {
    size_t n = 0;
    for (const auto &a : par_double::log()) n += (a.write && a.address == DATA && a.value == 0x15) ? 1 : 0;
    return n;
}

TEST(OperationTimer, PassesOnlyAfterMoreWholeSecondsThanTheLimit) {
    struct row {
        uint32_t mark, reading;
        int32_t limit;
        int16_t passed;
    };
    // The elapsed time is cut to whole seconds and must exceed the limit. From 5000 to 65999 is
    // 60999 ms, which is 60 seconds and not above 60; one millisecond more makes 61 and passes. In
    // the wrap rows 0xFFFFFF00 lies 256 ms before zero, so a reading of 0x2E7 (743) gives 999 ms
    // and 0x2E8 gives 1000.
    const row rows[] = {
        {0, 999, 0, 0},          {0, 1000, 0, 1},          {0, 1999, 1, 0},
        {0, 2000, 1, 1},         {5000, 65999, 60, 0},     {5000, 66000, 60, 1},
        {0xFFFFFF00u, 0x2E7, 0, 0}, {0xFFFFFF00u, 0x2E8, 0, 1},  // across the clock's wrap
    };
    par_double::install();
    // Reading the clock must not move it here, or the rows that sit one millisecond short of a
    // second would tip over.
    par_double::set_ms_per_clock_read(0);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.mark << " -> " << r.reading << ", limit " << r.limit);
        par_double::set_now_ms(r.mark);
        par_timer_start();
        par_double::set_now_ms(r.reading);
        EXPECT_EQ(par_timer_check(r.limit), r.passed);
    }
}

class RetryingSend : public frame_fixture {};

TEST_F(RetryingSend, RefusesBadArgumentsBeforeTouchingAnything) {
    struct row {
        const char *name;
        bool open;
        int16_t limit, type, result;
    };
    // The first row has both a closed link and a bad limit: -99 shows that the open check comes
    // before the argument checks. The other values lie just outside the accepted ranges, 0 to 60
    // for the limit and 0 to 3 for the type.
    const row rows[] = {
        {"closed, limit 99", false, 99, 0, -99},
        {"limit -1", true, -1, 0, -4},
        {"limit 61", true, 61, 0, -4},
        {"type -1", true, 10, -1, -4},
        {"type 4", true, 10, 4, -4},
    };
    const bytes data = pattern(5);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        if (!r.open) par_is_open = 0;
        // A calling peer is there to be noticed: a send that looked at the line before checking
        // its arguments would leave a status read in the log.
        par_double::set_peer(0x15);
        EXPECT_EQ(par_send_data(5, r.limit, data.data(), r.type), r.result);
        EXPECT_TRUE(par_double::log().empty());
        // No clock read means that the operation timer was not started either.
        EXPECT_EQ(par_double::clock_reads(), 0u);
    }
}

TEST_F(RetryingSend, EachOutcome) {
    struct row {
        const char *name;
        int16_t limit;
        size_t held_before;
        std::function<void(duplex &)> peer;  // empty: a silent peer
        int16_t result;
        size_t frames_taken;  // frames of ours whose closing handshake completed
        int16_t held_after;
    };
    const bytes theirs = pattern(100, 0x61);
    // A frame from the peer goes to the ring before ours is sent, which is why the fourth row ends
    // with 100 held bytes and a result of 0. If that frame cannot be taken in, the send stops with
    // -3 and ours is never delivered. In the last row 2000 held bytes leave 48 free of 2048, too
    // few for 100, and the ring keeps its old count.
    const row rows[] = {
        {"taken at once", 5, 0, [](duplex &p) { p.install(); }, 0, 1, 0},
        {"every frame reported bad", 5, 0,
         [](duplex &p) {
             // Far more bad verdicts than the send has attempts, so the count of ten ends it and
             // not a change of the peer's answer.
             p.rx.bad_verdicts = 1000;
             p.install();
         },
         -5, 10, 0},
        {"one bad, then good", 5, 0,
         [](duplex &p) {
             p.rx.bad_verdicts = 1;
             p.install();
         },
         0, 2, 0},
        {"peer calls first", 5, 0,
         [&](duplex &p) {
             p.tx.queue_frame(3, theirs);
             p.install();
         },
         0, 1, 100},
        {"peer's frame fails its CRC", 5, 0,
         [&](duplex &p) {
             p.tx.queue(corrupted(peers::wire_frame(3, theirs)));
             p.install();
         },
         -3, 0, 0},
        {"no room in the ring for the peer's frame", 5, 2000,
         [&](duplex &p) {
             p.tx.queue_frame(3, theirs);
             p.install();
         },
         -3, 0, 2000},
    };
    const bytes ours = pattern(40, 0x10);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        // Fills the ring directly, without a frame, to set how much room the peer's frame will
        // find.
        for (size_t i = 0; i < r.held_before; ++i) par_ring_put(0xC0);
        duplex peer;
        if (r.peer) r.peer(peer);
        EXPECT_EQ(par_send_data(40, r.limit, ours.data(), 1), r.result);
        EXPECT_EQ(peer.rx.frames.size(), r.frames_taken);
        // A repeated frame must be the same as the first, byte for byte, so the bad and the good
        // attempts are compared with one expected frame.
        for (const auto &f : peer.rx.frames) EXPECT_EQ(f.bytes, peers::wire_frame(1, ours));
        EXPECT_EQ(par_ring_count(), r.held_after);
    }
}

TEST_F(RetryingSend, GivesUpAfterOneUnansweredCallOnceTheLimitHasPassed) {
    const bytes data = pattern(8);
    // A single par_send that nobody answers gives -3. The retrying send reports -2 instead once
    // its timer has passed, which for a limit of 2 happens at 3000 ms.
    EXPECT_EQ(par_send_data(8, 2, data.data(), 0), -2);
    EXPECT_EQ(calls_made(), 1u);
    EXPECT_GE(par_double::now_ms(), 3000u);
    EXPECT_LE(par_double::now_ms(), 3010u);  // the call waited the limit, not longer
    EXPECT_EQ(traces(), (messages{"f=par_send_detect  2", "f=par_send  can't detect"}));
}

TEST_F(RetryingSend, ABusyPeerThatNeverCallsEndsTheSendAtTheLimit) {
    // Code 0x17 raises the strobe but is not a call. Each attempt therefore finds the line busy
    // and writes nothing, and the collision receive finds no frame to take, so only the timer can
    // end the loop, at 2000 ms for a limit of 1.
    par_double::set_peer(0x17);
    const bytes data = pattern(8);
    EXPECT_EQ(par_send_data(8, 1, data.data(), 0), -2);
    EXPECT_EQ(writes_logged(), 0u);
    EXPECT_GE(par_double::now_ms(), 2000u);
    EXPECT_LE(par_double::now_ms(), 2005u);
}

// The limit passes on the attempt after which the peer's frame is taken
// in: the send ends with -2 and the peer's bytes stay held.
TEST_F(RetryingSend, LimitPassingOnTheAttemptOfASuccessfulCollisionKeepsTheBytes) {
    peers::sender tx;
    const bytes theirs = pattern(64, 0x3C);
    bool called = false;
    par_double::set_reactor([&](const par_double::access &a) {
        // The peer starts calling just as this side's unanswered call ends.
        if (!called && a.write && a.value == PAR_DATA_REST && a.time_ms >= 1000) {
            called = true;
            tx.queue_frame(2, theirs);
        }
        // The sender sees the access after the frame is queued, so it already has something to
        // send when this side goes to rest.
        tx.on_access(a);
    });
    const bytes ours = pattern(8);
    EXPECT_EQ(par_send_data(8, 0, ours.data(), 0), -2);
    EXPECT_EQ(calls_made(), 1u);
    EXPECT_EQ(tx.verdicts, std::vector<int>{1});
    ASSERT_EQ(par_ring_count(), 64);

    bytes buffer(2048);
    int16_t type = TYPE_UNWRITTEN;
    // Held bytes are delivered without a look at the line, so even a limit of 0 gets them. The
    // ring keeps no frame types, which is why type stays unwritten although the peer sent type 2.
    ASSERT_EQ(par_rcv_data(buffer.data(), 0, &type), 64);
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 64), theirs);
    EXPECT_EQ(type, TYPE_UNWRITTEN);
}

TEST_F(RetryingSend, TwoCollisionFramesComeOutAsOnePieceInOrder) {
    duplex peer;
    const bytes first = pattern(100, 1), second = pattern(200, 2);
    peer.tx.queue_frame(1, first);
    peer.tx.queue_frame(3, second);
    peer.install();
    const bytes ours = pattern(10);
    // Both of the peer's frames are taken in before our own gets through, and the result tells
    // nothing of them: the caller learns of the 300 held bytes only from the next receive.
    ASSERT_EQ(par_send_data(10, 5, ours.data(), 0), 0);
    EXPECT_EQ(peer.tx.verdicts, (std::vector<int>{1, 1}));
    ASSERT_EQ(peer.rx.frames.size(), 1u);

    // The send left its own accesses in the log; without this the check for an untouched line
    // below would fail.
    par_double::clear_log();
    bytes buffer(2048);
    int16_t type = TYPE_UNWRITTEN;
    ASSERT_EQ(par_rcv_data(buffer.data(), 0, &type), 300);
    bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 300), expected);
    EXPECT_EQ(type, TYPE_UNWRITTEN);
    EXPECT_TRUE(par_double::log().empty());  // the line was not looked at
}

class RetryingRcv : public frame_fixture {};

TEST_F(RetryingRcv, EachOutcome) {
    // How far a receive may go on the line: not at all, one look at the status register, or
    // without a check.
    enum class access { none, one_status_read, any };
    struct row {
        const char *name;
        bool open;
        int16_t limit;
        size_t held_before;
        std::function<void(peers::sender &)> peer;  // empty: a silent peer
        int16_t result;
        int16_t type;
        access line;
    };
    const auto sends = [](std::vector<bytes> wires, int stall = -1, bool resend = false) {
        return [wires, stall, resend](peers::sender &tx) {
            tx.stall_after_bytes = stall;
            tx.resend_on_bad = resend;
            for (const bytes &w : wires) tx.queue(w);
            tx.install();
        };
    };
    const bytes good = peers::wire_frame(2, pattern(6, 0x40));
    // The type differs from that of the good frame, so the type left at the end tells which frame
    // wrote it last.
    const bytes bad = corrupted(peers::wire_frame(1, pattern(6, 0x40)));
    const auto code_7 = [](peers::sender &) { par_double::set_peer(0x17); };
    // Held bytes come before the line, even when a peer is calling. A limit of 0 means a single
    // look: code 7 then counts as nothing incoming (-2), while with a limit of 1 it is a failed
    // detection (-3). A bad frame followed by silence ends with -2 but leaves type 1 behind, so
    // type means something only when the result is not negative.
    const row rows[] = {
        {"closed, limit 99", false, 99, 0, sends({good}), -99, TYPE_UNWRITTEN, access::none},
        {"limit -1", true, -1, 0, sends({good}), -4, TYPE_UNWRITTEN, access::none},
        {"limit 61", true, 61, 0, sends({good}), -4, TYPE_UNWRITTEN, access::none},
        {"held bytes, silent peer", true, 0, 5, {}, 5, TYPE_UNWRITTEN, access::none},
        {"held bytes while the peer calls", true, 5, 5, sends({good}), 5, TYPE_UNWRITTEN, access::none},
        {"frame", true, 1, 0, sends({good}), 6, 2, access::any},
        {"empty frame", true, 1, 0, sends({peers::wire_frame(1, {})}), 0, 1, access::any},
        {"bad frame, then good", true, 1, 0, sends({bad, good}), 6, 2, access::any},
        {"limit 0, silent peer", true, 0, 0, {}, -2, TYPE_UNWRITTEN, access::one_status_read},
        {"limit 0, strobe raised with code 7", true, 0, 0, code_7, -2, TYPE_UNWRITTEN, access::one_status_read},
        {"limit 0, peer calling", true, 0, 0, sends({good}), 6, 2, access::any},
        {"limit 0, frame breaks off", true, 0, 0, sends({good}, 4), -3, TYPE_UNWRITTEN, access::any},
        {"limit 0, bad frame, then silence", true, 0, 0, sends({bad}), -2, 1, access::any},
        {"limit 1, silent peer", true, 1, 0, {}, -2, TYPE_UNWRITTEN, access::any},
        {"limit 1, strobe raised with code 7", true, 1, 0, code_7, -3, TYPE_UNWRITTEN, access::any},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_link();
        const bytes held = pattern(r.held_before, 0xA0);
        for (uint8_t b : held) par_ring_put(b);
        if (!r.open) par_is_open = 0;
        peers::sender tx;
        if (r.peer) r.peer(tx);
        // Installing the peer may itself reach the double, so the log is emptied and the clock
        // reads are noted only after that.
        par_double::clear_log();
        const uint64_t clock_reads = par_double::clock_reads();
        bytes buffer(2048);
        int16_t type = TYPE_UNWRITTEN;
        EXPECT_EQ(par_rcv_data(buffer.data(), r.limit, &type), r.result);
        EXPECT_EQ(type, r.type);
        if (!held.empty()) {
            // The 5 is the held_before of the rows that hold anything; a row with another count
            // needs this changed too.
            EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 5), held);
        }
        switch (r.line) {
            case access::none: EXPECT_TRUE(par_double::log().empty()); break;
            case access::one_status_read:
                EXPECT_EQ(writes_logged(), 0u);
                EXPECT_EQ(status_reads_logged(), 1u);
                EXPECT_EQ(par_double::clock_reads(), clock_reads);  // the timer was not started
                break;
            case access::any: break;
        }
    }
}

TEST_F(RetryingRcv, TenBadFramesAreAllAnsweredAndAnEleventhIsNotTaken) {
    peers::sender tx;
    // The sender repeats its frame after a bad verdict, so the supply of bad frames does not run
    // out before the receive gives up. The limit of 60 leaves the count, not the time, to end it.
    tx.resend_on_bad = true;
    tx.queue(corrupted(peers::wire_frame(3, pattern(20))));
    tx.install();
    bytes buffer(2048);
    int16_t type = TYPE_UNWRITTEN;
    EXPECT_EQ(par_rcv_data(buffer.data(), 60, &type), -5);
    // Verdict 2 means bad. The tenth frame is answered as well before -5 is returned, so the
    // sender is not left waiting for its verdict.
    EXPECT_EQ(tx.verdicts, std::vector<int>(10, 2));
    EXPECT_EQ(type, 3);
}

TEST_F(RetryingRcv, NothingIncomingEndsOnceMoreWholeSecondsThanTheLimitHavePassed) {
    for (const int16_t limit : {int16_t{1}, int16_t{60}}) {
        SCOPED_TRACE(limit);
        fresh_link();
        // A wait of 61 virtual seconds polls the status register a great many times. The log is
        // switched off for it, and the write counter shows instead that the line was only read.
        par_double::set_logging(false);
        const uint64_t writes_before = par_double::writes();
        bytes buffer(2048);
        int16_t type = TYPE_UNWRITTEN;
        const uint32_t start = par_double::now_ms();
        EXPECT_EQ(par_rcv_data(buffer.data(), limit, &type), -2);
        const uint32_t elapsed = par_double::now_ms() - start;
        EXPECT_GE(elapsed, static_cast<uint32_t>(limit + 1) * 1000u);
        // The margin is 2 ms: a limit of 1 must end between 2000 and 2002 ms, and a limit of 60
        // between 61000 and 61002.
        EXPECT_LE(elapsed, static_cast<uint32_t>(limit + 1) * 1000u + 2);
        EXPECT_EQ(par_double::writes(), writes_before);
    }
}

TEST_F(RetryingRcv, AnEmptyCollisionFrameIsNotSeenByTheNextReceive) {
    peers::sender tx;
    tx.queue_frame(0, {});
    tx.install();
    // The frame is accepted, hence 1, but adds no bytes to the ring. With the count still 0 the
    // next receive goes to the line, finds it silent and returns -2, not the 0 of an empty frame.
    ASSERT_EQ(par_rcv_collision(), 1);
    bytes buffer(2048);
    int16_t type = TYPE_UNWRITTEN;
    EXPECT_EQ(par_rcv_data(buffer.data(), 0, &type), -2);
    EXPECT_EQ(type, TYPE_UNWRITTEN);
}

}  // namespace
}  // namespace frame_test
