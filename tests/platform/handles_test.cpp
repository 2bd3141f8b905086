// Handle lifetimes: a handle that one thread closes while others use or close
// it. Each call must see either the live object or ERROR_INVALID_HANDLE,
// never the freed one (run these under AddressSanitizer to see the fault).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "encoding/encoding.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Rounds per kind: the fault is a race, so it takes many tries to land in
// the window between a lookup and the use of what it found.
constexpr int s_cRounds = 300;
constexpr int s_cClosers = 3;

// Holds every thread until all have arrived, so they start at once.
class START_LINE {
public:
    explicit START_LINE(int cThreads) : m_cWaiting(cThreads) {}
    void Arrive() {
        m_cWaiting.fetch_sub(1);
        while (m_cWaiting.load() > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> m_cWaiting;
};

// How one kind of handle is made, used and closed.
struct HANDLE_KIND {
    const char* pszName;
    std::function<HANDLE()> fnOpen;
    // One use of the handle; false once the layer refused it as invalid.
    std::function<bool(HANDLE)> fnUse;
    std::function<BOOL(HANDLE)> fnClose;
};

std::atomic<int> s_cThreadsRunning{0};

// A thread that ends on its own soon; its handle outlives it, and queueing
// to it or waiting for it must stay safe whether it still runs or not.
unsigned __stdcall _BriefThread(void*) {
    SleepEx(1, TRUE);
    --s_cThreadsRunning;
    return 0;
}

void WINAPI _NoOpApc(ULONG_PTR) {}

HANDLE _OpenThread() {
    ++s_cThreadsRunning;
    HANDLE hThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _BriefThread, nullptr, 0, nullptr));
    if (hThread == nullptr) --s_cThreadsRunning;
    return hThread;
}

bool _UseThread(HANDLE hThread) {
    // Fails on an ended thread too, so only its error tells a closed handle.
    SetLastError(ERROR_SUCCESS);
    if (QueueUserAPC(_NoOpApc, hThread, 0) == 0 && GetLastError() != ERROR_INVALID_HANDLE) {
        ADD_FAILURE() << "QueueUserAPC failed with " << GetLastError();
    }
    if (WaitForSingleObject(hThread, 0) != WAIT_FAILED) return true;
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    return false;
}

HANDLE _OpenDirectory(const std::string& strPath) {
    std::wstring wstrPath = PosixWideFromBytes(strPath.data(), strPath.size());
    return CreateFileW(wstrPath.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

bool _UseDirectory(HANDLE hDirectory) {
    if (CancelIo(hDirectory)) return true;
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    return false;
}

HANDLE _OpenFind(const std::string& strPath) {
    std::string strPattern = strPath + "/*";
    std::wstring wstrPattern = PosixWideFromBytes(strPattern.data(), strPattern.size());
    WIN32_FIND_DATAW data;
    return FindFirstFileW(wstrPattern.c_str(), &data);
}

bool _UseFind(HANDLE hFind) {
    WIN32_FIND_DATAW data;
    if (FindNextFileW(hFind, &data)) return true;
    // Past the last entry the handle stays good and keeps saying so.
    if (GetLastError() == ERROR_NO_MORE_FILES) return true;
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    return false;
}

// One user keeps using the handle while several closers close it at once:
// exactly one close succeeds, and the user is refused from then on.
void _RaceUseAgainstClose(const HANDLE_KIND& kind) {
    SCOPED_TRACE(kind.pszName);
    for (int iRound = 0; iRound < s_cRounds; ++iRound) {
        HANDLE hObject = kind.fnOpen();
        ASSERT_NE(nullptr, hObject);
        ASSERT_NE(INVALID_HANDLE_VALUE, hObject);

        START_LINE start(1 + s_cClosers);
        std::atomic<bool> bClosed{false};
        bool bRefusedAfterClose = false;
        std::thread user([&] {
            start.Arrive();
            for (;;) {
                // Read first: a close that had returned before the use began
                // must be seen by it.
                bool bClosedBefore = bClosed.load();
                if (!kind.fnUse(hObject)) break;
                if (bClosedBefore) {
                    ADD_FAILURE() << "a closed handle was still accepted";
                    return;
                }
            }
            bRefusedAfterClose = true;
        });
        std::atomic<int> cSucceeded{0};
        std::vector<std::thread> vecClosers;
        for (int i = 0; i < s_cClosers; ++i) {
            vecClosers.emplace_back([&] {
                start.Arrive();
                if (kind.fnClose(hObject)) {
                    ++cSucceeded;
                    bClosed = true;
                } else {
                    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
                }
            });
        }
        for (std::thread& closer : vecClosers) closer.join();
        user.join();
        ASSERT_EQ(1, cSucceeded.load()) << "round " << iRound;
        ASSERT_TRUE(bRefusedAfterClose) << "round " << iRound;
    }
}

TEST(Handles, AHandleClosedWhileInUseIsRefusedAndClosedOnce) {
    TEMP_DIR temp;
    for (int i = 0; i < 64; ++i) {
        int fd = open((temp / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    const HANDLE_KIND aKinds[] = {
        {"thread", _OpenThread, _UseThread, CloseHandle},
        {"directory", [&temp] { return _OpenDirectory(temp.Path()); }, _UseDirectory, CloseHandle},
        {"find", [&temp] { return _OpenFind(temp.Path()); }, _UseFind, FindClose},
    };
    for (const HANDLE_KIND& kind : aKinds) _RaceUseAgainstClose(kind);

    // The brief threads must not outlive the test that made them.
    while (s_cThreadsRunning.load() > 0) std::this_thread::yield();
}

TEST(Handles, EachCallRefusesAHandleOfAnotherKind) {
    TEMP_DIR temp;
    HANDLE hThread = _OpenThread();
    HANDLE hDirectory = _OpenDirectory(temp.Path());
    HANDLE hFind = _OpenFind(temp.Path());
    ASSERT_NE(nullptr, hThread);
    ASSERT_NE(INVALID_HANDLE_VALUE, hDirectory);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFind);

    WIN32_FIND_DATAW data;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(hDirectory, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(0u, QueueUserAPC(_NoOpApc, hFind, 0));
    EXPECT_FALSE(CancelIo(hThread));
    EXPECT_FALSE(FindNextFileW(hDirectory, &data));
    EXPECT_FALSE(FindClose(hThread));
    EXPECT_FALSE(CloseHandle(hFind));  // a find handle is closed by FindClose alone
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    // The refusals above left every handle open.
    EXPECT_TRUE(FindClose(hFind));
    EXPECT_TRUE(CloseHandle(hDirectory));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 10000));
    EXPECT_TRUE(CloseHandle(hThread));
}

}  // namespace
