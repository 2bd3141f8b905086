// The worker thread and its requests, run on a real thread with real watches;
// what the whole program does with them is shown by the end-to-end suite.

#include "process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dirlist.h"
#include "trace.h"
#include "watch_dir.h"

namespace {

constexpr std::chrono::seconds s_deadline{10};

// Everything written to descriptor 1 while it lives, readable as it comes.
class STDOUT_CAPTURE {
public:
    STDOUT_CAPTURE() {
        int afd[2];
        if (pipe(afd) != 0) abort();
        fflush(stdout);
        m_fdSaved = dup(1);
        dup2(afd[1], 1);
        close(afd[1]);
        m_fdRead = afd[0];
        m_reader = std::thread([this] { _Drain(); });
    }

    ~STDOUT_CAPTURE() { Stop(); }

    // Restores descriptor 1; the text stays readable.
    void Stop() {
        if (m_fdSaved < 0) return;
        fflush(stdout);
        dup2(m_fdSaved, 1);
        close(m_fdSaved);
        m_fdSaved = -1;
        m_reader.join();
        close(m_fdRead);
    }

    // Non-zero once the text holds strWanted, waiting at most the deadline.
    bool WaitFor(const std::string& strWanted) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, s_deadline,
                             [&] { return m_strText.find(strWanted) != std::string::npos; });
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> vecLines;
        size_t iStart = 0;
        for (size_t iEnd; (iEnd = m_strText.find('\n', iStart)) != std::string::npos;
             iStart = iEnd + 1)
            vecLines.push_back(m_strText.substr(iStart, iEnd - iStart));
        return vecLines;
    }

private:
    void _Drain() {
        char ach[4096];
        ssize_t cb;
        while ((cb = read(m_fdRead, ach, sizeof ach)) > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strText.append(ach, static_cast<size_t>(cb));
            m_cv.notify_all();
        }
    }

    int m_fdSaved = -1;
    int m_fdRead = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_strText;
};

// A directory of its own for each test, removed at the end.
class TEMP_DIR {
public:
    TEMP_DIR() {
        char szTemplate[] = "/tmp/sw-process-XXXXXX";
        m_strPath = mkdtemp(szTemplate);
    }
    ~TEMP_DIR() { rmdir(m_strPath.c_str()); }
    std::wstring Wide() const { return std::wstring(m_strPath.begin(), m_strPath.end()); }

private:
    std::string m_strPath;
};

HANDLE _StartWorker() {
    g_bTerminateAll = 0;
    return reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, ThreadProc, NULL, 0, NULL));
}

// Waits for the thread to end, at most the deadline; true when it ended.
bool _JoinWorker(HANDLE hThread) {
    auto tEnd = std::chrono::steady_clock::now() + s_deadline;
    while (WaitForSingleObject(hThread, 0) != WAIT_OBJECT_0) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseHandle(hThread);
    return true;
}

// Holds the worker inside one of its sleeps until released, so that requests
// can be queued while it cannot run them.
std::promise<void>* s_pEntered;
std::shared_future<void>* s_pRelease;

void WINAPI _BlockerAPC(ULONG_PTR) {
    s_pEntered->set_value();
    s_pRelease->wait();
}

void WINAPI _MarkerAPC(ULONG_PTR) { TraceLine("marker"); }

}  // namespace

TEST(WorkerThread, RequestsQueuedWhileBusyRunInOneSleepAndTerminationEndsTheLoop) {
    TEMP_DIR dir;
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(dir.Wide().c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    // A listing handed over with the watch must land in the inventory.
    const std::wstring strMarker = dir.Wide() + L"/listed";
    pWatchDir->pStartList = AddItemToDirList(nullptr, strMarker.c_str(), TRUE);

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    s_pEntered = &entered;
    s_pRelease = &releaseFuture;

    STDOUT_CAPTURE capture;
    HANDLE hThread = _StartWorker();
    ASSERT_NE(hThread, nullptr);
    QueueUserAPC(_BlockerAPC, hThread, 0);
    ASSERT_EQ(entered.get_future().wait_for(s_deadline), std::future_status::ready);
    QueueUserAPC(_AddDirectoryProcAPC, hThread, reinterpret_cast<ULONG_PTR>(pWatchDir));
    QueueUserAPC(_RequestAllTerminationAPC, hThread, 0);
    release.set_value();
    ASSERT_TRUE(_JoinWorker(hThread));
    capture.Stop();

    // Whether the two run in the sleep that ran the blocker or in the next
    // one, they run together: nothing but their own lines stands between the
    // last "sleep" and the final "awake".
    std::vector<std::string> vecLines = capture.Lines();
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ(vecLines.front(), "thread_proc: sleep");
    size_t iLastSleep = 0;
    for (size_t i = 0; i < vecLines.size(); i++)
        if (vecLines[i] == "thread_proc: sleep") iLastSleep = i;
    std::vector<std::string> vecTail(vecLines.begin() + static_cast<long>(iLastSleep) + 1,
                                     vecLines.end());
    EXPECT_EQ(vecTail,
              (std::vector<std::string>{"_AddDirectoryProcAPC", "_BeginRead",
                                        "_RequestAllTerminationAPC", "thread_proc: awake"}));

    EXPECT_EQ(pWatchDir->pStartList, nullptr);
    ASSERT_NE(s_pDirList, nullptr);
    EXPECT_TRUE(s_pDirList->Contains(strMarker.c_str(), TRUE));

    // The worker is gone; its read on the watch is dropped with the handle.
    delete pWatchDir;
    DestroyDirList(s_pDirList);
    s_pDirList = nullptr;
}

TEST(WorkerThread, StopRequestCancelsTheReadAndReleasesTheWatch) {
    TEMP_DIR dir;
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(dir.Wide().c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);

    STDOUT_CAPTURE capture;
    HANDLE hThread = _StartWorker();
    ASSERT_NE(hThread, nullptr);
    QueueUserAPC(_AddDirectoryProcAPC, hThread, reinterpret_cast<ULONG_PTR>(pWatchDir));
    QueueUserAPC(_RequestTerminationAPC, hThread, reinterpret_cast<ULONG_PTR>(pWatchDir));
    bool bAborted = capture.WaitFor("ABORT\n");
    QueueUserAPC(_RequestAllTerminationAPC, hThread, 0);
    ASSERT_TRUE(_JoinWorker(hThread));
    capture.Stop();
    ASSERT_TRUE(bAborted);

    // Cancelled, not completed: no batch was processed and no read re-armed.
    std::vector<std::string> vecLines = capture.Lines();
    std::vector<std::string> vecWatchLines;
    for (const std::string& strLine : vecLines)
        if (strLine.rfind("thread_proc:", 0) != 0) vecWatchLines.push_back(strLine);
    EXPECT_EQ(vecWatchLines, (std::vector<std::string>{"_AddDirectoryProcAPC", "_BeginRead",
                                                       "_RequestTerminationAPC", "ABORT",
                                                       "_RequestAllTerminationAPC"}));
    s_pDirList = MergeDirList(s_pDirList, nullptr);
    DestroyDirList(s_pDirList);
    s_pDirList = nullptr;
}

TEST(HandlerRoutine, OnlyCtrlCIsHandledAndItQueuesTheEndToTheWorker) {
    STDOUT_CAPTURE capture;
    g_hThread = _StartWorker();
    ASSERT_NE(g_hThread, nullptr);

    for (DWORD dwEvent :
         {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_FALSE(HandlerRoutine(dwEvent)) << "event " << dwEvent;
    // Requests run in the order queued: anything the events above queued
    // would run before the marker.
    QueueUserAPC(_MarkerAPC, g_hThread, 0);
    EXPECT_TRUE(HandlerRoutine(CTRL_C_EVENT));
    ASSERT_TRUE(_JoinWorker(g_hThread));
    g_hThread = NULL;
    capture.Stop();

    std::vector<std::string> vecLines = capture.Lines();
    std::vector<std::string> vecRequests;
    for (const std::string& strLine : vecLines)
        if (strLine.rfind("thread_proc:", 0) != 0) vecRequests.push_back(strLine);
    EXPECT_EQ(vecRequests, (std::vector<std::string>{"marker", "_RequestAllTerminationAPC"}));
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ(vecLines.back(), "thread_proc: awake");
}

TEST(RequestsDeathTest, NullWatchIsAFatalAssertionNamingTheSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* pszReport =
        "Assertion failed: pWatchDir != NULL, file .*process_control\\.cpp, line [0-9]+";
    EXPECT_DEATH(_AddDirectoryProcAPC(0), pszReport);
    EXPECT_DEATH(_RequestTerminationAPC(0), pszReport);
}
