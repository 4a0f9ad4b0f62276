// A value change dump (VCD) file of single-bit wires, written as changes
// happen: the line traces of `parlink monitor`.  The file keeps to what
// every viewer reads (GTKWave, PulseView, sigrok-cli): one flat scope,
// single-bit wires, every wire's value given explicitly at time 0, and a
// timescale of one microsecond.
#ifndef PARLINK_TOOLS_VCD_WRITER_H
#define PARLINK_TOOLS_VCD_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace parlink_tool {

class vcd_writer {
public:
    // At most this many wires, one bit each of a 32-bit level word.
    static constexpr size_t max_wires = 32;

    vcd_writer() = default;
    ~vcd_writer();
    vcd_writer(const vcd_writer &) = delete;
    vcd_writer &operator=(const vcd_writer &) = delete;

    // Creates or empties path and writes the header (the wires under
    // their names, in the scope `scope`, with `comment` above them) and
    // the levels at time 0, bit i of `levels` for wire i, and flushes it.
    // False with a reason in error() when the file cannot be written.
    bool open(const std::string &path, const std::string &scope,
              const std::vector<std::string> &names, const std::string &comment, uint32_t levels);

    // Records the wires whose levels differ from the last ones, at
    // `time_us` microseconds.  A change that comes in the same microsecond
    // as the one before (or earlier) is put one microsecond after it, so
    // that every state recorded keeps a time of its own.
    void change(uint64_t time_us, uint32_t levels);

    // Hands what is buffered to the file.
    bool flush();

    // Marks the end of the trace at `time_us` (so that the last levels
    // have a duration) and closes the file; false with a reason when
    // anything written was lost.
    bool close(uint64_t time_us);

    // Changes recorded since open, and the time of the last one.
    uint64_t changes() const { return changes_; }
    uint64_t last_time_us() const { return last_time_us_; }
    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &what);

    std::FILE *file_ = nullptr;
    std::string path_;
    size_t wire_count_ = 0;
    uint32_t levels_ = 0;
    uint64_t last_time_us_ = 0;
    uint64_t changes_ = 0;
    std::string error_;
};

}  // namespace parlink_tool

#endif
