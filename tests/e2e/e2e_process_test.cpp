// The program's own end and its answers to the command line, as a user meets
// them: a second Ctrl+C when the first cannot be served, and --version; and
// names its output cannot spell.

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
#include "temp_dir.h"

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

// Whether the process has ended (a zombie not yet reaped counts as ended).
bool _HasEnded(pid_t pid) {
    std::string strPid, strComm, strState;
    std::ifstream("/proc/" + std::to_string(pid) + "/stat") >> strPid >> strComm >> strState;
    return strState.empty() || strState == "Z" || strState == "X";
}

// Waits, without reaping it, until the process has ended or msWait passed.
void _WaitUntilEnded(pid_t pid, std::chrono::milliseconds msWait) {
    const auto tEnd = std::chrono::steady_clock::now() + msWait;
    while (!_HasEnded(pid) && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

TEST(E2E_END, SecondCtrlCEndsAtOnceWhileTheOutputIsBlocked) {
    TEMP_DIR tree;
    tree.Make("w/");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath((tree / "w").string())}));
    ASSERT_TRUE(child.WaitArmed(1));

    // From here nothing reads the program's output: more lines than a pipe
    // holds leave its worker blocked in a write, where it cannot run the
    // request that the first Ctrl+C queues. Files come in small rounds, so
    // the kernel's queue never overflows into one short line, until the
    // worker is seen blocked: in a write to the pipe, as the kernel names
    // the wait, or (under Wine, whose writer may wait elsewhere) by a pipe
    // well filled that stays as it is through three rounds whose lines are
    // due. (A pipe counts its room in pages, so a full one may hold less
    // than its capacity.)
    const std::string strLong(150, 'n');
    const size_t cCapacity = child.OutputPipeCapacity();
    size_t cLastUnread = 0;
    int cRoundsUnchanged = 0;
    bool bBlocked = false;
    for (int iRound = 0; iRound < 200 && !bBlocked; iRound++) {
        for (int i = 0; i < 100; i++)
            std::ofstream((tree / "w").string() + "/" + strLong + std::to_string(iRound * 100 + i))
                .put('x');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t cUnread = child.UnreadOutputBytes();
        cRoundsUnchanged =
            cUnread == cLastUnread && cUnread > cCapacity / 2 ? cRoundsUnchanged + 1 : 0;
        bBlocked = _IsBlockedInPipeWrite(child.Pid()) || cRoundsUnchanged >= 3;
        cLastUnread = cUnread;
    }
    ASSERT_TRUE(bBlocked) << "the program never blocked in a write: " << cLastUnread << " of "
                          << cCapacity << " bytes of the pipe unread";

    // Reading again would let a worker that is still alive finish in order,
    // so the end is awaited without reading: a press after the first must end
    // the process. Presses are repeated, as a loaded system may take the
    // first one late and two close together can arrive as one.
    child.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int iPress = 0; iPress < 10 && !_HasEnded(child.Pid()); iPress++) {
        child.Signal(SIGINT);
        _WaitUntilEnded(child.Pid(), std::chrono::seconds(1));
    }
    ASSERT_TRUE(child.WaitExit());
    // As each system ends a process by Ctrl+C: POSIX by the signal; Windows
    // with STATUS_CONTROL_C_EXIT, of which Wine's exit status keeps the low
    // byte.
    if (IsWineStyle()) {
        EXPECT_TRUE(child.ExitedWith(0xC000013Au & 0xFFu));
    } else {
        EXPECT_TRUE(child.KilledBy(SIGINT));
    }
    EXPECT_FALSE(_AnyLine(child.Lines(), Exact("quit")));
}

TEST(E2E_END, VersionPrintsTheNameAndVersionAndExitsZero) {
    TEMP_DIR tree;
    tree.Make("w/");
    for (const std::vector<std::string>& vecArgs :
         {std::vector<std::string>{"--version"},
          std::vector<std::string>{ProgramPath((tree / "w").string()), "--version"}}) {
        SCOPED_TRACE(vecArgs.front());
        SHELLWATCH_CHILD child;
        ASSERT_TRUE(child.Start(vecArgs));
        ASSERT_TRUE(child.WaitExit());
        EXPECT_TRUE(child.ExitedWith(0));
        ASSERT_EQ(child.Lines().size(), 1u);
        EXPECT_EQ(child.Lines().front(), "shellwatch " SHELLWATCH_E2E_VERSION);
    }
}

// A name the output's encoding cannot hold is spelt as well as it can be, and
// never cuts its path short: a cut path names another item, the watched
// directory itself for an item right inside it. The POSIX build writes UTF-8
// here; the Windows build writes a pipe in the ANSI code page, where each
// character it cannot hold becomes '?'.
TEST(E2E_NAMES, ANameOutsideTheOutputsEncodingKeepsItsWholePath) {
    TEMP_DIR tree;
    tree.Make("w/");
    const std::string strW = (tree / "w").string();
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(1));

    struct CHANGE {
        const char* pszName;    // UTF-8
        const char* pszAsAnsi;  // the same with '?' for each character
        const char* pszEvent;
    };
    const CHANGE aChanges[] = {
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "???.txt", "SHCNE_CREATE"},
        {"\xe5\xad\x90\xe7\x9b\xae\xe5\xbd\x95", "???", "SHCNE_MKDIR"},
        {"\xe5\xad\x90\xe7\x9b\xae\xe5\xbd\x95", "???", "SHCNE_RMDIR"},
    };
    for (const CHANGE& change : aChanges) {
        SCOPED_TRACE(change.pszEvent);
        const std::string strPath = strW + "/" + change.pszName;
        if (std::string(change.pszEvent) == "SHCNE_CREATE")
            std::ofstream(strPath).put('x');
        else if (std::string(change.pszEvent) == "SHCNE_MKDIR")
            std::filesystem::create_directory(strPath);
        else
            std::filesystem::remove(strPath);
        const std::string strExact = NotifyLine(change.pszEvent, strPath);
        const std::string strAnsi = NotifyLine(change.pszEvent, strW + "/" + change.pszAsAnsi);
        ASSERT_TRUE(child.WaitUntil(
            [&](const std::vector<std::string>& vecLines) {
                for (const std::string& strLine : vecLines)
                    if (strLine == strExact || (IsWineStyle() && strLine == strAnsi)) return true;
                return false;
            },
            strExact));
    }
    // Nothing was reported of the watched directory itself.
    EXPECT_FALSE(_AnyLine(child.Lines(), Contains("'" + ProgramPath(strW) + "'")));
    EXPECT_FALSE(_AnyLine(child.Lines(), Contains("'" + ProgramPath(strW + "/") + "'")));
}
