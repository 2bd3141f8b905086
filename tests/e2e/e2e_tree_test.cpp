// A subtree watch as a user meets it: the tree changes under it a whole
// subtree at a time (unpacked, made at once, moved in and out, removed), the
// system drops changes while it does, and a tree is watched twice or inside
// another's. Each time the start listing and the lines replay to the tree
// on disk, names and kinds, at every depth.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "e2e_harness.h"
#include "e2e_replay.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* s_pszWineReason = "Wine reports the top level of a subtree only";
const REPLAY_CHECK s_treeCheck = {REPLAY_TREE, true, {}};

void _Touch(const std::string& strPath) {
    close(open(strPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

// The kernel's queue length per instance, or 0 when it is too long to be
// outrun in a test.
long _OverflowableQueue() {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    long cEvents = 0;
    in >> cEvents;
    return cEvents > 0 && cEvents <= 200000 ? cEvents : 0;
}

// cDirs directories below strDir, each with cFiles files and a
// subdirectory holding cFiles more.
void _Populate(const std::string& strDir, int cDirs, int cFiles) {
    for (int i = 0; i < cDirs; i++) {
        const std::string strSub = strDir + "/d" + std::to_string(i);
        fs::create_directories(strSub + "/s");
        for (int j = 0; j < cFiles; j++) {
            _Touch(strSub + "/f" + std::to_string(j));
            _Touch(strSub + "/s/g" + std::to_string(j));
        }
    }
}

// Files made spread over the tree's directories until more changes wait
// than the kernel's queue holds.
void _Flood(const std::string& strDir, long cFiles) {
    for (long i = 0; i < cFiles; i++)
        _Touch(strDir + "/d" + std::to_string(i % 10) + "/s/x" + std::to_string(i));
}

::testing::AssertionResult _Shell(const std::string& strCommand) {
    const int iStatus = system(strCommand.c_str());
    if (iStatus == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << strCommand << ": status " << iStatus;
}

void _EndInOrder(SHELLWATCH_CHILD& child) {
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
    EXPECT_EQ(std::count(child.Lines().begin(), child.Lines().end(), "ABORT"), 0);
}

class E2E_TREE : public ::testing::Test {
protected:
    // Watches strRoot (below the scratch tree) and every other given root
    // with --subtree, each armed.
    void _Start(const std::vector<std::string>& vecRoots) {
        std::vector<std::string> vecArgs = {"--subtree"};
        for (const std::string& strRoot : vecRoots) vecArgs.push_back(ProgramPath(strRoot));
        ASSERT_TRUE(m_child.Start(vecArgs));
        ASSERT_TRUE(m_child.WaitArmed(vecRoots.size()));
    }

    TEMP_DIR m_tree;
    const std::string m_strW = (m_tree / "w").string();
    SHELLWATCH_CHILD m_child;
};

// A few thousand entries unpacked at once, directories filled before any
// watch of theirs can be on, then removed again as a whole.
TEST_F(E2E_TREE, AnUnpackedTreeAndItsRemovalReplay) {
    if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
    const std::string strSource = (m_tree / "source").string();
    _Populate(strSource + "/pkg", 50, 30);  // 3,150 entries
    ASSERT_TRUE(_Shell("tar -cf '" + strSource + ".tar' -C '" + strSource + "' pkg"));
    fs::create_directory(m_strW);
    _Start({m_strW});

    ASSERT_TRUE(_Shell("tar -xf '" + strSource + ".tar' -C '" + m_strW + "'"));
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    ASSERT_TRUE(_Shell("rm -rf '" + m_strW + "/pkg'"));
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    _EndInOrder(m_child);
}

// A chain made and filled at every level at once, as mkdir -p and the
// writes right after it do.
TEST_F(E2E_TREE, ADeepChainMadeAndFilledAtOnceReplays) {
    if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
    fs::create_directory(m_strW);
    _Start({m_strW});

    ASSERT_TRUE(_Shell("cd '" + m_strW + "' && mkdir -p a/b/c/d/e/f/g/h && " +
                       "for d in a a/b a/b/c a/b/c/d a/b/c/d/e a/b/c/d/e/f/g/h; do " +
                       "touch $d/1 $d/2 && mkdir $d/m; done"));
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    _EndInOrder(m_child);
}

struct MOVE_CASE {
    const char* pszName;
    bool bTopLevelOnly;  // every change is in the root itself
    std::vector<std::function<void(const std::string& strW, const std::string& strAway)>> vecSteps;
};

void PrintTo(const MOVE_CASE& moveCase, std::ostream* pOut) { *pOut << moveCase.pszName; }

void _Mv(const std::string& strFrom, const std::string& strTo) { fs::rename(strFrom, strTo); }

const MOVE_CASE s_aMoveCases[] = {
    {"AtTheTop",
     true,
     {
         [](const std::string& w, const std::string& away) { _Mv(away + "/m", w + "/m"); },
         [](const std::string& w, const std::string& away) { _Mv(w + "/o", away + "/o"); },
         [](const std::string& w, const std::string&) { _Mv(w + "/s", w + "/t"); },
         [](const std::string& w, const std::string&) { _Mv(w + "/m", w + "/m2"); },
         [](const std::string& w, const std::string& away) { _Mv(w + "/m2", away + "/m"); },
     }},
    {"AtAnyDepthWithChangesAfter",
     false,
     {
         [](const std::string& w, const std::string& away) { _Mv(away + "/m", w + "/p/m"); },
         [](const std::string& w, const std::string&) {
             _Touch(w + "/p/m/l/new");
             fs::create_directories(w + "/p/m/l/n2/n3");
         },
         [](const std::string& w, const std::string& away) { _Mv(w + "/p/q", away + "/q"); },
         [](const std::string& w, const std::string&) { _Mv(w + "/s", w + "/t"); },
         [](const std::string& w, const std::string&) {
             _Touch(w + "/t/new");
             fs::remove(w + "/t/f");
             _Mv(w + "/t/sub/g", w + "/t/g2");
             fs::create_directory(w + "/t/sub/d");
         },
         [](const std::string& w, const std::string&) { _Mv(w + "/t/sub", w + "/p/m/l/sub"); },
         [](const std::string& w, const std::string&) {
             _Touch(w + "/p/m/l/sub/d/after");
             _Mv(w + "/p/m/l", w + "/o/j/l");
         },
         [](const std::string& w, const std::string&) { fs::remove_all(w + "/o/j"); },
         [](const std::string& w, const std::string& away) { _Mv(away + "/q", w + "/t/q"); },
     }},
};

class E2E_TREE_MOVES : public E2E_TREE, public ::testing::WithParamInterface<MOVE_CASE> {};

// Subtrees moved in from outside, out of the tree, within it and renamed,
// one step at a time, each step replayed: a subtree that arrives has its
// contents reported, one that leaves takes them along.
TEST_P(E2E_TREE_MOVES, SubtreesMovedReplay) {
    const MOVE_CASE& moveCase = GetParam();
    if (IsWineStyle() && !moveCase.bTopLevelOnly) GTEST_SKIP() << s_pszWineReason;
    for (const char* psz : {"w/s/f", "w/s/sub/g", "w/p/q/h", "w/o/i", "w/o/j/k", "away/m/n",
                            "away/m/l/o", "away/m/e/"})
        m_tree.Make(psz);
    const std::string strAway = (m_tree / "away").string();
    _Start({m_strW});
    ASSERT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    for (size_t i = 0; i < moveCase.vecSteps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        moveCase.vecSteps[i](m_strW, strAway);
        ASSERT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    }
    _EndInOrder(m_child);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E_TREE_MOVES, ::testing::ValuesIn(s_aMoveCases), CASE_NAME());

// The changes a loss hides: directories made, filled, renamed, moved and
// removed at every depth while the program is stopped.
void _ChangeWhileStopped(const std::string& strW) {
    fs::create_directories(strW + "/new/a/b");
    _Touch(strW + "/new/a/b/f");
    fs::rename(strW + "/d1", strW + "/d1r");
    fs::remove_all(strW + "/d2");
    fs::rename(strW + "/d3/s", strW + "/d4/s3");
    fs::remove(strW + "/d5/f0");
    fs::create_directory(strW + "/d5/f0");
    fs::remove_all(strW + "/d6/s");
    _Touch(strW + "/d6/s");
}

// The program stopped while more changes wait than the kernel's queue
// holds, and the changes it then loses made meanwhile in each given tree.
class E2E_TREE_LOSS : public E2E_TREE {
protected:
    void SetUp() override {
        if (IsWineStyle()) GTEST_SKIP() << s_pszWineReason;
        m_cQueue = _OverflowableQueue();
        if (m_cQueue == 0) GTEST_SKIP() << "fs.inotify.max_queued_events is too large to overflow";
    }
    void _LoseChanges(const std::vector<std::string>& vecChanged) {
        m_child.Signal(SIGSTOP);
        _Flood(m_strW, m_cQueue + 2000);
        for (const std::string& strDir : vecChanged) _ChangeWhileStopped(strDir);
        m_child.Signal(SIGCONT);
    }

    long m_cQueue = 0;
};

// After the loss the whole tree is listed and compared: the lines add up
// to the tree again.
TEST_F(E2E_TREE_LOSS, AnOverflowWhileTheTreeChangesReplays) {
    _Populate(m_strW, 10, 20);
    _Start({m_strW});

    _LoseChanges({m_strW});
    ASSERT_TRUE(m_child.ExpectLine(Exact(NotifyDirLine("SHCNE_UPDATEDIR", m_strW))));
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, s_treeCheck));
    _EndInOrder(m_child);
}

// Each watch accounts for the whole tree: both come through a loss, and a
// change after it is reported by both.
TEST_F(E2E_TREE_LOSS, TheSameTreeWatchedTwiceReplays) {
    _Populate(m_strW, 10, 20);
    _Start({m_strW, m_strW});

    _LoseChanges({m_strW});
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, {REPLAY_TREE, false, {}}));
    const std::string strAfter = m_strW + "/new/a/b/after";
    _Touch(strAfter);
    WaitQuiet(m_child);
    EXPECT_EQ(std::count(m_child.Lines().begin(), m_child.Lines().end(),
                         NotifyLine("SHCNE_CREATE", strAfter)),
              2);
    _EndInOrder(m_child);
}

// A root inside another's tree: each watch accounts for its own tree, the
// inner one's entries being the outer one's too, through a loss and moves
// between the two. The lines of the two interleave over the inner tree, so
// a removal may follow the other watch's re-creation of the name as the
// other kind.
TEST_F(E2E_TREE_LOSS, ARootInsideAnotherRootsTreeReplays) {
    _Populate(m_strW, 10, 20);
    const std::string strInner = m_strW + "/d9";  // left alone by the outer changes
    _Populate(strInner, 10, 5);
    _Start({m_strW, strInner});

    _LoseChanges({m_strW, strInner});
    const REPLAY_CHECK check = {REPLAY_TREE, false, {}};
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, check));
    EXPECT_TRUE(ReplayAgrees(m_child, strInner, check));

    fs::rename(m_strW + "/d7", strInner + "/o7");
    fs::rename(strInner + "/d8", m_strW + "/i8");
    EXPECT_TRUE(ReplayAgrees(m_child, m_strW, check));
    EXPECT_TRUE(ReplayAgrees(m_child, strInner, check));
    _EndInOrder(m_child);
}

}  // namespace
