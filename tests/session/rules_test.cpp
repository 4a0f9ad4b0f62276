// The rules of version 2 that only a running end shows, in one process
// over the memory seams: sessions and tags across hellos, the hello's
// versions, stray frames, restarts, no server, plain transfers into a
// serving end, and the operations of a mounted folder.
#include <gtest/gtest.h>

#include "in_memory.h"

namespace {

}  // namespace
