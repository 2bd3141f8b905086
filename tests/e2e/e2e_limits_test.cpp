// The limits a user meets, as the program names them: a process out of
// descriptors is told to raise its own limit, not the inotify instance limit
// it is nowhere near.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "temp_dir.h"

namespace {

bool _IsFailureLine(const std::string& strLine) {
    return strLine.find(" failed: error ") != std::string::npos ||
           strLine.find(" skipped: error ") != std::string::npos;
}

}  // namespace

// Each limit meets the start at another step, and each run at its own
// moment: at the open of a directory while earlier ones still hold theirs, or
// at the first read's inotify instance, where the kernel's EMFILE could mean
// the instance limit too.
TEST(E2E_LIMITS, RunningOutOfDescriptorsIsNeverBlamedOnTheInstanceLimit) {
    SKIP_UNLESS_POSIX("the descriptor limit and the hints that name it are the POSIX layer's");
#ifdef SHELLWATCH_E2E_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime checks memory through a pipe of its own, which a "
                    "limit of a few descriptors leaves it no room for (it reports an invalid "
                    "vptr); the plain build runs this case";
#endif
    constexpr int cDirs = 200;
    TEMP_DIR tree;
    std::vector<std::string> vecArgs;
    for (int i = 0; i < cDirs; i++) {
        const std::string strName = "d" + std::to_string(i);
        tree.Make(strName + "/");
        vecArgs.push_back(ProgramPath((tree / strName).string()));
    }
    std::vector<std::string> vecFailures;  // of every run
    for (rlim_t cLimit : {6, 8, 12, 16}) {
        for (int iRun = 0; iRun < 3; iRun++) {
            SCOPED_TRACE("ulimit -n " + std::to_string(cLimit) + ", run " + std::to_string(iRun));
            SHELLWATCH_CHILD child;
            CHILD_OPTIONS options;
            options.optFileLimit = cLimit;
            ASSERT_TRUE(child.Start(vecArgs, options));
            // A start that fails ends the program; otherwise Ctrl+C does, once
            // every directory has reached the worker (and its read, failed or
            // not, is on the way).
            bool bStartFailed = false;
            ASSERT_TRUE(child.WaitUntil(
                [&](const std::vector<std::string>& vecLines) {
                    bStartFailed = std::count(vecLines.begin(), vecLines.end(), "pWatchDir") > 0;
                    return bStartFailed || std::count(vecLines.begin(), vecLines.end(),
                                                      "_AddDirectoryProcAPC") == cDirs;
                },
                "a start that failed, or every directory handed to the worker"));
            if (!bStartFailed) child.Signal(SIGINT);
            ASSERT_TRUE(child.WaitExit());
            for (const std::string& strLine : child.Lines())
                if (_IsFailureLine(strLine)) vecFailures.push_back(strLine);
        }
    }
    ASSERT_FALSE(vecFailures.empty()) << "no run met the limit, so none shows how it is named";
    for (const std::string& strLine : vecFailures) {
        EXPECT_EQ(strLine.find("max_user_instances"), std::string::npos) << strLine;
        EXPECT_NE(strLine.find(": the process's descriptor limit is reached (raise ulimit -n)"),
                  std::string::npos)
            << strLine;
    }
}
