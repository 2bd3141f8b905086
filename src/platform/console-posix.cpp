// Console control over POSIX signals.
//
// Windows calls a control handler on a thread of its own, where it may take
// locks and queue work like any code. A signal handler may do neither, so the
// four signals are kept blocked and one thread takes them with sigwait and
// calls the handlers there. A signal the process was started with ignored
// (nohup, a background job of a shell without job control) is left out of
// that set and stays ignored, as the starter meant: Linux queues a blocked
// signal even when its disposition is SIG_IGN, so sigwait would take it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/handles-posix.h"
#include "platform/platform.h"

namespace {

std::mutex s_handlersMutex;
// Installed handlers, the latest last; each one may pass an event on to the
// one installed before it by returning FALSE, as on Windows. Never freed: the
// signal thread outlives main.
std::vector<PHANDLER_ROUTINE>& _Handlers() {
    static auto* s_pvHandlers = new std::vector<PHANDLER_ROUTINE>;
    return *s_pvHandlers;
}
// The signals the layer blocks and takes: chosen at the first install, and
// read-only from then on, so the signal thread reads it without the lock.
bool s_bTakenChosen = false;  // under s_handlersMutex
sigset_t s_setTaken;

// The four console signals, less those the process ignores now.
sigset_t _SignalsToTake() {
    sigset_t set;
    sigemptyset(&set);
    for (int iSignal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        struct sigaction action = {};
        if (sigaction(iSignal, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set, iSignal);
    }
    return set;
}

bool _IsEmpty(const sigset_t& set) {
    for (int iSignal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        if (sigismember(&set, iSignal) == 1) return false;
    return true;
}

DWORD _EventFromSignal(int iSignal) {
    switch (iSignal) {
        case SIGINT:
            return CTRL_C_EVENT;
        case SIGQUIT:
            return CTRL_BREAK_EVENT;
        case SIGHUP:
            return CTRL_CLOSE_EVENT;
        default:
            return CTRL_SHUTDOWN_EVENT;  // SIGTERM
    }
}

// No handler took the event: the process ends as the signal alone would
// have ended it, so whoever waits for it sees that signal.
[[noreturn]] void _DieBySignal(int iSignal) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(iSignal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, iSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    pthread_kill(pthread_self(), iSignal);
    _exit(128 + iSignal);  // not reached unless the signal was caught elsewhere
}

void* _SignalThreadProc(void*) {
    for (;;) {
        int iSignal = 0;
        if (sigwait(&s_setTaken, &iSignal) != 0) continue;
        std::vector<PHANDLER_ROUTINE> vHandlers;
        {
            std::lock_guard<std::mutex> lock(s_handlersMutex);
            vHandlers = _Handlers();
        }
        // Called without the lock: a handler may install another.
        bool bHandled = false;
        for (auto it = vHandlers.rbegin(); it != vHandlers.rend() && !bHandled; ++it) {
            bHandled = (*it)(_EventFromSignal(iSignal)) != FALSE;
        }
        if (!bHandled) _DieBySignal(iSignal);
    }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL bAdd) {
    if (!bAdd) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (HandlerRoutine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(s_handlersMutex);
    const bool bFirst = !s_bTakenChosen;
    if (bFirst) s_setTaken = _SignalsToTake();
    sigset_t setBefore;
    int iErr = pthread_sigmask(SIG_BLOCK, &s_setTaken, &setBefore);
    if (iErr != 0) {
        PosixSetLastErrorFromErrno(iErr);
        return FALSE;
    }
    // With every signal ignored there is nothing to wait for.
    if (bFirst && !_IsEmpty(s_setTaken)) {
        // The thread inherits the mask just set, which sigwait requires.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        iErr = pthread_create(&thread, &attr, _SignalThreadProc, nullptr);
        pthread_attr_destroy(&attr);
        if (iErr != 0) {
            // Blocked with no thread to take them, the signals would be lost.
            pthread_sigmask(SIG_SETMASK, &setBefore, nullptr);
            PosixSetLastErrorFromErrno(iErr);
            return FALSE;
        }
    }
    s_bTakenChosen = true;
    _Handlers().push_back(HandlerRoutine);
    return TRUE;
}
