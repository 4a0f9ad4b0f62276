// A client program that reaches for one of the library's own headers.  It
// must not compile with what the sample program is given: clients see the
// public header only.
#include "parlink/port/port.h"

int main() { return 0; }
