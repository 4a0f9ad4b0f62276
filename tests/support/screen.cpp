// Cutting a terminal screen into the lines it draws; see screen.h.
#include "support/screen.h"

namespace support {

std::vector<std::string> screen_drawings(const std::string &screen) {
    std::vector<std::string> drawings;
    std::string drawing;
    for (const char c : screen + "\r") {
        if (c != '\r' && c != '\n') {
            drawing.push_back(c);
            continue;
        }
        if (const size_t at = drawing.find("\x1b[K"); at != std::string::npos) drawing.erase(at);
        drawings.push_back(drawing);
        drawing.clear();
    }
    return drawings;
}

}  // namespace support
