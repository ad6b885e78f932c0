#pragma once
// libmpack's header is plain C without C++ linkage guards, and it defines `bool` as a macro
// when none exists; include it only through this file.

extern "C" {
#include <mpack.h>
}
#ifdef bool
#undef bool
#endif
