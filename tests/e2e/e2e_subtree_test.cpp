// A recursive watch as a user meets it when the tree changes under it faster
// than the program looks: directories made and renamed at once, the watched
// directory itself renamed, a storm that overflows the kernel's queue while
// directories are made and renamed, and a directory too deep for a watch.
// Each case ends by making a file where only a watch that followed the tree
// can see it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "e2e_harness.h"
#include "temp_dir.h"

namespace {

using std::chrono::milliseconds;

constexpr const char* s_pszWineReason = "Wine reports the top level of a subtree only";

void _Touch(const std::string& strPath) { std::ofstream(strPath).put('x'); }

void _MakeDir(const std::string& strPath) { ASSERT_EQ(0, mkdir(strPath.c_str(), 0755)) << strPath; }

void _Rename(const std::string& strFrom, const std::string& strTo) {
    ASSERT_EQ(0, rename(strFrom.c_str(), strTo.c_str())) << strFrom << " -> " << strTo;
}

// Reads lines until none has come for a while: what the changes so far
// bring has all been written.
void _Settle(SHELLWATCH_CHILD& child) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < tEnd &&
           child.ExpectLine(Prefix(""), milliseconds(500))) {
    }
}

// The kernel's queue holds this many events; one more is lost.
long _KernelQueueLimit() {
    std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
    long cEvents = 0;
    file >> cEvents;
    return cEvents > 0 ? cEvents : 16384;
}

struct FOLLOW_CASE {
    const char* pszName;
    std::vector<std::string>
        vecMade;  // before the start, below the scratch tree; "/" ends a directory
    // What happens to the tree once the watch of "w" is armed.
    std::function<void(SHELLWATCH_CHILD&, const std::string& strTree)> fnChange;
    std::string strUnrelated;  // a file made outside what is watched, that must not be reported
    // Files made one by one where only a watch that followed can see them.
    std::vector<std::string> vecProbes;
};

const FOLLOW_CASE s_aFollowCases[] = {
    {"MadeAndRenamedAtOnce",
     {"w/"},
     [](SHELLWATCH_CHILD&, const std::string& strTree) {
         _MakeDir(strTree + "/w/t");
         _Rename(strTree + "/w/t", strTree + "/w/f");
     },
     "",
     {"w/f/x.txt"}},
    {"MadeInsideOneRenamedAtOnce",
     {"w/a/"},
     [](SHELLWATCH_CHILD&, const std::string& strTree) {
         _MakeDir(strTree + "/w/a/t");
         _Rename(strTree + "/w/a", strTree + "/w/b");
     },
     "",
     {"w/b/t/x.txt"}},
    // The lines go on naming the directory as it was given; a new tree
    // under its old name is none of its business.
    {"WatchedDirectoryRenamed",
     {"w/"},
     [](SHELLWATCH_CHILD&, const std::string& strTree) {
         _Rename(strTree + "/w", strTree + "/w2");
         _MakeDir(strTree + "/w");
         _MakeDir(strTree + "/w/new");
         _MakeDir(strTree + "/w2/new");
     },
     "w/new/x.txt",
     {"w2/new/y.txt"}},
    // The program is stopped while a storm fills the kernel's queue, so the
    // directory made and the rename after it are lost with the rest.
    {"OverflowWhileTheTreeChanges",
     {"w/storm/", "w/b/"},
     [](SHELLWATCH_CHILD& child, const std::string& strTree) {
         child.Signal(SIGSTOP);
         const long cFiles = _KernelQueueLimit() + 1000;
         for (long i = 0; i < cFiles; i++)
             close(open((strTree + "/w/storm/f" + std::to_string(i)).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
         _MakeDir(strTree + "/w/lost");
         _Rename(strTree + "/w/b", strTree + "/w/c");
         child.Signal(SIGCONT);
         _Settle(child);
         _MakeDir(strTree + "/w/c/child");
     },
     "",
     {"w/lost/x.txt", "w/c/child/y.txt"}},
};

void PrintTo(const FOLLOW_CASE& followCase, std::ostream* pOut) { *pOut << followCase.pszName; }

class E2E_FOLLOW : public ::testing::TestWithParam<FOLLOW_CASE> {};

TEST_P(E2E_FOLLOW, ARecursiveWatchFollowsTheTree) {
    if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
    const FOLLOW_CASE& followCase = GetParam();
    TEMP_DIR tree;
    for (const std::string& strMade : followCase.vecMade) tree.Make(strMade);
    const std::string strTree = tree.Path().string();
    const std::string strW = strTree + "/w";
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({"--recursive", ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(1));

    followCase.fnChange(child, strTree);
    _Settle(child);
    const std::string strUpdate = NotifyDirLine("SHCNE_UPDATEDIR", strW);
    if (!followCase.strUnrelated.empty()) {
        _Touch(strTree + "/" + followCase.strUnrelated);
        EXPECT_FALSE(child.ExpectLine(Prefix(""), milliseconds(700)))
            << "a change outside the watched tree was reported: " << child.MatchedLine();
    }
    for (const std::string& strProbe : followCase.vecProbes) {
        _Touch(strTree + "/" + strProbe);
        EXPECT_TRUE(child.ExpectLine(Exact(strUpdate))) << strProbe;
    }

    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E_FOLLOW, ::testing::ValuesIn(s_aFollowCases), CASE_NAME());

// Moved out of the directory it was in, the watched directory cannot be
// found by the program again: what it still watches it reports, and a
// directory made in it since is skipped with its word (named as the
// directory was given), while nothing of a new tree under the old name is
// ever watched.
TEST(E2E_FOLLOW_LOST, AWatchedDirectoryMovedElsewhereSkipsWhatItCannotWatch) {
    if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
    TEMP_DIR tree;
    tree.Make("w/a/");
    tree.Make("elsewhere/");
    const std::string strTree = tree.Path().string();
    const std::string strW = strTree + "/w";
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({"--recursive", ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(1));

    _Rename(strW, strTree + "/elsewhere/w2");
    _MakeDir(strW);
    _MakeDir(strW + "/new");
    _MakeDir(strTree + "/elsewhere/w2/new");
    ASSERT_TRUE(child.ExpectLine(
        Exact("ReadDirectoryChangesW skipped: error 3, '" + ProgramPath(strW + "/new") + "'")));
    _Settle(child);
    _Touch(strW + "/new/x.txt");
    EXPECT_FALSE(child.ExpectLine(Prefix(""), milliseconds(700)))
        << "a change outside the watched tree was reported: " << child.MatchedLine();
    _Touch(strTree + "/elsewhere/w2/a/y.txt");
    EXPECT_TRUE(child.ExpectLine(Exact(NotifyDirLine("SHCNE_UPDATEDIR", strW))));

    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
}

// A chain of directories of long names, made and removed by descriptor, as
// its paths grow past what the kernel takes.
class DEEP_CHAIN {
public:
    DEEP_CHAIN(const std::string& strTop, size_t cLevels) {
        int fd = open(strTop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; i < cLevels && fd >= 0; i++) {
            m_vecFds.push_back(fd);
            if (mkdirat(fd, s_strName.c_str(), 0755) != 0) return;
            fd = openat(fd, s_strName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd >= 0) close(fd);
    }
    ~DEEP_CHAIN() {
        for (auto it = m_vecFds.rbegin(); it != m_vecFds.rend(); ++it) {
            unlinkat(*it, s_strName.c_str(), AT_REMOVEDIR);
            close(*it);
        }
    }
    DEEP_CHAIN(const DEEP_CHAIN&) = delete;
    DEEP_CHAIN& operator=(const DEEP_CHAIN&) = delete;
    size_t Levels() const { return m_vecFds.size(); }
    static const std::string s_strName;

private:
    std::vector<int> m_vecFds;  // of each level's parent, the top's first
};

const std::string DEEP_CHAIN::s_strName(200, 'd');

// A directory whose path is longer than the kernel takes (4,096 bytes) is
// skipped with its word, at the start and when made later (error 206, as a
// name too long is on Windows); what lies above it is watched on.
TEST(E2E_DEEP, ADirectoryTooDeepToWatchIsSkippedWithItsReason) {
    if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
    TEMP_DIR tree;
    tree.Make("w/");
    const std::string strW = tree.Path().string() + "/w";
    std::string strFirstTooLong = strW;
    size_t cWatchable = 0;
    while (strFirstTooLong.size() < 4096) {
        strFirstTooLong += "/" + DEEP_CHAIN::s_strName;
        cWatchable++;
    }
    const size_t cLevels = cWatchable + 1;
    DEEP_CHAIN chain(strW, cLevels);
    ASSERT_EQ(cLevels, chain.Levels());

    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({"--recursive", ProgramPath(strW)}));
    const std::string strSkipped =
        "ReadDirectoryChangesW skipped: error 206, '" + ProgramPath(strFirstTooLong) + "'";
    ASSERT_TRUE(child.ExpectLine(Exact(strSkipped)));
    ASSERT_TRUE(child.WaitArmed(1));

    // The deepest directory that can be watched still is.
    std::string strDeepest = strW;
    for (size_t i = 0; i + 1 < cWatchable; i++) strDeepest += "/" + DEEP_CHAIN::s_strName;
    std::string strFile = strDeepest + "/x";
    ASSERT_LT(strFile.size(), 4096u);
    _Touch(strFile);
    // Its record comes; the name is longer than the program holds a name,
    // but the line of a recursive watch names only the watched directory.
    EXPECT_TRUE(child.ExpectLine(Exact("_ProcessNotification")));
    EXPECT_TRUE(child.ExpectNextLine(NotifyDirLine("SHCNE_UPDATEDIR", strW)));

    // One made there now is too deep as well.
    const std::string strLate(200, 'e');
    int fdDeepest = open(strDeepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fdDeepest, 0);
    EXPECT_EQ(0, mkdirat(fdDeepest, strLate.c_str(), 0755));
    EXPECT_TRUE(child.ExpectLine(Exact("ReadDirectoryChangesW skipped: error 206, '" +
                                       ProgramPath(strDeepest + "/" + strLate) + "'")));
    unlinkat(fdDeepest, strLate.c_str(), AT_REMOVEDIR);
    close(fdDeepest);

    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
    for (const std::string& strLine : child.Lines())
        EXPECT_EQ(std::string::npos, strLine.find(" skipped: error 2,")) << strLine;
}

}  // namespace
