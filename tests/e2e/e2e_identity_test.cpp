// A watch knows which directory it watches. When changes were lost while its
// root was removed, replaced, moved away or renamed in place, no record will
// tell of it: after the loss the watch finds out for itself, and either ends
// aloud ("ReadDirectoryChangesW ended: error N, 'DIR'", then "ABORT"; 3 when
// no directory is at the path, 1006 when another one is) or, a recursive
// root renamed in place, follows it. It never goes on deaf, and never walks
// a directory that took the root's name. A root that cannot be listed at
// the resync is said so, and nothing in it is reported removed.
//
// The loss is forced as elsewhere: the program stopped, more changes than
// the kernel's queue keeps (under Wine, than a read's buffer takes), then
// the root changed, then the program resumed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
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

void _Touch(const std::string& strPath) {
    close(open(strPath.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
}

// fs.inotify.max_queued_events, or 0 when it cannot be read.
long _KernelQueueLength() {
    long cEvents = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> cEvents;
    return cEvents;
}

// How many creations lose changes for sure: past the kernel's queue on
// Linux; under Wine far past what one 64 KiB read takes. 0 when the kernel's
// queue is too long to fill in a test.
long _FloodSize() {
    if (IsWineStyle()) return 20000;
    const long cQueue = _KernelQueueLength();
    if (cQueue <= 0 || cQueue > 200000) return 0;
    return cQueue + 2000;
}

// Files new to strDir (pszPrefix and a number), each one creation.
void _Flood(const std::string& strDir, long cFiles, const char* pszPrefix = "f") {
    for (long i = 0; i < cFiles; i++) _Touch(strDir + "/" + pszPrefix + std::to_string(i));
}

void _WaitQuiet(SHELLWATCH_CHILD& child) {
    while (child.ExpectLine(Prefix(""), std::chrono::milliseconds(1000))) {
    }
}

// The lines about strDir's watch: the "ReadDirectoryChangesW" ones that
// name it.
long _EndLinesOf(const SHELLWATCH_CHILD& child, const std::string& strDir) {
    return std::count_if(child.Lines().begin(), child.Lines().end(), [&](const std::string& s) {
        return s.rfind("ReadDirectoryChangesW ", 0) == 0 &&
               s.find("'" + ProgramPath(strDir) + "'") != std::string::npos;
    });
}

void _EndInOrder(SHELLWATCH_CHILD& child) {
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
}

// What becomes of the root in the lost window, how the program is started on
// it, and the error its watch ends with (0: it is followed, and goes on).
struct ROOT_CASE {
    const char* pszName;
    const char* pszOption;  // nullptr, "--recursive" or "--subtree"
    // Given the root and a directory beside it: what happens to the root.
    void (*pfnChange)(const std::string& strRoot, const std::string& strAway);
    unsigned uError;
    bool bPosixOnly;  // what the layer does (Windows follows a handle itself)
};

void PrintTo(const ROOT_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

void _Remove(const std::string& strRoot, const std::string&) { fs::remove_all(strRoot); }
void _Replace(const std::string& strRoot, const std::string&) {
    fs::remove_all(strRoot);
    fs::create_directory(strRoot);
    _Touch(strRoot + "/stranger.txt");
}
void _MoveAway(const std::string& strRoot, const std::string& strAway) {
    fs::rename(strRoot, strAway + "/moved");
}
void _MoveAwayAndReplace(const std::string& strRoot, const std::string& strAway) {
    _MoveAway(strRoot, strAway);
    fs::create_directory(strRoot);
}
void _RenameInPlace(const std::string& strRoot, const std::string&) {
    fs::rename(strRoot, strRoot + ".renamed");
}
void _RenameInPlaceAndReplace(const std::string& strRoot, const std::string& strAway) {
    _RenameInPlace(strRoot, strAway);
    fs::create_directory(strRoot);
}

// clang-format off
const ROOT_CASE s_aRootCases[] = {
    {"Replaced", nullptr, _Replace, 1006, false},
    {"MovedAway", nullptr, _MoveAway, 3, false},
    {"MovedAwayAndReplaced", nullptr, _MoveAwayAndReplace, 1006, false},
    // A watch of one directory goes by its path: one renamed is moved away.
    {"RenamedInPlace", nullptr, _RenameInPlace, 3, false},
    {"SubtreeReplaced", "--subtree", _Replace, 1006, false},
    {"SubtreeRemoved", "--subtree", _Remove, 3, false},
    {"RecursiveRemoved", "--recursive", _Remove, 3, true},
    {"RecursiveReplaced", "--recursive", _Replace, 1006, true},
    {"RecursiveMovedAway", "--recursive", _MoveAway, 3, true},
    {"RecursiveMovedAwayAndReplaced", "--recursive", _MoveAwayAndReplace, 1006, true},
};
// clang-format on

class E2E_IDENTITY : public ::testing::TestWithParam<ROOT_CASE> {
protected:
    TEMP_DIR m_tree;
    SHELLWATCH_CHILD m_child;
};

// The root's watch ends with its one line and "ABORT"; a second root, whose
// changes were lost too, goes on and still reports.
TEST_P(E2E_IDENTITY, ARootNoLongerTheOneWatchedEndsItsWatchAloud) {
    const ROOT_CASE& c = GetParam();
    // Windows ends the read of a removed directory itself (access denied),
    // and follows a renamed one by its handle; Wine keeps reading the
    // removed one, silent, as the handle of the program's own holds it.
    if (c.bPosixOnly)
        SKIP_UNLESS_POSIX(
            "a recursive root is found again by the layer after a loss; the "
            "system's own handle follows it elsewhere (silent under Wine when "
            "removed)");
    const long cFlood = _FloodSize();
    if (cFlood == 0) GTEST_SKIP() << "fs.inotify.max_queued_events is too long to overflow";
    const std::string strRoot = (m_tree / "w").string(), strKept = (m_tree / "kept").string();
    const std::string strAway = (m_tree / "away").string();
    m_tree.Make("w/d/");
    m_tree.Make("w/a.txt");
    m_tree.Make("kept/");
    m_tree.Make("away/");
    std::vector<std::string> vecArgs;
    if (c.pszOption != nullptr) vecArgs.push_back(c.pszOption);
    vecArgs.push_back(ProgramPath(strRoot));
    vecArgs.push_back(ProgramPath(strKept));
    ASSERT_TRUE(m_child.Start(vecArgs));
    ASSERT_TRUE(m_child.WaitArmed(2));

    m_child.Signal(SIGSTOP);
    _Flood(strRoot, cFlood);
    c.pfnChange(strRoot, strAway);
    m_child.Signal(SIGCONT);
    ASSERT_TRUE(
        m_child.ExpectLine(Exact("ReadDirectoryChangesW ended: error " + std::to_string(c.uError) +
                                 ", '" + ProgramPath(strRoot) + "'")));
    ASSERT_TRUE(m_child.ExpectNextLine("ABORT"));
    _Touch(strKept + "/after.txt");
    const std::string strAfter = c.pszOption != nullptr && std::string(c.pszOption) == "--recursive"
                                     ? NotifyDirLine("SHCNE_UPDATEDIR", strKept)
                                     : NotifyLine("SHCNE_CREATE", strKept + "/after.txt");
    ASSERT_TRUE(m_child.ExpectLine(Exact(strAfter)));
    // Nothing more of the root: whatever now stands at its name is not
    // watched.
    if (fs::exists(strRoot)) _Touch(strRoot + "/later.txt");
    _WaitQuiet(m_child);
    EXPECT_EQ(_EndLinesOf(m_child, strRoot), 1) << "the watch must end once";
    EXPECT_EQ(std::count(m_child.Lines().begin(), m_child.Lines().end(), "ABORT"), 1);
    EXPECT_EQ(std::count_if(m_child.Lines().begin(), m_child.Lines().end(),
                            [](const std::string& s) {
                                return s.find("later.txt") != std::string::npos ||
                                       s.find("stranger.txt") != std::string::npos;
                            }),
              0)
        << "a directory that took the root's name was looked into";
    _EndInOrder(m_child);
}

INSTANTIATE_TEST_SUITE_P(Roots, E2E_IDENTITY, ::testing::ValuesIn(s_aRootCases), CASE_NAME());

// A recursive root renamed in place while its own move was lost is found
// again by what it is: a directory made in it after the loss is watched (its
// changes are reported, with no "skipped" line), and a directory made under
// the old name is never walked: its changes are not the watch's.
TEST(E2E_IDENTITY_FOLLOWED, ARecursiveRootRenamedInPlaceIsFollowed) {
    SKIP_UNLESS_POSIX("the layer follows the root's rename; Windows follows its handle itself");
    const long cFlood = _FloodSize();
    if (cFlood == 0) GTEST_SKIP() << "fs.inotify.max_queued_events is too long to overflow";
    TEMP_DIR tree;
    const std::string strRoot = (tree / "w").string(), strRenamed = strRoot + ".renamed";
    tree.Make("w/d/");
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({"--recursive", ProgramPath(strRoot)}));
    ASSERT_TRUE(child.WaitArmed(1));

    child.Signal(SIGSTOP);
    _Flood(strRoot, cFlood);
    _RenameInPlaceAndReplace(strRoot, "");
    fs::create_directory(strRoot + "/decoy");
    child.Signal(SIGCONT);
    const std::string strUpdate = NotifyDirLine("SHCNE_UPDATEDIR", strRoot);
    ASSERT_TRUE(child.ExpectLine(Exact(strUpdate)));
    _WaitQuiet(child);
    const size_t cBefore = child.Lines().size();

    // The old name's new directory and what is made in it: never heard.
    _Touch(strRoot + "/decoy.txt");
    _Touch(strRoot + "/decoy/inside.txt");
    fs::create_directory(strRoot + "/decoy/deeper");
    _WaitQuiet(child);
    EXPECT_EQ(child.Lines().size(), cBefore)
        << "a directory under the root's old name was watched:\n"
        << child.Lines().back();

    // The root where it is now, and a directory made in it since the loss.
    fs::create_directory(strRenamed + "/new");
    ASSERT_TRUE(child.ExpectLine(Exact(strUpdate)));
    _WaitQuiet(child);
    _Touch(strRenamed + "/new/inside.txt");
    ASSERT_TRUE(child.ExpectLine(Exact(strUpdate), std::chrono::milliseconds(3000)))
        << "the directory made in the renamed root is not watched";
    _Touch(strRenamed + "/d/old-sub.txt");
    ASSERT_TRUE(child.ExpectLine(Exact(strUpdate)));
    _WaitQuiet(child);
    for (const std::string& strLine : child.Lines()) {
        EXPECT_EQ(strLine.find("skipped"), std::string::npos) << strLine;
        EXPECT_NE(strLine, "ABORT");
    }
    _EndInOrder(child);
}

// Runs the program as an unprivileged user while it is started, when the
// tests run as root: root may list any directory, and a listing refused for
// want of permission is what is shown.
class RUN_UNPRIVILEGED {
public:
    RUN_UNPRIVILEGED() {
        if (geteuid() != 0) return;
        m_bSet = true;
        setenv("SHELLWATCH_E2E_LAUNCHER", "setpriv --reuid=65534 --regid=65534 --clear-groups", 1);
    }
    ~RUN_UNPRIVILEGED() {
        if (m_bSet) unsetenv("SHELLWATCH_E2E_LAUNCHER");
    }
    RUN_UNPRIVILEGED(const RUN_UNPRIVILEGED&) = delete;
    RUN_UNPRIVILEGED& operator=(const RUN_UNPRIVILEGED&) = delete;

private:
    bool m_bSet = false;
};

// A root whose permissions were taken away in the lost window cannot be
// listed: the resync says so, naming it and the error, and reports nothing
// removed; the watch goes on, and the resync after the next loss, the
// permissions back, makes the lines add up again.
TEST(E2E_IDENTITY_UNREAD, ARootThatCannotBeListedIsSaidSoAndNothingIsRemoved) {
    if (HasLauncher())
        GTEST_SKIP() << "the program runs through a launcher (Wine), whose prefix and server "
                        "belong to the user running the tests; as root no permission stops a "
                        "listing, and another user cannot use that prefix";
    const long cFlood = _FloodSize();
    if (cFlood == 0) GTEST_SKIP() << "fs.inotify.max_queued_events is too long to overflow";
    TEMP_DIR tree;
    const std::string strRoot = (tree / "w").string();
    for (int i = 0; i < 20; i++) tree.Make("w/e" + std::to_string(i));
    tree.Make("w/d/");
    // The unprivileged program must reach the root, and read it until the
    // loss.
    fs::permissions(tree.Path(), fs::perms::all);
    fs::permissions(strRoot, fs::perms::all);
    SHELLWATCH_CHILD child;
    {
        RUN_UNPRIVILEGED unprivileged;
        ASSERT_TRUE(child.Start({ProgramPath(strRoot)}));
    }
    ASSERT_TRUE(child.WaitArmed(1));

    child.Signal(SIGSTOP);
    _Flood(strRoot, cFlood);
    fs::remove(strRoot + "/e0");
    chmod(strRoot.c_str(), 0);
    child.Signal(SIGCONT);
    ASSERT_TRUE(child.ExpectLine(Exact("_ResyncDirEntries")));
    ASSERT_TRUE(
        child.ExpectLine(Prefix("FindFirstFileW failed: error 5, '" + ProgramPath(strRoot) + "'")));
    _WaitQuiet(child);
    for (const std::string& strLine : child.Lines()) {
        EXPECT_EQ(strLine.find("SHCNE_DELETE"), std::string::npos) << strLine;
        EXPECT_EQ(strLine.find("SHCNE_RMDIR"), std::string::npos) << strLine;
        EXPECT_NE(strLine, "ABORT");
    }

    // Still watched: a change with the permissions still away is reported.
    fs::remove(strRoot + "/e1");
    ASSERT_TRUE(child.ExpectLine(Exact(NotifyLine("SHCNE_DELETE", strRoot + "/e1"))));

    chmod(strRoot.c_str(), 0777);
    child.Signal(SIGSTOP);
    _Flood(strRoot, cFlood, "g");
    fs::remove(strRoot + "/e2");
    fs::remove(strRoot + "/d");
    child.Signal(SIGCONT);
    ASSERT_TRUE(child.ExpectLine(Exact("_ResyncDirEntries")));
    child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return ReplayDirectory(vecLines, strRoot).entries == ListDirectory(strRoot);
        },
        "the replay of " + strRoot + " to agree with it", LineDeadline() * 3);
    _WaitQuiet(child);
    const REPLAY_RESULT replay = ReplayDirectory(child.Lines(), strRoot);
    ASSERT_TRUE(replay.bListed);
    EXPECT_EQ(DescribeDifferences(replay.entries, ListDirectory(strRoot)), "");
    _EndInOrder(child);
}

}  // namespace
