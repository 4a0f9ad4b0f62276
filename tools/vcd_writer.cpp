// Writing a value change dump as changes come; see vcd_writer.h for the
// subset of the format that is written and why.
#include "vcd_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace parlink_tool {

namespace {

// Wire i is named by the printable character '!' + i in the value changes.
constexpr char first_wire_code = '!';

// Needs wire below max_wires: the codes then run from '!' (33) to '@' (64), one printable
// character each.
char wire_code(size_t wire) { return static_cast<char>(first_wire_code + wire); }

int level_of(uint32_t levels, size_t wire) { return (levels >> wire) & 1U; }

}  // namespace

vcd_writer::~vcd_writer() {
    if (file_ != nullptr) std::fclose(file_);
}

// Gives false in every case, so that a caller can return its result directly; the message uses
// path_, which open therefore sets first.
bool vcd_writer::fail(const std::string &what) {
    error_ = what + " " + path_ + ": " + std::strerror(errno);
    return false;
}

bool vcd_writer::open(const std::string &path, const std::string &scope,
                      const std::vector<std::string> &names, const std::string &comment,
                      uint32_t levels) {
    path_ = path;
    // Names past the 32nd are dropped, which keeps every shift in level_of within the 32-bit word.
    wire_count_ = names.size() < max_wires ? names.size() : max_wires;
    levels_ = levels;
    last_time_us_ = 0;
    changes_ = 0;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) return fail("cannot create");
    std::fprintf(file_,
                 "$version parlink $end\n"
                 "$comment %s $end\n"
                 "$timescale 1 us $end\n"
                 "$scope module %s $end\n",
                 comment.c_str(), scope.c_str());
    for (size_t wire = 0; wire < wire_count_; ++wire) {
        std::fprintf(file_, "$var wire 1 %c %s $end\n", wire_code(wire), names[wire].c_str());
    }
    std::fputs("$upscope $end\n$enddefinitions $end\n#0\n", file_);
    for (size_t wire = 0; wire < wire_count_; ++wire) {
        std::fprintf(file_, "%d%c\n", level_of(levels, wire), wire_code(wire));
    }
    return flush();
}

void vcd_writer::change(uint64_t time_us, uint32_t levels) {
    // The exclusive or leaves a 1 for each wire that differs: 0b0110 against 0b0011 gives 0b0101,
    // wires 0 and 2.
    const uint32_t changed = levels ^ levels_;
    if (file_ == nullptr || changed == 0) return;
    // Time 0 is taken by the levels that open wrote, so a first change at 0 goes to 1. After a
    // change at 100, two more at 100 go to 101 and 102.
    last_time_us_ = time_us > last_time_us_ ? time_us : last_time_us_ + 1;
    std::fprintf(file_, "#%" PRIu64 "\n", last_time_us_);
    for (size_t wire = 0; wire < wire_count_; ++wire) {
        if (level_of(changed, wire) != 0) {
            std::fprintf(file_, "%d%c\n", level_of(levels, wire), wire_code(wire));
        }
    }
    levels_ = levels;
    ++changes_;
}

bool vcd_writer::flush() {
    if (file_ == nullptr) return true;
    // The results of the fprintf calls are not looked at; the stream's error flag stays set after
    // a failed write and is found here.
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) return fail("cannot write");
    return true;
}

bool vcd_writer::close(uint64_t time_us) {
    if (file_ == nullptr) return true;
    // Viewers take the last time stamp as the end of the trace.
    std::fprintf(file_, "#%" PRIu64 "\n", time_us > last_time_us_ ? time_us : last_time_us_ + 1);
    bool ok = flush();
    // The stream is closed even after a failed flush, whose reason is then kept.
    if (std::fclose(file_) != 0 && ok) ok = fail("cannot write");
    // Keeps the destructor from closing the stream a second time.
    file_ = nullptr;
    return ok;
}

}  // namespace parlink_tool
