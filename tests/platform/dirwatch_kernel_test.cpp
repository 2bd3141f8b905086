// How the layer reads the kernel's queue: once per wake-up, in paced looks
// during a burst, through an overflow and interrupted calls. The kernel's
// answers are bent through the system call table.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "dirwatch_test_support.h"
#include "platform/platform-internal.h"
#include "platform_test_support.h"

namespace {

std::atomic<int> s_cOverflowsToInject{0};
std::atomic<int> s_cReadCalls{0};
std::atomic<int> s_cPollCalls{0};

ssize_t _OverflowingRead(int fd, void* pBuffer, size_t cb) {
    if (s_cOverflowsToInject.fetch_sub(1) > 0) {
        struct inotify_event event = {};
        event.wd = -1;
        event.mask = IN_Q_OVERFLOW;
        memcpy(pBuffer, &event, sizeof event);
        return sizeof event;
    }
    return g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
}

ssize_t _InterruptedRead(int fd, void* pBuffer, size_t cb) {
    if (s_cReadCalls.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
}

int _InterruptedPoll(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs) {
    if (s_cPollCalls.fetch_add(1) % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return g_posixRealSyscalls.pfnPoll(pFds, cFds, iTimeoutMs);
}

std::atomic<int> s_cEmptyReads{0};

ssize_t _CountingRead(int fd, void* pBuffer, size_t cb) {
    s_cReadCalls++;
    ssize_t cbRead = g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
    if (cbRead < 0 && errno == EAGAIN) s_cEmptyReads++;
    return cbRead;
}

// Each change is one event; a read that brought it had room for more, so the
// queue is known to be empty and nothing is read again until a poll says
// there is something, whatever else wakes the worker (here: the queued calls
// that start and stop it). Reading on to EAGAIN, or reading at every look,
// would cost two or three reads per change. The changes are far enough apart
// not to make a burst.
TEST_F(DirWatchTest, TheKernelIsReadOncePerWakeUp) {
    SYSCALLS_SCOPE scope;
    s_cReadCalls = 0;
    s_cEmptyReads = 0;
    g_posixSyscalls.pfnRead = _CountingRead;
    constexpr int s_cChanges = 20;
    {
        DIR_WATCHER watcher(W(), FALSE, s_dwNames);
        for (int i = 0; i < s_cChanges; ++i) {
            std::string strName = "one-by-one-" + std::to_string(i);
            Touch(W(strName));
            ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, strName}));
            std::this_thread::sleep_for(std::chrono::nanoseconds(2 * BURST_QUICK_GAP_NS));
        }
    }
    EXPECT_EQ(s_cChanges, s_cReadCalls.load());
    EXPECT_EQ(0, s_cEmptyReads.load());
}

std::atomic<bool> s_bPolledTheQueue{false};

int _NotingPoll(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs) {
    // The worker's own wake-up counter is always there; more is the queue.
    if (cFds > 1) s_bPolledTheQueue = true;
    return g_posixRealSyscalls.pfnPoll(pFds, cFds, iTimeoutMs);
}

// Changes 100 us apart are faster than a wake-up each is worth: after a few,
// the worker looks at the queue a pace apart and takes many in each read.
// None is lost, and once they stop the worker waits on the queue again
// rather than looking on (which would wake it for ever).
TEST_F(DirWatchTest, ABurstIsReadInPacedLooksAndItsEndWaitsOnTheQueueAgain) {
    SYSCALLS_SCOPE scope;
    s_cReadCalls = 0;
    g_posixSyscalls.pfnRead = _CountingRead;
    g_posixSyscalls.pfnPoll = _NotingPoll;
    constexpr int s_cChanges = 400;
    {
        DIR_WATCHER watcher(W(), FALSE, s_dwNames, 64 * 1024);
        // Spun, not slept: a sleep may overshoot the gap that makes a burst.
        auto tpNext = std::chrono::steady_clock::now();
        for (int i = 0; i < s_cChanges; ++i) {
            while (std::chrono::steady_clock::now() < tpNext) {
            }
            Touch(W("burst-" + std::to_string(i)));
            tpNext += std::chrono::microseconds(100);
        }
        ASSERT_TRUE(watcher.WaitFor([](const std::vector<COMPLETION>& vec) {
            return Flatten(vec).size() >= static_cast<size_t>(s_cChanges);
        }));
        std::vector<RECORD> vecRecords = watcher.Records();
        EXPECT_EQ(static_cast<size_t>(s_cChanges), vecRecords.size());
        for (int i = 0; i < s_cChanges; ++i)
            EXPECT_EQ((RECORD{FILE_ACTION_ADDED, "burst-" + std::to_string(i)}), vecRecords[i]);
        // One read per change would be 400; paced, a read takes about ten.
        EXPECT_LT(s_cReadCalls.load(), s_cChanges / 2);

        s_bPolledTheQueue = false;
        auto tpDeadline = std::chrono::steady_clock::now() + s_deadline;
        while (!s_bPolledTheQueue && std::chrono::steady_clock::now() < tpDeadline) {
            watcher.Sync();  // a wait already going on the queue is started again
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(s_bPolledTheQueue);
        Touch(W("after"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "after"}));
    }
}

TEST_F(DirWatchTest, InjectedOverflowCompletesWithZeroBytesAndTheNextReadWorks) {
    SYSCALLS_SCOPE scope;
    s_cOverflowsToInject = 1;
    g_posixSyscalls.pfnRead = _OverflowingRead;
    {
        DIR_WATCHER watcher(W(), FALSE, s_dwNames);
        // The kernel's queue is read once it has something; the overflow
        // comes in place of this change.
        Touch(W("before-overflow.txt"));
        ASSERT_TRUE(
            watcher.WaitFor([](const std::vector<COMPLETION>& vec) { return !vec.empty(); }));
        COMPLETION first = watcher.Completions()[0];
        EXPECT_EQ(ERROR_SUCCESS, first.dwError);
        EXPECT_EQ(0u, first.cbBytes);

        Touch(W("after-overflow.txt"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "after-overflow.txt"}));
    }
}

std::atomic<bool> s_bHoldReads{false};
std::atomic<int> s_cOverflowsToAppend{0};

// While held, the kernel seems to have nothing; then its next events come
// with an overflow after them, as a queue that filled up gives them.
ssize_t _HeldThenOverflowingRead(int fd, void* pBuffer, size_t cb) {
    if (s_bHoldReads) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t cbRead = g_posixRealSyscalls.pfnRead(fd, pBuffer, cb - sizeof(struct inotify_event));
    if (cbRead > 0 && s_cOverflowsToAppend.fetch_sub(1) > 0) {
        struct inotify_event event = {};
        event.wd = -1;
        event.mask = IN_Q_OVERFLOW;
        memcpy(static_cast<char*>(pBuffer) + cbRead, &event, sizeof event);
        cbRead += sizeof event;
    }
    return cbRead;
}

// One storm overflows the queue every handle shares: each handle still gets
// what the kernel kept for it, and then the loss (0 bytes), not the loss in
// place of its records.
TEST_F(DirWatchTest, EachHandleGetsWhatTheKernelKeptBeforeTheOverflow) {
    SYSCALLS_SCOPE scope;
    ASSERT_EQ(0, mkdir(W("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("b").c_str(), 0755));
    s_bHoldReads = true;
    s_cOverflowsToAppend = 1;
    g_posixSyscalls.pfnRead = _HeldThenOverflowingRead;
    {
        DIR_WATCHER watcherA(W("a"), FALSE, s_dwNames);
        DIR_WATCHER watcherB(W("b"), TRUE, s_dwNames);
        Touch(W("a/kept-a.txt"));
        Touch(W("b/kept-b.txt"));
        s_bHoldReads = false;
        for (DIR_WATCHER* pWatcher : {&watcherA, &watcherB}) {
            ASSERT_TRUE(pWatcher->WaitFor(
                [](const std::vector<COMPLETION>& vec) { return vec.size() >= 2; }));
            std::vector<COMPLETION> vec = pWatcher->Completions();
            const std::string strKept = pWatcher == &watcherA ? "kept-a.txt" : "kept-b.txt";
            EXPECT_EQ((std::vector<RECORD>{{FILE_ACTION_ADDED, strKept}}), vec[0].vecRecords);
            EXPECT_EQ(ERROR_SUCCESS, vec[1].dwError);
            EXPECT_EQ(0u, vec[1].cbBytes) << "no loss came after the kept record";
        }
        Touch(W("b/after.txt"));
        EXPECT_TRUE(watcherB.WaitForRecord({FILE_ACTION_ADDED, "after.txt"}));
    }
}

std::atomic<int> s_cMarkersToLead{0};

// The next read's events come after an overflow marker, as a queue gives
// them that filled up again behind its one unread marker: losses may lie
// among them with no marker of their own.
ssize_t _MarkerLeadingRead(int fd, void* pBuffer, size_t cb) {
    if (s_cMarkersToLead.load() <= 0) return g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
    const size_t cbMarker = sizeof(struct inotify_event);
    ssize_t cbRead =
        g_posixRealSyscalls.pfnRead(fd, static_cast<char*>(pBuffer) + cbMarker, cb - cbMarker);
    if (cbRead <= 0) return cbRead;
    s_cMarkersToLead--;
    struct inotify_event event = {};
    event.wd = -1;
    event.mask = IN_Q_OVERFLOW;
    memcpy(pBuffer, &event, cbMarker);
    return cbRead + static_cast<ssize_t>(cbMarker);
}

// Sleeps alertably until the read has had cCompletions, or a sleep of 10 s
// ran none.
void _WaitForCompletions(OWN_READ& read, size_t cCompletions) {
    while (read.vecSeen.size() < cCompletions && SleepEx(10000, TRUE) == WAIT_IO_COMPLETION) {
    }
}

// The records of the last completion of an OWN_READ.
std::vector<RECORD> _LastRecords(const OWN_READ& read) {
    std::string strFault;
    std::vector<RECORD> vec = ParseRecords(ReadDirectoryNotifyInformation, read.abBuffer,
                                           read.vecSeen.back().cbBytes, &strFault);
    EXPECT_EQ("", strFault);
    return vec;
}

// What the kernel kept after its marker is not delivered, nor what it still
// had queued when the read after the loss was issued (this thread, the only
// reader, was not waiting meanwhile): the reader's resync, which starts after
// that read, covers both. What comes after the read is delivered.
TEST_F(DirWatchTest, NothingTheKernelQueuedAfterItsMarkerBeforeTheNextReadIsDelivered) {
    SYSCALLS_SCOPE scope;
    g_posixSyscalls.pfnRead = _MarkerLeadingRead;
    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    OWN_READ read;
    ASSERT_TRUE(read.Issue(hDir));
    s_cMarkersToLead = 1;
    Touch(W("after-the-marker"));
    read.WaitForCompletion();
    ASSERT_EQ(1u, read.vecSeen.size());
    EXPECT_EQ(ERROR_SUCCESS, read.vecSeen[0].dwError);
    EXPECT_EQ(0u, read.vecSeen[0].cbBytes);

    Touch(W("queued-before-the-read"));
    ASSERT_TRUE(read.Issue(hDir));
    Touch(W("after-the-read"));
    _WaitForCompletions(read, 2);
    ASSERT_EQ(2u, read.vecSeen.size());
    EXPECT_EQ((std::vector<RECORD>{{FILE_ACTION_ADDED, "after-the-read"}}), _LastRecords(read));
    CloseHandle(hDir);
}

// What the root became while changes were lost (its path given), whether
// the read after the loss is taken, and whether that read says the path
// still leads to the root (PlatformReadConfirmedPath).
struct CONFIRM_CASE {
    const char* pszName;
    void (*pfnChange)(const std::string& strRoot);
    BOOL bTaken;
    BOOL bConfirmed;
};

void PrintTo(const CONFIRM_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

void _Keep(const std::string&) {}
void _RenameInPlace(const std::string& strRoot) {
    EXPECT_EQ(0, rename(strRoot.c_str(), (strRoot + "-moved").c_str()));
}
// The new directory may be given the old one's inode number (ext4 does at
// once): only the kernel's watch tells them apart.
void _Replace(const std::string& strRoot) {
    EXPECT_EQ(0, unlink((strRoot + "/after-the-marker").c_str()));
    EXPECT_EQ(0, rmdir(strRoot.c_str()));
    EXPECT_EQ(0, mkdir(strRoot.c_str(), 0755));
}

const CONFIRM_CASE s_aConfirmCases[] = {
    {"Kept", _Keep, TRUE, TRUE},
    // Followed to its new name, which its path does not lead to.
    {"RenamedInPlace", _RenameInPlace, TRUE, FALSE},
    {"Replaced", _Replace, FALSE, FALSE},
};

class DirWatchConfirmTest : public DirWatchTest,
                            public ::testing::WithParamInterface<CONFIRM_CASE> {};

// Only a read after a loss looks for the root, and only it may answer for
// the path: the first read, and a handle for attributes alone, do not.
TEST_P(DirWatchConfirmTest, TheReadAfterALossSaysWhetherItsPathStillLeadsToTheRoot) {
    const CONFIRM_CASE& c = GetParam();
    SYSCALLS_SCOPE scope;
    g_posixSyscalls.pfnRead = _MarkerLeadingRead;
    const std::string strRoot = W("root");
    ASSERT_EQ(0, mkdir(strRoot.c_str(), 0755));
    HANDLE hDir = OpenDir(strRoot);
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    HANDLE hAttributes = CreateFileW(Wide(strRoot).c_str(), FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hAttributes);
    OWN_READ read;
    ASSERT_TRUE(read.Issue(hDir));
    EXPECT_FALSE(PlatformReadConfirmedPath(hDir)) << "the first read looked for nothing";
    s_cMarkersToLead = 1;
    Touch(strRoot + "/after-the-marker");
    read.WaitForCompletion();
    ASSERT_EQ(1u, read.vecSeen.size());
    ASSERT_EQ(0u, read.vecSeen[0].cbBytes);

    c.pfnChange(strRoot);
    EXPECT_EQ(c.bTaken, read.Issue(hDir));
    EXPECT_EQ(c.bConfirmed, PlatformReadConfirmedPath(hDir));
    EXPECT_FALSE(PlatformReadConfirmedPath(hAttributes));
    CloseHandle(hAttributes);
    CloseHandle(hDir);
}

INSTANTIATE_TEST_SUITE_P(Roots, DirWatchConfirmTest, ::testing::ValuesIn(s_aConfirmCases),
                         CASE_NAME());

// The marker is the instance's: every handle gets the loss. One handle's
// read after it (on another thread, at once) hears the queue for all; the
// other's comes late, and delivers nothing of what was queued before it,
// the other's drain having taken it meanwhile or not. Both then deliver
// what comes after their reads.
TEST_F(DirWatchTest, EachHandleLeavesToItsResyncWhatCameBeforeItsOwnReadAfterTheLoss) {
    SYSCALLS_SCOPE scope;
    g_posixSyscalls.pfnRead = _MarkerLeadingRead;
    ASSERT_EQ(0, mkdir(W("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("b").c_str(), 0755));
    HANDLE hLate = OpenDir(W("a"));
    ASSERT_NE(INVALID_HANDLE_VALUE, hLate);
    OWN_READ late;
    ASSERT_TRUE(late.Issue(hLate));
    {
        DIR_WATCHER prompt(W("b"), FALSE, s_dwNames);
        s_cMarkersToLead = 1;
        Touch(W("b/after-the-marker"));
        ASSERT_TRUE(
            prompt.WaitFor([](const std::vector<COMPLETION>& vec) { return !vec.empty(); }));
        late.WaitForCompletion();
        ASSERT_EQ(1u, late.vecSeen.size());
        EXPECT_EQ(0u, late.vecSeen[0].cbBytes);
        EXPECT_EQ(0u, prompt.Completions()[0].cbBytes);
        // Its read after the loss has been issued once its worker runs this.
        prompt.Sync();

        Touch(W("a/queued-before-the-late-read"));
        Touch(W("b/after-the-prompt-read"));
        ASSERT_TRUE(prompt.WaitForRecord({FILE_ACTION_ADDED, "after-the-prompt-read"}));
        Touch(W("a/queued-as-well"));
        ASSERT_TRUE(late.Issue(hLate));
        Touch(W("a/after-the-late-read"));
        _WaitForCompletions(late, 2);
        ASSERT_EQ(2u, late.vecSeen.size());
        EXPECT_EQ((std::vector<RECORD>{{FILE_ACTION_ADDED, "after-the-late-read"}}),
                  _LastRecords(late));
        EXPECT_EQ((std::vector<RECORD>{{FILE_ACTION_ADDED, "after-the-prompt-read"}}),
                  prompt.Records());
    }
    CloseHandle(hLate);
}

TEST_F(DirWatchTest, InterruptedReadsAndWaitsAreRetried) {
    SYSCALLS_SCOPE scope;
    s_cReadCalls = 0;
    s_cPollCalls = 0;
    g_posixSyscalls.pfnRead = _InterruptedRead;
    g_posixSyscalls.pfnPoll = _InterruptedPoll;
    {
        DIR_WATCHER watcher(W(), FALSE, s_dwNames);
        // The first wait was interrupted; let the change come while the
        // worker is back in its wait.
        auto tpDeadline = std::chrono::steady_clock::now() + s_deadline;
        while (s_cPollCalls < 2 && std::chrono::steady_clock::now() < tpDeadline)
            std::this_thread::yield();
        EXPECT_GE(s_cPollCalls.load(), 2);
        Touch(W("one.txt"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "one.txt"}));
        Touch(W("two.txt"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "two.txt"}));
        for (const COMPLETION& completion : watcher.Completions())
            EXPECT_EQ(ERROR_SUCCESS, completion.dwError);
    }
    EXPECT_GT(s_cReadCalls.load(), 1);
}

}  // namespace
