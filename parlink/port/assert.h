// Invariant checks for every layer of the library.  PAR_ASSERT costs one
// compare and stays on in every build type, since a broken invariant in a
// link means a wrong byte on someone's disk; PARLINK_NO_ASSERT (a compile
// option) turns the checks off.  A failed check prints one line naming the
// file, the line and the condition, and aborts.
#ifndef PARLINK_PORT_ASSERT_H
#define PARLINK_PORT_ASSERT_H

[[noreturn]] void port_assert_fail(const char *file, int line, const char *condition);

#ifdef PARLINK_NO_ASSERT
#define PAR_ASSERT(condition) static_cast<void>(0)
#else
#define PAR_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : port_assert_fail(__FILE__, __LINE__, #condition))
#endif

#endif
