// Whole transfers between two processes over the simulated cable: files of
// each chunk pattern and 1 MiB of random bytes with both sides' progress
// calls, a read error part way through the sending file, a receiving
// stream that cannot be written, held bytes handed to a buffer receive at
// once, and line commands with their replies and the prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "api/api_fixture.h"
#include "testing/library_state.h"
#include "support/two_ends.h"

namespace api_test {
namespace {

constexpr int16_t LIMIT_S = 10;
constexpr unsigned HANG_GUARD_S = 120;
constexpr uint32_t GIVE_UP_MS = 20000;  // guards against a hang, measures nothing

// What one end tells the parent: the result of its main call, the
// last-status word and error number after it, its progress calls, and
// whatever else its script noted.
struct report {
    long result = -100;
    long status = 0;
    long error = 0;
    calls progress;
    std::vector<long> notes;
};

void take_outcome(report &r, long result) {
    r.result = result;
    r.status = par_get_error();
    r.error = par_error_code();
}

bool write_report(const std::string &path, const report &r) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) return false;
    std::fprintf(out, "%ld %ld %ld %zu %zu\n", r.result, r.status, r.error, r.progress.size(), r.notes.size());
    for (const call &c : r.progress) std::fprintf(out, "%d %d\n", c.total, c.count);
    for (long n : r.notes) std::fprintf(out, "%ld\n", n);
    return std::fclose(out) == 0;
}

bool read_report(const std::string &path, report &r) {
    std::FILE *in = std::fopen(path.c_str(), "r");
    if (in == nullptr) return false;
    size_t progress = 0, notes = 0;
    bool ok = std::fscanf(in, "%ld %ld %ld %zu %zu", &r.result, &r.status, &r.error, &progress, &notes) == 5;
    for (size_t i = 0; ok && i < progress; ++i) {
        call c{};
        ok = std::fscanf(in, "%d %d", &c.total, &c.count) == 2;
        r.progress.push_back(c);
    }
    for (size_t i = 0; ok && i < notes; ++i) {
        long n = 0;
        ok = std::fscanf(in, "%ld", &n) == 1;
        r.notes.push_back(n);
    }
    std::fclose(in);
    return ok;
}

bytes read_file(const std::string &path) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) return {};
    bytes out = contents_of(in);
    std::fclose(in);
    return out;
}

bool write_file(const std::string &path, const bytes &contents) {
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(contents.data(), 1, contents.size(), out) == contents.size();
    return std::fclose(out) == 0 && written;
}

using script = std::function<void(report &)>;

class CableExchange : public support::two_ends_fixture {
protected:
    CableExchange() : two_ends_fixture("api", HANG_GUARD_S) {}

    void prepare_end(int) override { recorded().clear(); }

    // Runs the two ends as two processes on this test's own cable, each
    // with the link open on the first printer port, and collects their
    // reports.
    void run(const script &end_a, const script &end_b, report &a, report &b) {
        const auto ends = run_ends(reporting(end_a, path("report-a")), reporting(end_b, path("report-b")));
        finish(ends[0], "end A");
        finish(ends[1], "end B");
        ASSERT_TRUE(read_report(path("report-a"), a)) << "end A left no report";
        ASSERT_TRUE(read_report(path("report-b"), b)) << "end B left no report";
    }

private:
    // The end's script, then its report with the progress calls it saw.
    static support::end_script reporting(const script &body, const std::string &report_path) {
        return [&body, report_path](std::string &) {
            report r;
            body(r);
            r.progress = recorded();
            return write_report(report_path, r) ? 0 : 91;
        };
    }
    static void finish(const support::end_result &r, const char *name) {
        ASSERT_TRUE(r.end.exited) << name << " ended by signal " << r.end.signal_number;
        EXPECT_EQ(r.end.exit_status, 0) << name << " could not open the link or report";
    }
};

script send_file(const std::string &source, par_progress_fn progress = record) {
    return [source, progress](report &r) {
        std::FILE *in = std::fopen(source.c_str(), "rb");
        if (in == nullptr) return;
        take_outcome(r, par_send_file(in, progress, LIMIT_S));
        std::fclose(in);
    };
}

script receive_file(const std::string &target) {
    return [target](report &r) {
        std::FILE *out = std::fopen(target.c_str(), "wb");
        if (out == nullptr) return;
        take_outcome(r, par_rcv_file(out, record, LIMIT_S));
        std::fclose(out);
    };
}

void put_length(bytes &contents) {
    const auto length = static_cast<uint32_t>(contents.size());
    for (int k = 0; k < 4; ++k) contents[4 + static_cast<size_t>(k)] = static_cast<uint8_t>(length >> (8 * k));
}

// ---- Files arriving whole ------------------------------------------------

struct file_case {
    const char *name;
    size_t length;
    bool random;
    bool holds_its_length;  // bytes 4 to 7: the length, so both totals agree
};

bytes contents_for(const file_case &c) {
    bytes contents = pattern(c.length, 1);
    if (c.random) {
        std::mt19937 generator(20240611);
        for (uint8_t &b : contents) b = static_cast<uint8_t>(generator());
    }
    if (c.holds_its_length) put_length(contents);
    return contents;
}

class FileCrossing : public CableExchange, public ::testing::WithParamInterface<file_case> {};

TEST_P(FileCrossing, ArrivesByteForByteWithBothSidesProgressCalls) {
    const bytes contents = contents_for(GetParam());
    ASSERT_TRUE(write_file(path("source"), contents));
    report sent, received;
    run(send_file(path("source")), receive_file(path("received")), sent, received);

    const auto length = static_cast<int64_t>(contents.size());
    const calls sender_calls = chunk_calls(length, static_cast<int32_t>(length));
    EXPECT_EQ(sent.result, 1);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(sent.error, 0);
    EXPECT_EQ(sent.progress, sender_calls);

    const int32_t last = sender_calls.back().count;
    EXPECT_EQ(received.result, 1);
    EXPECT_EQ(received.status, last);
    EXPECT_EQ(received.error, last == 0 ? 0 : 999);
    EXPECT_EQ(received.progress, chunk_calls(length, total_in(contents)));
    EXPECT_TRUE(read_file(path("received")) == contents) << "the received file differs";
}

INSTANTIATE_TEST_SUITE_P(Files, FileCrossing,
                         ::testing::Values(file_case{"17_bytes", 17, false, true},
                                           file_case{"16_plus_2048_bytes", 16 + 2048, false, false},
                                           file_case{"16_plus_2_x_2048_plus_100_bytes", 16 + 2 * 2048 + 100, false,
                                                     true},
                                           file_case{"1_MiB_random", 1 << 20, true, false}),
                         [](const ::testing::TestParamInfo<file_case> &test) { return std::string(test.param.name); });

// ---- Failing streams ---------------------------------------------------------

std::FILE *breaking_stream = nullptr;
int unreadable_fd = -1;

// After the first chunk, the stream's descriptor is swapped for one open
// for writing only, so the stream's next read from the file fails.
void record_then_break_reads(int32_t total, int32_t count) {
    record(total, count);
    if (recorded().size() == 1) dup2(unreadable_fd, fileno(breaking_stream));
}

// The bytes read before the error do not go out as a last chunk: the peer
// would complete a shorter file.  It fails on its time limit instead,
// keeping what it had written.
TEST_F(CableExchange, AReadErrorPartWaySendsNothingMoreAndThePeerFailsOnItsTimeLimit) {
    bytes contents = pattern(16 + 2 * 2048 + 100, 2);
    put_length(contents);
    ASSERT_TRUE(write_file(path("source"), contents));
    const std::string source = path("source");
    const script sender = [source](report &r) {
        static char stream_buffer[1000];  // what was read before the error: less than a chunk
        breaking_stream = std::fopen(source.c_str(), "rb");
        unreadable_fd = open(source.c_str(), O_WRONLY);
        if (breaking_stream == nullptr || unreadable_fd < 0) return;
        std::setvbuf(breaking_stream, stream_buffer, _IOFBF, sizeof stream_buffer);
        take_outcome(r, par_send_file(breaking_stream, record_then_break_reads, LIMIT_S));
        std::fclose(breaking_stream);
    };
    report sent, received;
    run(sender, receive_file(path("received")), sent, received);

    EXPECT_EQ(sent.result, 0);
    EXPECT_EQ(sent.status, -21);
    EXPECT_EQ(sent.error, 11);
    EXPECT_EQ(sent.progress, (calls{{static_cast<int32_t>(contents.size()), 16}}));

    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.status, -2);
    EXPECT_EQ(received.progress, (calls{{total_in(contents), 16}}));
    const bytes first(contents.begin(), contents.begin() + 16);
    EXPECT_TRUE(read_file(path("received")) == first) << "not the first chunk alone";
}

// The receiving side fails on its first write, then takes the last chunk
// as a buffer so that the sending side completes.
TEST_F(CableExchange, AStreamThatCannotBeWrittenFailsTheReceive) {
    bytes contents = pattern(17, 3);
    put_length(contents);
    ASSERT_TRUE(write_file(path("source"), contents));
    const script receiver = [](report &r) {
        std::FILE *full = std::fopen("/dev/full", "wb");
        if (full == nullptr) return;
        std::setvbuf(full, nullptr, _IONBF, 0);
        take_outcome(r, par_rcv_file(full, record, LIMIT_S));
        std::fclose(full);
        bytes buffer(2048);
        int16_t length = -1;
        r.notes = {par_rcv_buf(buffer.data(), &length, LIMIT_S), length, buffer[0]};
    };
    report sent, received;
    run(send_file(path("source")), receiver, sent, received);

    EXPECT_EQ(received.result, 0);
    EXPECT_EQ(received.status, -22);
    EXPECT_EQ(received.error, 12);
    EXPECT_TRUE(received.progress.empty());
    EXPECT_EQ(received.notes, (std::vector<long>{1, 1, contents[16]}));
    EXPECT_EQ(sent.result, 1);
    EXPECT_EQ(sent.progress, (calls{{17, 16}, {0, 1}}));
}

// ---- Held bytes ------------------------------------------------------------

bool wait_until_calling() {
    const uint32_t start = clock_ms();
    while (par_is_calling() == 0) {
        if (clock_ms() - start > GIVE_UP_MS) return false;
    }
    return true;
}

// End B sends while end A waits to send: A takes B's frame in, sends its
// own, and its buffer receive then hands over the held bytes at once,
// with a time limit of 0 and B silent; the next such receive gives up.
TEST_F(CableExchange, ABufferReceiveGetsHeldBytesAtOnceWithTimeLimitZero) {
    const bytes ours = pattern(40, 4), held = pattern(300, 5);
    const script end_a = [&](report &r) {
        if (!wait_until_calling()) return;
        r.notes.push_back(par_send_buf(ours.data(), static_cast<int16_t>(ours.size()), LIMIT_S));
        r.notes.push_back(par_ring_count());
        bytes buffer(2048);
        int16_t length = -1;
        take_outcome(r, par_rcv_buf(buffer.data(), &length, 0));
        r.notes.push_back(length);
        r.notes.push_back(bytes(buffer.begin(), buffer.begin() + 300) == held);
        length = -1;
        r.notes.push_back(par_rcv_buf(buffer.data(), &length, 0));
        r.notes.push_back(par_get_error());
        r.notes.push_back(length);
    };
    const script end_b = [&](report &r) {
        take_outcome(r, par_send_buf(held.data(), static_cast<int16_t>(held.size()), LIMIT_S));
        bytes buffer(2048);
        int16_t length = -1;
        r.notes.push_back(par_rcv_buf(buffer.data(), &length, LIMIT_S));
        r.notes.push_back(length == static_cast<int16_t>(ours.size()) &&
                          bytes(buffer.begin(), buffer.begin() + length) == ours);
    };
    report a, b;
    run(end_a, end_b, a, b);

    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(b.notes, (std::vector<long>{1, true}));
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status, 300);
    EXPECT_EQ(a.error, 999);
    // sent, held; length, same bytes; then: nothing, -2, length untouched
    EXPECT_EQ(a.notes, (std::vector<long>{1, 300, 300, true, 0, -2, -1}));
}

// ---- Line commands -----------------------------------------------------------

// End A sends lines and commands; end B takes each as a buffer and notes
// its length and whether it is the line with CR LF, then sends the reply
// frames; last, B sends frames up to one with the prompt.
TEST_F(CableExchange, LinesCommandsAndThePromptCrossTheCable) {
    const std::string long_line(2046, 'L');
    const struct {
        std::string line;
        std::vector<std::string> reply;
        long command;  // -1: par_send_line alone
        long status;
    } rows[] = {
        {"", {}, -1, 0},
        {long_line, {}, -1, 0},
        {"DIR", {"OK!\r\n"}, 1, 5},
        {"DEL X", {"no such file\r\n", "%\r\n"}, 2, -31},
        {"COPY", {"", "?!"}, 3, -32},
    };
    const std::vector<std::string> prompt = {"!", "", "A>"};
    const script end_a = [&](report &r) {
        // Refused, so end B never sees it.
        r.notes.push_back(par_send_line(std::string(2047, 'x').c_str(), LIMIT_S));
        r.notes.push_back(par_get_error());
        for (const auto &row : rows) {
            r.notes.push_back(row.command < 0 ? par_send_line(row.line.c_str(), LIMIT_S)
                                              : par_command(row.line.c_str(), LIMIT_S));
            r.notes.push_back(par_get_error());
        }
        take_outcome(r, par_wait_prompt(LIMIT_S));
    };
    const script end_b = [&](report &r) {
        bytes buffer(2048);
        for (const auto &row : rows) {
            int16_t length = -1;
            r.notes.push_back(par_rcv_buf(buffer.data(), &length, LIMIT_S));
            r.notes.push_back(length);
            const std::string expected = row.line + "\r\n";
            r.notes.push_back(length >= 0 && std::string(buffer.begin(), buffer.begin() + length) == expected);
            for (const std::string &frame : row.reply) {
                r.notes.push_back(par_send_buf(reinterpret_cast<const uint8_t *>(frame.data()),
                                               static_cast<int16_t>(frame.size()), LIMIT_S));
            }
        }
        for (const std::string &frame : prompt) {
            r.notes.push_back(par_send_buf(reinterpret_cast<const uint8_t *>(frame.data()),
                                           static_cast<int16_t>(frame.size()), LIMIT_S));
        }
    };
    report a, b;
    run(end_a, end_b, a, b);

    std::vector<long> a_expected = {0, -4}, b_expected;
    for (const auto &row : rows) {
        a_expected.push_back(row.command < 0 ? 1 : row.command);
        a_expected.push_back(row.status);
        b_expected.insert(b_expected.end(), {1, static_cast<long>(row.line.size() + 2), true});
        b_expected.insert(b_expected.end(), row.reply.size(), 1);
    }
    b_expected.insert(b_expected.end(), prompt.size(), 1);
    EXPECT_EQ(a.notes, a_expected);
    EXPECT_EQ(b.notes, b_expected);
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.status, 2);
}

}  // namespace
}  // namespace api_test
