// Threads and queued calls: when a queued call runs, on which thread, and how
// a thread's end is seen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform_test_support.h"

namespace {

// Generous: reached only when the layer fails to wake a thread.
constexpr DWORD s_msDeadline = 10000;

// A one-shot gate one thread waits at until another opens it.
class GATE {
public:
    // Notifies under the lock: a waiter may destroy the gate as soon as it
    // sees it open.
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bOpen = false;
};

// What the thread under test saw; written by it alone, read after its end.
struct APC_LOG {
    std::vector<ULONG_PTR> vecRan;
    std::vector<std::thread::id> vecRanOn;
    HANDLE hSelf = nullptr;  // for calls that queue further calls
    GATE gateQueued;
    GATE gateSleeping;
    std::vector<size_t> vecSeenAfterSleep;  // vecRan.size() after each SleepEx
    std::vector<DWORD> vecSleepResult;
    std::thread::id idThread;
};

APC_LOG* s_pLog = nullptr;

void WINAPI _RecordAPC(ULONG_PTR dwData) {
    s_pLog->vecRan.push_back(dwData);
    s_pLog->vecRanOn.push_back(std::this_thread::get_id());
}

void WINAPI _RequeueAPC(ULONG_PTR dwData) {
    _RecordAPC(dwData);
    // The follow-up is queued while the queue is being worked through.
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, s_pLog->hSelf, dwData + 1));
}

void _NoteSleep(DWORD dwResult) {
    s_pLog->vecSleepResult.push_back(dwResult);
    s_pLog->vecSeenAfterSleep.push_back(s_pLog->vecRan.size());
}

// Waits until calls were queued, sleeps without being alertable, then once
// alertably.
unsigned __stdcall _QueuedBeforeSleepThread(void*) {
    s_pLog->idThread = std::this_thread::get_id();
    s_pLog->gateQueued.Wait();
    _NoteSleep(SleepEx(1, FALSE));
    _NoteSleep(SleepEx(INFINITE, TRUE));
    return 0;
}

// Sleeps alertably (at most twice) once it was told to; the caller queues
// while it sleeps.
unsigned __stdcall _SleepingThread(void*) {
    s_pLog->idThread = std::this_thread::get_id();
    s_pLog->gateSleeping.Open();
    _NoteSleep(SleepEx(s_msDeadline, TRUE));
    if (s_pLog->vecRan.size() < 2) _NoteSleep(SleepEx(s_msDeadline, TRUE));
    return 0;
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { s_pLog = &m_log; }
    void TearDown() override { s_pLog = nullptr; }

    HANDLE Start(unsigned(__stdcall* pfnThread)(void*)) {
        unsigned uThread = 0;
        HANDLE hThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, pfnThread, nullptr, 0, &uThread));
        EXPECT_NE(nullptr, hThread);
        EXPECT_NE(0u, uThread);
        m_log.hSelf = hThread;
        return hThread;
    }

    void Finish(HANDLE hThread) {
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, s_msDeadline));
        EXPECT_TRUE(CloseHandle(hThread));
        for (std::thread::id id : m_log.vecRanOn)
            EXPECT_EQ(m_log.idThread, id) << "a call ran on another thread";
    }

    APC_LOG m_log;
};

TEST_F(ThreadsTest, CallsQueuedBeforeTheFirstSleepRunInItInOrder) {
    HANDLE hThread = Start(_QueuedBeforeSleepThread);
    ASSERT_NE(nullptr, hThread);
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 1));
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 2));
    m_log.gateQueued.Open();
    Finish(hThread);

    // Nothing ran in the plain sleep; both ran, in order, in the one
    // alertable sleep, before it returned.
    ASSERT_EQ(2u, m_log.vecSleepResult.size());
    EXPECT_EQ(0u, m_log.vecSleepResult[0]);
    EXPECT_EQ(0u, m_log.vecSeenAfterSleep[0]);
    EXPECT_EQ(WAIT_IO_COMPLETION, m_log.vecSleepResult[1]);
    EXPECT_EQ(2u, m_log.vecSeenAfterSleep[1]);
    EXPECT_EQ((std::vector<ULONG_PTR>{1, 2}), m_log.vecRan);
}

TEST_F(ThreadsTest, CallQueuedToASleepingThreadWakesIt) {
    HANDLE hThread = Start(_SleepingThread);
    ASSERT_NE(nullptr, hThread);
    m_log.gateSleeping.Wait();
    // Whether the thread is already inside SleepEx or just about to enter it,
    // the call must end that sleep; queueing from a thread of our own (not
    // one started by _beginthreadex) is allowed too.
    std::thread([hThread] { EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 7)); }).join();
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 8));
    Finish(hThread);

    EXPECT_EQ((std::vector<ULONG_PTR>{7, 8}), m_log.vecRan);
    for (DWORD dwResult : m_log.vecSleepResult) EXPECT_EQ(WAIT_IO_COMPLETION, dwResult);
}

TEST_F(ThreadsTest, CallQueuedByARunningCallRunsNoLaterThanTheNextSleep) {
    HANDLE hThread = Start(_SleepingThread);
    ASSERT_NE(nullptr, hThread);
    m_log.gateSleeping.Wait();
    EXPECT_NE(0u, QueueUserAPC(_RequeueAPC, hThread, 10));
    Finish(hThread);

    EXPECT_EQ((std::vector<ULONG_PTR>{10, 11}), m_log.vecRan);
}

TEST_F(ThreadsTest, AlertableSleepWithNothingDueTimesOut) {
    // The test's own thread gets its state on first use.
    EXPECT_EQ(0u, SleepEx(0, TRUE));
    EXPECT_EQ(0u, SleepEx(1, TRUE));
}

// A thread that waits to be released, then says it finished.
struct RELEASED_THREAD {
    GATE gateRelease;
    GATE gateFinished;
    std::atomic<bool> bFinished{false};

    static unsigned __stdcall Run(void* pvThread) {
        auto* pThread = static_cast<RELEASED_THREAD*>(pvThread);
        pThread->gateRelease.Wait();
        pThread->bFinished = true;
        pThread->gateFinished.Open();
        return 0;
    }
};

TEST(ThreadsEnd, EveryWaiterSeesTheEndAndClosingTheHandleLeavesTheThreadRunning) {
    RELEASED_THREAD waited;
    HANDLE hWaited = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, RELEASED_THREAD::Run, &waited, 0, nullptr));
    ASSERT_NE(nullptr, hWaited);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(hWaited, 0));

    std::atomic<int> cEnded{0};
    std::vector<std::thread> vecWaiters;
    for (int i = 0; i < 3; ++i)
        vecWaiters.emplace_back([&cEnded, hWaited] {
            if (WaitForSingleObject(hWaited, INFINITE) == WAIT_OBJECT_0) ++cEnded;
        });
    waited.gateRelease.Open();
    for (std::thread& waiter : vecWaiters) waiter.join();
    EXPECT_EQ(3, cEnded.load());
    EXPECT_TRUE(waited.bFinished);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hWaited, 0));
    // Nothing can be queued to a thread that has ended.
    EXPECT_EQ(0u, QueueUserAPC(_RecordAPC, hWaited, 1));
    EXPECT_TRUE(CloseHandle(hWaited));

    // A handle closed early: the thread still runs to its end.
    RELEASED_THREAD closed;
    HANDLE hClosed = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, RELEASED_THREAD::Run, &closed, 0, nullptr));
    ASSERT_NE(nullptr, hClosed);
    EXPECT_TRUE(CloseHandle(hClosed));
    closed.gateRelease.Open();
    closed.gateFinished.Wait();
    EXPECT_TRUE(closed.bFinished);
}

std::atomic<int> s_cPolls{0};

int _CountingPoll(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs) {
    ++s_cPolls;
    return g_posixRealSyscalls.pfnPoll(pFds, cFds, iTimeoutMs);
}

// Runs the calls queued before it starts, then sleeps once more with nothing
// due, counting the waits of that second sleep.
unsigned __stdcall _WokenThenIdleThread(void*) {
    s_pLog->idThread = std::this_thread::get_id();
    s_pLog->gateQueued.Wait();
    _NoteSleep(SleepEx(s_msDeadline, TRUE));
    s_cPolls = 0;
    _NoteSleep(SleepEx(50, TRUE));
    return 0;
}

TEST_F(ThreadsTest, AWakeUpIsTakenOnceAndTheIdleSleepAfterItWaitsInTheKernel) {
    // Installed before the thread starts and restored after it ended.
    SYSCALLS_SCOPE scope;
    g_posixSyscalls.pfnPoll = _CountingPoll;
    HANDLE hThread = Start(_WokenThenIdleThread);
    ASSERT_NE(nullptr, hThread);
    // Two wake-ups the first sleep runs the calls of without waiting: the
    // counter they left must be taken in, not wake every wait after them.
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 1));
    EXPECT_NE(0u, QueueUserAPC(_RecordAPC, hThread, 2));
    m_log.gateQueued.Open();
    Finish(hThread);

    ASSERT_EQ(2u, m_log.vecSleepResult.size());
    EXPECT_EQ(WAIT_IO_COMPLETION, m_log.vecSleepResult[0]);
    EXPECT_EQ(0u, m_log.vecSleepResult[1]);
    EXPECT_EQ(2u, m_log.vecSeenAfterSleep[1]);
    // At most one wait that ends at once on the stale counter, then one that
    // lasts until the time-out; a counter never reset makes it spin.
    EXPECT_LE(s_cPolls.load(), 2);
}

// ---------------------------------------------------------------- operations and their sources

// An operation that is due once told so; its routine notes that it ran.
class FAKE_IO final : public POSIX_ASYNC_IO {
public:
    explicit FAKE_IO(std::shared_ptr<POSIX_POLL_SOURCE> pSourceIn = nullptr)
        : pSource(std::move(pSourceIn)) {}
    const std::shared_ptr<POSIX_POLL_SOURCE>& PollSource() override { return pSource; }
    POSIX_IO_STATUS Collect() override {
        ++cCollects;
        return bDue ? POSIX_IO_DUE : POSIX_IO_WAITING;
    }
    void Complete() override {
        ++cCompletes;
        idCompletedOn = std::this_thread::get_id();
    }
    void Abandon() override {}

    const std::shared_ptr<POSIX_POLL_SOURCE> pSource;
    std::atomic<bool> bDue{false};
    std::atomic<int> cCollects{0};
    std::atomic<int> cCompletes{0};
    std::thread::id idCompletedOn;
};

// A pipe: readable once a byte is written to it. When a wait finds it so, it
// takes the bytes in and marks due the operations named for it beforehand,
// as the inotify instance marks the reads its events were for.
class PIPE_SOURCE : public POSIX_POLL_SOURCE {
public:
    PIPE_SOURCE() { EXPECT_EQ(0, pipe2(m_afd, O_CLOEXEC | O_NONBLOCK)); }
    ~PIPE_SOURCE() override {
        close(m_afd[0]);
        close(m_afd[1]);
    }
    PIPE_SOURCE(const PIPE_SOURCE&) = delete;
    PIPE_SOURCE& operator=(const PIPE_SOURCE&) = delete;

    int WaitFd(int* /*piLookInMs*/) override { return m_afd[0]; }
    void NoteReadable() override {
        char abBytes[64];
        while (read(m_afd[0], abBytes, sizeof abBytes) > 0) {
        }
        for (const POSIX_ASYNC_IO* pIo : vecToMark) PosixMarkDue(pOwner, pIo);
        vecToMark.clear();
    }
    void Signal() { EXPECT_EQ(1, write(m_afd[1], "x", 1)); }

    std::shared_ptr<POSIX_THREAD_STATE> pOwner;
    std::vector<const POSIX_ASYNC_IO*> vecToMark;

private:
    int m_afd[2] = {-1, -1};
};

std::atomic<nfds_t> s_cLastPollFds{0};

int _NotingPollSize(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs) {
    s_cLastPollFds = cFds;
    return g_posixRealSyscalls.pfnPoll(pFds, cFds, iTimeoutMs);
}

// A pipe source of the test's own thread, and the wait's size noted.
class ThreadsPolledSource : public ::testing::Test {
protected:
    void SetUp() override {
        g_posixSyscalls.pfnPoll = _NotingPollSize;
        m_pSource->pOwner = PosixCurrentThreadState();
        ASSERT_NE(nullptr, m_pSource->pOwner);
    }

    SYSCALLS_SCOPE m_scope;
    const std::shared_ptr<PIPE_SOURCE> m_pSource = std::make_shared<PIPE_SOURCE>();
};

// Many operations naming one source are one entry of the wait beside the
// wake-up counter, and a wake-up looks at the operation it marked due and at
// no other; the source leaves the wait with the last of them. Run on the
// test's own thread.
TEST_F(ThreadsPolledSource, ManyOperationsOnOneSourceAreOneEntryAndAWakeUpLooksAtTheDueOnly) {
    std::vector<std::shared_ptr<FAKE_IO>> vecIo;
    for (int i = 0; i < 100; ++i) {
        vecIo.push_back(std::make_shared<FAKE_IO>(m_pSource));
        PosixAddAsyncIo(vecIo.back());
    }
    // Each is looked at once after it was issued, and nothing is due. (A
    // sleep of 0 would not wait at all.)
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    for (const auto& pIo : vecIo) EXPECT_EQ(1, pIo->cCollects.load());
    EXPECT_EQ(2u, s_cLastPollFds.load());

    FAKE_IO& due = *vecIo[57];
    due.bDue = true;
    m_pSource->vecToMark.push_back(&due);
    m_pSource->Signal();
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), SleepEx(s_msDeadline, TRUE));
    EXPECT_EQ(1, due.cCompletes.load());
    for (const auto& pIo : vecIo) {
        if (pIo.get() == &due) continue;
        EXPECT_EQ(1, pIo->cCollects.load()) << "looked at, not due";
    }
    EXPECT_FALSE(PosixRemoveAsyncIo(&due)) << "a completed operation is still listed";

    for (const auto& pIo : vecIo) {
        if (pIo.get() == &due) continue;
        EXPECT_TRUE(PosixRemoveAsyncIo(pIo.get()));
    }
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    EXPECT_EQ(1u, s_cLastPollFds.load()) << "a source no operation names is still polled";
}

// An operation whose routine issues another on the same source, makes it
// due through the source, and sleeps alertably for it, as a routine may.
class NESTING_IO final : public POSIX_ASYNC_IO {
public:
    explicit NESTING_IO(std::shared_ptr<PIPE_SOURCE> pSourceIn) : pSource(std::move(pSourceIn)) {}
    const std::shared_ptr<POSIX_POLL_SOURCE>& PollSource() override { return pPolled; }
    POSIX_IO_STATUS Collect() override { return POSIX_IO_DUE; }
    void Complete() override {
        PosixAddAsyncIo(pInner);
        SleepEx(0, TRUE);  // takes the mark of its issue: not due yet
        pInner->bDue = true;
        pSource->vecToMark.push_back(pInner.get());
        pSource->Signal();
        dwInnerSleep = SleepEx(s_msDeadline, TRUE);
        cInnerCompletesSeen = pInner->cCompletes.load();
    }
    void Abandon() override {}

    const std::shared_ptr<PIPE_SOURCE> pSource;
    const std::shared_ptr<POSIX_POLL_SOURCE> pPolled = pSource;
    std::shared_ptr<FAKE_IO> pInner = std::make_shared<FAKE_IO>(pSource);
    DWORD dwInnerSleep = 0;
    int cInnerCompletesSeen = -1;
};

// A sleep within a routine run by a sleep has a wait of its own: the inner
// one completes what it waited for, the outer one carries on after it, and
// the wait they shared the thread's room for still polls the source while an
// operation names it and leaves it out after.
TEST_F(ThreadsPolledSource, ASleepWithinARoutineWaitsAndCompletesOnItsOwn) {
    // Marked due behind the outer one by their issue: it is the outer
    // sleep's to complete, once, whatever the inner one did meanwhile.
    auto pOuter = std::make_shared<NESTING_IO>(m_pSource);
    auto pAfter = std::make_shared<FAKE_IO>(m_pSource);
    pAfter->bDue = true;
    PosixAddAsyncIo(pOuter);
    PosixAddAsyncIo(pAfter);
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), SleepEx(s_msDeadline, TRUE));
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), pOuter->dwInnerSleep);
    EXPECT_EQ(1, pOuter->cInnerCompletesSeen);
    EXPECT_EQ(1, pOuter->pInner->cCompletes.load());
    EXPECT_EQ(1, pAfter->cCompletes.load());

    for (int iRound = 0; iRound < 2; ++iRound) {
        auto pIo = std::make_shared<FAKE_IO>(m_pSource);
        PosixAddAsyncIo(pIo);
        EXPECT_EQ(0u, SleepEx(1, TRUE));
        EXPECT_EQ(2u, s_cLastPollFds.load()) << "round " << iRound;
        pIo->bDue = true;
        m_pSource->vecToMark.push_back(pIo.get());
        m_pSource->Signal();
        EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), SleepEx(s_msDeadline, TRUE));
        EXPECT_EQ(1, pIo->cCompletes.load()) << "round " << iRound;
    }
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    EXPECT_EQ(1u, s_cLastPollFds.load()) << "a source no operation names is still polled";
}

// A pipe source that writes to a shared log when it is told what a wait
// found and when it goes, and may take off, when told, an operation of its
// thread on another source.
class LOGGING_SOURCE final : public PIPE_SOURCE {
public:
    LOGGING_SOURCE(std::string strNameIn, std::vector<std::string>* pvecLogIn)
        : strName(std::move(strNameIn)), pvecLog(pvecLogIn) {}
    ~LOGGING_SOURCE() override { pvecLog->push_back(strName + " gone"); }
    LOGGING_SOURCE(const LOGGING_SOURCE&) = delete;
    LOGGING_SOURCE& operator=(const LOGGING_SOURCE&) = delete;

    void NoteReadable() override {
        PIPE_SOURCE::NoteReadable();
        pvecLog->push_back(strName + " told");
        if (pToTakeOff != nullptr) {
            EXPECT_TRUE(PosixRemoveAsyncIo(pToTakeOff));
            pToTakeOff = nullptr;
        }
    }

    const std::string strName;
    std::vector<std::string>* const pvecLog;
    const POSIX_ASYNC_IO* pToTakeOff = nullptr;
};

// A source whose telling takes off the thread's last operation on another
// source found readable by the same wait leaves that one alive to be told
// too; it goes after the wait, and the next wait leaves it out.
TEST_F(ThreadsPolledSource, ASourceLetGoOfWhileAWaitTellsItsSourcesIsToldAndGoesAfter) {
    std::vector<std::string> vecLog;
    auto pFirst = std::make_shared<LOGGING_SOURCE>("first", &vecLog);
    auto pSecond = std::make_shared<LOGGING_SOURCE>("second", &vecLog);
    auto pOnFirst = std::make_shared<FAKE_IO>(pFirst);
    auto pOnSecond = std::make_shared<FAKE_IO>(pSecond);
    ASSERT_TRUE(PosixListAsyncIo(pOnFirst));
    ASSERT_TRUE(PosixListAsyncIo(pOnSecond));
    pFirst->pToTakeOff = pOnSecond.get();
    pFirst->Signal();
    pSecond->Signal();
    // From here the thread's list alone keeps the second source.
    pOnSecond.reset();
    pSecond.reset();
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    EXPECT_EQ((std::vector<std::string>{"first told", "second told", "second gone"}), vecLog);
    EXPECT_EQ(2u, s_cLastPollFds.load()) << "a source no operation names is still polled";
    EXPECT_TRUE(PosixRemoveAsyncIo(pOnFirst.get()));
}

// A mark for an operation already taken off its thread's list (its handle
// closed while it was due) is a name only: it is neither looked at nor
// completed, and its thread sleeps on.
TEST(ThreadsSources, AnOperationTakenOffWhileMarkedDueIsPassedOver) {
    std::shared_ptr<POSIX_THREAD_STATE> pSelf = PosixCurrentThreadState();
    ASSERT_NE(nullptr, pSelf);
    auto pIo = std::make_shared<FAKE_IO>();
    pIo->bDue = true;
    PosixAddAsyncIo(pIo);  // marked due by its issue
    PosixMarkDue(pSelf, pIo.get());
    EXPECT_TRUE(PosixRemoveAsyncIo(pIo.get()));
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    EXPECT_EQ(0, pIo->cCollects.load());
    EXPECT_EQ(0, pIo->cCompletes.load());
}

// An operation listed without a mark is not looked at until something marks
// it, and then it completes as any other.
TEST(ThreadsSources, AnOperationListedWithoutAMarkWaitsForOne) {
    std::shared_ptr<POSIX_THREAD_STATE> pSelf = PosixCurrentThreadState();
    ASSERT_NE(nullptr, pSelf);
    auto pIo = std::make_shared<FAKE_IO>();
    pIo->bDue = true;
    EXPECT_TRUE(PosixListAsyncIo(pIo));
    EXPECT_FALSE(PosixListAsyncIo(pIo)) << "listed twice";
    EXPECT_EQ(0u, SleepEx(1, TRUE));
    EXPECT_EQ(0, pIo->cCollects.load());
    PosixMarkDue(pSelf, pIo.get());
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), SleepEx(1, TRUE));
    EXPECT_EQ(1, pIo->cCompletes.load());
    EXPECT_FALSE(PosixRemoveAsyncIo(pIo.get()));
}

// What the thread under ThreadsSources.AMarkFromAnotherThreadWakesTheOwner
// shares with the test.
struct MARKED_THREAD {
    std::shared_ptr<POSIX_THREAD_STATE> pState;
    std::shared_ptr<FAKE_IO> pIo = std::make_shared<FAKE_IO>();
    GATE gateIssued;
    DWORD dwSleepResult = 0;

    // Issues the operation, takes the mark its issue left, then sleeps until
    // it completes.
    static unsigned __stdcall Run(void* pvThread) {
        auto* pThread = static_cast<MARKED_THREAD*>(pvThread);
        pThread->pState = PosixCurrentThreadState();
        PosixAddAsyncIo(pThread->pIo);
        SleepEx(0, TRUE);
        pThread->gateIssued.Open();
        // Longer than the test waits for it: only a wake-up ends it in time.
        pThread->dwSleepResult = SleepEx(3 * s_msDeadline, TRUE);
        return 0;
    }
};

// An operation made due by another thread (as a read whose change another
// thread's wait took in) ends its own thread's sleep, and its routine runs
// there.
TEST(ThreadsSources, AMarkFromAnotherThreadWakesTheOwner) {
    MARKED_THREAD marked;
    unsigned uThread = 0;
    HANDLE hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, MARKED_THREAD::Run, &marked, 0, &uThread));
    ASSERT_NE(nullptr, hThread);
    marked.gateIssued.Wait();
    // Let the thread get into its wait, as it mostly will be.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    marked.pIo->bDue = true;
    PosixMarkDue(marked.pState, marked.pIo.get());
    if (WaitForSingleObject(hThread, s_msDeadline) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the mark did not wake the thread";
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, INFINITE));
    }
    EXPECT_TRUE(CloseHandle(hThread));
    EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), marked.dwSleepResult);
    EXPECT_EQ(1, marked.pIo->cCompletes.load());
    EXPECT_NE(std::this_thread::get_id(), marked.pIo->idCompletedOn);
}

TEST(ThreadsHandles, CallsRefuseWhatIsNoThreadHandle) {
    int iNotAHandle = 0;
    const HANDLE ahBad[] = {nullptr, INVALID_HANDLE_VALUE, &iNotAHandle};
    for (HANDLE hBad : ahBad) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(0u, QueueUserAPC(_RecordAPC, hBad, 1));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(hBad, 0));
        EXPECT_FALSE(CloseHandle(hBad));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    }
    // A suspended start is not provided.
    EXPECT_EQ(0u, _beginthreadex(
                      nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 4, nullptr));
}

}  // namespace
