// Opening and closing the link: the exact register accesses of each open
// and close, the refusals that touch nothing, the card whose enable
// register does not read back, and the interface type that a refused open
// still records for the next close.
#include <gtest/gtest.h>

#include <vector>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace {

using par_double::access;
using par_double::rd;
using par_double::wr;

constexpr uint16_t ENABLE = PAR_CARD_ENABLE;
constexpr uint8_t CONTROL_BEFORE = 0xA5;  // what the control register held before the open

// Drops the times so that whole access lists compare by kind, address and value alone.
std::vector<access> logged() { return par_double::without_times(par_double::log()); }

// A frame held from an earlier use of the link.
void hold_ring_bytes() {
    // The three values must agree: a head of 5 and a tail of 2 make 3 bytes used. Only the
    // counters are set, as the tests here look at nothing else of the ring.
    par_ring_head = 5;
    par_ring_tail = 2;
    par_ring_used = 3;
}

class opening : public ::testing::Test {
protected:
    // Leaves the link closed, since opening it is what these tests examine.
    void SetUp() override { support::reset_library(); }
};

TEST_F(opening, EachOpenAndCloseMakesExactlyItsAccessesAndRestoresTheControlRegister) {
    struct row {
        const char *name;
        int16_t (*open)();
        int16_t (*close)();
        uint16_t base;
        bool card;
    };
    // Some rows pair a specific open with the general par_close(), which has to pick the right
    // close from the interface that the open recorded. The base is the data port; status and
    // control follow at base + 1 and base + 2.
    const row rows[] = {
        {"par_open(0, 0)", [] { return par_open(0, 0); }, [] { return par_close(); }, 0x378, false},
        {"par_open_printer(0)", [] { return par_open_printer(0); }, [] { return par_close_printer(); }, 0x378, false},
        {"par_open_printer(1)", [] { return par_open_printer(1); }, [] { return par_close(); }, 0x278, false},
        {"par_open_printer(2)", [] { return par_open_printer(2); }, [] { return par_close_printer(); }, 0x3BC, false},
        {"par_open(1, 0)", [] { return par_open(1, 0); }, [] { return par_close(); }, 0x140, true},
        {"par_open_card()", [] { return par_open_card(); }, [] { return par_close_card(); }, 0x140, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        support::reset_library();
        const uint16_t data = r.base, status = static_cast<uint16_t>(r.base + 1), ctrl = static_cast<uint16_t>(r.base + 2);
        par_double::set_register(ctrl, CONTROL_BEFORE);
        // A value other than 0 makes the open's write of 0 to the data port show.
        par_double::set_register(data, 0x3C);
        hold_ring_bytes();

        ASSERT_EQ(r.open(), 1);
        std::vector<access> opened;
        if (r.card) opened = {wr(ENABLE, 0x10), rd(ENABLE, 0x10)};
        // The control register is read before it is set to 0. In the other order the saved value
        // would be 0 and the close could not restore the old one. For the card, the enable write
        // and its read back come before any access to the ports at its base.
        opened.insert(opened.end(), {rd(ctrl, CONTROL_BEFORE), wr(ctrl, 0x00), wr(data, 0x00)});
        EXPECT_EQ(logged(), opened);
        EXPECT_EQ(par_is_open, 1);
        EXPECT_EQ(par_data_port, data);
        EXPECT_EQ(par_status_port, status);
        EXPECT_EQ(par_ctrl_port, ctrl);
        EXPECT_EQ(par_saved_ctrl, CONTROL_BEFORE);
        // The printer-port open drops a held frame; the card open keeps it.
        EXPECT_EQ(par_ring_used, r.card ? 3 : 0);
        EXPECT_EQ(par_ring_head, r.card ? 5 : 0);
        EXPECT_EQ(par_ring_tail, r.card ? 2 : 0);

        // Leaves the data lines raised, so that the close has something to bring down to 0.
        ASSERT_EQ(par_put_data(0x1F), 0);
        par_double::clear_log();
        ASSERT_EQ(r.close(), 1);
        // The close lowers the data lines first, then puts back the saved control value; the card
        // is disabled last, after the writes to its ports.
        std::vector<access> closed = {wr(data, 0x00), wr(ctrl, CONTROL_BEFORE)};
        if (r.card) closed.push_back(wr(ENABLE, 0x00));
        EXPECT_EQ(logged(), closed);
        EXPECT_EQ(par_is_open, 0);
        EXPECT_EQ(par_double::register_value(ctrl), CONTROL_BEFORE);
        EXPECT_EQ(par_double::register_value(data), 0x00);

        par_double::clear_log();
        // A repeated close must not write the saved control value again, because the register may
        // by then belong to another user.
        EXPECT_EQ(r.close(), 0) << "a second close";
        EXPECT_TRUE(logged().empty());
    }
}

// Refusals on a closed link: result 0, no register touched, and the
// interface number recorded whenever it is in range.
TEST_F(opening, RefusalsTouchNoRegisterAndRecordOnlyAnInterfaceInRange) {
    struct row {
        const char *name;
        int16_t (*call)();
        int16_t interface_before;
        int16_t interface_after;
    };
    // The interface before the call differs from the requested one where recording is expected, so
    // the change is visible: par_open(0, 1) goes from 1 to 0. Interface 2 or -1 leaves the old
    // number. par_open takes no port but 0 as its second argument, while par_open_printer takes 0
    // to 2.
    const row rows[] = {
        {"par_open(0, 1)", [] { return par_open(0, 1); }, 1, 0},
        {"par_open(0, 2)", [] { return par_open(0, 2); }, 1, 0},
        {"par_open(0, -1)", [] { return par_open(0, -1); }, 1, 0},
        {"par_open(1, 1)", [] { return par_open(1, 1); }, 0, 1},
        {"par_open(2, 0)", [] { return par_open(2, 0); }, 1, 1},
        {"par_open(-1, 0)", [] { return par_open(-1, 0); }, 1, 1},
        {"par_open(2, 0) after 0", [] { return par_open(2, 0); }, 0, 0},
        {"par_open_printer(3)", [] { return par_open_printer(3); }, 0, 0},
        {"par_open_printer(-1)", [] { return par_open_printer(-1); }, 0, 0},
        {"par_close() printer", [] { return par_close(); }, 0, 0},
        {"par_close() card", [] { return par_close(); }, 1, 1},
        {"par_close_printer()", [] { return par_close_printer(); }, 0, 0},
        {"par_close_card()", [] { return par_close_card(); }, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        support::reset_library();
        par_interface = r.interface_before;
        EXPECT_EQ(r.call(), 0);
        EXPECT_TRUE(logged().empty());
        EXPECT_EQ(par_is_open, 0);
        EXPECT_EQ(par_interface, r.interface_after);
        // A refusal on these grounds comes before the port addresses are set, unlike that of a
        // card that does not answer.
        EXPECT_EQ(par_data_port, 0);
    }
}

TEST_F(opening, CardWhoseEnableRegisterDoesNotReadBackIsRefusedAfterOneWriteAndOneRead) {
    par_double::set_card_present(false);
    EXPECT_EQ(par_open(1, 0), 0);
    // The open expects its 0x10 back and reads 0xFF. It stops there, before the control register
    // is read or changed, so there is nothing to restore.
    EXPECT_EQ(logged(), (std::vector<access>{wr(ENABLE, 0x10), rd(ENABLE, 0xFF)}));
    EXPECT_EQ(par_is_open, 0);
    EXPECT_EQ(par_interface, 1);
    // The card's addresses stay recorded and its enable register keeps 0x10.
    EXPECT_EQ(par_data_port, 0x140);
    EXPECT_EQ(par_status_port, 0x141);
    EXPECT_EQ(par_ctrl_port, 0x142);
    EXPECT_EQ(par_double::register_value(ENABLE), 0x10);

    par_double::clear_log();
    // The recorded card interface is not enough for a close: with par_is_open at 0 it does
    // nothing, and the enable register is left as it was.
    EXPECT_EQ(par_close(), 0);
    EXPECT_TRUE(logged().empty());
}

TEST_F(opening, OpenWhileOpenChangesNothingAndTheNextCloseFollowsTheRecordedInterface) {
    ASSERT_EQ(par_open(0, 0), 1);
    // Set after the open, because a successful printer-port open empties the ring. The refused
    // opens below must leave these bytes alone.
    hold_ring_bytes();
    const struct {
        const char *name;
        int16_t (*call)();
    } opens[] = {
        {"par_open(0, 0)", [] { return par_open(0, 0); }},
        {"par_open_printer(1)", [] { return par_open_printer(1); }},
        {"par_open_card()", [] { return par_open_card(); }},
        {"par_open(1, 0)", [] { return par_open(1, 0); }},
    };
    // The order of the table matters: par_open(1, 0) comes last, so the card is the recorded
    // interface when the loop ends.
    for (const auto &o : opens) {
        SCOPED_TRACE(o.name);
        par_double::clear_log();
        EXPECT_EQ(o.call(), 0);
        EXPECT_TRUE(logged().empty());
        EXPECT_EQ(par_is_open, 1);
        EXPECT_EQ(par_data_port, 0x378);
        EXPECT_EQ(par_status_port, 0x379);
        EXPECT_EQ(par_ctrl_port, 0x37A);
        EXPECT_EQ(par_saved_ctrl, 0x0C) << "the 0 now in the control register is not saved";
        EXPECT_EQ(par_ring_used, 3);
    }
    // The refused par_open(1, 0) recorded the card: the close is the card's,
    // on the printer port's addresses.
    EXPECT_EQ(par_interface, 1);
    par_double::clear_log();
    EXPECT_EQ(par_close(), 1);
    // The addresses and the saved 0x0C come from the open that succeeded, and only the final write
    // to the enable register comes from the recorded interface.
    EXPECT_EQ(logged(), (std::vector<access>{wr(0x378, 0x00), wr(0x37A, 0x0C), wr(ENABLE, 0x00)}));
    EXPECT_EQ(par_is_open, 0);
}

}  // namespace
