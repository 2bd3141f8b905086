// When the kernel refuses to watch, the user is told which limit to raise.
// POSIX only: the refusals are injected through the layer's kernel-call table.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "syscalls-posix.h"
#include "watch_dir.h"

namespace {

int _RefuseInstance(int) {
    errno = EMFILE;
    return -1;
}

int _RefuseWatch(int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
}

struct LIMIT_CASE {
    const char* pszName;
    POSIX_SYSCALLS (*pfnTable)();
    const char* pszSetting;
};

// A failure names the case instead of dumping its bytes.
void PrintTo(const LIMIT_CASE& limit, std::ostream* pOut) { *pOut << limit.pszName; }

POSIX_SYSCALLS _NoInstances() {
    POSIX_SYSCALLS table = g_posixRealSyscalls;
    table.pfnInotifyInit1 = _RefuseInstance;
    return table;
}

POSIX_SYSCALLS _NoWatches() {
    POSIX_SYSCALLS table = g_posixRealSyscalls;
    table.pfnInotifyAddWatch = _RefuseWatch;
    return table;
}

class WatchLimitTest : public testing::TestWithParam<LIMIT_CASE> {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/sw-limits-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }
    void TearDown() override {
        g_posixSyscalls = g_posixRealSyscalls;
        rmdir(m_strDir.c_str());
    }
    std::string m_strDir;
};

TEST_P(WatchLimitTest, FailedReadNamesTheSettingAndReleasesTheWatch) {
    std::wstring strDir(m_strDir.begin(), m_strDir.end());
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strDir.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    HANDLE hDir = pWatchDir->hDir;

    g_posixSyscalls = GetParam().pfnTable();
    testing::internal::CaptureStdout();
    BOOL bRead = _BeginRead(pWatchDir);
    std::string strOut = testing::internal::GetCapturedStdout();
    g_posixSyscalls = g_posixRealSyscalls;

    EXPECT_FALSE(bRead);
    // One line names the error, the directory and the setting; then the watch ends.
    const std::string strPrefix = "_BeginRead\nReadDirectoryChangesW failed: error ";
    EXPECT_EQ(strOut.rfind(strPrefix, 0), 0u) << strOut;
    const size_t iSecondEnd = strOut.find('\n', strPrefix.size());
    ASSERT_NE(iSecondEnd, std::string::npos) << strOut;
    const std::string strError = strOut.substr(0, iSecondEnd);
    EXPECT_NE(strError.find(", '" + m_strDir + "'"), std::string::npos) << strOut;
    EXPECT_NE(strError.find(GetParam().pszSetting), std::string::npos) << strOut;
    EXPECT_EQ(strOut.substr(iSecondEnd + 1), "ABORT\n");
    // The destructor closed the handle, so it is no longer one.
    EXPECT_FALSE(CloseHandle(hDir));
}

INSTANTIATE_TEST_SUITE_P(Refusals, WatchLimitTest,
                         testing::Values(LIMIT_CASE{"Instances", _NoInstances,
                                                    "fs.inotify.max_user_instances"},
                                         LIMIT_CASE{"Watches", _NoWatches,
                                                    "fs.inotify.max_user_watches"}),
                         [](const testing::TestParamInfo<LIMIT_CASE>& param) {
                             return std::string(param.param.pszName);
                         });

}  // namespace
