// The lines a terminal screen shows after a run that redraws its progress
// in place: the tests of the tool's screen check each of them, e.g. that
// none runs past the width.
#ifndef PARLINK_TESTS_SUPPORT_SCREEN_H
#define PARLINK_TESTS_SUPPORT_SCREEN_H

#include <string>
#include <vector>

namespace support {

// SCREEN, the bytes written to the terminal, cut at every carriage return
// and newline (and at its end) into the lines drawn, each without the
// "erase to the end of the line" sequence and what follows it.  Empty
// lines are kept.
std::vector<std::string> screen_drawings(const std::string &screen);

}  // namespace support

#endif
