// The program's own end and its answers to the command line, as a user meets
// them: a second Ctrl+C when the first cannot be served, and --version.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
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

// Whether one of the process's threads sleeps in a write to a full pipe, as
// the kernel names the place it waits.
bool _IsBlockedInPipeWrite(pid_t pid) {
    const std::string strTasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(strTasks, ec)) {
        std::string strWchan;
        std::ifstream(task.path() / "wchan") >> strWchan;
        if (strWchan.find("pipe_write") != std::string::npos) return true;
    }
    return false;
}

// Waits, without reaping it, until the process has ended or the line
// deadline passed.
void _WaitUntilEnded(pid_t pid) {
    const auto tEnd = std::chrono::steady_clock::now() + LineDeadline();
    const std::string strStat = "/proc/" + std::to_string(pid) + "/stat";
    while (std::chrono::steady_clock::now() < tEnd) {
        std::string strPid, strComm, strState;
        std::ifstream(strStat) >> strPid >> strComm >> strState;
        if (strState.empty() || strState == "Z" || strState == "X") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TEST(E2E_END, SecondCtrlCEndsAtOnceWhileTheOutputIsBlocked) {
    SKIP_UNLESS_POSIX("the end by a signal is seen only in a POSIX exit status");
    TEMP_TREE tree;
    tree.Make("w/");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(tree.Path("w"))}));
    ASSERT_TRUE(child.WaitArmed(1));

    // From here nothing reads the program's output: more lines than a pipe
    // holds leave its worker blocked in a write, where it cannot run the
    // request that the first Ctrl+C queues. Files come in small rounds, so
    // the kernel's queue never overflows into one short line, until the
    // worker is seen blocked.
    const std::string strLong(150, 'n');
    bool bBlocked = false;
    for (int iRound = 0; iRound < 200 && !bBlocked; iRound++) {
        for (int i = 0; i < 100; i++)
            std::ofstream(tree.Path("w") + "/" + strLong + std::to_string(iRound * 100 + i))
                .put('x');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bBlocked = _IsBlockedInPipeWrite(child.Pid());
    }
    ASSERT_TRUE(bBlocked) << "the program never blocked in a write";
    child.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.Signal(SIGINT);

    // Reading again would let a worker that is still alive finish in order,
    // so the end is awaited without reading: the second press alone must end
    // the process.
    _WaitUntilEnded(child.Pid());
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
