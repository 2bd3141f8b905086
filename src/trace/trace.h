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

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "trace/trace-format-check.h"

// Printf-style checking of TraceFormat's arguments, in the dialect of the
// printf the compiler knows: mingw-w64 names its own C99 printf (GCC's plain
// "printf" there would check against the old msvcrt's).
#if defined(__MINGW_PRINTF_FORMAT)
#define TRACE_PRINTF_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__) || defined(__clang__)
#define TRACE_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TRACE_PRINTF_FORMAT(fmt, args)
#endif

// The exit status after output that cannot be written (252 on POSIX, where a
// status is read as one byte).
#define TRACE_EXIT_OUTPUT_FAILED (-4)

// Pending bytes (UTF-16 units on Windows) at which held lines are written
// without waiting for a flush, so a steady stream is never held back long.
#define TRACE_PENDING_BOUND (64u * 1024u)

// The line-writing call: the text, then a newline.
void TraceLine(const char* pszLine);

// The formatted call: a printf format and its arguments; the format brings
// its own "\n". It takes only the conversions the program's lines use:
//     %s  %ls        narrow and wide strings (null: "(null)")
//     %u  %lu        decimal unsigned int, unsigned long
//     %lX            unsigned long in upper-case hexadecimal
//     %%             a percent sign
// A number may have a width of one or two digits, padded with spaces, or
// with zeros after a "0" ("%08lX"); nothing else (no flags, precision or
// other length) is taken. Through the macro below, a format that holds any
// other conversion does not compile; a call that passes the macro by
// ("(TraceFormat)(...)") ends the process instead, with an assertion report
// on standard error that writes no pending lines.
void TraceFormat(const char* pszFormat, ...) TRACE_PRINTF_FORMAT(1, 2);

// Every call's format is checked at compile time: it must be a literal (a
// constant expression). The function itself is called by its parenthesized
// name, so the compiler still checks the arguments against the format.
#define TRACE_FORMAT_OF(pszFormat, ...) pszFormat
#define TraceFormat(...)                                                                       \
    (static_cast<void>(                                                                        \
         sizeof(TRACE_FORMAT_CHECK<TraceFormatIsSupported(TRACE_FORMAT_OF(__VA_ARGS__, 0))>)), \
     (TraceFormat)(__VA_ARGS__))

// One item of a list for TraceItemLines, or one part of TraceParts' line:
// narrow text (pszText, cchText bytes, as TraceFormat's "%s" takes them) or,
// when pszText is null, wide text (pwszText, cchText units, as "%ls" takes
// them); both null is "(null)".
struct TRACE_ITEM {
    const char* pszText;
    const wchar_t* pwszText;
    size_t cchText;
};

// One line of parts, their texts one after another and then "\n": what
// TraceFormat would write for a format of "%s" and "%ls" conversions alone
// (with the parts' texts as its arguments), without a format to read. For a
// line written for every change, whose pieces the caller has at hand. The
// parts are the caller's and only read.
void TraceParts(const TRACE_ITEM* pParts, size_t cParts);

// The lines of a list, "<pszName>[<i>]: <text>\n" (pszName ASCII) for each item that
// fnNext gives (filling *pItem and returning true; false at the end), i
// counting from 0: what TraceFormat("%s[%u]: %s\n", ...) (or "%ls") would
// write item by item, with no format read per line and the output's lock
// taken once a TRACE_PENDING_BOUND of lines rather than once a line. Each
// such run of whole lines enters the pending buffer at once and is then
// treated as a line of the caller's is (written at once unless the calling
// thread holds). fnNext runs outside the lock and may trace, but its own
// lines go out before the run it is part of; the text it gives need only
// stay valid until its next call.
void TraceItemLines(const char* pszName, bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem),
                    void* pvContext);

// A line that says a call did not do its work, for the user to act on:
//     "CALL OUTCOME: error N[, 'PATH'][: HINT]"
// (one line, written as TraceFormat writes). Members that are null are left
// out with their separators; the strings are the caller's and only read.
struct TRACE_FAILURE {
    const char* pszCall;      // the Win32 call, as "CreateFileW"
    const char* pszOutcome;   // "failed", or what became of the work ("skipped")
    uint32_t dwError;         // the call's last error (a Win32 error code)
    const wchar_t* pwszPath;  // the path the call was given, or null
    const char* pszPath;      // a path that never became wide text (pwszPath null), or null
    const char* pszHint;      // what to do about it (PlatformErrorHint), or null
};
void TraceFailure(const TRACE_FAILURE& failure);

// Whether the calling thread's lines wait in the pending buffer (true) or are
// written at once (false, every thread's start). Returns the state before the
// call, so a routine can hold for a while and restore what it found:
//     bool bWasHeld = TraceHoldLines(true); ... TraceHoldLines(bWasHeld);
// Turning holding off writes what is pending.
bool TraceHoldLines(bool bHold);

// Writes everything pending now, whichever threads' lines they are.
void TraceFlush(void);
