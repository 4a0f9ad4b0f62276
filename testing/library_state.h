// Puts the library's static state back to its program-start values, so
// that each test begins with the link closed, nothing held and a clear
// last-status word, and installs the test double as the port backend.
// Part of the testing library (parlink_testing).
#ifndef PARLINK_TESTING_LIBRARY_STATE_H
#define PARLINK_TESTING_LIBRARY_STATE_H

namespace support {
void reset_library();
}

#endif
