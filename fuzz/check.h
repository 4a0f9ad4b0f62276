// The check of the session's and the mount's fuzz targets: a condition
// that fails is printed with its line and aborts, which libFuzzer reports
// as a finding.
#ifndef PARLINK_FUZZ_CHECK_H
#define PARLINK_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define CHECK(condition)                                                                \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

#endif
