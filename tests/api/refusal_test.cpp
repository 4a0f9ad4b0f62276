// Every public transfer operation refuses a closed link (-99, before it
// looks at the time limit) and a time limit outside 0 to 60 seconds (-4),
// leaves that code in the last-status word and touches no line.
#include <functional>
#include <string>

#include "api/api_fixture.h"

namespace api_test {
namespace {

struct operation {
    const char *name;
    std::function<int16_t(int16_t time_limit)> call;
};

// Each call also checks that its caller's storage was left alone.
const operation operations[] = {
    {"par_send_buf",
     [](int16_t limit) {
         const bytes data = pattern(10);
         return par_send_buf(data.data(), 10, limit);
     }},
    {"par_rcv_buf",
     [](int16_t limit) {
         bytes buffer(2048, 0xEE);
         int16_t length = -9;
         const int16_t result = par_rcv_buf(buffer.data(), &length, limit);
         EXPECT_EQ(length, -9);
         EXPECT_EQ(buffer, bytes(2048, 0xEE));
         return result;
     }},
    {"par_send_file",
     [](int16_t limit) {
         std::FILE *stream = temp_file(pattern(17));
         const int16_t result = par_send_file(stream, record, limit);
         std::fclose(stream);
         return result;
     }},
    {"par_rcv_file",
     [](int16_t limit) {
         std::FILE *stream = temp_file({});
         const int16_t result = par_rcv_file(stream, record, limit);
         EXPECT_TRUE(contents_of(stream).empty());
         std::fclose(stream);
         return result;
     }},
    {"par_send_line", [](int16_t limit) { return par_send_line("DIR", limit); }},
    {"par_wait_reply", [](int16_t limit) { return par_wait_reply(limit); }},
    {"par_wait_prompt", [](int16_t limit) { return par_wait_prompt(limit); }},
    {"par_command", [](int16_t limit) { return par_command("DIR", limit); }},
};

TEST(Refusals, AClosedLinkOrABadTimeLimitIsRefusedBeforeTheLines) {
    const struct {
        bool open;
        int16_t time_limit;
        int16_t status;
        int16_t error_number;
    } situations[] = {
        {false, 5, -99, -2},
        {false, 99, -99, -2},  // the open flag is tested first
        {true, -1, -4, -1},
        {true, 61, -4, -1},
    };
    for (const operation &op : operations) {
        for (const auto &s : situations) {
            SCOPED_TRACE(testing::Message() << op.name << (s.open ? ", open" : ", closed") << ", time limit "
                                            << s.time_limit);
            open_link();
            if (!s.open) {
                ASSERT_EQ(par_close(), 1);
            }
            par_double::clear_log();
            par_last_error = 7;
            EXPECT_EQ(op.call(s.time_limit), 0);
            EXPECT_EQ(par_get_error(), s.status);
            EXPECT_EQ(par_error_code(), s.error_number);
            EXPECT_TRUE(par_double::log().empty()) << par_double::log().size() << " accesses";
            EXPECT_TRUE(recorded().empty());
        }
    }
}

}  // namespace
}  // namespace api_test
