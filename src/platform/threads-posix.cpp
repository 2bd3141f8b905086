#include "platform/threads-posix.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/handles-posix.h"
#include "platform/syscalls-posix.h"

namespace {

struct POSIX_APC {
    PAPCFUNC pfnApc;
    ULONG_PTR dwData;
};

}  // namespace

struct POSIX_THREAD_STATE {
    POSIX_THREAD_STATE() : fdWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~POSIX_THREAD_STATE() {
        if (fdWake >= 0) close(fdWake);
    }
    POSIX_THREAD_STATE(const POSIX_THREAD_STATE&) = delete;
    POSIX_THREAD_STATE& operator=(const POSIX_THREAD_STATE&) = delete;

    // Counts wake-ups; readable while anything may have become due.
    const int fdWake;

    std::mutex mutex;
    std::vector<POSIX_APC> vecApc;  // under mutex
    bool bEnded = false;            // under mutex
    std::condition_variable cvEnded;

    // The owning thread alone touches this list, so it needs no lock.
    std::vector<std::shared_ptr<POSIX_ASYNC_IO>> vecIo;
};

namespace {

struct POSIX_THREAD_OBJECT : POSIX_OBJECT {
    explicit POSIX_THREAD_OBJECT(std::shared_ptr<POSIX_THREAD_STATE> pStateIn)
        : POSIX_OBJECT(POSIX_KIND_THREAD), pState(std::move(pStateIn)) {}
    const std::shared_ptr<POSIX_THREAD_STATE> pState;
};

struct START_BLOCK {
    unsigned(__stdcall* pfnStart)(void*);
    void* pvArg;
    std::shared_ptr<POSIX_THREAD_STATE> pState;
};

// Operations still outstanding when their thread ends can never complete;
// they are told so, which also drops the thread's references to them.
void _AbandonAll(POSIX_THREAD_STATE& state) {
    std::vector<std::shared_ptr<POSIX_ASYNC_IO>> vecIo;
    vecIo.swap(state.vecIo);
    for (auto& pIo : vecIo) pIo->Abandon();
}

struct THREAD_SLOT {
    THREAD_SLOT() = default;
    THREAD_SLOT(const THREAD_SLOT&) = delete;
    THREAD_SLOT& operator=(const THREAD_SLOT&) = delete;
    ~THREAD_SLOT() {
        if (pState) _AbandonAll(*pState);
    }
    std::shared_ptr<POSIX_THREAD_STATE> pState;
};

thread_local THREAD_SLOT t_slot;
std::atomic<unsigned> s_cThreadsStarted{0};

void* _ThreadTrampoline(void* pvStart) {
    START_BLOCK* pStart = static_cast<START_BLOCK*>(pvStart);
    std::shared_ptr<POSIX_THREAD_STATE> pState = std::move(pStart->pState);
    unsigned(__stdcall * pfnStart)(void*) = pStart->pfnStart;
    void* pvArg = pStart->pvArg;
    delete pStart;

    t_slot.pState = pState;
    pfnStart(pvArg);

    _AbandonAll(*pState);
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->bEnded = true;
        // Calls queued now would never run; drop them with the thread.
        pState->vecApc.clear();
    }
    pState->cvEnded.notify_all();
    return nullptr;
}

void _DrainWake(const POSIX_THREAD_STATE& state) {
    uint64_t qwCount;
    while (read(state.fdWake, &qwCount, sizeof qwCount) < 0 && errno == EINTR) {
    }
}

BOOL _IsListed(const POSIX_THREAD_STATE& state, const POSIX_ASYNC_IO* pIo) {
    for (const auto& pListed : state.vecIo)
        if (pListed.get() == pIo) return TRUE;
    return FALSE;
}

void _TakeOff(POSIX_THREAD_STATE& state, const POSIX_ASYNC_IO* pIo) {
    auto it =
        std::find_if(state.vecIo.begin(), state.vecIo.end(),
                     [pIo](const std::shared_ptr<POSIX_ASYNC_IO>& p) { return p.get() == pIo; });
    if (it != state.vecIo.end()) state.vecIo.erase(it);
}

// Runs the calls queued to the thread so far, in the order they were queued.
// A call queued while they run waits for the next pass. Returns whether any
// ran.
BOOL _RunQueuedCalls(POSIX_THREAD_STATE& state) {
    // Swapped into an empty vector, which costs no allocation when nothing is
    // queued: this runs several times for every wake-up, and a storm has a
    // wake-up for each change.
    std::vector<POSIX_APC> vecApc;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        vecApc.swap(state.vecApc);
    }
    for (const POSIX_APC& apc : vecApc) apc.pfnApc(apc.dwData);
    return !vecApc.empty();
}

// Asks each outstanding operation whether it is due, and takes off the list
// every one that is due or dropped; a due one's completion runs then. Returns
// whether any completion ran.
BOOL _RunCompletions(POSIX_THREAD_STATE& state) {
    // A routine may close, cancel or issue operations of this thread while we
    // walk, so walk a copy and skip what has left the list meanwhile. The copy
    // also keeps each operation alive while its routine runs.
    std::vector<std::shared_ptr<POSIX_ASYNC_IO>> vecIo = state.vecIo;
    BOOL bRan = FALSE;
    for (const auto& pIo : vecIo) {
        if (!_IsListed(state, pIo.get())) continue;
        POSIX_IO_STATUS eStatus = pIo->Collect();
        if (eStatus == POSIX_IO_WAITING) continue;
        _TakeOff(state, pIo.get());
        if (eStatus == POSIX_IO_DUE) {
            pIo->Complete();
            bRan = TRUE;
        }
    }
    return bRan;
}

// One pass over everything that may be due: the queued calls first, then each
// outstanding operation. Returns whether anything ran.
BOOL _RunDue(POSIX_THREAD_STATE& state) {
    const BOOL bRanCalls = _RunQueuedCalls(state);
    const BOOL bRanCompletions = _RunCompletions(state);
    return bRanCalls || bRanCompletions;
}

// What one wait polls, made afresh before each wait from the thread's list.
// The vectors keep their room from one wait to the next of the same SleepEx.
struct POLL_SET {
    std::vector<struct pollfd> vecFds;        // [0] is the thread's wake-up counter
    std::vector<POSIX_ASYNC_IO*> vecPolled;   // the operation behind each of vecFds[1...]
    std::vector<POSIX_ASYNC_IO*> vecLookers;  // those to look at by a time, unpolled
    int iLookMs = -1;                         // the soonest look they asked for, or -1
};

// Fills pSet from the thread's wake-up counter and its outstanding
// operations: an operation with no descriptor is left out; one that asks to
// be looked at by a time (LookInMs) goes among the lookers, its descriptor
// unpolled; every other one has its descriptor polled.
void _BuildPollSet(const POSIX_THREAD_STATE& state, POLL_SET* pSet) {
    pSet->vecFds.clear();
    pSet->vecPolled.clear();
    pSet->vecLookers.clear();
    pSet->iLookMs = -1;
    pSet->vecFds.push_back(pollfd{state.fdWake, POLLIN, 0});
    for (const auto& pIo : state.vecIo) {
        int fd = pIo->WaitFd();
        if (fd < 0) continue;
        int iMs = pIo->LookInMs();
        if (iMs >= 0) {
            pSet->vecLookers.push_back(pIo.get());
            if (pSet->iLookMs < 0 || iMs < pSet->iLookMs) pSet->iLookMs = iMs;
            continue;
        }
        pSet->vecFds.push_back(pollfd{fd, POLLIN, 0});
        pSet->vecPolled.push_back(pIo.get());
    }
}

// Blocks until a descriptor of the set is readable, the soonest look is due,
// or iTimeoutMs (-1: no limit) has passed, or a signal comes. Then tells each
// operation whose descriptor was found readable, and each looker when its
// look came due, and resets the wake-up counter if it was what woke us. The
// set must be the one just built: only this thread takes operations off its
// list, so every one in the set is still on it.
void _Wait(POSIX_THREAD_STATE& state, POLL_SET& set, int iTimeoutMs) {
    const BOOL bLookSooner = set.iLookMs >= 0 && (iTimeoutMs < 0 || set.iLookMs <= iTimeoutMs);
    // EINTR and a time-out both lead back to the caller's next look.
    int cReady = g_posixSyscalls.pfnPoll(set.vecFds.data(), set.vecFds.size(),
                                         bLookSooner ? set.iLookMs : iTimeoutMs);
    for (size_t i = 1; i < set.vecFds.size(); ++i)
        if (set.vecFds[i].revents != 0) set.vecPolled[i - 1]->NoteReadable();
    // A look whose time has come is as good as a poll that found the
    // descriptor readable. Ended any other way, the wait asks again.
    if (cReady == 0 && bLookSooner) {
        for (POSIX_ASYNC_IO* pIo : set.vecLookers) pIo->NoteReadable();
    }
    // The counter is reset only once it has woken us, and before the next
    // look: whatever was made due before a wake-up's write is seen by that
    // look, and a write that comes after this read leaves the counter
    // readable for the next poll, so no wake-up is lost.
    if (set.vecFds[0].revents & POLLIN) _DrainWake(state);
}

void _PlainSleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    }
    struct timespec tsLeft;
    tsLeft.tv_sec = dwMilliseconds / 1000;
    tsLeft.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&tsLeft, &tsLeft) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::shared_ptr<POSIX_THREAD_STATE> PosixCurrentThreadState() {
    if (!t_slot.pState) {
        auto pState = std::make_shared<POSIX_THREAD_STATE>();
        if (pState->fdWake < 0) {
            PosixSetLastErrorFromErrno(errno);
            return nullptr;
        }
        t_slot.pState = std::move(pState);
    }
    return t_slot.pState;
}

void PosixAddAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo) {
    std::shared_ptr<POSIX_THREAD_STATE> pState = PosixCurrentThreadState();
    if (pState && !_IsListed(*pState, pIo.get())) pState->vecIo.push_back(pIo);
}

BOOL PosixRemoveAsyncIo(const POSIX_ASYNC_IO* pIo) {
    if (!t_slot.pState || !_IsListed(*t_slot.pState, pIo)) return FALSE;
    _TakeOff(*t_slot.pState, pIo);
    return TRUE;
}

BOOL PosixIsCurrentThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState) {
    return pState && pState == t_slot.pState;
}

void PosixWakeThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState) {
    if (!pState || pState->fdWake < 0) return;
    uint64_t qwOne = 1;
    while (write(pState->fdWake, &qwOne, sizeof qwOne) < 0 && errno == EINTR) {
    }
}

uintptr_t _beginthreadex(void* /*security*/, unsigned /*stack_size*/,
                         unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
    if (start_address == nullptr || initflag != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto pState = std::make_shared<POSIX_THREAD_STATE>();
    if (pState->fdWake < 0) {
        PosixSetLastErrorFromErrno(errno);
        return 0;
    }
    auto* pObject = new POSIX_THREAD_OBJECT(pState);
    auto* pStart = new START_BLOCK{start_address, arglist, pState};

    pthread_t thread;
    int iError = pthread_create(&thread, nullptr, _ThreadTrampoline, pStart);
    if (iError != 0) {
        delete pStart;
        delete pObject;
        PosixSetLastErrorFromErrno(iError);
        return 0;
    }
    // Nobody joins: the end is observed through the state, and closing the
    // handle must leave the thread running.
    pthread_detach(thread);
    if (thrdaddr != nullptr) *thrdaddr = ++s_cThreadsStarted;
    return reinterpret_cast<uintptr_t>(PosixRegisterObject(pObject));
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    auto pObject = PosixObjectFromHandleAs<POSIX_THREAD_OBJECT>(hHandle, POSIX_KIND_THREAD);
    if (!pObject) return WAIT_FAILED;
    // The state, not the handle, is what the wait needs: closing the handle
    // meanwhile leaves the wait going, as on Windows.
    std::shared_ptr<POSIX_THREAD_STATE> pState = pObject->pState;
    pObject.reset();

    std::unique_lock<std::mutex> lock(pState->mutex);
    auto fnEnded = [&pState] { return pState->bEnded; };
    if (dwMilliseconds == INFINITE) {
        pState->cvEnded.wait(lock, fnEnded);
    } else if (!pState->cvEnded.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                         fnEnded)) {
        return WAIT_TIMEOUT;
    }
    return WAIT_OBJECT_0;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    auto pObject = PosixObjectFromHandleAs<POSIX_THREAD_OBJECT>(hThread, POSIX_KIND_THREAD);
    if (!pObject) return 0;
    if (pfnAPC == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::shared_ptr<POSIX_THREAD_STATE> pState = pObject->pState;
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        if (pState->bEnded) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        pState->vecApc.push_back(POSIX_APC{pfnAPC, dwData});
    }
    PosixWakeThread(pState);
    return 1;
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    std::shared_ptr<POSIX_THREAD_STATE> pState;
    if (bAlertable) pState = PosixCurrentThreadState();
    if (!pState) {
        _PlainSleep(dwMilliseconds);
        return 0;
    }

    using CLOCK = std::chrono::steady_clock;
    const BOOL bForever = dwMilliseconds == INFINITE;
    // The clock is read only for a wait that can time out.
    const CLOCK::time_point tpDeadline =
        bForever ? CLOCK::time_point() : CLOCK::now() + std::chrono::milliseconds(dwMilliseconds);
    BOOL bRanAny = FALSE;
    POLL_SET set;
    for (;;) {
        if (_RunDue(*pState)) {
            // What became due while those ran is due now too.
            bRanAny = TRUE;
            continue;
        }
        if (bRanAny) return WAIT_IO_COMPLETION;

        int iTimeoutMs = -1;
        if (!bForever) {
            auto msLeft =
                std::chrono::ceil<std::chrono::milliseconds>(tpDeadline - CLOCK::now()).count();
            if (msLeft <= 0) return 0;
            iTimeoutMs = static_cast<int>(msLeft);
        }
        _BuildPollSet(*pState, &set);
        _Wait(*pState, set, iTimeoutMs);
    }
}
