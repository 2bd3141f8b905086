// Trace lines as text: printf formatting into a growing run of output units.
//
// The formatter only turns a format and its arguments into units appended to
// a TRACE_TEXT; where the text goes, and under which lock, is the output
// module's business (trace-output-*.cpp). On POSIX a unit is a byte of the
// line as written; on Windows it is a UTF-16 unit, so no conversion ever cuts
// a name short, and the output converts the whole batch once.
//
// A TRACE_TEXT is a plain structure with no destructor, so one with static
// storage stays usable by threads still writing while the process exits. It
// owns its units (malloc'ed); TraceTextFree releases them. Running out of
// memory aborts, as a failed allocation of the runtime's own strings would.
// A TRACE_TEXT is used by one thread at a time (the caller locks).
// Internal to src/trace: its parts and its tests.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "trace/trace.h"

// CMake sets TRACE_WIDE_UNITS where lines are formed in UTF-16 (Windows,
// whose console takes it as such); elsewhere a unit is a byte as written.
#if TRACE_WIDE_UNITS
typedef wchar_t TRACE_CHAR;
#else
typedef char TRACE_CHAR;
#endif

struct TRACE_TEXT {
    TRACE_CHAR* pch;  // cchCap units, the first cch of them used; null when cchCap is 0
    size_t cch;
    size_t cchCap;
};

// TraceTextReserve's growth, when the room is not there yet.
TRACE_CHAR* TraceTextGrow(TRACE_TEXT* pText, size_t cchMore);

// Room for cchMore units past the used ones; returns where they start.
// Inline, as every piece of every line asks: nearly always the room is there.
inline TRACE_CHAR* TraceTextReserve(TRACE_TEXT* pText, size_t cchMore) {
    if (cchMore <= pText->cchCap - pText->cch) return pText->pch + pText->cch;
    return TraceTextGrow(pText, cchMore);
}
void TraceTextFree(TRACE_TEXT* pText);

// cch units as they are.
void TraceTextAppendUnits(TRACE_TEXT* pText, const TRACE_CHAR* pch, size_t cch);

// pFrom's units after pTo's, pFrom left empty: when pTo is empty the two
// are swapped, without a copy, and pFrom gets pTo's room.
void TraceTextMoveOnto(TRACE_TEXT* pTo, TRACE_TEXT* pFrom);

// Narrow text: bytes as they are on POSIX; on Windows the ASCII our lines
// carry, widened (other bytes are taken in the ANSI code page).
void TraceTextAppendNarrow(TRACE_TEXT* pText, const char* psz, size_t cch);

// Wide text, cch units (a NUL ends it sooner). POSIX: in UTF-8 locales
// encoded here, elsewhere through the locale, undecodable-byte escapes as
// their bytes (as PosixBytesFromWide writes them). Windows: the units as
// they are.
void TraceTextAppendWide(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch);

// The line pszLine (null: "(null)") and a newline.
void TraceTextAppendLine(TRACE_TEXT* pText, const char* pszLine);

// An item's text (trace.h's TRACE_ITEM).
void TraceTextAppendItem(TRACE_TEXT* pText, const TRACE_ITEM& item);

// The parts' texts and a newline (trace.h's TraceParts).
void TraceTextAppendParts(TRACE_TEXT* pText, const TRACE_ITEM* pParts, size_t cParts);

// The formatted text, as printf would write it, for the conversions
// TraceFormat takes (trace.h; null strings as "(null)"). Any other conversion
// is a fault of the caller's: it ends the process with an assertion report on
// standard error. The report flushes nothing, as the caller may hold the
// output's lock (SW_ASSERT would wait on it for ever). Plain %s, %ls, %u and
// %lu take a short path.
void TraceTextAppendFormatV(TRACE_TEXT* pText, const char* pszFormat, va_list args);

// TraceItemLines's lines made in runs of whole lines, each TRACE_PENDING_BOUND
// units or more but the last, outside any lock: fnHandOver is given each run
// as it is made, and may take its units (swap them for others: the run is
// emptied before the next is made, and freed at the end).
void TraceTextItemRuns(const char* pszName, bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem),
                       void* pvContext, void (*fnHandOver)(TRACE_TEXT* pRun));

// ------------------------------------------------------------- the output
// One call's line, appended by pfnAppend (given pvContext) to the text it is
// handed: the held slot when the calling thread holds and the slot is open,
// else the pending lines under the output's lock, which are then written or
// held as trace.h says. Each output's own (trace-output-*.cpp); the calls
// of trace.h that write one line go through it (trace-calls.cpp).
void TraceOutputAppend(void (*pfnAppend)(TRACE_TEXT* pText, void* pvContext), void* pvContext);

// ------------------------------------------------- the held lines' slot
// Lines of holding threads wait here, outside the output's lock, after the
// pending ones (trace-held.cpp); any thread may call these.

// The slot's text, for the calling holder alone to append its line to,
// then TraceHeldEnd; or null once the exit flush closed it: the caller then
// goes through the lock.
TRACE_TEXT* TraceHeldBegin();
// Ends TraceHeldBegin's append; true when the slot reached
// TRACE_PENDING_BOUND, and the caller is to write it.
bool TraceHeldEnd();
// Under the output's lock, before anything pending is written or appended
// to: the slot's lines move onto the end of *pPending. bClose (the exit
// flush) closes the slot for good.
void TraceHeldTake(TRACE_TEXT* pPending, bool bClose);
// Under the output's lock, for a holding caller whose line was appended
// after TraceHeldTake: what is pending moves into the slot, before any line
// that came in meanwhile. *pPending is left empty.
void TraceHeldGive(TRACE_TEXT* pPending);
// What a thread waiting for the slot does meanwhile; each output's own.
void TraceOutputYield();

// ------------------------------------------------------------ Windows only
// The output's conversion for files and pipes (code-page.cpp): a console is
// written UTF-16 as the line was formatted; anything else gets the bytes of
// a code page, and only the characters the code page cannot hold become its
// default character - no best-fit look-alikes, nothing cut.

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
bool TraceBytesForCodePage(unsigned uCodePage, const wchar_t* pwch, size_t cch,
                           TRACE_BYTES* pBytes);
void TraceBytesFree(TRACE_BYTES* pBytes);
