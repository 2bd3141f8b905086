// Trace lines out to the standard output handle, batched per trace.h.
//
// The C runtime's stdio is not used for standard output: its "%ls" stops at
// the first character outside the code page, and its teardown at exit is not
// safe against a worker thread still writing. The handle is written by the
// system's own calls: WriteConsoleW for a console, WriteFile of the code
// page's bytes for anything else. Lines are
// formatted as UTF-16 and end with CR LF, as a text-mode stream would write.
//
// Everything this module keeps has static storage and no destructor, and
// the per-thread hold flag is a system TLS slot rather than a compiler TLS
// variable (whose emulation frees its memory during teardown), so a thread
// still tracing while the process exits finds it all intact.

// The trace sits below the program's platform layer and speaks to the
// system itself, as its POSIX half speaks to write(2).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trace/trace-internal.h"
#include "trace/trace.h"

namespace {

// The lines on their way out, in call order: those of a call under the lock,
// after the held slot's (trace-held.cpp), which every taker of the lock
// moves here first; s_bExiting is set once the exit flush ran, after which
// every line goes out at once.
SRWLOCK s_lock = SRWLOCK_INIT;
TRACE_TEXT s_pending;
TRACE_BYTES s_bytes;  // the code page's bytes of the batch being written
bool s_bExiting = false;

volatile LONG s_bFailed = 0;
INIT_ONCE s_initOnce = INIT_ONCE_STATIC_INIT;
DWORD s_iTlsHold = TLS_OUT_OF_INDEXES;

// How long the exit flush may take before its lines are given up.
constexpr DWORD s_msExitFlush = 2000;

// A buffer grown by one huge line is not kept for ever.
constexpr size_t s_cchKeep = 4 * TRACE_PENDING_BOUND;

// Consoles have refused very long writes; no line needs more at once.
constexpr size_t s_cchConsoleChunk = 8192;

// Ends the process: whatever is written next could not be read either, and
// a watcher whose output is gone must not look like one that ended well.
// Once only, even when two writers fail together.
[[noreturn]] void _FailOutput(DWORD dwError) {
    if (InterlockedExchange(&s_bFailed, 1) != 0) {
        for (;;) Sleep(INFINITE);  // the first one is ending the process
    }
    // The system's text for the error, as the POSIX line gives strerror's:
    // without the period and line end it comes with, the number after it.
    char szText[256];
    DWORD cchText = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, dwError, 0, szText, sizeof(szText), nullptr);
    while (cchText > 0 && (szText[cchText - 1] == '\r' || szText[cchText - 1] == '\n' ||
                           szText[cchText - 1] == ' '))
        --cchText;
    if (cchText > 0 && szText[cchText - 1] == '.') --cchText;
    szText[cchText] = '\0';
    char szMessage[384];
    int cch = cchText > 0 ? snprintf(szMessage, sizeof(szMessage),
                                     "shellwatch: standard output cannot be written: %s (error "
                                     "%lu)\r\n",
                                     szText, static_cast<unsigned long>(dwError))
                          : snprintf(szMessage, sizeof(szMessage),
                                     "shellwatch: standard output cannot be written: error %lu\r\n",
                                     static_cast<unsigned long>(dwError));
    if (cch >= static_cast<int>(sizeof(szMessage))) cch = static_cast<int>(sizeof(szMessage)) - 1;
    HANDLE hErr = GetStdHandle(STD_ERROR_HANDLE);
    DWORD cbDone = 0;
    if (cch > 0 && hErr != nullptr && hErr != INVALID_HANDLE_VALUE)
        WriteFile(hErr, szMessage, static_cast<DWORD>(cch), &cbDone, nullptr);
    ExitProcess(static_cast<UINT>(TRACE_EXIT_OUTPUT_FAILED));
}

void _WriteConsole(HANDLE hOut, const WCHAR* pwch, size_t cch) {
    while (cch > 0) {
        size_t cchChunk = cch > s_cchConsoleChunk ? s_cchConsoleChunk : cch;
        // A surrogate pair stays in one write.
        if (cchChunk < cch && pwch[cchChunk - 1] >= 0xD800 && pwch[cchChunk - 1] <= 0xDBFF)
            --cchChunk;
        DWORD cchDone = 0;
        if (!WriteConsoleW(hOut, pwch, static_cast<DWORD>(cchChunk), &cchDone, nullptr))
            _FailOutput(GetLastError());
        if (cchDone == 0) _FailOutput(ERROR_WRITE_FAULT);
        pwch += cchDone;
        cch -= cchDone;
    }
}

void _WriteFile(HANDLE hOut, const char* pb, size_t cb) {
    while (cb > 0) {
        DWORD cbChunk = cb > 0x40000000u ? 0x40000000u : static_cast<DWORD>(cb);
        DWORD cbDone = 0;
        if (!WriteFile(hOut, pb, cbChunk, &cbDone, nullptr)) _FailOutput(GetLastError());
        if (cbDone == 0) _FailOutput(ERROR_WRITE_FAULT);
        pb += cbDone;
        cb -= cbDone;
    }
}

// Under s_lock. The handle is looked up per batch: SetStdHandle (and the
// runtime's dup2 onto descriptor 1) may have moved it meanwhile.
void _WritePending() {
    if (s_pending.cch == 0) return;
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD dwMode = 0;
    if (hOut != nullptr && hOut != INVALID_HANDLE_VALUE && GetConsoleMode(hOut, &dwMode)) {
        _WriteConsole(hOut, s_pending.pch, s_pending.cch);
    } else {
        // No handle at all fails in WriteFile, which names the error.
        TraceBytesForCodePage(CP_ACP, s_pending.pch, s_pending.cch, &s_bytes);
        _WriteFile(hOut, s_bytes.pb, s_bytes.cb);
        if (s_bytes.cbCap > s_cchKeep) TraceBytesFree(&s_bytes);
    }
    s_pending.cch = 0;
    if (s_pending.cchCap > s_cchKeep) TraceTextFree(&s_pending);
}

// The exit flush runs on a thread of its own so that a blocked output (a
// pipe no one reads) delays the exit by s_msExitFlush at most; the process
// ends that thread with the rest.
DWORD WINAPI _ExitFlushProc(LPVOID /*pvUnused*/) {
    AcquireSRWLockExclusive(&s_lock);
    s_bExiting = true;
    TraceHeldTake(&s_pending, true);
    _WritePending();
    ReleaseSRWLockExclusive(&s_lock);
    return 0;
}

void _FlushAtExit() {
    if (s_bFailed != 0) return;
    HANDLE hThread = CreateThread(nullptr, 0, _ExitFlushProc, nullptr, 0, nullptr);
    if (hThread == nullptr) return;
    WaitForSingleObject(hThread, s_msExitFlush);
    CloseHandle(hThread);
}

BOOL CALLBACK _Init(PINIT_ONCE /*pInitOnce*/, PVOID /*pvParameter*/, PVOID* /*ppvContext*/) {
    s_iTlsHold = TlsAlloc();
    atexit(_FlushAtExit);
    return TRUE;
}

bool _IsHeld() { return s_iTlsHold != TLS_OUT_OF_INDEXES && TlsGetValue(s_iTlsHold) != nullptr; }

// The line appended to pText since ichStart ends its lines with CR LF.
void _EndLinesWithCrLf(TRACE_TEXT* pText, size_t ichStart) {
    size_t cNewlines = 0;
    for (size_t ich = ichStart; ich < pText->cch; ++ich)
        if (pText->pch[ich] == L'\n') ++cNewlines;
    if (cNewlines == 0) return;
    TraceTextReserve(pText, cNewlines);
    WCHAR* pch = pText->pch;
    size_t ichFrom = pText->cch;
    size_t ichTo = pText->cch + cNewlines;
    pText->cch = ichTo;
    while (ichFrom > ichStart) {
        WCHAR wch = pch[--ichFrom];
        pch[--ichTo] = wch;
        if (wch == L'\n') pch[--ichTo] = L'\r';
    }
}

// Every entry point keeps the caller's last error: a trace line between a
// failing call and its GetLastError must not change the answer.
struct TRACE_CALL {
    DWORD dwLastError;
    size_t ichStart;
};

// Takes the lock for one call's line, after the held lines.
// dwLastError is the caller's, taken before anything that could change it.
TRACE_CALL _Lock(DWORD dwLastError) {
    TRACE_CALL call = {dwLastError, 0};
    InitOnceExecuteOnce(&s_initOnce, _Init, nullptr, nullptr);
    AcquireSRWLockExclusive(&s_lock);
    TraceHeldTake(&s_pending, false);
    call.ichStart = s_pending.cch;
    return call;
}

void _Unlock(const TRACE_CALL& call) {
    ReleaseSRWLockExclusive(&s_lock);
    SetLastError(call.dwLastError);
}

// Under s_lock, after a line was appended.
void _CommitLine(const TRACE_CALL& call) {
    _EndLinesWithCrLf(&s_pending, call.ichStart);
    if (!_IsHeld() || s_bExiting || s_pending.cch >= TRACE_PENDING_BOUND) {
        _WritePending();
    } else {
        TraceHeldGive(&s_pending);
    }
    _Unlock(call);
}

// The held slot for a holding caller's line, or null (trace-internal.h).
// Either way the last error may have changed: the caller took it first.
TRACE_TEXT* _BeginHeld() {
    InitOnceExecuteOnce(&s_initOnce, _Init, nullptr, nullptr);
    return _IsHeld() ? TraceHeldBegin() : nullptr;
}

void _EndHeld(TRACE_TEXT* pHeld, const TRACE_CALL& call) {
    _EndLinesWithCrLf(pHeld, call.ichStart);
    if (TraceHeldEnd()) TraceFlush();
    SetLastError(call.dwLastError);
}

}  // namespace

// The caller's last error stays, whatever the append or the output does.
void TraceOutputAppend(void (*pfnAppend)(TRACE_TEXT* pText, void* pvContext), void* pvContext) {
    TRACE_CALL call = {GetLastError(), 0};
    if (TRACE_TEXT* pHeld = _BeginHeld()) {
        call.ichStart = pHeld->cch;
        pfnAppend(pHeld, pvContext);
        _EndHeld(pHeld, call);
        return;
    }
    call = _Lock(call.dwLastError);
    pfnAppend(&s_pending, pvContext);
    _CommitLine(call);
}

namespace {

// A run of a list's lines, made outside the lock, which is taken once to
// hand it over whole: other threads wait for a copy, not for the list.
void _HandOverRun(TRACE_TEXT* pRun) {
    TRACE_CALL call = _Lock(GetLastError());
    TraceTextMoveOnto(&s_pending, pRun);
    _CommitLine(call);
}

}  // namespace

void TraceItemLines(const char* pszName, bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem),
                    void* pvContext) {
    // The caller's last error stays, whatever its source does to it.
    DWORD dwLastError = GetLastError();
    TraceTextItemRuns(pszName, fnNext, pvContext, _HandOverRun);
    SetLastError(dwLastError);
}

bool TraceHoldLines(bool bHold) {
    DWORD dwLastError = GetLastError();
    InitOnceExecuteOnce(&s_initOnce, _Init, nullptr, nullptr);
    const bool bWasHeld = _IsHeld();
    if (s_iTlsHold != TLS_OUT_OF_INDEXES)
        TlsSetValue(s_iTlsHold, bHold ? reinterpret_cast<LPVOID>(1) : nullptr);
    SetLastError(dwLastError);
    if (bWasHeld && !bHold) TraceFlush();
    return bWasHeld;
}

void TraceOutputYield() { SwitchToThread(); }

void TraceFlush(void) {
    TRACE_CALL call = _Lock(GetLastError());
    _WritePending();
    _Unlock(call);
}
