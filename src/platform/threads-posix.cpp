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
#include <unordered_map>
#include <vector>

#include "platform/handles-posix.h"
#include "platform/syscalls-posix.h"

namespace {

struct POSIX_APC {
    PAPCFUNC pfnApc;
    ULONG_PTR dwData;
};

// An outstanding operation and the source it named when it was listed.
struct IO_ENTRY {
    std::shared_ptr<POSIX_ASYNC_IO> pIo;
    POSIX_POLL_SOURCE* pSource;
};

// A source the thread polls, and how many of its operations name it. One
// that none names any more is let go at once, or, while a wait is telling
// the sources what it found, once that is done (see _Wait).
struct SOURCE_ENTRY {
    std::shared_ptr<POSIX_POLL_SOURCE> pSource;
    size_t cIo;
};

// What one wait polls: the thread's wake-up counter and its sources, one
// entry each however many operations share a source. The thread keeps one
// (POSIX_THREAD_STATE::set), whose vectors keep their room from one wait to
// the next, so a wait allocates nothing. The sources are named, not held:
// the thread's list holds each until the wait is done with it, even when a
// source's NoteReadable lets go of the thread's last operation on another.
struct POLL_SET {
    std::vector<struct pollfd> vecFds;           // [0] is the thread's wake-up counter
    std::vector<POSIX_POLL_SOURCE*> vecPolled;   // the source behind each of vecFds[1...]
    std::vector<POSIX_POLL_SOURCE*> vecLookers;  // to look at by a time, unpolled
    int iLookMs = -1;                            // the soonest look they asked for, or -1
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
    // Names, looked up in mapIo: the marks of other threads, under mutex.
    // The thread's own marks (a read its own drain made due, which is most)
    // go to vecDueOwn, which takes no lock.
    std::vector<const POSIX_ASYNC_IO*> vecDue;
    bool bEnded = false;  // under mutex
    // Whether vecApc, vecDue hold anything: written under mutex, read
    // without it, so that a look which finds nothing takes no lock. A push
    // from another thread that such a look misses is followed by its
    // wake-up, which the thread's next wait finds.
    std::atomic<bool> bAnyApc{false};
    std::atomic<bool> bAnyDue{false};
    std::condition_variable cvEnded;

    // The owning thread alone touches these, so they need no lock.
    std::unordered_map<const POSIX_ASYNC_IO*, IO_ENTRY> mapIo;
    std::vector<SOURCE_ENTRY> vecSources;  // a handful at most: looked through in order
    std::vector<const POSIX_ASYNC_IO*> vecDueOwn;
    // Waits telling their sources what they found, and whether a source was
    // left unnamed meanwhile (its entry kept, at no operations, till then).
    int cTelling = 0;
    bool bSourceLeft = false;

    // What a change costs the thread is kept from allocating: a read that
    // completes is issued again at once, its marks come in one by one, and
    // each wake-up has a wait to set up. So the map's node of the last
    // operation taken off is kept for the next one listed (its reference let
    // go), the vectors the queued calls and the marks are swapped out into
    // are kept with their room, and so is the wait's set. A SleepEx run from
    // within a completion finds them taken and makes its own.
    decltype(mapIo)::node_type nodeSpare;
    std::vector<POSIX_APC> vecApcSpare;
    std::vector<const POSIX_ASYNC_IO*> vecDueSpare;
    std::vector<const POSIX_ASYNC_IO*> vecDueOwnSpare;
    POLL_SET set;
    bool bSetInUse = false;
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
    std::unordered_map<const POSIX_ASYNC_IO*, IO_ENTRY> mapIo;
    mapIo.swap(state.mapIo);
    state.vecSources.clear();
    for (auto& entry : mapIo) entry.second.pIo->Abandon();
}

struct THREAD_SLOT {
    THREAD_SLOT() = default;
    THREAD_SLOT(const THREAD_SLOT&) = delete;
    THREAD_SLOT& operator=(const THREAD_SLOT&) = delete;
    ~THREAD_SLOT();
    std::shared_ptr<POSIX_THREAD_STATE> pState;
};

thread_local THREAD_SLOT t_slot;
// What t_slot holds, as a plain value: read without the guard that a
// variable with a destructor costs each time, which the thread's own calls
// would pay on every wake-up.
thread_local POSIX_THREAD_STATE* t_pOwn = nullptr;

THREAD_SLOT::~THREAD_SLOT() {
    if (pState) _AbandonAll(*pState);
    t_pOwn = nullptr;
}
std::atomic<unsigned> s_cThreadsStarted{0};

void* _ThreadTrampoline(void* pvStart) {
    START_BLOCK* pStart = static_cast<START_BLOCK*>(pvStart);
    std::shared_ptr<POSIX_THREAD_STATE> pState = std::move(pStart->pState);
    unsigned(__stdcall * pfnStart)(void*) = pStart->pfnStart;
    void* pvArg = pStart->pvArg;
    delete pStart;

    t_slot.pState = pState;
    t_pOwn = pState.get();
    pfnStart(pvArg);

    _AbandonAll(*pState);
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        pState->bEnded = true;
        // Calls queued now would never run; drop them with the thread.
        pState->vecApc.clear();
        pState->bAnyApc.store(false, std::memory_order_relaxed);
    }
    pState->cvEnded.notify_all();
    return nullptr;
}

void _DrainWake(const POSIX_THREAD_STATE& state) {
    uint64_t qwCount;
    while (read(state.fdWake, &qwCount, sizeof qwCount) < 0 && errno == EINTR) {
    }
}

// FALSE when the operation is listed already. Tried as an insertion, so
// that a read issued again costs one lookup, not a look and an insertion.
BOOL _List(POSIX_THREAD_STATE& state, const std::shared_ptr<POSIX_ASYNC_IO>& pIo) {
    const std::shared_ptr<POSIX_POLL_SOURCE>& pSource = pIo->PollSource();
    if (state.nodeSpare.empty()) {
        if (!state.mapIo.emplace(pIo.get(), IO_ENTRY{pIo, pSource.get()}).second) return FALSE;
    } else {
        state.nodeSpare.key() = pIo.get();
        state.nodeSpare.mapped() = IO_ENTRY{pIo, pSource.get()};
        // Leaves the spare empty, or hands it back when the key was there.
        auto result = state.mapIo.insert(std::move(state.nodeSpare));
        if (!result.inserted) {
            result.node.mapped().pIo.reset();
            state.nodeSpare = std::move(result.node);
            return FALSE;
        }
    }
    if (!pSource) return TRUE;
    for (SOURCE_ENTRY& entry : state.vecSources) {
        if (entry.pSource == pSource) {
            ++entry.cIo;
            return TRUE;
        }
    }
    state.vecSources.push_back(SOURCE_ENTRY{pSource, 1});
    return TRUE;
}

void _DropUnnamedSources(POSIX_THREAD_STATE& state) {
    state.bSourceLeft = false;
    state.vecSources.erase(std::remove_if(state.vecSources.begin(), state.vecSources.end(),
                                          [](const SOURCE_ENTRY& entry) { return entry.cIo == 0; }),
                           state.vecSources.end());
}

// The source goes out of the wait with the last operation that named it.
void _TakeOffAt(POSIX_THREAD_STATE& state, decltype(POSIX_THREAD_STATE::mapIo)::iterator it) {
    POSIX_POLL_SOURCE* pSource = it->second.pSource;
    if (state.nodeSpare.empty()) {
        state.nodeSpare = state.mapIo.extract(it);
        state.nodeSpare.mapped().pIo.reset();
    } else {
        state.mapIo.erase(it);
    }
    if (pSource == nullptr) return;
    auto itSource = std::find_if(
        state.vecSources.begin(), state.vecSources.end(),
        [pSource](const SOURCE_ENTRY& entry) { return entry.pSource.get() == pSource; });
    if (itSource == state.vecSources.end() || --itSource->cIo != 0) return;
    if (state.cTelling > 0)
        state.bSourceLeft = true;
    else
        state.vecSources.erase(itSource);
}

// Runs the calls queued to the thread so far, in the order they were queued.
// A call queued while they run waits for the next pass. Returns whether any
// ran.
BOOL _RunQueuedCalls(POSIX_THREAD_STATE& state) {
    // Swapped with the spare, so neither side allocates once both have room:
    // this runs several times for every wake-up, and a storm has a wake-up
    // for each change.
    if (!state.bAnyApc.load(std::memory_order_acquire)) return FALSE;
    std::vector<POSIX_APC> vecApc = std::move(state.vecApcSpare);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        vecApc.swap(state.vecApc);
        state.bAnyApc.store(false, std::memory_order_relaxed);
    }
    for (const POSIX_APC& apc : vecApc) apc.pfnApc(apc.dwData);
    vecApc.clear();
    state.vecApcSpare = std::move(vecApc);
    return TRUE;
}

// Asks each operation marked due so far whether it is, and takes off the
// list every one that is due or dropped; a due one's completion runs then.
// A mark made while they run waits for the next pass. Returns whether any
// completion ran.
BOOL _CompleteMarked(POSIX_THREAD_STATE& state, const std::vector<const POSIX_ASYNC_IO*>& vecDue) {
    BOOL bRan = FALSE;
    for (const POSIX_ASYNC_IO* pDue : vecDue) {
        // A routine may close, cancel or issue operations of this thread, so
        // a mark is only a name until it is found on the list. Collect only
        // answers, so the entry stays where it was found; its reference,
        // moved out with it, keeps the operation alive while its routine runs.
        auto it = state.mapIo.find(pDue);
        if (it == state.mapIo.end()) continue;
        POSIX_IO_STATUS eStatus = it->second.pIo->Collect();
        if (eStatus == POSIX_IO_WAITING) continue;
        std::shared_ptr<POSIX_ASYNC_IO> pIo = std::move(it->second.pIo);
        _TakeOffAt(state, it);
        if (eStatus == POSIX_IO_DUE) {
            pIo->Complete();
            bRan = TRUE;
        }
    }
    return bRan;
}

BOOL _RunCompletions(POSIX_THREAD_STATE& state) {
    // Swapped with the spares, as the queued calls are. Other threads' marks
    // and the thread's own are taken in together, so either kind made while
    // the routines run waits for the next pass.
    const bool bAnyOthers = state.bAnyDue.load(std::memory_order_acquire);
    if (!bAnyOthers && state.vecDueOwn.empty()) return FALSE;
    std::vector<const POSIX_ASYNC_IO*> vecDue = std::move(state.vecDueSpare);
    if (bAnyOthers) {
        std::lock_guard<std::mutex> lock(state.mutex);
        vecDue.swap(state.vecDue);
        state.bAnyDue.store(false, std::memory_order_relaxed);
    }
    std::vector<const POSIX_ASYNC_IO*> vecDueOwn = std::move(state.vecDueOwnSpare);
    vecDueOwn.swap(state.vecDueOwn);
    const BOOL bRanOthers = _CompleteMarked(state, vecDue);
    const BOOL bRanOwn = _CompleteMarked(state, vecDueOwn);
    vecDue.clear();
    state.vecDueSpare = std::move(vecDue);
    vecDueOwn.clear();
    state.vecDueOwnSpare = std::move(vecDueOwn);
    return bRanOthers || bRanOwn;
}

// One pass over everything that may be due: the queued calls first, then each
// outstanding operation. Returns whether anything ran.
BOOL _RunDue(POSIX_THREAD_STATE& state) {
    const BOOL bRanCalls = _RunQueuedCalls(state);
    const BOOL bRanCompletions = _RunCompletions(state);
    return bRanCalls || bRanCompletions;
}

// Fills pSet from the thread's wake-up counter and its sources: a source with
// no descriptor just now is left out; one that asks to be looked at by a time
// goes among the lookers, its descriptor unpolled; every other one has its
// descriptor polled.
void _FillPollSet(const POSIX_THREAD_STATE& state, POLL_SET* pSet) {
    pSet->vecFds.clear();
    pSet->vecPolled.clear();
    pSet->vecLookers.clear();
    pSet->iLookMs = -1;
    pSet->vecFds.push_back(pollfd{state.fdWake, POLLIN, 0});
    for (const SOURCE_ENTRY& entry : state.vecSources) {
        if (entry.cIo == 0) continue;
        int iMs = -1;
        int fd = entry.pSource->WaitFd(&iMs);
        if (fd < 0) continue;
        if (iMs >= 0) {
            pSet->vecLookers.push_back(entry.pSource.get());
            if (pSet->iLookMs < 0 || iMs < pSet->iLookMs) pSet->iLookMs = iMs;
            continue;
        }
        pSet->vecFds.push_back(pollfd{fd, POLLIN, 0});
        pSet->vecPolled.push_back(entry.pSource.get());
    }
}

// Blocks until a descriptor of the set is readable, the soonest look is due,
// or iTimeoutMs (-1: no limit) has passed, or a signal comes. Then tells each
// source whose descriptor was found readable, and each looker when its look
// came due (they mark due what they made due), and resets the wake-up
// counter if it was what woke us.
void _Wait(POSIX_THREAD_STATE& state, POLL_SET& set, int iTimeoutMs) {
    const BOOL bLookSooner = set.iLookMs >= 0 && (iTimeoutMs < 0 || set.iLookMs <= iTimeoutMs);
    // EINTR and a time-out both lead back to the caller's next look.
    int cReady = g_posixSyscalls.pfnPoll(set.vecFds.data(), set.vecFds.size(),
                                         bLookSooner ? set.iLookMs : iTimeoutMs);
    // The set names its sources: while they are told, none leaves the
    // thread's list, which holds them.
    ++state.cTelling;
    for (size_t i = 1; i < set.vecFds.size(); ++i)
        if (set.vecFds[i].revents != 0) set.vecPolled[i - 1]->NoteReadable();
    // A look whose time has come is as good as a poll that found the
    // descriptor readable. Ended any other way, the wait asks again.
    if (cReady == 0 && bLookSooner) {
        for (POSIX_POLL_SOURCE* pSource : set.vecLookers) pSource->NoteReadable();
    }
    if (--state.cTelling == 0 && state.bSourceLeft) _DropUnnamedSources(state);
    // The counter is reset only once it has woken us, and before the next
    // look: whatever was marked due before a wake-up's write is seen by that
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
    if (!PosixOwnThreadState()) return nullptr;
    return t_slot.pState;
}

POSIX_THREAD_STATE* PosixOwnThreadState() {
    if (t_pOwn) return t_pOwn;
    auto pState = std::make_shared<POSIX_THREAD_STATE>();
    if (pState->fdWake < 0) {
        PosixSetLastErrorFromErrno(errno);
        return nullptr;
    }
    t_slot.pState = std::move(pState);
    t_pOwn = t_slot.pState.get();
    return t_pOwn;
}

BOOL PosixIsOwnThreadState(const POSIX_THREAD_STATE* pState) {
    return pState != nullptr && pState == t_pOwn;
}

void PosixAddAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo) {
    if (!PosixListAsyncIo(pIo)) return;
    // What is waiting for it already is found in the next look.
    PosixMarkOwnDue(pIo.get());
}

BOOL PosixListAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo) {
    POSIX_THREAD_STATE* pState = PosixOwnThreadState();
    return pState && _List(*pState, pIo);
}

BOOL PosixRemoveAsyncIo(const POSIX_ASYNC_IO* pIo) {
    if (!t_pOwn) return FALSE;
    auto it = t_pOwn->mapIo.find(pIo);
    if (it == t_pOwn->mapIo.end()) return FALSE;
    _TakeOffAt(*t_pOwn, it);
    return TRUE;
}

void PosixWakeThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState) {
    if (!pState || pState->fdWake < 0) return;
    uint64_t qwOne = 1;
    while (write(pState->fdWake, &qwOne, sizeof qwOne) < 0 && errno == EINTR) {
    }
}

void PosixMarkOwnDue(const POSIX_ASYNC_IO* pIo) {
    // A thread marking its own operation is not waiting, and nobody else
    // touches its own marks: no lock, no wake-up.
    if (t_pOwn) t_pOwn->vecDueOwn.push_back(pIo);
}

void PosixMarkDue(const std::shared_ptr<POSIX_THREAD_STATE>& pState, const POSIX_ASYNC_IO* pIo) {
    if (!pState) return;
    if (pState.get() == t_pOwn) {
        PosixMarkOwnDue(pIo);
        return;
    }
    bool bFirst;
    {
        std::lock_guard<std::mutex> lock(pState->mutex);
        bFirst = pState->vecDue.empty();
        pState->vecDue.push_back(pIo);
        pState->bAnyDue.store(true, std::memory_order_release);
    }
    // The thread needs waking only by the first mark since it last took
    // these marks in, as its next look takes in every one after that too.
    if (bFirst) PosixWakeThread(pState);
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
        pState->bAnyApc.store(true, std::memory_order_release);
    }
    PosixWakeThread(pState);
    return 1;
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    // The thread's own: its slot keeps it while the thread runs.
    POSIX_THREAD_STATE* pState = bAlertable ? PosixOwnThreadState() : nullptr;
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
    // Made only for a sleep within a routine that a sleep runs.
    std::unique_ptr<POLL_SET> pSetOwn;
    if (pState->bSetInUse) pSetOwn = std::make_unique<POLL_SET>();
    POLL_SET& set = pSetOwn ? *pSetOwn : pState->set;
    const BOOL bOwnsKept = !pState->bSetInUse;
    pState->bSetInUse = true;
    // The kept set is let go on every way out.
    struct SET_RELEASE {
        POSIX_THREAD_STATE* pState;
        BOOL bOwnsKept;
        ~SET_RELEASE() {
            if (bOwnsKept) pState->bSetInUse = false;
        }
    } release{pState, bOwnsKept};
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
        _FillPollSet(*pState, &set);
        _Wait(*pState, set, iTimeoutMs);
    }
}
