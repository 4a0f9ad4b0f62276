// The library's words for messages: a phrase for every status code, and
// where the port is, for the open link and for the port a closed link
// would open on, with every way the caller's room can be too small.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "parlink/api/api.h"
#include "testing/double.h"
#include "testing/library_state.h"

namespace {

// Checks the two calls that give a program text about the link: par_status_text turns a status
// word into a fixed phrase, and par_where writes the port's description into the caller's room.
// Both are held to leave the registers and the last-status word alone, so a program can build a
// message without losing the status it reports. The reset before each test gives a closed link, an
// empty log and a status word of 0.
class words : public ::testing::Test {
protected:
    void SetUp() override { support::reset_library(); }
};

TEST_F(words, EveryStatusCodeHasItsOwnPhraseAndEveryOtherValueASensibleOne) {
    const int16_t codes[] = {PAR_OK,
                             PAR_ERR_TIME_LIMIT,
                             PAR_ERR_BROKE_OFF,
                             PAR_ERR_ARGUMENT,
                             PAR_ERR_BAD_FRAMES,
                             PAR_ERR_FILE_SHORT,
                             PAR_ERR_FILE_READ,
                             PAR_ERR_FILE_WRITE,
                             PAR_ERR_REPLY_PERCENT,
                             PAR_ERR_REPLY_QUESTION,
                             PAR_ERR_NOT_OPEN};
    // Samples of the two shared phrases, one for unlisted negative values and one for positive
    // counts; the loops below compare against them.
    const std::string unknown = par_status_text(-1);
    const std::string count = par_status_text(1);
    EXPECT_EQ(unknown, "unknown status");
    EXPECT_NE(count.find("byte count"), std::string::npos) << count;
    std::set<std::string> seen;
    for (const int16_t code : codes) {
        const char *text = par_status_text(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::strlen(text), 10u) << code;
        EXPECT_NE(text, unknown) << code;
        EXPECT_NE(text, count) << code;
        // insert reports false in second when the phrase is already in the set, which is how a
        // duplicate shows.
        EXPECT_TRUE(seen.insert(text).second) << "two codes share \"" << text << "\"";
    }
    EXPECT_STREQ(par_status_text(PAR_ERR_TIME_LIMIT), "the time limit passed");
    EXPECT_STREQ(par_status_text(PAR_ERR_NOT_OPEN), "the link is not open");
    // The values sit close to real codes, such as -98 and -100 around -99, so a range test in
    // place of exact matches would fail.
    for (const int other : {-1, -6, -19, -23, -98, -100, int{INT16_MIN}}) EXPECT_EQ(par_status_text(static_cast<int16_t>(other)), unknown);
    for (const int received : {1, 5, 2048, int{INT16_MAX}}) EXPECT_EQ(par_status_text(static_cast<int16_t>(received)), count);
    EXPECT_TRUE(par_double::log().empty());
    EXPECT_EQ(par_get_error(), 0);
}

// On the double, whose words name its registers: the open link's port, or
// printer port 0 while the link is closed, without a register touched.
TEST_F(words, WhereNamesTheOpenPortOrTheOneAClosedLinkWouldOpen) {
    const struct {
        const char *name;
        int16_t (*open)();
        const char *where;
    } rows[] = {
        {"closed", [] { return int16_t{1}; }, "the double backend's registers at 0x378"},
        {"par_open(0, 0)", [] { return par_open(0, 0); }, "the double backend's registers at 0x378"},
        {"printer port 2", [] { return par_open_printer(2); }, "the double backend's registers at 0x3BC"},
        {"the card", [] { return par_open(1, 0); }, "the double backend's registers at 0x140"},
        {"a refused open", [] { return static_cast<int16_t>(1 - par_open_printer(3)); },
         "the double backend's registers at 0x378"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        support::reset_library();
        ASSERT_EQ(r.open(), 1);
        par_double::clear_log();
        // A value other than 0, so that storing a success here would show.
        par_last_error = 5;
        char text[PAR_WHERE_BYTES];
        const int16_t length = par_where(text, sizeof text);
        EXPECT_STREQ(text, r.where);
        EXPECT_EQ(length, static_cast<int16_t>(std::strlen(r.where)));
        EXPECT_TRUE(par_double::log().empty());
        EXPECT_EQ(par_get_error(), 5);
    }
    par_close();
    char text[PAR_WHERE_BYTES];
    par_where(text, sizeof text);
    EXPECT_STREQ(text, "the double backend's registers at 0x378") << "closed again: printer port 0";
}

TEST_F(words, WhereRefusesRoomThatIsMissingOrTooSmall) {
    const std::string full = "the double backend's registers at 0x378";
    // The text has 39 characters, so 40 bytes hold it with its terminator, while the returned
    // length is 39.
    const auto exact = static_cast<int16_t>(full.size() + 1);
    char text[64];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(par_where(text, exact), static_cast<int16_t>(full.size()));
    EXPECT_EQ(text, full);
    std::memset(text, 'x', sizeof text);
    // With 39 bytes the terminator has no place, so the call refuses and leaves an empty string.
    EXPECT_EQ(par_where(text, static_cast<int16_t>(exact - 1)), PAR_ERR_ARGUMENT);
    EXPECT_EQ(text[0], '\0') << "no cut text to mistake for the whole";
    EXPECT_EQ(text[1], 'x') << "nothing written past the room";
    std::memset(text, 'x', sizeof text);
    // Zero or negative room cannot take even the terminator, so the buffer must stay as it was.
    EXPECT_EQ(par_where(text, 0), PAR_ERR_ARGUMENT);
    EXPECT_EQ(par_where(text, -1), PAR_ERR_ARGUMENT);
    EXPECT_EQ(text[0], 'x') << "no room, nothing written";
    EXPECT_EQ(par_where(nullptr, 64), PAR_ERR_ARGUMENT);
}

}  // namespace
