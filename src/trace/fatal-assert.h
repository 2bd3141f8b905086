// A check of an internal invariant that stays on in every build type.
//
// The runtime's assert() disappears under NDEBUG, but a watch pointer that
// arrives null through a queued request or an overlapped block means the
// program's own bookkeeping is broken, and going on would only corrupt it
// further. SW_ASSERT first writes the trace lines still pending (they tell
// what led here), then reports the expression, the source file and the line
// on standard error (where the program otherwise writes only that its
// standard output failed) and aborts.
// Any module and any thread may use it.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "trace/trace.h"

#define SW_ASSERT(expr)                                                                  \
    do {                                                                                 \
        if (!(expr)) {                                                                   \
            TraceFlush();                                                                \
            fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", #expr, __FILE__, \
                    __LINE__);                                                           \
            fflush(stderr);                                                              \
            abort();                                                                     \
        }                                                                                \
    } while (0)
