// The console texts: each stored byte string is the Shift-JIS form of the
// Japanese text it stands for, checked by converting it back with iconv.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>

#include "sample/texts.h"

namespace {

std::string shift_jis_to_utf8(const std::string &text) {
    iconv_t converter = iconv_open("UTF-8", "CP932");
    if (converter == reinterpret_cast<iconv_t>(-1)) return "(no converter)";
    std::string in = text;
    std::string out(text.size() * 3 + 1, '\0');
    char *in_next = in.data();
    char *out_next = out.data();
    size_t in_left = in.size();
    size_t out_left = out.size();
    const size_t result = iconv(converter, &in_next, &in_left, &out_next, &out_left);
    iconv_close(converter);
    if (result == static_cast<size_t>(-1)) return "(not Shift-JIS)";
    out.resize(out.size() - out_left);
    return out;
}

struct text_case {
    const char *name;
    const char *stored;
    const char *meant;
};

const text_case text_cases[] = {
    {"PressKey", text_press_key, "\r\nキーを押して下さい\r\n"},
    {"LinkStart", text_link_start, "\r\nパラレル・リンク通信開始\r\n"},
    {"CommandSend", text_command_send, "コマンド送信"},
    {"CommandRcv", text_command_rcv, "コマンド受信"},
    {"Success", text_success, "：成功\r\n"},
    {"FileSend", text_file_send, "ファイル送信"},
    {"FileSent", text_file_sent, "\r\nファイル送信成功\r\n"},
    {"FileRcv", text_file_rcv, "ファイル受信"},
    {"FileReceived", text_file_received, "\r\nファイル受信成功\r\n"},
};

// Test names and failure messages show a case by its name.
void PrintTo(const text_case &c, std::ostream *out) { *out << c.name; }

class TextTest : public testing::TestWithParam<text_case> {};

TEST_P(TextTest, IsShiftJisOfItsJapanese) {
    EXPECT_EQ(shift_jis_to_utf8(GetParam().stored), GetParam().meant);
}

INSTANTIATE_TEST_SUITE_P(Console, TextTest, testing::ValuesIn(text_cases),
                         [](const testing::TestParamInfo<text_case> &param_info) { return param_info.param.name; });

}  // namespace
