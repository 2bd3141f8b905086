// The program's own end and its answers to the command line, as a user meets
// them: a second Ctrl+C when the first cannot be served, and --version.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_harness.h"

namespace {

bool _AnyLine(const std::vector<std::string>& vecLines, const LINE_MATCH& match) {
    for (const std::string& strLine : vecLines)
        if (match.Matches(strLine)) return true;
    return false;
}

}  // namespace

TEST(E2E_END, SecondCtrlCEndsAtOnceWhileTheOutputIsBlocked) {
    SKIP_UNLESS_POSIX("the end by a signal is seen only in a POSIX exit status");
    TEMP_TREE tree;
    tree.Make("w/");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(tree.Path("w"))}));
    ASSERT_TRUE(child.WaitArmed(1));

    // From here nothing reads the program's output: far more lines than a
    // pipe holds leave its worker blocked in a write, where it cannot run
    // the request that the first Ctrl+C queues.
    char szName[32];
    for (int i = 0; i < 20000; i++) {
        snprintf(szName, sizeof szName, "/f%05d", i);
        std::ofstream(tree.Path("w") + szName).put('x');
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    child.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.Signal(SIGINT);

    // Reading again would let a worker that is still alive finish in order;
    // the second press must already have ended the process.
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.KilledBy(SIGINT));
    EXPECT_FALSE(_AnyLine(child.Lines(), Exact("quit")));
}

TEST(E2E_END, VersionPrintsTheNameAndVersionAndExitsZero) {
    TEMP_TREE tree;
    tree.Make("w/");
    for (const std::vector<std::string>& vecArgs :
         {std::vector<std::string>{"--version"},
          std::vector<std::string>{ProgramPath(tree.Path("w")), "--version"}}) {
        SCOPED_TRACE(vecArgs.front());
        SHELLWATCH_CHILD child;
        ASSERT_TRUE(child.Start(vecArgs));
        ASSERT_TRUE(child.WaitExit());
        EXPECT_TRUE(child.ExitedWith(0));
        ASSERT_EQ(child.Lines().size(), 1u);
        EXPECT_EQ(child.Lines().front(), "shellwatch " SHELLWATCH_E2E_VERSION);
    }
}
