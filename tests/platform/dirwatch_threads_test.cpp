// Which thread a read belongs to, and how it ends: the watched directory
// removed, the handle closed from another thread, CancelIo from the read's
// own thread or another, and the handles and calls the layer refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dirwatch_test_support.h"
#include "platform/platform-internal.h"
#include "platform_test_support.h"

namespace {

TEST_F(DirWatchTest, RemovedWatchedDirectoryEndsTheWatchWithAccessDenied) {
    DIR_WATCHER watcher(W(), FALSE, s_dwNames);
    ASSERT_EQ(0, rmdir(W().c_str()));
    EXPECT_TRUE(watcher.WaitFor([](const std::vector<COMPLETION>& vec) {
        return !vec.empty() && vec.back().dwError == ERROR_ACCESS_DENIED && vec.back().cbBytes == 0;
    })) << watcher.Completions().size();
}

TEST_F(DirWatchTest, ClosingFromAnotherThreadDropsTheReadWithoutCompletion) {
    const int cInotifyBefore = CountInotifyFds();
    DIR_WATCHER watcher(W(), FALSE, s_dwNames);
    watcher.CloseDirectory();
    Touch(W("after-close.txt"));
    // The second call runs in a later pass of the worker than the first, so
    // by then the worker has let go of the read the close dropped.
    watcher.Sync();
    watcher.Sync();
    EXPECT_TRUE(watcher.Completions().empty());
    if (cInotifyBefore >= 0) {
        EXPECT_EQ(cInotifyBefore, CountInotifyFds()) << "the inotify instance was kept";
    }
}

std::thread::id s_idReadOwner;
std::atomic<bool> s_bTakenInElsewhere{false};

ssize_t _NotingReaderRead(int fd, void* pBuffer, size_t cb) {
    ssize_t cbRead = g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
    if (cbRead > 0 && std::this_thread::get_id() != s_idReadOwner) s_bTakenInElsewhere = true;
    return cbRead;
}

// Every thread with a read waits on the one instance, and whichever wakes
// first takes in the changes of all. A change for this thread's read that
// the worker (watching another directory) took in leaves the instance empty:
// the read is complete in this thread's next wait only because the worker
// marked it due here.
TEST_F(DirWatchTest, AChangeAnotherThreadTookInCompletesInTheReadsOwnThread) {
    SYSCALLS_SCOPE scope;
    s_idReadOwner = std::this_thread::get_id();
    s_bTakenInElsewhere = false;
    g_posixSyscalls.pfnRead = _NotingReaderRead;
    ASSERT_EQ(0, mkdir(W("mine").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("theirs").c_str(), 0755));
    {
        DIR_WATCHER watcher(W("theirs"), FALSE, s_dwNames);
        HANDLE hDir = OpenDir(W("mine"));
        ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
        OWN_READ read;
        ASSERT_TRUE(read.Issue(hDir));
        EXPECT_EQ(0u, SleepEx(0, TRUE));  // nothing yet

        Touch(W("mine/new.txt"));
        auto tpDeadline = std::chrono::steady_clock::now() + s_deadline;
        while (!s_bTakenInElsewhere && std::chrono::steady_clock::now() < tpDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(s_bTakenInElsewhere) << "the worker never took the change in";
        EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(10000, TRUE));
        ASSERT_EQ(1u, read.vecSeen.size());
        EXPECT_EQ(ERROR_SUCCESS, read.vecSeen[0].dwError);
        EXPECT_GT(read.vecSeen[0].cbBytes, 0u);
        EXPECT_TRUE(CloseHandle(hDir));
        EXPECT_TRUE(watcher.Records().empty());
    }
}

TEST_F(DirWatchTest, CancelIoAbortsOnlyTheCallingThreadsRead) {
    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    OWN_READ read;
    ASSERT_TRUE(read.Issue(hDir));
    // One read per handle.
    EXPECT_FALSE(read.Issue(hDir));

    std::thread([hDir] { EXPECT_TRUE(CancelIo(hDir)); }).join();
    EXPECT_EQ(0u, SleepEx(0, TRUE));
    EXPECT_TRUE(read.vecSeen.empty());

    EXPECT_TRUE(CancelIo(hDir));
    EXPECT_TRUE(read.vecSeen.empty()) << "completed outside an alertable wait";
    EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(10000, TRUE));
    ASSERT_EQ(1u, read.vecSeen.size());
    EXPECT_EQ(ERROR_OPERATION_ABORTED, read.vecSeen[0].dwError);
    EXPECT_EQ(0u, read.vecSeen[0].cbBytes);
    EXPECT_TRUE(CloseHandle(hDir));
}

TEST_F(DirWatchTest, HandleErrors) {
    Touch(m_temp / "file.txt");
    struct OPEN_CASE {
        std::string strPath;
        DWORD dwError;
    } aCases[] = {
        {m_temp / "missing", ERROR_FILE_NOT_FOUND},
        {m_temp / "file.txt", ERROR_DIRECTORY},
        {m_temp / "file.txt/below", ERROR_PATH_NOT_FOUND},
    };
    for (const OPEN_CASE& openCase : aCases) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, OpenDir(openCase.strPath)) << openCase.strPath;
        EXPECT_EQ(openCase.dwError, GetLastError()) << openCase.strPath;
    }

    OWN_READ read;
    int iNotAHandle = 0;
    EXPECT_FALSE(read.Issue(&iNotAHandle));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CancelIo(&iNotAHandle));

    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    EXPECT_TRUE(CloseHandle(hDir));
    EXPECT_FALSE(CloseHandle(hDir)) << "closed twice";
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

}  // namespace
