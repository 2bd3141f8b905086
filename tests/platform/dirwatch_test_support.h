// Test support for the layer's directory reads: the records a read delivered,
// in either layout, checked and parsed by one routine; a worker thread that
// reads one directory as the program's does; and the scratch directory the
// dirwatch_*_test.cpp files watch. Each file's own fakes of the system call
// table stay in that file. A DIR_WATCHER is made, waited on and destroyed by
// the test's thread; only its worker runs its reads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "temp_dir.h"
#include "watch/watch_dir.h"

constexpr auto s_deadline = std::chrono::seconds(10);
constexpr DWORD s_dwNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// One record of either layout. The plain layout carries no attributes, so
// its records keep 0 there and compare by action and name alone.
struct RECORD {
    DWORD dwAction;
    std::string strName;
    DWORD dwAttributes = 0;
    bool operator==(const RECORD& other) const {
        return dwAction == other.dwAction && strName == other.strName &&
               dwAttributes == other.dwAttributes;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RECORD& record) {
    os << "{" << record.dwAction << ", " << record.strName;
    if (record.dwAttributes != 0) os << ", " << std::hex << record.dwAttributes << std::dec;
    return os << "}";
}

struct COMPLETION {
    DWORD dwError;
    DWORD cbBytes;
    std::vector<RECORD> vecRecords;
};

// What a layout carries beside the action and the name. The extended one's
// fields that inotify has nothing for must be left 0.
inline DWORD _LayoutAttributes(const FILE_NOTIFY_INFORMATION&, std::string*) { return 0; }

inline DWORD _LayoutAttributes(const FILE_NOTIFY_EXTENDED_INFORMATION& info,
                               std::string* pstrFault) {
    const LARGE_INTEGER* apUnknown[] = {&info.CreationTime,    &info.LastModificationTime,
                                        &info.LastChangeTime,  &info.LastAccessTime,
                                        &info.AllocatedLength, &info.FileSize,
                                        &info.FileId,          &info.ParentFileId};
    for (const LARGE_INTEGER* pUnknown : apUnknown)
        if (pUnknown->QuadPart != 0) *pstrFault = "a field inotify has nothing for is set";
    if (info.ReparsePointTag != 0) *pstrFault = "ReparsePointTag is set";
    return info.FileAttributes;
}

// Names here are plain ASCII, so each unit is one character.
template <typename INFO>
std::vector<RECORD> _ParseLayout(const BYTE* pBuffer, DWORD cbBytes, std::string* pstrFault) {
    std::vector<RECORD> vecRecords;
    const size_t cbHeader = offsetof(INFO, FileName);
    for (size_t ib = 0;;) {
        if (ib % alignof(INFO) != 0 || ib + cbHeader > cbBytes) {
            *pstrFault = "record outside the bytes delivered or not aligned to " +
                         std::to_string(alignof(INFO));
            return vecRecords;
        }
        const auto* pInfo = reinterpret_cast<const INFO*>(pBuffer + ib);
        if (pInfo->FileNameLength % sizeof(WCHAR) != 0 ||
            ib + cbHeader + pInfo->FileNameLength > cbBytes) {
            *pstrFault = "name length out of bounds";
            return vecRecords;
        }
        std::string strName;
        for (DWORD i = 0; i < pInfo->FileNameLength / sizeof(WCHAR); ++i)
            strName.push_back(static_cast<char>(pInfo->FileName[i]));
        const DWORD dwAttributes = _LayoutAttributes(*pInfo, pstrFault);
        vecRecords.push_back(RECORD{pInfo->Action, strName, dwAttributes});
        if (pInfo->NextEntryOffset == 0) return vecRecords;
        ib += pInfo->NextEntryOffset;
    }
}

// Checks the layout of eClass in the cbBytes a read delivered (alignment,
// bounds, fields left 0) and turns it into records. A fault found is put in
// *pstrFault (else left as it was); the records before it are returned.
inline std::vector<RECORD> ParseRecords(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass,
                                        const BYTE* pBuffer, DWORD cbBytes,
                                        std::string* pstrFault) {
    if (eClass == ReadDirectoryNotifyExtendedInformation)
        return _ParseLayout<FILE_NOTIFY_EXTENDED_INFORMATION>(pBuffer, cbBytes, pstrFault);
    return _ParseLayout<FILE_NOTIFY_INFORMATION>(pBuffer, cbBytes, pstrFault);
}

inline std::vector<RECORD> Flatten(const std::vector<COMPLETION>& vecCompletions) {
    std::vector<RECORD> vecRecords;
    for (const COMPLETION& completion : vecCompletions)
        vecRecords.insert(vecRecords.end(), completion.vecRecords.begin(),
                          completion.vecRecords.end());
    return vecRecords;
}

inline bool Contains(const std::vector<RECORD>& vec, const RECORD& record) {
    return std::find(vec.begin(), vec.end(), record) != vec.end();
}

inline std::wstring Wide(const std::string& str) { return std::wstring(str.begin(), str.end()); }

inline void Touch(const std::string& strPath) {
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << strPath;
    if (fd >= 0) close(fd);
}

inline void Append(const std::string& strPath) {
    int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strPath;
    EXPECT_EQ(1, write(fd, "x", 1));
    close(fd);
}

inline HANDLE OpenDir(const std::string& strPath) {
    return CreateFileW(Wide(strPath).c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

// The inotify instances this process holds, to see that closing lets go;
// -1 when /proc cannot tell.
inline int CountInotifyFds() {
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

// The buffer, the OVERLAPPED and the completions of one read at a time
// issued and completed on the test's own thread, which sleeps alertably for
// them. Each completion is kept in vecSeen without its records; the handle
// stays the test's. Not copied: the OVERLAPPED points at vecSeen.
struct OWN_READ {
    OWN_READ() { overlapped.hEvent = &vecSeen; }
    OWN_READ(const OWN_READ&) = delete;
    OWN_READ& operator=(const OWN_READ&) = delete;

    // File and directory names, through the plain call.
    BOOL Issue(HANDLE hDir, BOOL bSubtree = FALSE) {
        return ReadDirectoryChangesW(hDir, abBuffer, sizeof abBuffer, bSubtree, s_dwNames, nullptr,
                                     &overlapped, _Note);
    }
    BOOL IssueEx(HANDLE hDir, READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
        return ReadDirectoryChangesExW(hDir, abBuffer, sizeof abBuffer, FALSE, s_dwNames, nullptr,
                                       &overlapped, _Note, eClass);
    }
    // Sleeps alertably until a completion has come, or a sleep of 10 s ran
    // none.
    void WaitForCompletion() {
        while (vecSeen.empty() && SleepEx(10000, TRUE) == WAIT_IO_COMPLETION) {
        }
    }

    alignas(8) BYTE abBuffer[512];
    OVERLAPPED overlapped{};
    std::vector<COMPLETION> vecSeen;

private:
    static void WINAPI _Note(DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
        auto* pvecSeen = static_cast<std::vector<COMPLETION>*>(pOverlapped->hEvent);
        pvecSeen->push_back(COMPLETION{dwError, cbBytes, {}});
    }
};

// A worker thread that watches one directory the way the program does:
// the first read is issued from a queued call, and each completion with data
// issues the next read from inside the completion routine. Its buffer is the
// program's, and its records the plain layout, unless a test says otherwise.
// A layout fault or more bytes than the buffer holds fail the test when the
// watcher is destroyed.
class DIR_WATCHER {
public:
    DIR_WATCHER(const std::string& strDir, BOOL bSubtree, DWORD dwFilter,
                DWORD cbBuffer = g_cbBuffer,
                READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass = ReadDirectoryNotifyInformation)
        : m_bSubtree(bSubtree),
          m_dwFilter(dwFilter),
          m_eClass(eClass),
          m_vecBuffer((cbBuffer + 7) / 8),
          m_cbBuffer(cbBuffer) {
        m_hDir = OpenDir(strDir);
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
            [&](const std::vector<COMPLETION>& vec) { return Contains(Flatten(vec), record); });
    }

    std::vector<COMPLETION> Completions() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_vecCompletions;
    }
    std::vector<RECORD> Records() { return Flatten(Completions()); }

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

    // The plain layout through the plain call, as the program reads.
    BOOL _Read() {
        memset(&m_overlapped, 0, sizeof m_overlapped);
        m_overlapped.hEvent = this;
        if (m_eClass == ReadDirectoryNotifyInformation)
            return ReadDirectoryChangesW(m_hDir, m_vecBuffer.data(), m_cbBuffer, m_bSubtree,
                                         m_dwFilter, nullptr, &m_overlapped, _Completion);
        return ReadDirectoryChangesExW(m_hDir, m_vecBuffer.data(), m_cbBuffer, m_bSubtree,
                                       m_dwFilter, nullptr, &m_overlapped, _Completion, m_eClass);
    }

    static void WINAPI _Completion(DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
        auto* pWatcher = static_cast<DIR_WATCHER*>(pOverlapped->hEvent);
        COMPLETION completion{dwError, cbBytes, {}};
        std::string strFault;
        if (cbBytes > pWatcher->m_cbBuffer) strFault = "more bytes than the buffer holds";
        if (cbBytes > 0 && strFault.empty())
            completion.vecRecords = ParseRecords(
                pWatcher->m_eClass, reinterpret_cast<const BYTE*>(pWatcher->m_vecBuffer.data()),
                cbBytes, &strFault);
        // An end of the watch is not read past; an overflow is. The next read
        // goes out before the test hears of this one: after a loss the layer
        // keeps nothing until the read after it, so a change the test makes
        // once it has seen the loss must find that read outstanding.
        if (dwError == ERROR_SUCCESS && !pWatcher->m_bStop) {
            EXPECT_TRUE(pWatcher->_Read()) << GetLastError();
        }
        std::lock_guard<std::mutex> lock(pWatcher->m_mutex);
        pWatcher->m_vecCompletions.push_back(completion);
        if (!strFault.empty()) pWatcher->m_strFault = strFault;
        pWatcher->m_cv.notify_all();
    }

    const BOOL m_bSubtree;
    const DWORD m_dwFilter;
    const READ_DIRECTORY_NOTIFY_INFORMATION_CLASS m_eClass;
    std::vector<uint64_t> m_vecBuffer;  // 8-byte aligned, as the extended layout needs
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
