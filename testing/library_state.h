// Puts the library's static state back to its program-start values, so
// that each test begins with the link closed, nothing held and a clear
// last-status word, and installs the test double as the port backend.
#ifndef PARLINK_TESTS_SUPPORT_LIBRARY_STATE_H
#define PARLINK_TESTS_SUPPORT_LIBRARY_STATE_H

namespace support {
void reset_library();
}

#endif
