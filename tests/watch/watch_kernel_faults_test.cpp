// The read cycle when the kernel fails it: a refused watch tells the user
// which limit to raise, and an overflowing queue loses changes but not the
// watch. POSIX only: the faults are injected through the layer's kernel-call
// table.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "case_name.h"
#include "inventory/dirlist.h"
#include "platform/platform-internal.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"
#include "watch/watch_dir.h"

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
    void TearDown() override { g_posixSyscalls = g_posixRealSyscalls; }
    TEMP_DIR m_temp;
    const std::string m_strDir = m_temp.Path().string();
};

TEST_P(WatchLimitTest, FailedReadNamesTheSettingAndReleasesTheWatch) {
    std::wstring strDir(m_strDir.begin(), m_strDir.end());
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strDir.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    HANDLE hDir = pWatchDir->hDir;

    g_posixSyscalls = GetParam().pfnTable();
    WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
    std::string strOut = CaptureStdout([&] { outcome = _BeginRead(pWatchDir); });
    g_posixSyscalls = g_posixRealSyscalls;

    EXPECT_EQ(outcome, WATCH_OUTCOME_RELEASED);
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

INSTANTIATE_TEST_SUITE_P(
    Refusals, WatchLimitTest,
    testing::Values(LIMIT_CASE{"Instances", _NoInstances, "fs.inotify.max_user_instances"},
                    LIMIT_CASE{"Watches", _NoWatches, "fs.inotify.max_user_watches"}),
    CASE_NAME());

// The kernel's queue overflows once: the read completes with nothing, as it
// does when the queue is full, and the kernel is read as usual afterwards.
bool s_bOverflowed = false;

ssize_t _OverflowOnce(int fd, void* pBuffer, size_t cb) {
    if (s_bOverflowed || cb < sizeof(struct inotify_event))
        return g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
    s_bOverflowed = true;
    struct inotify_event event = {};
    event.wd = -1;
    event.mask = IN_Q_OVERFLOW;
    memcpy(pBuffer, &event, sizeof event);
    return sizeof event;
}

// Sleeps alertably until the captured output holds strWanted, or a deadline.
bool _SleepUntilSeen(const STDOUT_FILE_CAPTURE& capture, const std::string& strWanted) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture.Text().find(strWanted) == std::string::npos) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        SleepEx(100, TRUE);
    }
    return true;
}

TEST_F(WatchLimitTest, OverflowReportsTheDirectoryAndTheWatchReadsOn) {
    std::wstring strDir(m_strDir.begin(), m_strDir.end());
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strDir.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    s_pDirList = GetDirList(nullptr, strDir.c_str(), FALSE);

    s_bOverflowed = false;
    g_posixSyscalls.pfnRead = _OverflowOnce;
    STDOUT_FILE_CAPTURE capture;
    ASSERT_EQ(_BeginRead(pWatchDir), WATCH_OUTCOME_READING);
    // Made before the overflow is seen, so only the fresh listing can know it.
    const std::string strLost = m_strDir + "/lost.txt";
    close(open(strLost.c_str(), O_CREAT | O_WRONLY, 0644));
    const std::string strRescan =
        "SHChangeNotify: SHCNE_UPDATEDIR, '" + m_strDir + "'\n_BeginRead\n";
    EXPECT_TRUE(_SleepUntilSeen(capture, strRescan)) << capture.Text();
    std::wstring strLostWide(strLost.begin(), strLost.end());
    EXPECT_TRUE(s_pDirList->Contains(strLostWide.c_str(), FALSE))
        << "the inventory was not refreshed";

    const std::string strAfter = m_strDir + "/after.txt";
    close(open(strAfter.c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_TRUE(
        _SleepUntilSeen(capture, "SHChangeNotify: SHCNE_CREATE, '" + strAfter + "', '(null)'\n"))
        << capture.Text();
    const std::string strOut = capture.Take();
    EXPECT_EQ(strOut.find("ABORT"), std::string::npos) << strOut;
    EXPECT_EQ(pWatchDir->state, WATCH_READING);

    delete pWatchDir;
    DestroyDirList(s_pDirList);
    s_pDirList = nullptr;
    unlink(strLost.c_str());
    unlink(strAfter.c_str());
}

}  // namespace
