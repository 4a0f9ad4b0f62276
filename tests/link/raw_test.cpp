// Raw register access: nothing touched on a closed link, exactly one
// access at the open interface's registers otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace {

using par_double::access;
using par_double::rd;
using par_double::status_for;
using par_double::wr;

// Strips the times from the double's log, so that expected accesses can be written as plain rd and
// wr values. The tests start from a reset library, set the peer's lines, make their calls and
// compare the whole log, so an extra, missing or reordered access fails.
std::vector<access> logged() { return par_double::without_times(par_double::log()); }

class raw_access : public ::testing::Test {
protected:
    void SetUp() override { support::reset_library(); }
};

TEST_F(raw_access, OnAClosedLinkNothingIsTouched) {
    par_double::set_peer(0x10);  // a raised strobe that must not be seen
    // A recognisable value: the refused call must return -99 without writing through the pointer.
    uint8_t status = 0x5A;
    EXPECT_EQ(par_get_status(&status), -99);
    EXPECT_EQ(status, 0x5A);
    EXPECT_EQ(par_put_data(0x11), -99);
    // The busy check answers 0 here, not -99, although the raised strobe would read as busy on an
    // open link.
    EXPECT_EQ(par_check_busy(), 0);
    EXPECT_TRUE(logged().empty());
}

TEST_F(raw_access, OnAnOpenLinkEachCallIsOneAccessAtTheOpenInterface) {
    struct row {
        const char *name;
        int16_t (*open)();
        uint16_t base;
    };
    const row rows[] = {
        {"printer 0", [] { return par_open_printer(0); }, 0x378},
        {"printer 1", [] { return par_open_printer(1); }, 0x278},
        {"printer 2", [] { return par_open_printer(2); }, 0x3BC},
        {"card", [] { return par_open_card(); }, 0x140},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        support::reset_library();
        ASSERT_EQ(r.open(), 1);
        const uint16_t data = r.base, status_port = static_cast<uint16_t>(r.base + 1);

        par_double::set_peer(0x1A);
        // Drops what opening logged, so the comparison below covers just the two calls.
        par_double::clear_log();
        uint8_t status = 0;
        EXPECT_EQ(par_get_status(&status), 0);
        EXPECT_EQ(status, status_for(0x1A));
        EXPECT_EQ(par_put_data(0xE7), 0);  // written as given, bits 5-7 too
        // For the card that is a read at 0x141, then a write at 0x140.
        EXPECT_EQ(logged(), (std::vector<access>{rd(status_port, status_for(0x1A)), wr(data, 0xE7)}));

        // Busy while the peer's strobe is raised (status bit 7 reads 0).
        const struct {
            uint8_t peer;
            int16_t busy;
        } peers[] = {{0x10, 1}, {0x1F, 1}, {0x00, 0}, {0x0F, 0}};
        // 0x0F against 0x10 shows that bit 4 alone decides; the four lower lines change nothing.
        for (const auto &p : peers) {
            par_double::set_peer(p.peer);
            par_double::clear_log();
            EXPECT_EQ(par_check_busy(), p.busy) << "peer lines " << int{p.peer};
            EXPECT_EQ(logged(), (std::vector<access>{rd(status_port, status_for(p.peer))}));
        }
    }
}

}  // namespace
