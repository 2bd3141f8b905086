// The Windows trace output's conversion for files and pipes, open to tests.
//
// A console is written UTF-16 as the line was formatted; anything else gets
// the bytes of a code page, and only the characters the code page cannot
// hold become its default character - no best-fit look-alikes, nothing cut.
// Internal to src/platform.
#pragma once

#include <stddef.h>

#include "platform.h"

// A growing run of bytes; plain, no destructor (see TRACE_TEXT). Used by one
// thread at a time.
struct TRACE_BYTES {
    char* pb;
    size_t cb;
    size_t cbCap;
};

// pBytes holds the cch units of pwch in code page uCodePage (CP_ACP for the
// system's), replacing what it cannot hold with its default character. False when the code page
// cannot be used (not installed); pBytes is then empty.
bool TraceBytesForCodePage(UINT uCodePage, const WCHAR* pwch, size_t cch, TRACE_BYTES* pBytes);
void TraceBytesFree(TRACE_BYTES* pBytes);
