// The kernel's and the process's limits met when a read starts (instances,
// descriptors, watches): the error and its hint, nothing half-made kept, and
// the read that works once the limit is lifted.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "dirwatch_test_support.h"
#include "platform/platform-internal.h"
#include "platform_test_support.h"

namespace {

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

void PrintTo(const REFUSAL_CASE& refusal, std::ostream* pOut) { *pOut << refusal.pszName; }

class DirWatchRefusalTest : public DirWatchTest,
                            public ::testing::WithParamInterface<REFUSAL_CASE> {};

TEST_P(DirWatchRefusalTest, ReadFailsUntilTheLimitIsLifted) {
    const REFUSAL_CASE& refusal = GetParam();
    ASSERT_EQ(0, mkdir(W("sub").c_str(), 0755));
    const int cInotifyBefore = CountInotifyFds();
    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    OWN_READ read;
    {
        SYSCALLS_SCOPE scope;
        if (refusal.pfnInit1 != nullptr) g_posixSyscalls.pfnInotifyInit1 = refusal.pfnInit1;
        if (refusal.pfnAddWatch != nullptr)
            g_posixSyscalls.pfnInotifyAddWatch = refusal.pfnAddWatch;
        EXPECT_FALSE(read.Issue(hDir, refusal.bSubtree));
        const DWORD dwError = GetLastError();
        s_optDescriptorsUsedUp.reset();
        EXPECT_EQ(refusal.dwError, dwError);
        const char* pszHint = PlatformErrorHint(dwError);
        ASSERT_NE(nullptr, pszHint);
        EXPECT_NE(nullptr, strstr(pszHint, refusal.pszHintWord)) << pszHint;
        if (cInotifyBefore >= 0) {
            EXPECT_EQ(cInotifyBefore, CountInotifyFds()) << "a half-made watch was kept";
        }
    }
    // Nothing half-made stays behind: the same handle can be read afterwards.
    ASSERT_TRUE(read.Issue(hDir, refusal.bSubtree));
    Touch(W("top.txt"));
    read.WaitForCompletion();
    ASSERT_EQ(1u, read.vecSeen.size());
    EXPECT_EQ(ERROR_SUCCESS, read.vecSeen[0].dwError);
    EXPECT_NE(0u, read.vecSeen[0].cbBytes);
    EXPECT_TRUE(CloseHandle(hDir));
}

INSTANTIATE_TEST_SUITE_P(Limits, DirWatchRefusalTest, ::testing::ValuesIn(s_aRefusals),
                         CASE_NAME());

int s_cInitCalls = 0;

// inotify_init1 refused for want of a descriptor that another thread let go
// of just after: a second try gets the instance, and the read starts.
TEST_F(DirWatchTest, AnInstanceRefusedWhileADescriptorWasBusyIsTriedAgain) {
    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    OWN_READ read;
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
        EXPECT_TRUE(read.Issue(hDir)) << "error " << GetLastError();
    }
    EXPECT_EQ(2, s_cInitCalls);
    EXPECT_TRUE(CloseHandle(hDir));
}

// An open that finds no descriptor left is the process's limit, whichever
// call meets it: the start's open of a directory or a listing's.
TEST_F(DirWatchTest, AnOpenWithNoDescriptorLeftNamesTheDescriptorLimit) {
    const std::wstring wstrDir = Wide(W());
    const std::wstring wstrPattern = Wide(W("*"));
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
