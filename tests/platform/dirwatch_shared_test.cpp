// Directory handles on the process's one inotify instance: handles whose
// directories the kernel gives the same wd, more roots than the kernel lets
// a user have instances, and directories a subtree cannot watch. Reads are
// issued and completed on the test's own thread.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dirwatch_test_support.h"
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "platform_test_support.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"

namespace {

// One handle with its read always outstanding; each record is kept as
// "ACTION:name", each overflow as "overflow".
class READER {
public:
    READER(const std::string& strDir, BOOL bSubtree, DWORD dwFilter)
        : m_bSubtree(bSubtree), m_dwFilter(dwFilter) {
        m_hDir = OpenDir(strDir);
        EXPECT_NE(INVALID_HANDLE_VALUE, m_hDir) << strDir;
    }
    ~READER() { Close(); }
    READER(const READER&) = delete;
    READER& operator=(const READER&) = delete;

    BOOL Read() {
        m_overlapped = OVERLAPPED{};
        m_overlapped.hEvent = this;
        return ReadDirectoryChangesW(m_hDir, m_abBuffer, sizeof m_abBuffer, m_bSubtree, m_dwFilter,
                                     nullptr, &m_overlapped, _Done);
    }
    void Close() {
        if (m_hDir != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(m_hDir));
        }
        m_hDir = INVALID_HANDLE_VALUE;
    }
    BOOL Saw(const std::string& strRecord) const {
        return std::find(vecSeen.begin(), vecSeen.end(), strRecord) != vecSeen.end();
    }

    std::vector<std::string> vecSeen;
    DWORD dwLastError = ERROR_SUCCESS;

private:
    static void WINAPI _Done(DWORD dwError, DWORD cbBytes, LPOVERLAPPED pOverlapped) {
        auto* pReader = static_cast<READER*>(pOverlapped->hEvent);
        pReader->dwLastError = dwError;
        if (dwError != ERROR_SUCCESS) return;
        if (cbBytes == 0) pReader->vecSeen.push_back("overflow");
        std::string strFault;
        if (cbBytes > 0) {
            for (const RECORD& record : ParseRecords(ReadDirectoryNotifyInformation,
                                                     pReader->m_abBuffer, cbBytes, &strFault))
                pReader->vecSeen.push_back(std::to_string(record.dwAction) + ":" + record.strName);
        }
        EXPECT_EQ("", strFault);
        EXPECT_TRUE(pReader->Read()) << GetLastError();
    }

    const BOOL m_bSubtree;
    const DWORD m_dwFilter;
    HANDLE m_hDir = INVALID_HANDLE_VALUE;
    OVERLAPPED m_overlapped{};
    alignas(8) BYTE m_abBuffer[4096];
};

// Runs the calling thread's completions until fnDone holds; false after 10 s.
bool _PumpUntil(const std::function<bool()>& fnDone) {
    auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fnDone()) {
        if (std::chrono::steady_clock::now() > tpDeadline) return false;
        SleepEx(100, TRUE);
    }
    return true;
}

std::string _Added(const std::string& strName) { return "1:" + strName; }

class DirWatchSharedTest : public ::testing::Test {
protected:
    std::string P(const std::string& strRel) const { return m_temp / strRel; }
    TEMP_DIR m_temp;
};

// Two handles on one directory, and a root inside another root's subtree:
// the kernel gives each directory one wd, yet each handle hears of its own
// changes under its own names, with its own filter, and closing one leaves
// the other's watch in place.
TEST_F(DirWatchSharedTest, HandlesSharingAWdEachGetTheirOwnChanges) {
    ASSERT_EQ(0, mkdir(P("top").c_str(), 0755));
    ASSERT_EQ(0, mkdir(P("top/sub").c_str(), 0755));
    Touch(P("top/sub/existing"));
    READER tree(P("top"), TRUE, s_dwNames);
    READER sub(P("top/sub"), FALSE, s_dwNames);
    READER subFiles(P("top/sub"), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE);
    for (READER* pReader : {&tree, &sub, &subFiles}) ASSERT_TRUE(pReader->Read());

    Touch(P("top/sub/f"));
    ASSERT_EQ(0, mkdir(P("top/sub/d").c_str(), 0755));
    Append(P("top/sub/existing"));
    Touch(P("top/marker"));
    ASSERT_TRUE(_PumpUntil([&] {
        return tree.Saw(_Added("marker")) && sub.Saw(_Added("d")) && subFiles.Saw("3:existing");
    })) << ::testing::PrintToString(tree.vecSeen)
        << ::testing::PrintToString(sub.vecSeen) << ::testing::PrintToString(subFiles.vecSeen);
    EXPECT_TRUE(tree.Saw(_Added("sub/f")));
    EXPECT_TRUE(tree.Saw(_Added("sub/d")));
    EXPECT_FALSE(tree.Saw("3:sub/existing")) << "a content change it did not ask for";
    EXPECT_TRUE(sub.Saw(_Added("f")));
    EXPECT_FALSE(sub.Saw("3:existing"));
    EXPECT_FALSE(sub.Saw(_Added("marker"))) << "a change of another handle's directory";
    EXPECT_TRUE(subFiles.Saw(_Added("f")));
    EXPECT_FALSE(subFiles.Saw(_Added("d"))) << "a directory name it did not ask for";

    // Closing the handles on the shared directory keeps the subtree's watch.
    sub.Close();
    subFiles.Close();
    Touch(P("top/sub/after-close"));
    EXPECT_TRUE(_PumpUntil([&] { return tree.Saw(_Added("sub/after-close")); }))
        << ::testing::PrintToString(tree.vecSeen);
    // And closing the subtree's handle keeps a lone handle's.
    READER sub2(P("top/sub"), FALSE, s_dwNames);
    ASSERT_TRUE(sub2.Read());
    tree.Close();
    Touch(P("top/sub/after-tree"));
    EXPECT_TRUE(_PumpUntil([&] { return sub2.Saw(_Added("after-tree")); }))
        << ::testing::PrintToString(sub2.vecSeen);
    for (READER* pReader : {&tree, &sub, &subFiles, &sub2}) EXPECT_FALSE(pReader->Saw("overflow"));
}

// More roots than the kernel lets this user have inotify instances. In a
// user namespace of its own a child may lower the limit to 1 (the namespace
// counts its own instances); the layer then still watches every root.
TEST_F(DirWatchSharedTest, MoreRootsThanTheInstanceLimit) {
    constexpr int s_cRoots = 40;
    for (int i = 0; i < s_cRoots; ++i)
        ASSERT_EQ(0, mkdir(P("root" + std::to_string(i)).c_str(), 0755));
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit statuses: 0 all seen, 2 no user namespace, 3 limit not lowered,
        // 4 the limit does not bite, 5 a read not issued, 6 a change missed.
        if (unshare(CLONE_NEWUSER) != 0) _exit(2);
        int fdLimit = open("/proc/sys/user/max_inotify_instances", O_WRONLY | O_CLOEXEC);
        if (fdLimit < 0 || write(fdLimit, "1", 1) != 1) _exit(3);
        close(fdLimit);
        std::vector<std::unique_ptr<READER>> vecReaders;
        for (int i = 0; i < s_cRoots; ++i) {
            vecReaders.push_back(
                std::make_unique<READER>(P("root" + std::to_string(i)), FALSE, s_dwNames));
            if (!vecReaders.back()->Read()) _exit(5);
        }
        int fdSecond = inotify_init1(IN_CLOEXEC);
        if (fdSecond >= 0) _exit(4);
        for (int i = 0; i < s_cRoots; ++i) Touch(P("root" + std::to_string(i) + "/f"));
        bool bAll = _PumpUntil([&] {
            for (const auto& pReader : vecReaders)
                if (!pReader->Saw(_Added("f"))) return false;
            return true;
        });
        for (const auto& pReader : vecReaders)
            if (pReader->vecSeen.size() != 1) bAll = false;  // only its own change
        _exit(bAll ? 0 : 6);
    }
    int iStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
    ASSERT_TRUE(WIFEXITED(iStatus));
    if (WEXITSTATUS(iStatus) == 2 || WEXITSTATUS(iStatus) == 3)
        GTEST_SKIP() << "no user namespace with its own inotify limit here (status "
                     << WEXITSTATUS(iStatus) << ")";
    EXPECT_EQ(0, WEXITSTATUS(iStatus));
}

// ---------------------------------------------------------------- the watch limit met later

int _RefuseFullAndLocked(int fd, const char* pszPath, uint32_t dwMask) {
    const char* pszLeaf = strrchr(pszPath, '/');
    if (pszLeaf != nullptr && strcmp(pszLeaf, "/full") == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (pszLeaf != nullptr && strcmp(pszLeaf, "/locked") == 0) {
        errno = EACCES;
        return -1;
    }
    return g_posixRealSyscalls.pfnInotifyAddWatch(fd, pszPath, dwMask);
}

// A new subdirectory the kernel has no watch left for, or that we may not
// watch, is named in one line each and left out; the rest of the subtree is
// still reported, with no overflow.
TEST_F(DirWatchSharedTest, UnwatchableNewSubdirectoryIsNamedAndSkipped) {
    SYSCALLS_SCOPE scope;
    g_posixSyscalls.pfnInotifyAddWatch = _RefuseFullAndLocked;
    ASSERT_EQ(0, mkdir(P("w").c_str(), 0755));
    READER reader(P("w"), TRUE, s_dwNames);
    std::string strOutput = CaptureStdout([&] {
        ASSERT_TRUE(reader.Read());
        ASSERT_EQ(0, mkdir(P("w/full").c_str(), 0755));
        ASSERT_EQ(0, mkdir(P("w/locked").c_str(), 0755));
        ASSERT_EQ(0, mkdir(P("w/ok").c_str(), 0755));
        ASSERT_TRUE(_PumpUntil([&] { return reader.Saw(_Added("ok")); }));
        Touch(P("w/full/lost"));
        Touch(P("w/ok/kept"));
        ASSERT_TRUE(_PumpUntil([&] { return reader.Saw(_Added("ok/kept")); }))
            << ::testing::PrintToString(reader.vecSeen);
    });
    EXPECT_EQ("ReadDirectoryChangesW skipped: error 1450, '" + P("w/full") +
                  "': " + PlatformErrorHint(ERROR_NO_SYSTEM_RESOURCES) +
                  "\n"
                  "ReadDirectoryChangesW skipped: error 5, '" +
                  P("w/locked") + "'\n",
              strOutput);
    EXPECT_TRUE(reader.Saw(_Added("full")));
    EXPECT_FALSE(reader.Saw(_Added("full/lost")));
    EXPECT_FALSE(reader.Saw("overflow"));
}

}  // namespace
