// The `check` subcommand: a wiring test for a new cable.  Both ends run
// it; each drives the timed pattern of check_pattern.h on its five lines
// and reads the other end's on its five incoming lines at the same time,
// through nothing but par_open, par_put_data, par_get_status and
// par_close, so it works on every backend.  Once it has recognised the
// other end's pattern it goes on driving its own for two more cycles, for
// an end that started later or was held up, and then prints a table of
// its incoming lines: good, stuck low or high, or crossed with another.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "check_pattern.h"
#include "link.h"
#include "parlink/parlink.h"
#include "tool.h"

namespace parlink_tool {

namespace {

using clock = std::chrono::steady_clock;

// The lines are read and the pattern driven once a millisecond: fine
// enough for 40 ms slots, and the process sleeps in between.
constexpr std::chrono::microseconds reading_interval{1000};
constexpr int64_t cycles_after_recognised = 2;
constexpr int64_t micros_per_second = 1000000;

// Where each incoming line comes from and arrives: the other end's data
// pin and this end's status pin on a standard printer adapter.
constexpr int pin_there[check::line_count] = {2, 3, 4, 5, 6};
constexpr int pin_here[check::line_count] = {15, 13, 12, 10, 11};

// This end's side of the pattern.  A slot lasts its full length from the
// moment it was driven, so a pause of this process delays the rest of the
// cycle (which the other end then sees off the slot grid) and never skips
// a slot.
class pattern_driver {
public:
    void drive(int64_t now_us) {
        if (!started_) {
            started_ = true;
            slot_start_us_ = now_us;
            put(check::pattern_slot(slot_));
            return;
        }
        if (now_us - slot_start_us_ < check::slot_us) return;
        slot_ = (slot_ + 1) % check::slots_per_cycle;
        slot_start_us_ += check::slot_us;
        if (now_us - slot_start_us_ >= check::slot_us) slot_start_us_ = now_us;  // held up: start afresh
        put(check::pattern_slot(slot_));
    }

private:
    void put(uint8_t lines) {
        if (lines != driven_) par_put_data(lines);
        driven_ = lines;
    }

    bool started_ = false;
    int slot_ = 0;
    int64_t slot_start_us_ = 0;
    int driven_ = -1;
};

void print_table(const std::array<check::verdict, check::line_count> &verdicts) {
    std::printf("line  wire (pin there -> pin here)  verdict\n");
    for (int line = 0; line < check::line_count; ++line) {
        std::printf("D%d    %2d -> %-2d                      %s\n", line, pin_there[line], pin_here[line],
                    check::verdict_words(verdicts[static_cast<size_t>(line)]).c_str());
    }
}

}  // namespace

int run_check(const options &opts, arguments) {
    open_link link(opts);
    if (!link.ok()) return exit_failed;

    const clock::time_point start = clock::now();
    const auto micros_since_start = [start] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count());
    };
    pattern_driver driver;
    check::pattern_reader reader;
    int64_t finish_us = -1;
    clock::time_point next_reading = start;
    for (;;) {
        driver.drive(micros_since_start());
        uint8_t status = 0;
        par_get_status(&status);
        const int64_t now_us = micros_since_start();
        reader.observe(now_us, check::lines_from_status(status));
        if (finish_us < 0 && reader.recognised()) {
            finish_us = now_us + cycles_after_recognised * check::cycle_us;
        }
        if (finish_us >= 0 ? now_us >= finish_us : now_us / micros_per_second > opts.timeout_s) break;
        next_reading += reading_interval;
        const clock::time_point now = clock::now();
        if (next_reading < now) next_reading = now;  // late: no burst of readings to catch up
        std::this_thread::sleep_until(next_reading);
    }

    const auto verdicts = reader.verdicts();
    int faulty = 0;
    for (const check::verdict &v : verdicts) faulty += v.what == check::verdict::kind::good ? 0 : 1;
    print_table(verdicts);
    if (!reader.recognised()) {
        report_problem("the other end's check pattern did not come within " + std::to_string(opts.timeout_s) +
                       " s; is `parlink check` running there?  The table shows only which lines never moved.");
        return exit_failed;
    }
    if (faulty == 0) {
        std::printf("all five lines are good\n");
        return exit_ok;
    }
    std::printf("%d of the five lines %s faulty\n", faulty, faulty == 1 ? "is" : "are");
    return exit_failed;
}

}  // namespace parlink_tool
