// When the kernel refuses to watch, the user is told which limit to raise.
// POSIX only: the refusals are injected through the layer's kernel-call table.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

TEST_P(WatchLimitTest, FailedReadNamesTheSettingAndLeavesTheWatchIdle) {
    std::wstring strDir(m_strDir.begin(), m_strDir.end());
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strDir.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);

    g_posixSyscalls = GetParam().pfnTable();
    testing::internal::CaptureStdout();
    BOOL bRead = _BeginRead(pWatchDir);
    std::string strOut = testing::internal::GetCapturedStdout();
    g_posixSyscalls = g_posixRealSyscalls;

    EXPECT_FALSE(bRead);
    EXPECT_EQ(strOut.rfind("_BeginRead\nReadDirectoryChangesW failed: error ", 0), 0u) << strOut;
    EXPECT_NE(strOut.find(GetParam().pszSetting), std::string::npos) << strOut;

    // Idle, not broken: once the limit is lifted the same watch reads again.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(_BeginRead(pWatchDir));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "_BeginRead\n");
    delete pWatchDir;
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
