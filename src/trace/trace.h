// Trace output: every line the program writes goes through these calls.
//
// A line goes to standard output by the system's own write (never the C
// runtime's stdio, which keeps no copy of it), whole, and never mixed with
// another thread's. By default a call writes at once, so a reader sees the
// line as soon as it happens. A thread that produces lines in bursts may hold
// them instead: they wait in one process-wide pending buffer, in call order,
// until TraceFlush, until the buffer reaches TRACE_PENDING_BOUND bytes, or
// until any thread that does not hold writes a line of its own - that write
// takes everything pending first, so across threads the lines come out in the
// order of the calls. What is pending when the process exits through exit()
// or a return from main is written then (bounded: a blocked output is given
// up on after a while rather than hanging the exit).
//
// Wide strings ("%ls") are written in the locale's encoding; on POSIX a
// name's bytes that are not valid there (carried as U+DC00 + byte) are written
// back as the original bytes. On Windows a line is UTF-16 until written: a
// console is given it as such (every name shows); a file or pipe gets the
// ANSI code page, where only the characters the code page cannot hold become
// its default character ('?'), and lines end with CR LF.
//
// Output that cannot be written (a full disk, a pipe whose reader left while
// SIGPIPE is ignored, a closed descriptor) ends the process at once with
// TRACE_EXIT_OUTPUT_FAILED after one message on standard error naming the
// error; pending lines are then lost, as no one can read them.
//
// Any thread may call any of these.
#pragma once

#include "platform/platform.h"

// The exit status after output that cannot be written (252 on POSIX, where a
// status is read as one byte).
#define TRACE_EXIT_OUTPUT_FAILED (-4)

// Pending bytes (UTF-16 units on Windows) at which held lines are written
// without waiting for a flush, so a steady stream is never held back long.
#define TRACE_PENDING_BOUND (64u * 1024u)

// The line-writing call: the text, then a newline.
void TraceLine(const char* pszLine);

// The formatted call: printf formatting; the format brings its own "\n".
void TraceFormat(const char* pszFormat, ...) PLATFORM_PRINTF_FORMAT(1, 2);

// A line that says a call did not do its work, for the user to act on:
//     "CALL OUTCOME: error N[, 'PATH'][: HINT]"
// (one line, written as TraceFormat writes). Members that are null are left
// out with their separators; the strings are the caller's and only read.
struct TRACE_FAILURE {
    const char* pszCall;     // the Win32 call, as "CreateFileW"
    const char* pszOutcome;  // "failed", or what became of the work ("skipped")
    DWORD dwError;           // the call's last error
    LPCWSTR pwszPath;        // the path the call was given, or null
    const char* pszPath;     // a path that never became wide text (pwszPath null), or null
    const char* pszHint;     // what to do about it (PlatformErrorHint), or null
};
void TraceFailure(const TRACE_FAILURE& failure);

// Whether the calling thread's lines wait in the pending buffer (TRUE) or are
// written at once (FALSE, every thread's start). Returns the state before the
// call, so a routine can hold for a while and restore what it found:
//     BOOL bWasHeld = TraceHoldLines(TRUE); ... TraceHoldLines(bWasHeld);
// Turning holding off writes what is pending.
BOOL TraceHoldLines(BOOL bHold);

// Writes everything pending now, whichever threads' lines they are.
void TraceFlush(void);
