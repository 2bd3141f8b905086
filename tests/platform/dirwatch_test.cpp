// Directory change reads on a real scratch directory, read by a worker thread
// that sleeps alertably as the program's does, plus the kernel's failures put
// in through the system call table.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform_test_support.h"
#include "temp_dir.h"
#include "watch/watch_dir.h"

namespace {

constexpr auto s_deadline = std::chrono::seconds(10);
constexpr DWORD s_dwNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

struct RECORD {
    DWORD dwAction;
    std::string strName;
    bool operator==(const RECORD& other) const {
        return dwAction == other.dwAction && strName == other.strName;
    }
};

std::ostream& operator<<(std::ostream& os, const RECORD& record) {
    return os << "{" << record.dwAction << ", " << record.strName << "}";
}

struct COMPLETION {
    DWORD dwError;
    DWORD cbBytes;
    std::vector<RECORD> vecRecords;
};

std::wstring _Wide(const std::string& str) { return std::wstring(str.begin(), str.end()); }

void _Touch(const std::string& strPath) {
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strPath;
    close(fd);
}

void _Append(const std::string& strPath) {
    int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strPath;
    ASSERT_EQ(1, write(fd, "x", 1));
    close(fd);
}

HANDLE _OpenDir(const std::string& strPath) {
    return CreateFileW(_Wide(strPath).c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

// The inotify instances this process holds, to see that closing lets go.
int _CountInotifyFds() {
    int cFds = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    while (struct dirent* pEntry = readdir(pDir)) {
        char szTarget[64] = {};
        std::string strLink = std::string("/proc/self/fd/") + pEntry->d_name;
        if (readlink(strLink.c_str(), szTarget, sizeof szTarget - 1) > 0 &&
            strstr(szTarget, "inotify"))
            ++cFds;
    }
    closedir(pDir);
    return cFds;
}

// Checks the layout of what a read delivered and turns it into records.
// Names here are plain ASCII, so each unit is one character.
std::vector<RECORD> _ParseRecords(const BYTE* pBuffer, DWORD cbBytes, std::string* pstrFault) {
    std::vector<RECORD> vecRecords;
    size_t ib = 0;
    for (;;) {
        const size_t cbHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        if (ib % 4 != 0 || ib + cbHeader > cbBytes) {
            *pstrFault = "record outside the bytes delivered or not aligned";
            return vecRecords;
        }
        const auto* pInfo = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(pBuffer + ib);
        if (pInfo->FileNameLength % sizeof(WCHAR) != 0 ||
            ib + cbHeader + pInfo->FileNameLength > cbBytes) {
            *pstrFault = "name length out of bounds";
            return vecRecords;
        }
        std::string strName;
        for (DWORD i = 0; i < pInfo->FileNameLength / sizeof(WCHAR); ++i)
            strName.push_back(static_cast<char>(pInfo->FileName[i]));
        vecRecords.push_back(RECORD{pInfo->Action, strName});
        if (pInfo->NextEntryOffset == 0) return vecRecords;
        ib += pInfo->NextEntryOffset;
    }
}

// A worker thread that watches one directory the way the program does:
// the first read is issued from a queued call, and each completion with data
// issues the next read from inside the completion routine. Its buffer is the
// program's unless a test says otherwise.
class DIR_WATCHER {
public:
    DIR_WATCHER(const std::string& strDir, BOOL bSubtree, DWORD dwFilter,
                DWORD cbBuffer = g_cbBuffer)
        : m_bSubtree(bSubtree),
          m_dwFilter(dwFilter),
          m_vecBuffer((cbBuffer + 3) / 4),
          m_cbBuffer(cbBuffer) {
        m_hDir = _OpenDir(strDir);
        EXPECT_NE(INVALID_HANDLE_VALUE, m_hDir) << strDir << " error " << GetLastError();
        m_hThread =
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, _ThreadProc, this, 0, nullptr));
        EXPECT_NE(nullptr, m_hThread);
        if (m_hDir == INVALID_HANDLE_VALUE || m_hThread == nullptr) return;
        EXPECT_NE(0u, QueueUserAPC(_BeginAPC, m_hThread, reinterpret_cast<ULONG_PTR>(this)));
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, s_deadline, [this] { return m_bArmed; });
        EXPECT_TRUE(m_bArmed && m_bFirstReadIssued)
            << "first read not issued, error " << m_dwFirstReadError;
    }

    ~DIR_WATCHER() {
        if (m_hThread == nullptr) return;
        EXPECT_NE(0u, QueueUserAPC(_StopAPC, m_hThread, reinterpret_cast<ULONG_PTR>(this)));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_hThread, INFINITE));
        CloseHandle(m_hThread);
        if (m_hDir != INVALID_HANDLE_VALUE) CloseHandle(m_hDir);
        EXPECT_EQ("", m_strFault);
    }

    DIR_WATCHER(const DIR_WATCHER&) = delete;
    DIR_WATCHER& operator=(const DIR_WATCHER&) = delete;

    // Waits until fnDone holds for the completions so far; false at the
    // deadline.
    bool WaitFor(const std::function<bool(const std::vector<COMPLETION>&)>& fnDone) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, s_deadline, [&] { return fnDone(m_vecCompletions); });
    }

    bool WaitForRecord(const RECORD& record) {
        return WaitFor(
            [&](const std::vector<COMPLETION>& vec) { return _Contains(_Flatten(vec), record); });
    }

    std::vector<COMPLETION> Completions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCompletions;
    }
    std::vector<RECORD> Records() { return _Flatten(Completions()); }

    // Closes the directory handle from the calling thread (not the worker).
    void CloseDirectory() {
        EXPECT_TRUE(CloseHandle(m_hDir));
        m_hDir = INVALID_HANDLE_VALUE;
    }

    // Returns once the worker ran a queued call, i.e. has looked at
    // everything that was due before.
    void Sync() {
        int cBefore;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            cBefore = m_cSyncs;
        }
        EXPECT_NE(0u, QueueUserAPC(_SyncAPC, m_hThread, reinterpret_cast<ULONG_PTR>(this)));
        std::unique_lock<std::mutex> lock(m_mutex);
        EXPECT_TRUE(m_cv.wait_for(lock, s_deadline, [&] { return m_cSyncs > cBefore; }));
    }

    static std::vector<RECORD> _Flatten(const std::vector<COMPLETION>& vecCompletions) {
        std::vector<RECORD> vecRecords;
        for (const COMPLETION& completion : vecCompletions)
            vecRecords.insert(vecRecords.end(), completion.vecRecords.begin(),
                              completion.vecRecords.end());
        return vecRecords;
    }
    static bool _Contains(const std::vector<RECORD>& vec, const RECORD& record) {
        return std::find(vec.begin(), vec.end(), record) != vec.end();
    }

private:
    static unsigned __stdcall _ThreadProc(void* pvWatcher) {
        auto* pWatcher = static_cast<DIR_WATCHER*>(pvWatcher);
        while (!pWatcher->m_bStop) SleepEx(INFINITE, TRUE);
        return 0;
    }

    static void WINAPI _BeginAPC(ULONG_PTR dwWatcher) {
        auto* pWatcher = reinterpret_cast<DIR_WATCHER*>(dwWatcher);
        BOOL bIssued = pWatcher->_Read();
        std::lock_guard<std::mutex> lock(pWatcher->m_mutex);
        pWatcher->m_bFirstReadIssued = bIssued;
        pWatcher->m_dwFirstReadError = bIssued ? ERROR_SUCCESS : GetLastError();
        pWatcher->m_bArmed = true;
        pWatcher->m_cv.notify_all();
    }

    static void WINAPI _StopAPC(ULONG_PTR dwWatcher) {
        reinterpret_cast<DIR_WATCHER*>(dwWatcher)->m_bStop = true;
    }

    static void WINAPI _SyncAPC(ULONG_PTR dwWatcher) {
        auto* pWatcher = reinterpret_cast<DIR_WATCHER*>(dwWatcher);
        std::lock_guard<std::mutex> lock(pWatcher->m_mutex);
        ++pWatcher->m_cSyncs;
        pWatcher->m_cv.notify_all();
    }

    BOOL _Read() {
        memset(&m_overlapped, 0, sizeof m_overlapped);
        m_overlapped.hEvent = this;
        return ReadDirectoryChangesW(m_hDir, m_vecBuffer.data(), m_cbBuffer, m_bSubtree, m_dwFilter,
                                     nullptr, &m_overlapped, _Completion);
    }

    static void WINAPI _Completion(DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
        auto* pWatcher = static_cast<DIR_WATCHER*>(pOverlapped->hEvent);
        COMPLETION completion{dwError, cbBytes, {}};
        std::string strFault;
        if (cbBytes > pWatcher->m_cbBuffer) strFault = "more bytes than the buffer holds";
        if (cbBytes > 0 && strFault.empty())
            completion.vecRecords = _ParseRecords(
                reinterpret_cast<const BYTE*>(pWatcher->m_vecBuffer.data()), cbBytes, &strFault);
        {
            std::lock_guard<std::mutex> lock(pWatcher->m_mutex);
            pWatcher->m_vecCompletions.push_back(completion);
            if (!strFault.empty()) pWatcher->m_strFault = strFault;
            pWatcher->m_cv.notify_all();
        }
        // An end of the watch is not read past; an overflow is.
        if (dwError == ERROR_SUCCESS && !pWatcher->m_bStop) {
            EXPECT_TRUE(pWatcher->_Read()) << GetLastError();
        }
    }

    const BOOL m_bSubtree;
    const DWORD m_dwFilter;
    std::vector<DWORD> m_vecBuffer;
    const DWORD m_cbBuffer;
    HANDLE m_hDir = INVALID_HANDLE_VALUE;
    HANDLE m_hThread = nullptr;
    OVERLAPPED m_overlapped{};
    bool m_bStop = false;  // worker only

    std::mutex m_mutex;  // what follows
    std::condition_variable m_cv;
    bool m_bArmed = false;
    BOOL m_bFirstReadIssued = FALSE;
    DWORD m_dwFirstReadError = ERROR_SUCCESS;
    std::vector<COMPLETION> m_vecCompletions;
    std::string m_strFault;
    int m_cSyncs = 0;
};

// A scratch directory with the watched directory "w" and a place "out"
// beside it, on the same file system, to move things out to and in from.
class DirWatchTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(0, mkdir(W().c_str(), 0755));
        ASSERT_EQ(0, mkdir(Out().c_str(), 0755));
    }
    std::string W(const std::string& strRel = "") const {
        return strRel.empty() ? m_temp / "w" : m_temp / ("w/" + strRel);
    }
    std::string Out(const std::string& strRel = "") const {
        return strRel.empty() ? m_temp / "out" : m_temp / ("out/" + strRel);
    }

protected:
    TEMP_DIR m_temp;
};

// Each case: what is there before the watch, what is done while it runs, the
// records that must come one right after the other, and records that must
// not come at all. A marker file made at the end shows when everything done
// before it has been reported.
struct CHANGE_CASE {
    const char* pszName;
    DWORD dwFilter;
    std::function<void(DirWatchTest&)> fnBefore;
    std::function<void(DirWatchTest&)> fnChange;
    std::vector<RECORD> vecExpected;
    std::vector<RECORD> vecAbsent;
};

class DirWatchChangeTest : public DirWatchTest,
                           public ::testing::WithParamInterface<CHANGE_CASE> {};

TEST_P(DirWatchChangeTest, ReportsTheChange) {
    const CHANGE_CASE& change = GetParam();
    if (change.fnBefore) change.fnBefore(*this);
    DIR_WATCHER watcher(W(), FALSE, change.dwFilter);
    change.fnChange(*this);
    _Touch(W("zz-marker"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "zz-marker"}))
        << ::testing::PrintToString(watcher.Records());

    std::vector<RECORD> vecRecords = watcher.Records();
    auto it = std::search(vecRecords.begin(), vecRecords.end(), change.vecExpected.begin(),
                          change.vecExpected.end());
    EXPECT_NE(vecRecords.end(), it) << "expected " << ::testing::PrintToString(change.vecExpected)
                                    << " in " << ::testing::PrintToString(vecRecords);
    for (const RECORD& absent : change.vecAbsent)
        EXPECT_FALSE(DIR_WATCHER::_Contains(vecRecords, absent)) << absent;
}

const CHANGE_CASE s_aChangeCases[] = {
    {"CreateFile",
     s_dwNames,
     nullptr,
     [](DirWatchTest& t) { _Touch(t.W("new.txt")); },
     {{FILE_ACTION_ADDED, "new.txt"}},
     {}},
    {"MakeDirectory",
     s_dwNames,
     nullptr,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755)); },
     {{FILE_ACTION_ADDED, "d"}},
     {}},
    {"DirectoryNotReportedWithoutDirNameFilter",
     FILE_NOTIFY_CHANGE_FILE_NAME,
     nullptr,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755)); },
     {},
     {{FILE_ACTION_ADDED, "d"}}},
    {"DeleteFile",
     s_dwNames,
     [](DirWatchTest& t) { _Touch(t.W("old.txt")); },
     [](DirWatchTest& t) { ASSERT_EQ(0, unlink(t.W("old.txt").c_str())); },
     {{FILE_ACTION_REMOVED, "old.txt"}},
     {}},
    {"RenameWithin",
     s_dwNames,
     [](DirWatchTest& t) { _Touch(t.W("a.txt")); },
     [](DirWatchTest& t) { ASSERT_EQ(0, rename(t.W("a.txt").c_str(), t.W("b.txt").c_str())); },
     {{FILE_ACTION_RENAMED_OLD_NAME, "a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, "b.txt"}},
     {{FILE_ACTION_REMOVED, "a.txt"}, {FILE_ACTION_ADDED, "b.txt"}}},
    {"RenameDirectoryWithin",
     s_dwNames,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d1").c_str(), 0755)); },
     [](DirWatchTest& t) { ASSERT_EQ(0, rename(t.W("d1").c_str(), t.W("d2").c_str())); },
     {{FILE_ACTION_RENAMED_OLD_NAME, "d1"}, {FILE_ACTION_RENAMED_NEW_NAME, "d2"}},
     {}},
    {"MoveOut",
     s_dwNames,
     [](DirWatchTest& t) { _Touch(t.W("leaving.txt")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.W("leaving.txt").c_str(), t.Out("leaving.txt").c_str()));
     },
     {{FILE_ACTION_REMOVED, "leaving.txt"}},
     {{FILE_ACTION_RENAMED_OLD_NAME, "leaving.txt"}}},
    {"MoveIn",
     s_dwNames,
     [](DirWatchTest& t) { _Touch(t.Out("coming.txt")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.Out("coming.txt").c_str(), t.W("coming.txt").c_str()));
     },
     {{FILE_ACTION_ADDED, "coming.txt"}},
     {{FILE_ACTION_RENAMED_NEW_NAME, "coming.txt"}}},
    {"ModifyWithLastWrite",
     s_dwNames | FILE_NOTIFY_CHANGE_LAST_WRITE,
     [](DirWatchTest& t) { _Touch(t.W("f.txt")); },
     [](DirWatchTest& t) { _Append(t.W("f.txt")); },
     {{FILE_ACTION_MODIFIED, "f.txt"}},
     {}},
    {"ModifyWithoutLastWrite",
     s_dwNames,
     [](DirWatchTest& t) { _Touch(t.W("f.txt")); },
     [](DirWatchTest& t) { _Append(t.W("f.txt")); },
     {},
     {{FILE_ACTION_MODIFIED, "f.txt"}}},
    {"ChangeInSubdirectoryNotReportedWithoutSubtree",
     s_dwNames,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("sub").c_str(), 0755)); },
     [](DirWatchTest& t) { _Touch(t.W("sub/inner.txt")); },
     {},
     {{FILE_ACTION_ADDED, "sub/inner.txt"}}},
};

INSTANTIATE_TEST_SUITE_P(Changes, DirWatchChangeTest, ::testing::ValuesIn(s_aChangeCases),
                         [](const ::testing::TestParamInfo<CHANGE_CASE>& param) {
                             return param.param.pszName;
                         });

TEST_F(DirWatchTest, RecordsThatDoNotFitWaitForTheNextRead) {
    DIR_WATCHER watcher(W(), FALSE, s_dwNames, 2000);
    constexpr int s_cFiles = 200;
    for (int i = 0; i < s_cFiles; ++i) _Touch(W("file-" + std::to_string(i)));
    auto fnAllSeen = [](const std::vector<COMPLETION>& vec) {
        std::set<std::string> setNames;
        for (const RECORD& record : DIR_WATCHER::_Flatten(vec))
            if (record.dwAction == FILE_ACTION_ADDED) setNames.insert(record.strName);
        return setNames.size() == static_cast<size_t>(s_cFiles);
    };
    EXPECT_TRUE(watcher.WaitFor(fnAllSeen)) << watcher.Records().size() << " records";
    for (const COMPLETION& completion : watcher.Completions()) {
        EXPECT_EQ(ERROR_SUCCESS, completion.dwError);
        EXPECT_NE(0u, completion.cbBytes) << "an overflow was reported";
    }
    EXPECT_EQ(static_cast<size_t>(s_cFiles), watcher.Records().size()) << "a record came twice";
}

TEST_F(DirWatchTest, RecordTooLargeForAnyReadIsReportedAsOverflowAndDropped) {
    // 64 bytes hold the header and at most 13 units of name.
    DIR_WATCHER watcher(W(), FALSE, s_dwNames, 64);
    _Touch(W("a-name-that-is-far-too-long-for-the-buffer"));
    _Touch(W("short"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "short"}));
    std::vector<COMPLETION> vecCompletions = watcher.Completions();
    ASSERT_GE(vecCompletions.size(), 2u);
    EXPECT_EQ(ERROR_SUCCESS, vecCompletions[0].dwError);
    EXPECT_EQ(0u, vecCompletions[0].cbBytes);
}

TEST_F(DirWatchTest, SubtreeFollowsDeepNewMovedAndRenamedDirectories) {
    ASSERT_EQ(0, mkdir(W("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("a/b").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("a/b/c").c_str(), 0755));
    // A tree prepared outside, to be moved in whole.
    ASSERT_EQ(0, mkdir(Out("tree").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Out("tree/x").c_str(), 0755));
    _Touch(Out("tree/x/y.txt"));

    DIR_WATCHER watcher(W(), TRUE, s_dwNames);

    _Touch(W("a/b/c/deep.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "a/b/c/deep.txt"}));

    // Made faster than a watch can be put on each level.
    ASSERT_EQ(0, mkdir(W("n").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("n/m").c_str(), 0755));
    _Touch(W("n/m/f.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "n/m/f.txt"}));
    EXPECT_TRUE(DIR_WATCHER::_Contains(watcher.Records(), {FILE_ACTION_ADDED, "n/m"}));

    // A tree moved in is announced by its top alone, as on Windows, and
    // watched whole.
    ASSERT_EQ(0, rename(Out("tree").c_str(), W("tree").c_str()));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "tree"}));
    _Touch(W("tree/x/later.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "tree/x/later.txt"}));
    EXPECT_FALSE(DIR_WATCHER::_Contains(watcher.Records(), {FILE_ACTION_ADDED, "tree/x"}));
    EXPECT_FALSE(DIR_WATCHER::_Contains(watcher.Records(), {FILE_ACTION_ADDED, "tree/x/y.txt"}));

    ASSERT_EQ(0, rename(W("a").c_str(), W("z").c_str()));
    _Touch(W("z/b/c/after-rename.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "z/b/c/after-rename.txt"}))
        << ::testing::PrintToString(watcher.Records());

    // A directory moved out is no longer ours: what happens in it later is
    // not reported, under any name.
    ASSERT_EQ(0, rename(W("z").c_str(), Out("z").c_str()));
    _Touch(Out("z/b/gone.txt"));
    _Touch(W("zz-marker"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "zz-marker"}));
    EXPECT_TRUE(DIR_WATCHER::_Contains(watcher.Records(), {FILE_ACTION_REMOVED, "z"}));
    for (const RECORD& record : watcher.Records())
        EXPECT_EQ(std::string::npos, record.strName.find("gone.txt")) << record;
}

// Directories made, renamed (some at once after they were made), moved
// about and removed as fast as one process can, with no pause for the
// watch to catch up: once it has, a file made in every directory there is
// must be reported, under the directory's name of now.
TEST_F(DirWatchTest, RandomTreeOperationsLeaveNoDirectoryUnwatched) {
    std::mt19937 random(17);
    for (int iRound = 0; iRound < 4; iRound++) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        const std::string strTop = "r" + std::to_string(iRound);
        ASSERT_EQ(0, mkdir(W(strTop).c_str(), 0755));
        DIR_WATCHER watcher(W(strTop), TRUE, s_dwNames);
        std::vector<std::string> vecDirs = {""};  // relative to strTop
        auto fnPick = [&](size_t c) { return static_cast<size_t>(random() % c); };
        auto fnFull = [&](const std::string& strRel) {
            return strRel.empty() ? W(strTop) : W(strTop + "/" + strRel);
        };
        auto fnJoin = [](const std::string& strDir, const std::string& strName) {
            return strDir.empty() ? strName : strDir + "/" + strName;
        };
        int iName = 0;
        for (int iOp = 0; iOp < 300; iOp++) {
            const std::string strParent = vecDirs[fnPick(vecDirs.size())];
            const std::string strNew = fnJoin(strParent, "d" + std::to_string(iName++));
            const size_t iVictim = 1 + fnPick(vecDirs.size());  // never the top
            const int iKind = static_cast<int>(fnPick(4));
            if (iKind <= 1 || iVictim >= vecDirs.size()) {
                ASSERT_EQ(0, mkdir(fnFull(strNew).c_str(), 0755));
                if (iKind == 1) {
                    // Renamed at once, before anyone could watch it.
                    const std::string strRenamed = strNew + "r";
                    ASSERT_EQ(0, rename(fnFull(strNew).c_str(), fnFull(strRenamed).c_str()));
                    vecDirs.push_back(strRenamed);
                } else {
                    vecDirs.push_back(strNew);
                }
                continue;
            }
            const std::string strOld = vecDirs[iVictim];
            auto fnUnder = [&](const std::string& str) {
                return str == strOld || str.compare(0, strOld.size() + 1, strOld + "/") == 0;
            };
            if (iKind == 2) {
                if (fnUnder(strParent)) continue;  // not into itself
                ASSERT_EQ(0, rename(fnFull(strOld).c_str(), fnFull(strNew).c_str()));
                for (std::string& strDir : vecDirs)
                    if (fnUnder(strDir)) strDir = strNew + strDir.substr(strOld.size());
            } else if (rmdir(fnFull(strOld).c_str()) == 0) {
                vecDirs.erase(vecDirs.begin() + static_cast<long>(iVictim));
            }
        }
        // Caught up: a marker made last has come.
        _Touch(fnFull("caught-up"));
        ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "caught-up"}));
        watcher.Sync();
        // One queue holds every watch's events in order, so the probes have
        // all come once the marker made after them has.
        for (const std::string& strDir : vecDirs) _Touch(fnFull(fnJoin(strDir, "probe")));
        _Touch(fnFull("probed"));
        ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "probed"}));
        const std::vector<RECORD> vecRecords = watcher.Records();
        std::set<std::string> setProbes;
        for (const RECORD& record : vecRecords) {
            const size_t cchName = record.strName.size();
            if (record.strName == "probe" ||
                (cchName > 6 && record.strName.compare(cchName - 6, 6, "/probe") == 0))
                setProbes.insert(record.strName);
        }
        for (const std::string& strDir : vecDirs)
            EXPECT_EQ(1u, setProbes.erase(fnJoin(strDir, "probe")))
                << "nothing came from " << strDir;
        EXPECT_EQ(std::set<std::string>{}, setProbes) << "probes under names that are not there";
    }
}

TEST_F(DirWatchTest, RemovedWatchedDirectoryEndsTheWatchWithAccessDenied) {
    DIR_WATCHER watcher(W(), FALSE, s_dwNames);
    ASSERT_EQ(0, rmdir(W().c_str()));
    EXPECT_TRUE(watcher.WaitFor([](const std::vector<COMPLETION>& vec) {
        return !vec.empty() && vec.back().dwError == ERROR_ACCESS_DENIED && vec.back().cbBytes == 0;
    })) << watcher.Completions().size();
}

TEST_F(DirWatchTest, ClosingFromAnotherThreadDropsTheReadWithoutCompletion) {
    const int cInotifyBefore = _CountInotifyFds();
    DIR_WATCHER watcher(W(), FALSE, s_dwNames);
    watcher.CloseDirectory();
    _Touch(W("after-close.txt"));
    // The second call runs in a later pass of the worker than the first, so
    // by then the worker has let go of the read the close dropped.
    watcher.Sync();
    watcher.Sync();
    EXPECT_TRUE(watcher.Completions().empty());
    if (cInotifyBefore >= 0) {
        EXPECT_EQ(cInotifyBefore, _CountInotifyFds()) << "the inotify instance was kept";
    }
}

void WINAPI _NoteCompletion(DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
    auto* pvecSeen = static_cast<std::vector<COMPLETION>*>(pOverlapped->hEvent);
    pvecSeen->push_back(COMPLETION{dwError, cbBytes, {}});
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
        HANDLE hDir = _OpenDir(W("mine"));
        ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
        std::vector<COMPLETION> vecSeen;
        OVERLAPPED overlapped{};
        overlapped.hEvent = &vecSeen;
        alignas(DWORD) BYTE abBuffer[512];
        ASSERT_TRUE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames,
                                          nullptr, &overlapped, _NoteCompletion));
        EXPECT_EQ(0u, SleepEx(0, TRUE));  // nothing yet

        _Touch(W("mine/new.txt"));
        auto tpDeadline = std::chrono::steady_clock::now() + s_deadline;
        while (!s_bTakenInElsewhere && std::chrono::steady_clock::now() < tpDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(s_bTakenInElsewhere) << "the worker never took the change in";
        EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(10000, TRUE));
        ASSERT_EQ(1u, vecSeen.size());
        EXPECT_EQ(ERROR_SUCCESS, vecSeen[0].dwError);
        EXPECT_GT(vecSeen[0].cbBytes, 0u);
        EXPECT_TRUE(CloseHandle(hDir));
        EXPECT_TRUE(watcher.Records().empty());
    }
}

TEST_F(DirWatchTest, CancelIoAbortsOnlyTheCallingThreadsRead) {
    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    std::vector<COMPLETION> vecSeen;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &vecSeen;
    alignas(DWORD) BYTE abBuffer[512];
    ASSERT_TRUE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames, nullptr,
                                      &overlapped, _NoteCompletion));
    // One read per handle.
    EXPECT_FALSE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames, nullptr,
                                       &overlapped, _NoteCompletion));

    std::thread([hDir] { EXPECT_TRUE(CancelIo(hDir)); }).join();
    EXPECT_EQ(0u, SleepEx(0, TRUE));
    EXPECT_TRUE(vecSeen.empty());

    EXPECT_TRUE(CancelIo(hDir));
    EXPECT_TRUE(vecSeen.empty()) << "completed outside an alertable wait";
    EXPECT_EQ(WAIT_IO_COMPLETION, SleepEx(10000, TRUE));
    ASSERT_EQ(1u, vecSeen.size());
    EXPECT_EQ(ERROR_OPERATION_ABORTED, vecSeen[0].dwError);
    EXPECT_EQ(0u, vecSeen[0].cbBytes);
    EXPECT_TRUE(CloseHandle(hDir));
}

TEST_F(DirWatchTest, HandleErrors) {
    _Touch(m_temp / "file.txt");
    struct OPEN_CASE {
        std::string strPath;
        DWORD dwError;
    } aCases[] = {
        {m_temp / "missing", ERROR_FILE_NOT_FOUND},
        {m_temp / "file.txt", ERROR_DIRECTORY},
        {m_temp / "file.txt/below", ERROR_PATH_NOT_FOUND},
    };
    for (const OPEN_CASE& openCase : aCases) {
        EXPECT_EQ(INVALID_HANDLE_VALUE, _OpenDir(openCase.strPath)) << openCase.strPath;
        EXPECT_EQ(openCase.dwError, GetLastError()) << openCase.strPath;
    }

    OVERLAPPED overlapped{};
    alignas(DWORD) BYTE abBuffer[64];
    int iNotAHandle = 0;
    EXPECT_FALSE(ReadDirectoryChangesW(&iNotAHandle, abBuffer, sizeof abBuffer, FALSE, s_dwNames,
                                       nullptr, &overlapped, _NoteCompletion));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(CancelIo(&iNotAHandle));

    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    EXPECT_TRUE(CloseHandle(hDir));
    EXPECT_FALSE(CloseHandle(hDir)) << "closed twice";
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// ---------------------------------------------------------------- extended records

struct EXTENDED_RECORD {
    DWORD dwAction;
    std::string strName;
    DWORD dwAttributes;
    bool operator==(const EXTENDED_RECORD& other) const {
        return dwAction == other.dwAction && strName == other.strName &&
               dwAttributes == other.dwAttributes;
    }
};

std::ostream& operator<<(std::ostream& os, const EXTENDED_RECORD& record) {
    return os << "{" << record.dwAction << ", " << record.strName << ", " << std::hex
              << record.dwAttributes << std::dec << "}";
}

// Checks the extended layout (8-byte alignment, bounds, the fields inotify
// cannot fill left 0) and turns it into records.
std::vector<EXTENDED_RECORD> _ParseExtended(const BYTE* pBuffer, DWORD cbBytes,
                                            std::string* pstrFault) {
    std::vector<EXTENDED_RECORD> vecRecords;
    const size_t cbHeader = offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName);
    for (size_t ib = 0;;) {
        if (ib % 8 != 0 || ib + cbHeader > cbBytes) {
            *pstrFault = "record outside the bytes delivered or not aligned to 8";
            return vecRecords;
        }
        const auto* pInfo = reinterpret_cast<const FILE_NOTIFY_EXTENDED_INFORMATION*>(pBuffer + ib);
        if (pInfo->FileNameLength % sizeof(WCHAR) != 0 ||
            ib + cbHeader + pInfo->FileNameLength > cbBytes) {
            *pstrFault = "name length out of bounds";
            return vecRecords;
        }
        const LARGE_INTEGER* apUnknown[] = {&pInfo->CreationTime,    &pInfo->LastModificationTime,
                                            &pInfo->LastChangeTime,  &pInfo->LastAccessTime,
                                            &pInfo->AllocatedLength, &pInfo->FileSize,
                                            &pInfo->FileId,          &pInfo->ParentFileId};
        for (const LARGE_INTEGER* pUnknown : apUnknown)
            if (pUnknown->QuadPart != 0) *pstrFault = "a field inotify has nothing for is set";
        if (pInfo->ReparsePointTag != 0) *pstrFault = "ReparsePointTag is set";
        std::string strName;
        for (DWORD i = 0; i < pInfo->FileNameLength / sizeof(WCHAR); ++i)
            strName.push_back(static_cast<char>(pInfo->FileName[i]));
        vecRecords.push_back(EXTENDED_RECORD{pInfo->Action, strName, pInfo->FileAttributes});
        if (pInfo->NextEntryOffset == 0) return vecRecords;
        ib += pInfo->NextEntryOffset;
    }
}

// The published layout, which a caller on either platform reads by offset.
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, CreationTime) == 8, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes) == 56, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileId) == 64, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength) == 80, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName) == 84, "layout");
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8, "layout");

struct EXTENDED_CASE {
    const char* pszName;
    std::function<void(DirWatchTest&)> fnBefore;
    std::function<void(DirWatchTest&)> fnChange;
    std::vector<EXTENDED_RECORD> vecExpected;  // the whole sequence, in order
};

void PrintTo(const EXTENDED_CASE& change, std::ostream* pos) { *pos << change.pszName; }

class DirWatchExtendedTest : public DirWatchTest,
                             public ::testing::WithParamInterface<EXTENDED_CASE> {};

// The kind is the kernel's at the time of the change, so it is right even
// when the item is gone by the time anyone could look. The reads are issued
// and completed on the test's own thread; a buffer of 400 bytes holds a few
// records, so records also wait for later reads.
TEST_P(DirWatchExtendedTest, CarriesTheKindOfTheItem) {
    const EXTENDED_CASE& change = GetParam();
    if (change.fnBefore) change.fnBefore(*this);
    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    struct READ_STATE {
        alignas(8) BYTE abBuffer[400];
        std::vector<EXTENDED_RECORD> vecRecords;
        std::string strFault;
        int cCompletions = 0;
    } state;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &state;
    auto fnRead = [&] {
        return ReadDirectoryChangesExW(
            hDir, state.abBuffer, sizeof state.abBuffer, FALSE, s_dwNames, nullptr, &overlapped,
            [](DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
                auto* pState = static_cast<READ_STATE*>(pOverlapped->hEvent);
                ++pState->cCompletions;
                if (dwError != ERROR_SUCCESS || cbBytes == 0) {
                    pState->strFault = "completion " + std::to_string(dwError);
                    return;
                }
                std::vector<EXTENDED_RECORD> vec =
                    _ParseExtended(pState->abBuffer, cbBytes, &pState->strFault);
                pState->vecRecords.insert(pState->vecRecords.end(), vec.begin(), vec.end());
            },
            ReadDirectoryNotifyExtendedInformation);
    };
    ASSERT_TRUE(fnRead()) << GetLastError();
    change.fnChange(*this);
    auto tpDeadline = std::chrono::steady_clock::now() + s_deadline;
    while (state.vecRecords.size() < change.vecExpected.size() && state.strFault.empty() &&
           std::chrono::steady_clock::now() < tpDeadline) {
        int cBefore = state.cCompletions;
        SleepEx(1000, TRUE);
        if (state.cCompletions != cBefore) {
            ASSERT_TRUE(fnRead()) << GetLastError();
        }
    }
    EXPECT_EQ("", state.strFault);
    EXPECT_EQ(change.vecExpected, state.vecRecords);
    EXPECT_TRUE(CloseHandle(hDir));
}

constexpr DWORD s_dwDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD s_dwFile = FILE_ATTRIBUTE_NORMAL;

const EXTENDED_CASE s_aExtendedCases[] = {
    {"DirectoryMadeAndRemovedAtOnce",
     nullptr,
     [](DirWatchTest& t) {
         ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755));
         ASSERT_EQ(0, rmdir(t.W("d").c_str()));
     },
     {{FILE_ACTION_ADDED, "d", s_dwDir}, {FILE_ACTION_REMOVED, "d", s_dwDir}}},
    {"FileMadeAndRemovedAtOnce",
     nullptr,
     [](DirWatchTest& t) {
         _Touch(t.W("f"));
         ASSERT_EQ(0, unlink(t.W("f").c_str()));
     },
     {{FILE_ACTION_ADDED, "f", s_dwFile}, {FILE_ACTION_REMOVED, "f", s_dwFile}}},
    {"DirectoryRenamedThenMovedOut",
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d1").c_str(), 0755)); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.W("d1").c_str(), t.W("d2").c_str()));
         ASSERT_EQ(0, rename(t.W("d2").c_str(), t.Out("d2").c_str()));
     },
     {{FILE_ACTION_RENAMED_OLD_NAME, "d1", s_dwDir},
      {FILE_ACTION_RENAMED_NEW_NAME, "d2", s_dwDir},
      {FILE_ACTION_REMOVED, "d2", s_dwDir}}},
    {"FileMovedInThenOut",
     [](DirWatchTest& t) { _Touch(t.Out("f")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.Out("f").c_str(), t.W("f").c_str()));
         ASSERT_EQ(0, rename(t.W("f").c_str(), t.Out("g").c_str()));
     },
     {{FILE_ACTION_ADDED, "f", s_dwFile}, {FILE_ACTION_REMOVED, "f", s_dwFile}}},
    {"NamesOfEveryLengthKeepTheAlignment",
     nullptr,
     [](DirWatchTest& t) {
         for (const char* pszName : {"a", "bb", "ccc", "dddd", "eeeee"}) _Touch(t.W(pszName));
     },
     {{FILE_ACTION_ADDED, "a", s_dwFile},
      {FILE_ACTION_ADDED, "bb", s_dwFile},
      {FILE_ACTION_ADDED, "ccc", s_dwFile},
      {FILE_ACTION_ADDED, "dddd", s_dwFile},
      {FILE_ACTION_ADDED, "eeeee", s_dwFile}}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DirWatchExtendedTest, ::testing::ValuesIn(s_aExtendedCases),
                         [](const ::testing::TestParamInfo<EXTENDED_CASE>& param) {
                             return param.param.pszName;
                         });

TEST_F(DirWatchTest, EachReadTakesItsOwnRecordClass) {
    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    std::vector<COMPLETION> vecSeen;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &vecSeen;
    alignas(8) BYTE abBuffer[512];
    EXPECT_FALSE(ReadDirectoryChangesExW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames, nullptr,
                                         &overlapped, _NoteCompletion,
                                         static_cast<READ_DIRECTORY_NOTIFY_INFORMATION_CLASS>(3)));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Plain records from the Ex call with the plain class, then extended
    // ones from the next read on the same handle.
    const READ_DIRECTORY_NOTIFY_INFORMATION_CLASS aeClasses[] = {
        ReadDirectoryNotifyInformation, ReadDirectoryNotifyExtendedInformation};
    for (READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass : aeClasses) {
        vecSeen.clear();
        ASSERT_TRUE(ReadDirectoryChangesExW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames,
                                            nullptr, &overlapped, _NoteCompletion, eClass));
        _Touch(W("item-" + std::to_string(eClass)));
        while (vecSeen.empty() && SleepEx(10000, TRUE) == WAIT_IO_COMPLETION) {
        }
        ASSERT_EQ(1u, vecSeen.size());
        ASSERT_EQ(ERROR_SUCCESS, vecSeen[0].dwError);
        std::string strFault;
        std::string strName;
        if (eClass == ReadDirectoryNotifyInformation) {
            std::vector<RECORD> vec = _ParseRecords(abBuffer, vecSeen[0].cbBytes, &strFault);
            ASSERT_EQ(1u, vec.size());
            strName = vec[0].strName;
            // 12 bytes of header, 6 units of name: already a multiple of 4.
            EXPECT_EQ(12u + 6 * sizeof(WCHAR), vecSeen[0].cbBytes);
        } else {
            std::vector<EXTENDED_RECORD> vec =
                _ParseExtended(abBuffer, vecSeen[0].cbBytes, &strFault);
            ASSERT_EQ(1u, vec.size());
            strName = vec[0].strName;
            EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, vec[0].dwAttributes);
            // 84 bytes of header and 24 of name, padded to a multiple of 8.
            EXPECT_EQ(112u, vecSeen[0].cbBytes);
        }
        EXPECT_EQ("", strFault);
        EXPECT_EQ("item-" + std::to_string(eClass), strName);
    }
    EXPECT_TRUE(CloseHandle(hDir));
}

// ---------------------------------------------------------------- injected failures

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
            _Touch(W(strName));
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
            _Touch(W("burst-" + std::to_string(i)));
            tpNext += std::chrono::microseconds(100);
        }
        ASSERT_TRUE(watcher.WaitFor([](const std::vector<COMPLETION>& vec) {
            return DIR_WATCHER::_Flatten(vec).size() >= static_cast<size_t>(s_cChanges);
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
        _Touch(W("after"));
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
        _Touch(W("before-overflow.txt"));
        ASSERT_TRUE(
            watcher.WaitFor([](const std::vector<COMPLETION>& vec) { return !vec.empty(); }));
        COMPLETION first = watcher.Completions()[0];
        EXPECT_EQ(ERROR_SUCCESS, first.dwError);
        EXPECT_EQ(0u, first.cbBytes);

        _Touch(W("after-overflow.txt"));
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
        _Touch(W("a/kept-a.txt"));
        _Touch(W("b/kept-b.txt"));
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
        _Touch(W("b/after.txt"));
        EXPECT_TRUE(watcherB.WaitForRecord({FILE_ACTION_ADDED, "after.txt"}));
    }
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
        _Touch(W("one.txt"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "one.txt"}));
        _Touch(W("two.txt"));
        EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "two.txt"}));
        for (const COMPLETION& completion : watcher.Completions())
            EXPECT_EQ(ERROR_SUCCESS, completion.dwError);
    }
    EXPECT_GT(s_cReadCalls.load(), 1);
}

struct REFUSAL_CASE {
    const char* pszName;
    BOOL bSubtree;
    int (*pfnInit1)(int);                            // null: the real call
    int (*pfnAddWatch)(int, const char*, uint32_t);  // null: the real call
    DWORD dwError;
    const char* pszHintWord;
};

// Taken by the DescriptorLimit case's inotify_init1 and let go as soon as
// the read has failed.
std::optional<DESCRIPTORS_USED_UP> s_optDescriptorsUsedUp;

// inotify_init1's EMFILE means either limit; only the state of the process
// when it comes tells which one was met.
const REFUSAL_CASE s_aRefusals[] = {
    {"InstanceLimit", FALSE,
     [](int) -> int {
         errno = EMFILE;  // while the process has descriptors to spare
         return -1;
     },
     nullptr, ERROR_NOT_ENOUGH_QUOTA, "max_user_instances"},
    {"DescriptorLimit", FALSE,
     [](int iFlags) -> int {
         s_optDescriptorsUsedUp.emplace();
         return g_posixRealSyscalls.pfnInotifyInit1(iFlags);  // EMFILE, for real
     },
     nullptr, ERROR_TOO_MANY_OPEN_FILES, "ulimit -n"},
    {"SystemFileLimit", FALSE,
     [](int) -> int {
         errno = ENFILE;
         return -1;
     },
     nullptr, ERROR_SHARING_BUFFER_EXCEEDED, "fs.file-max"},
    {"WatchLimitOnTheDirectory", FALSE, nullptr,
     [](int, const char*, uint32_t) -> int {
         errno = ENOSPC;
         return -1;
     },
     ERROR_NO_SYSTEM_RESOURCES, "max_user_watches"},
    {"WatchLimitBelowIt", TRUE, nullptr,
     [](int fd, const char* pszPath, uint32_t dwMask) -> int {
         if (strstr(pszPath, "/sub") != nullptr) {
             errno = ENOSPC;
             return -1;
         }
         return g_posixRealSyscalls.pfnInotifyAddWatch(fd, pszPath, dwMask);
     },
     ERROR_NO_SYSTEM_RESOURCES, "max_user_watches"},
};

class DirWatchRefusalTest : public DirWatchTest,
                            public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(DirWatchRefusalTest, ReadFailsWithTheLimitAndSucceedsOnceItIsLifted) {
    const REFUSAL_CASE& refusal = GetParam();
    ASSERT_EQ(0, mkdir(W("sub").c_str(), 0755));
    const int cInotifyBefore = _CountInotifyFds();
    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    std::vector<COMPLETION> vecSeen;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &vecSeen;
    alignas(DWORD) BYTE abBuffer[512];
    {
        SYSCALLS_SCOPE scope;
        if (refusal.pfnInit1 != nullptr) g_posixSyscalls.pfnInotifyInit1 = refusal.pfnInit1;
        if (refusal.pfnAddWatch != nullptr)
            g_posixSyscalls.pfnInotifyAddWatch = refusal.pfnAddWatch;
        EXPECT_FALSE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, refusal.bSubtree,
                                           s_dwNames, nullptr, &overlapped, _NoteCompletion));
        const DWORD dwError = GetLastError();
        s_optDescriptorsUsedUp.reset();
        EXPECT_EQ(refusal.dwError, dwError);
        const char* pszHint = PlatformErrorHint(dwError);
        ASSERT_NE(nullptr, pszHint);
        EXPECT_NE(nullptr, strstr(pszHint, refusal.pszHintWord)) << pszHint;
        if (cInotifyBefore >= 0) {
            EXPECT_EQ(cInotifyBefore, _CountInotifyFds()) << "a half-made watch was kept";
        }
    }
    // Nothing half-made stays behind: the same handle can be read afterwards.
    ASSERT_TRUE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, refusal.bSubtree, s_dwNames,
                                      nullptr, &overlapped, _NoteCompletion));
    _Touch(W("top.txt"));
    while (vecSeen.empty() && SleepEx(10000, TRUE) == WAIT_IO_COMPLETION) {
    }
    ASSERT_EQ(1u, vecSeen.size());
    EXPECT_EQ(ERROR_SUCCESS, vecSeen[0].dwError);
    EXPECT_NE(0u, vecSeen[0].cbBytes);
    EXPECT_TRUE(CloseHandle(hDir));
}

INSTANTIATE_TEST_SUITE_P(Limits, DirWatchRefusalTest, ::testing::ValuesIn(s_aRefusals),
                         [](const ::testing::TestParamInfo<REFUSAL_CASE>& param) {
                             return param.param.pszName;
                         });

int s_cInitCalls = 0;

// inotify_init1 refused for want of a descriptor that another thread let go
// of just after: a second try gets the instance, and the read starts.
TEST_F(DirWatchTest, AnInstanceRefusedWhileADescriptorWasBusyIsTriedAgain) {
    HANDLE hDir = _OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    std::vector<COMPLETION> vecSeen;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &vecSeen;
    alignas(DWORD) BYTE abBuffer[512];
    s_cInitCalls = 0;
    {
        SYSCALLS_SCOPE scope;
        g_posixSyscalls.pfnInotifyInit1 = [](int iFlags) -> int {
            if (++s_cInitCalls == 1) {
                errno = EMFILE;
                return -1;
            }
            return g_posixRealSyscalls.pfnInotifyInit1(iFlags);
        };
        EXPECT_TRUE(ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames,
                                          nullptr, &overlapped, _NoteCompletion))
            << "error " << GetLastError();
    }
    EXPECT_EQ(2, s_cInitCalls);
    EXPECT_TRUE(CloseHandle(hDir));
}

// An open that finds no descriptor left is the process's limit, whichever
// call meets it: the start's open of a directory or a listing's.
TEST_F(DirWatchTest, AnOpenWithNoDescriptorLeftNamesTheDescriptorLimit) {
    const std::wstring wstrDir = _Wide(W());
    const std::wstring wstrPattern = _Wide(W("*"));
    struct OPEN_CASE {
        const char* pszCall;
        std::function<HANDLE()> fnOpen;
    };
    WIN32_FIND_DATAW findData;
    const OPEN_CASE aCases[] = {
        {"CreateFileW",
         [&] {
             return CreateFileW(wstrDir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
         }},
        {"FindFirstFileW", [&] { return FindFirstFileW(wstrPattern.c_str(), &findData); }},
    };
    for (const OPEN_CASE& test : aCases) {
        SCOPED_TRACE(test.pszCall);
        HANDLE h;
        DWORD dwError;
        {
            DESCRIPTORS_USED_UP usedUp;
            h = test.fnOpen();
            dwError = GetLastError();
        }
        EXPECT_EQ(INVALID_HANDLE_VALUE, h);
        EXPECT_EQ(ERROR_TOO_MANY_OPEN_FILES, dwError);
        const char* pszHint = PlatformErrorHint(dwError);
        ASSERT_NE(nullptr, pszHint);
        EXPECT_NE(nullptr, strstr(pszHint, "ulimit -n")) << pszHint;
    }
}

}  // namespace
