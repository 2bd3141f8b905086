// After changes were lost the program's lines must still add up: replaying
// the start listing and every notification gives the directory as it is,
// names and kinds, once the output is quiet. The loss is forced by stopping
// the program while more changes come than the kernel's queue (or under
// Wine the read's buffer) can keep, or comes of itself from a storm (under
// Wine at once; on Linux when the program falls behind). A rename one of
// whose paths is over the limit must leave them adding up as well.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "e2e_harness.h"
#include "e2e_replay.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

void _Touch(const std::string& strPath) { close(open(strPath.c_str(), O_CREAT | O_WRONLY, 0644)); }

// The kernel's queue length per instance: changes beyond it are lost while
// the program does not read.
long _QueuedEventLimit() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long cEvents = 0;
    in >> cEvents;
    return cEvents;
}

void _EndInOrder(SHELLWATCH_CHILD& child) {
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
}

// A directory of 300 files and 10 subdirectories.
void _Populate(const std::string& strDir) {
    fs::create_directories(strDir);
    char szName[32];
    for (int i = 0; i < 300; i++) {
        snprintf(szName, sizeof szName, "/e%03d", i);
        _Touch(strDir + szName);
    }
    for (int i = 0; i < 10; i++) fs::create_directory(strDir + "/d" + std::to_string(i));
}

// Of every kind of change: cCreates files made, half of them removed again,
// a third of the first files removed and some renamed, directories removed,
// renamed and made, a file become a directory. With bFilesOnly, only files
// are made, removed and renamed (a system that looks at an item only when
// it reports it cannot tell a name that changed kind in the meantime).
void _Storm(const std::string& strDir, long cCreates, bool bFilesOnly) {
    char szName[32];
    for (long i = 0; i < cCreates; i++) {
        snprintf(szName, sizeof szName, "/n%06ld", i);
        _Touch(strDir + szName);
    }
    for (long i = 0; i < cCreates; i += 2) {
        snprintf(szName, sizeof szName, "/n%06ld", i);
        unlink((strDir + szName).c_str());
    }
    for (int i = 0; i < 100; i++) {
        snprintf(szName, sizeof szName, "/e%03d", i);
        unlink((strDir + szName).c_str());
    }
    for (int i = 100; i < 150; i++) {
        snprintf(szName, sizeof szName, "%03d", i);
        fs::rename(strDir + "/e" + szName, strDir + "/m" + szName);
    }
    if (bFilesOnly) return;
    for (int i = 0; i < 3; i++) fs::remove(strDir + "/d" + std::to_string(i));
    for (int i = 3; i < 6; i++)
        fs::rename(strDir + "/d" + std::to_string(i), strDir + "/r" + std::to_string(i));
    for (int i = 0; i < 20; i++) fs::create_directory(strDir + "/nd" + std::to_string(i));
    unlink((strDir + "/e299").c_str());
    fs::create_directory(strDir + "/e299");
}

struct STORM_CASE {
    const char* pszName;
    bool bStopped;  // the program stopped while the storm runs
};

void PrintTo(const STORM_CASE& storm, std::ostream* pOut) { *pOut << storm.pszName; }

class E2E_RESYNC : public ::testing::TestWithParam<STORM_CASE> {
protected:
    TEMP_DIR m_tree;
    SHELLWATCH_CHILD m_child;
};

// A storm over one directory: a forced loss on Linux, or under Wine a storm
// fast enough to overflow the buffer; either way the lines add up.
TEST_P(E2E_RESYNC, TheLinesAddUpToTheDirectoryAfterAStorm) {
    const bool bStopped = GetParam().bStopped;
    const long cLimit = _QueuedEventLimit();
    if (bStopped && (cLimit <= 0 || cLimit > 200000))
        GTEST_SKIP() << "fs.inotify.max_queued_events is " << cLimit << ": too many to overflow";
    const std::string strW = (m_tree / "w").string();
    _Populate(strW);
    ASSERT_TRUE(m_child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(m_child.WaitArmed(1));

    if (bStopped) m_child.Signal(SIGSTOP);
    _Storm(strW, bStopped ? cLimit + 2000 : 20000, !bStopped);
    if (bStopped) {
        m_child.Signal(SIGCONT);
        ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyDirLine("SHCNE_UPDATEDIR", strW))));
        ASSERT_TRUE(m_child.ExpectLine(Exact("_ResyncDirEntries")));
    }
    EXPECT_TRUE(ReplayAgrees(m_child, strW));
    EXPECT_FALSE(std::count(m_child.Lines().begin(), m_child.Lines().end(), "ABORT"));
    _EndInOrder(m_child);
}

INSTANTIATE_TEST_SUITE_P(Storms, E2E_RESYNC,
                         ::testing::Values(STORM_CASE{"Stopped", true},
                                           STORM_CASE{"Running", false}),
                         CASE_NAME());

// The same directory watched twice: each watch accounts for all of it, so
// after the loss both resyncs report the same differences, and the lines
// add up.
TEST(E2E_RESYNC_WATCHES, ADirectoryWatchedTwiceIsResyncedByEachWatchAlike) {
    const long cLimit = _QueuedEventLimit();
    if (cLimit <= 0 || cLimit > 200000)
        GTEST_SKIP() << "fs.inotify.max_queued_events is " << cLimit << ": too many to overflow";
    TEMP_DIR tree;
    const std::string strW = (tree / "w").string();
    _Populate(strW);
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strW), ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(2));

    child.Signal(SIGSTOP);
    _Storm(strW, cLimit + 2000, false);
    child.Signal(SIGCONT);
    ASSERT_TRUE(child.ExpectLine(Exact("_ResyncDirEntries")));
    ASSERT_TRUE(child.ExpectLine(Exact("_ResyncDirEntries")));
    EXPECT_TRUE(ReplayAgrees(child, strW, {REPLAY_DIRECTORY, false, {}}));

    // Each resync's lines: those right after its routine line.
    std::vector<std::multiset<std::string>> vecResyncs;
    const std::vector<std::string>& vecLines = child.Lines();
    for (size_t i = 0; i < vecLines.size(); i++) {
        if (vecLines[i] != "_ResyncDirEntries") continue;
        vecResyncs.emplace_back();
        for (i++; i < vecLines.size() && vecLines[i].rfind("SHChangeNotify: ", 0) == 0 &&
                  vecLines[i].find("SHCNE_UPDATEDIR") == std::string::npos;
             i++) {
            vecResyncs.back().insert(vecLines[i]);
        }
    }
    ASSERT_EQ(vecResyncs.size(), 2u);
    EXPECT_FALSE(vecResyncs[0].empty());
    std::vector<std::string> vecOnlyOne;
    std::set_symmetric_difference(vecResyncs[0].begin(), vecResyncs[0].end(), vecResyncs[1].begin(),
                                  vecResyncs[1].end(), std::back_inserter(vecOnlyOne));
    EXPECT_EQ(vecOnlyOne, std::vector<std::string>{}) << "lines of one resync only";
    _EndInOrder(child);
}

// A root inside another root's directory: each watch accounts for its own
// directory, the outer one's entry for the inner root included, whatever the
// other's lines and listing say of the same names.
TEST(E2E_RESYNC_WATCHES, ARootInsideAnotherIsResyncedApart) {
    const long cLimit = _QueuedEventLimit();
    if (cLimit <= 0 || cLimit > 200000)
        GTEST_SKIP() << "fs.inotify.max_queued_events is " << cLimit << ": too many to overflow";
    TEMP_DIR tree;
    const std::string strOuter = (tree / "w").string();
    _Populate(strOuter);
    const std::string strInner = strOuter + "/d9";  // left alone by the outer storm
    _Populate(strInner);
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strOuter), ProgramPath(strInner)}));
    ASSERT_TRUE(child.WaitArmed(2));

    child.Signal(SIGSTOP);
    _Storm(strOuter, cLimit + 2000, false);
    _Storm(strInner, 2000, false);
    child.Signal(SIGCONT);
    ASSERT_TRUE(child.ExpectLine(Exact("_ResyncDirEntries")));
    EXPECT_TRUE(ReplayAgrees(child, strOuter));
    EXPECT_TRUE(ReplayAgrees(child, strInner));
    EXPECT_FALSE(std::count(child.Lines().begin(), child.Lines().end(), "ABORT"));
    _EndInOrder(child);
}

// Renamed onto a name that was taken: the replaced item is gone, and a later
// item of that name is reported as what it is.
TEST(E2E_RESYNC_WATCHES, ARenameOntoAnExistingNameLeavesTheLinesAddingUp) {
    TEMP_DIR tree;
    const std::string strW = (tree / "w").string();
    tree.Make("w/d/");
    tree.Make("w/e/");
    tree.Make("w/x");
    tree.Make("w/y");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(1));

    // One step at a time: a system that looks at an item when it reports it
    // must find it as the step left it.
    const std::string strD = strW + "/d", strY = strW + "/y";
    // d is replaced by e, then removed: a stale entry of it left behind
    // would make the later removal of the item renamed to d a directory's.
    const std::function<void()> aSteps[] = {
        [&] { fs::rename(strW + "/e", strD); },
        [&] { fs::rename(strW + "/x", strY); },
        [&] { fs::remove(strD); },
        [&] { _Touch(strW + "/z"); },
        [&] { fs::rename(strW + "/z", strD); },
        [&] { fs::remove(strD); },
        [&] { fs::remove(strY); },
        [&] { fs::create_directory(strY); },
        [&] { fs::remove(strY); },
    };
    for (size_t i = 0; i < std::size(aSteps); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        aSteps[i]();
        ASSERT_TRUE(ReplayAgrees(child, strW));
    }
    _EndInOrder(child);
}

// A rename across the path limit: the half that fits is reported, as the
// removal of the old path or the creation of the new, and the replay holds
// for every entry whose path fits (the others are outside it).
TEST(E2E_RESYNC_WATCHES, ARenameAcrossThePathLimitLeavesTheLinesAddingUp) {
    TEMP_DIR tree;
    // A directory whose path leaves room for short names and not long ones.
    std::string strW = (tree / "w").string();
    strW += std::string(200 - std::min<size_t>(ProgramPath(strW).size(), 190), 'w');
    fs::create_directory(strW);
    const std::string strLong(80, 'l');
    ASSERT_GT(ProgramPath(strW + "/" + strLong).size(), 259u);
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strW)}));
    ASSERT_TRUE(child.WaitArmed(1));

    const REPLAY_CHECK check = {REPLAY_DIRECTORY, true, [&](const std::string& strName) {
                                    return ProgramPath(strW + "/" + strName).size() > 259;
                                }};
    const std::function<void()> aSteps[] = {
        [&] { _Touch(strW + "/s"); },
        [&] { fs::rename(strW + "/s", strW + "/" + strLong); },
        [&] { fs::rename(strW + "/" + strLong, strW + "/s"); },
        [&] { fs::create_directory(strW + "/d"); },
        [&] { fs::rename(strW + "/d", strW + "/" + strLong + "d"); },
        [&] { fs::rename(strW + "/" + strLong + "d", strW + "/d"); },
    };
    for (size_t i = 0; i < std::size(aSteps); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        aSteps[i]();
        ASSERT_TRUE(ReplayAgrees(child, strW, check));
    }
    _EndInOrder(child);
}

// The watched directory removed while changes were being lost: its watch
// ends with its line and "ABORT", once, and the others go on.
TEST(E2E_RESYNC_WATCHES, ARootRemovedDuringTheLossEndsItsWatch) {
    const long cLimit = _QueuedEventLimit();
    if (cLimit <= 0 || cLimit > 200000)
        GTEST_SKIP() << "fs.inotify.max_queued_events is " << cLimit << ": too many to overflow";
    TEMP_DIR tree;
    const std::string strGone = (tree / "gone").string(), strKept = (tree / "kept").string();
    _Populate(strGone);
    tree.Make("kept/");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strGone), ProgramPath(strKept)}));
    ASSERT_TRUE(child.WaitArmed(2));

    child.Signal(SIGSTOP);
    _Storm(strGone, cLimit + 2000, true);
    fs::remove_all(strGone);
    child.Signal(SIGCONT);
    const std::string strEnded =
        "ReadDirectoryChangesW ended: error 3, '" + ProgramPath(strGone) + "'";
    ASSERT_TRUE(child.ExpectLine(Exact(strEnded)));
    ASSERT_TRUE(child.ExpectNextLine("ABORT"));
    _Touch(strKept + "/after.txt");
    ASSERT_TRUE(child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", strKept + "/after.txt"))));
    WaitQuiet(child);
    EXPECT_EQ(std::count_if(child.Lines().begin(), child.Lines().end(),
                            [&](const std::string& strLine) {
                                return strLine.find(ProgramPath(strGone) + "'") !=
                                           std::string::npos &&
                                       strLine.rfind("ReadDirectoryChangesW ", 0) == 0;
                            }),
              1)
        << "the watch must end once";
    EXPECT_EQ(std::count(child.Lines().begin(), child.Lines().end(), "ABORT"), 1);
    _EndInOrder(child);
}

}  // namespace
