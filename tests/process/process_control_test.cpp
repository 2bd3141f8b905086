// The worker thread and its requests, run on a real thread with real watches;
// what the whole program does with them is shown by the end-to-end suite.

#include "process/process_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "inventory/dirlist.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"
#include "trace/trace.h"
#include "watch/watch_dir.h"
#include "watch/watch_dir_internal.h"

namespace {

constexpr std::chrono::seconds s_deadline{10};

HANDLE _StartWorker() {
    // A worker ended by an earlier test stopped every watch's reads.
    g_bTerminateAll = 0;
    _ResumeAllWatchReads();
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

bool _Slept(const std::vector<std::string>& vecLines) {
    for (const std::string& strLine : vecLines)
        if (strLine == "thread_proc: sleep") return true;
    return false;
}

// Windows runs the calls queued to a thread before it first runs as the
// thread starts, ahead of its body; a termination among them sets the flag
// before the loop's first test, and the body must then never sleep. In
// every other case the loop ends with the "awake" of the sleep that ran it.
std::string _LastLineOfTheLoop(const std::vector<std::string>& vecLines) {
    return _Slept(vecLines) ? "thread_proc: awake" : "_RequestAllTerminationAPC";
}

}  // namespace

TEST(WorkerThread, RequestsQueuedWhileBusyRunInOneSleepAndTerminationEndsTheLoop) {
    TEMP_DIR dir;
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(dir.Path().wstring().c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    // A listing handed over with the watch must land in the inventory.
    const std::wstring strMarker = dir.Path().wstring() + L"/listed";
    pWatchDir->pStartList = AddItemToDirList(nullptr, strMarker.c_str(), TRUE);

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> releaseFuture = release.get_future().share();
    s_pEntered = &entered;
    s_pRelease = &releaseFuture;

    STDOUT_FILE_CAPTURE capture;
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
    const std::vector<std::string> vecRequests{"_AddDirectoryProcAPC", "_BeginRead",
                                               "_RequestAllTerminationAPC"};
    std::vector<std::string> vecLines = capture.Lines();
    if (_Slept(vecLines)) {
        EXPECT_EQ(vecLines.front(), "thread_proc: sleep");
        size_t iLastSleep = 0;
        for (size_t i = 0; i < vecLines.size(); i++)
            if (vecLines[i] == "thread_proc: sleep") iLastSleep = i;
        std::vector<std::string> vecTail(vecLines.begin() + static_cast<long>(iLastSleep) + 1,
                                         vecLines.end());
        std::vector<std::string> vecWanted = vecRequests;
        vecWanted.push_back("thread_proc: awake");
        EXPECT_EQ(vecTail, vecWanted);
    } else {
        // Blocker and requests all ran as the thread started (Windows), one
        // after another; the body then found the flag set.
        EXPECT_EQ(vecLines, vecRequests);
    }

    EXPECT_EQ(pWatchDir->pStartList, nullptr);
    ASSERT_NE(s_pDirList, nullptr);
    EXPECT_TRUE(s_pDirList->Contains(strMarker.c_str(), TRUE));

    // The worker is gone and its read still outstanding: no one releases the
    // watch, and the read is dropped with the handle at the end of the process.
    EXPECT_EQ(pWatchDir->state, WATCH_READING);
    delete pWatchDir;
    DestroyDirList(s_pDirList);
    s_pDirList = nullptr;
}

// A stop request cancels the watch's read, whose completion ends and releases
// it; one that comes before the first read leaves nothing to cancel, and the
// read it meets is not issued: the watch idles, unreleased, without "ABORT".
TEST(WorkerThread, StopRequestEndsTheWatchThroughItsCancelledRead) {
    struct STOP_CASE {
        const char* pszName;
        BOOL bBeforeTheRead;
        std::vector<std::string> vecWatchLines;  // "ENDED": the "ended" line
    };
    const STOP_CASE aCases[] = {
        {"after the first read",
         FALSE,
         {"_AddDirectoryProcAPC", "_BeginRead", "_RequestTerminationAPC", "ENDED", "ABORT",
          "_RequestAllTerminationAPC"}},
        {"before the first read",
         TRUE,
         {"_RequestTerminationAPC", "_AddDirectoryProcAPC", "_BeginRead",
          "_RequestAllTerminationAPC"}},
    };
    for (const STOP_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        TEMP_DIR dir;
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(dir.Path().wstring().c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        const HANDLE hDir = pWatchDir->hDir;

        STDOUT_FILE_CAPTURE capture;
        HANDLE hThread = _StartWorker();
        ASSERT_NE(hThread, nullptr);
        const ULONG_PTR ulWatch = reinterpret_cast<ULONG_PTR>(pWatchDir);
        if (c.bBeforeTheRead) QueueUserAPC(_RequestTerminationAPC, hThread, ulWatch);
        QueueUserAPC(_AddDirectoryProcAPC, hThread, ulWatch);
        if (!c.bBeforeTheRead) QueueUserAPC(_RequestTerminationAPC, hThread, ulWatch);
        bool bSettled = capture.WaitFor(c.bBeforeTheRead ? "_BeginRead\n" : "ABORT\n", s_deadline);
        QueueUserAPC(_RequestAllTerminationAPC, hThread, 0);
        ASSERT_TRUE(_JoinWorker(hThread));
        capture.Stop();
        ASSERT_TRUE(bSettled);

        // Cancelled, not completed: no batch was processed and no read re-armed.
        std::vector<std::string> vecWatchLines;
        for (const std::string& strLine : capture.Lines())
            if (strLine.rfind("thread_proc:", 0) != 0) vecWatchLines.push_back(strLine);
        const std::wstring strDir = dir.Path().wstring();
        std::vector<std::string> vecWanted = c.vecWatchLines;
        for (std::string& strLine : vecWanted) {
            if (strLine == "ENDED")
                strLine = "ReadDirectoryChangesW ended: error 995, '" +
                          std::string(strDir.begin(), strDir.end()) + "'";
        }
        EXPECT_EQ(vecWatchLines, vecWanted);
        if (c.bBeforeTheRead) {
            EXPECT_EQ(pWatchDir->state, WATCH_IDLE);
            delete pWatchDir;  // still open: nothing released it
        } else {
            EXPECT_FALSE(CloseHandle(hDir)) << "the completion did not release the watch";
        }
        s_pDirList = MergeDirList(s_pDirList, nullptr);
        DestroyDirList(s_pDirList);
        s_pDirList = nullptr;
    }
}

TEST(HandlerRoutine, OnlyCtrlCIsHandledAndItQueuesTheEndToTheWorker) {
    STDOUT_FILE_CAPTURE capture;
    g_hThread = _StartWorker();
    ASSERT_NE(g_hThread, nullptr);
    SetHandlerThread(g_hThread);

    for (DWORD dwEvent :
         {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
        EXPECT_FALSE(HandlerRoutine(dwEvent)) << "event " << dwEvent;
    // Requests run in the order queued: anything the events above queued
    // would run before the marker.
    QueueUserAPC(_MarkerAPC, g_hThread, 0);
    EXPECT_TRUE(HandlerRoutine(CTRL_C_EVENT));
    ASSERT_TRUE(_JoinWorker(g_hThread));
    SetHandlerThread(NULL);
    g_hThread = NULL;
    capture.Stop();

    std::vector<std::string> vecLines = capture.Lines();
    std::vector<std::string> vecRequests;
    for (const std::string& strLine : vecLines)
        if (strLine.rfind("thread_proc:", 0) != 0) vecRequests.push_back(strLine);
    EXPECT_EQ(vecRequests, (std::vector<std::string>{"marker", "_RequestAllTerminationAPC"}));
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ(vecLines.back(), _LastLineOfTheLoop(vecLines));
}

TEST(HandlerRoutine, CtrlCBeforeTheWorkerIsHandedOverEndsItOnceItIs) {
    SetHandlerThread(NULL);
    EXPECT_TRUE(HandlerRoutine(CTRL_C_EVENT));
    EXPECT_TRUE(HandlerRoutine(CTRL_C_EVENT));

    STDOUT_FILE_CAPTURE capture;
    HANDLE hThread = _StartWorker();
    ASSERT_NE(hThread, nullptr);
    SetHandlerThread(hThread);  // the early press is served now
    ASSERT_TRUE(_JoinWorker(hThread));
    SetHandlerThread(NULL);
    capture.Stop();
    std::vector<std::string> vecLines = capture.Lines();
    EXPECT_EQ(std::count(vecLines.begin(), vecLines.end(), "_RequestAllTerminationAPC"), 1);
}

// A second press is left to the system's default end: on POSIX the handler
// returns FALSE (the layer, not run here, then ends the process by SIGINT);
// on Windows the process ends within the handler with STATUS_CONTROL_C_EXIT,
// which Wine's default would not give. CMake says which this build must show
// (SW_CTRL_C_ENDS_IN_HANDLER).
constexpr int s_iDeclinedBoth = 2;                 // the end below when both presses returned FALSE
constexpr unsigned s_uControlCExit = 0xC000013Au;  // STATUS_CONTROL_C_EXIT

TEST(HandlerRoutine, SecondCtrlCWhileTheEndIsPendingIsLeftToTheSystem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetHandlerThread(NULL);
    STDOUT_FILE_CAPTURE capture;
    // A worker that cannot run its requests, as one blocked in a write is.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    s_pEntered = &entered;
    s_pRelease = &released;
    HANDLE hThread = _StartWorker();
    ASSERT_NE(hThread, nullptr);
    QueueUserAPC(_BlockerAPC, hThread, 0);
    entered.get_future().wait();

    SetHandlerThread(hThread);
    EXPECT_TRUE(HandlerRoutine(CTRL_C_EVENT));  // the orderly end is asked for
    // Still pending: each further press is the system's to end.
    EXPECT_EXIT(
        {
            const BOOL bSecond = HandlerRoutine(CTRL_C_EVENT);
            const BOOL bThird = HandlerRoutine(CTRL_C_EVENT);
            std::_Exit(!bSecond && !bThird ? s_iDeclinedBoth : 1);
        },
        ::testing::ExitedWithCode(SW_CTRL_C_ENDS_IN_HANDLER ? static_cast<int>(s_uControlCExit)
                                                            : s_iDeclinedBoth),
        "");

    release.set_value();
    ASSERT_TRUE(_JoinWorker(hThread));
    SetHandlerThread(NULL);
    capture.Stop();
    // The first press's request ran, once.
    std::vector<std::string> vecLines = capture.Lines();
    EXPECT_EQ(std::count(vecLines.begin(), vecLines.end(), "_RequestAllTerminationAPC"), 1);
}

TEST(RequestsDeathTest, NullWatchIsAFatalAssertionNamingTheSource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // GoogleTest's own regular expressions on Windows know no bracket
    // expressions, so the report is matched with the standard library's.
    const auto report = ::testing::Truly([](const std::string& strStderr) {
        static const std::regex s_reReport(
            "Assertion failed: pWatchDir != NULL, file .*process_control\\.cpp, line [0-9]+\n");
        return std::regex_search(strStderr, s_reReport);
    });
    EXPECT_DEATH(_AddDirectoryProcAPC(0), report);
    EXPECT_DEATH(_RequestTerminationAPC(0), report);
}
