// Trace lines out to descriptor 1 with write(2), batched per trace.h.
//
// The C runtime's stdio is not used for standard output at all: exit()
// flushes stdout's buffer without taking its lock, so a line a worker thread
// has buffered could go out twice. Here a byte is in one place only - the
// pending buffer under s_mutex, or the held slot - until the one write that
// sends it.
//
// Everything this module keeps has static storage and no destructor, so a
// thread still tracing while the process exits finds it intact.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "trace/trace-internal.h"
#include "trace/trace.h"

namespace {

// The lines on their way out, in call order: those of a call under the lock,
// after the held slot's (trace-held.cpp), which every taker of the lock
// moves here first; s_bExiting is set once the exit flush ran, after which
// every line goes out at once.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
TRACE_TEXT s_pending;
bool s_bExiting = false;

std::atomic<bool> s_bFailed(false);
pthread_once_t s_onceInit = PTHREAD_ONCE_INIT;
thread_local bool t_bHold = false;

// How long the exit flush waits for a writer that holds the lock, and for
// the output to take the pending lines, before it gives them up.
constexpr long s_msExitFlush = 2000;

// A buffer grown by one huge line is not kept for ever.
constexpr size_t s_cchKeep = 4 * TRACE_PENDING_BOUND;

// glibc declares the GNU strerror_r (returns the text), other C libraries
// the XSI one (fills the buffer); either way the text comes out.
[[maybe_unused]] const char* _ErrorTextOf(int /*iResult*/, const char* pszBuffer) {
    return pszBuffer;
}
[[maybe_unused]] const char* _ErrorTextOf(const char* pszResult, const char* /*pszBuffer*/) {
    return pszResult;
}

void _WriteToStderr(const char* pb, size_t cb) {
    while (cb > 0) {
        ssize_t cbDone = write(STDERR_FILENO, pb, cb);
        if (cbDone < 0 && errno == EINTR) continue;
        if (cbDone <= 0) return;  // nowhere left to say it
        pb += cbDone;
        cb -= static_cast<size_t>(cbDone);
    }
}

// Ends the process: whatever is written next could not be read either, and
// a watcher whose output is gone must not look like one that ended well.
// Once only, even when two writers fail together.
[[noreturn]] void _FailOutput(int iError) {
    if (s_bFailed.exchange(true)) {
        for (;;) pause();  // the first one is ending the process
    }
    char szError[128] = "";
    const char* pszError = _ErrorTextOf(strerror_r(iError, szError, sizeof(szError)), szError);
    char szMessage[256];
    int cch = snprintf(szMessage, sizeof(szMessage),
                       "shellwatch: standard output cannot be written: %s (error %d)\n", pszError,
                       iError);
    if (cch > 0) {
        _WriteToStderr(szMessage, static_cast<size_t>(cch) < sizeof(szMessage)
                                      ? static_cast<size_t>(cch)
                                      : sizeof(szMessage) - 1);
    }
    _exit(TRACE_EXIT_OUTPUT_FAILED);
}

long _MsLeft(const struct timespec& tsDeadline) {
    struct timespec tsNow;
    clock_gettime(CLOCK_MONOTONIC, &tsNow);
    long ms = (tsDeadline.tv_sec - tsNow.tv_sec) * 1000L +
              (tsDeadline.tv_nsec - tsNow.tv_nsec) / 1000000L;
    return ms > 0 ? ms : 0;
}

// Waits until descriptor 1 takes bytes: false when the deadline (if any)
// passed first.
bool _WaitWritable(const struct timespec* pDeadline) {
    for (;;) {
        struct pollfd pfd = {STDOUT_FILENO, POLLOUT, 0};
        int iTimeout = pDeadline != nullptr ? static_cast<int>(_MsLeft(*pDeadline)) : -1;
        int cReady = poll(&pfd, 1, iTimeout);
        if (cReady > 0) return true;  // an error or hang-up shows in the write
        if (cReady == 0) return false;
        if (errno != EINTR) return true;  // let the write tell what is wrong
    }
}

// All of the bytes, by as many writes as it takes. With a deadline, no
// write may block past it: a pipe takes PIPE_BUF bytes whole once poll says
// it has room. Returns false when the deadline passed.
bool _WriteOut(const char* pb, size_t cb, const struct timespec* pDeadline) {
    while (cb > 0) {
        if (pDeadline != nullptr && !_WaitWritable(pDeadline)) return false;
        size_t cbChunk = pDeadline != nullptr && cb > PIPE_BUF ? PIPE_BUF : cb;
        ssize_t cbDone = write(STDOUT_FILENO, pb, cbChunk);
        if (cbDone < 0) {
            if (errno == EINTR) continue;
            // A descriptor left non-blocking by whoever gave it to us.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!_WaitWritable(pDeadline)) return false;
                continue;
            }
            _FailOutput(errno);
        }
        if (cbDone == 0) _FailOutput(EIO);  // no progress, and no error to say why
        pb += cbDone;
        cb -= static_cast<size_t>(cbDone);
    }
    return true;
}

// Under s_mutex.
void _WritePending(const struct timespec* pDeadline) {
    if (s_pending.cch == 0) return;
    _WriteOut(s_pending.pch, s_pending.cch, pDeadline);
    s_pending.cch = 0;
    if (s_pending.cchCap > s_cchKeep) TraceTextFree(&s_pending);
}

void _FlushAtExit() {
    if (s_bFailed.load()) return;
    struct timespec tsDeadline;
    clock_gettime(CLOCK_MONOTONIC, &tsDeadline);
    tsDeadline.tv_sec += s_msExitFlush / 1000;
    // The lock's wait is measured on the wall clock.
    struct timespec tsLockDeadline;
    clock_gettime(CLOCK_REALTIME, &tsLockDeadline);
    tsLockDeadline.tv_sec += s_msExitFlush / 1000;
    // A writer that holds the lock this long is stuck in its write: the
    // output is blocked, and what is pending could not go out anyway.
    if (pthread_mutex_timedlock(&s_mutex, &tsLockDeadline) != 0) return;
    s_bExiting = true;
    TraceHeldTake(&s_pending, true);
    _WritePending(&tsDeadline);
    pthread_mutex_unlock(&s_mutex);
}

void _Init() { atexit(_FlushAtExit); }

// Takes the lock for one call's line, after the held lines.
void _Lock() {
    pthread_once(&s_onceInit, _Init);
    pthread_mutex_lock(&s_mutex);
    TraceHeldTake(&s_pending, false);
}

// Under s_mutex, after a line was appended.
void _CommitLine() {
    if (!t_bHold || s_bExiting || s_pending.cch >= TRACE_PENDING_BOUND) {
        _WritePending(nullptr);
    } else {
        TraceHeldGive(&s_pending);
    }
    pthread_mutex_unlock(&s_mutex);
}

}  // namespace

void TraceOutputAppend(void (*pfnAppend)(TRACE_TEXT* pText, void* pvContext), void* pvContext) {
    if (t_bHold) {
        if (TRACE_TEXT* pHeld = TraceHeldBegin()) {
            pfnAppend(pHeld, pvContext);
            if (TraceHeldEnd()) TraceFlush();
            return;
        }
    }
    _Lock();
    pfnAppend(&s_pending, pvContext);
    _CommitLine();
}

namespace {

// A run of a list's lines, made outside the lock, which is taken once to
// hand it over whole: other threads wait for a copy, not for the list.
void _HandOverRun(TRACE_TEXT* pRun) {
    _Lock();
    // When nothing waits the run becomes what is pending, without a copy.
    TraceTextMoveOnto(&s_pending, pRun);
    _CommitLine();
}

}  // namespace

void TraceItemLines(const char* pszName, bool (*fnNext)(void* pvContext, TRACE_ITEM* pItem),
                    void* pvContext) {
    TraceTextItemRuns(pszName, fnNext, pvContext, _HandOverRun);
}

bool TraceHoldLines(bool bHold) {
    // A holder's lines may never take the lock: the exit flush is
    // registered before the first of them.
    if (bHold) pthread_once(&s_onceInit, _Init);
    const bool bWasHeld = t_bHold;
    t_bHold = bHold;
    if (bWasHeld && !bHold) TraceFlush();
    return bWasHeld;
}

void TraceOutputYield() { sched_yield(); }

void TraceFlush(void) {
    _Lock();
    _WritePending(nullptr);
    pthread_mutex_unlock(&s_mutex);
}
