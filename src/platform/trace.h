// Trace output: every line the program writes goes through these two calls.
//
// Each writes one whole line to standard output and flushes it at once, so a
// reader sees a line as soon as it happens, whichever thread wrote it. Wide
// strings ("%ls") are written in the locale's encoding; on POSIX a name's
// bytes that are not valid there (carried as U+DC00 + byte) are written back
// as the original bytes. Any thread may call them.
#pragma once

#include "platform.h"

// The line-writing call: the text, then a newline.
void TraceLine(const char* pszLine);

// The formatted call: printf formatting; the format brings its own "\n".
void TraceFormat(const char* pszFormat, ...) PLATFORM_PRINTF_FORMAT(1, 2);
