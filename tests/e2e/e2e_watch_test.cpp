// What a watch reports about the kind of item that changed, as a user meets
// it: a directory watched twice, a symbolic link, and directories made and
// removed faster than the program can look at them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "temp_dir.h"

namespace {

size_t _CountLines(const std::vector<std::string>& vecLines, const std::string& strLine) {
    return static_cast<size_t>(std::count(vecLines.begin(), vecLines.end(), strLine));
}

void _EndInOrder(SHELLWATCH_CHILD& child) {
    child.Signal(SIGINT);
    ASSERT_TRUE(child.WaitExit());
    EXPECT_TRUE(child.ExitedWith(0));
}

}  // namespace

// Each watch of the directory reports each change; the removal of a
// directory must be SHCNE_RMDIR on both, not on the first only.
TEST(E2E_WATCH, ADirectoryWatchedTwiceReportsARemovedDirectoryOnBothWatches) {
    TEMP_DIR tree;
    tree.Make("d/");
    const std::string strDir = (tree / "d").string(), strSub = (tree / "d/sub").string();
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strDir), ProgramPath(strDir)}));
    ASSERT_TRUE(child.WaitArmed(2));

    const std::string strMkdir = NotifyLine("SHCNE_MKDIR", strSub);
    std::filesystem::create_directory(strSub);
    ASSERT_TRUE(child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return _CountLines(vecLines, strMkdir) == 2;
        },
        "two lines '" + strMkdir + "'"));

    const std::string strRmdir = NotifyLine("SHCNE_RMDIR", strSub);
    std::filesystem::remove(strSub);
    ASSERT_TRUE(child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return _CountLines(vecLines, strRmdir) == 2;
        },
        "two lines '" + strRmdir + "'"));
    EXPECT_EQ(_CountLines(child.Lines(), NotifyLine("SHCNE_DELETE", strSub)), 0u);
    _EndInOrder(child);
}

// A symbolic link is an item, whatever it points at, in the listing and in
// its changes alike: its removal must not be taken for a directory's.
TEST(E2E_WATCH, ALinkToADirectoryIsAnItemInTheListingAndInItsChanges) {
    SKIP_UNLESS_POSIX("on Windows a link to a directory is a directory");
    TEMP_DIR tree;
    tree.Make("w/real/");
    const std::string strDir = (tree / "w").string();
    const std::string strOld = (tree / "w/old-link").string(),
                      strNew = (tree / "w/new-link").string();
    std::filesystem::create_directory_symlink("real", strOld);
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strDir)}));
    ASSERT_TRUE(child.ExpectListing(strDir, {"real/", "old-link"}));
    ASSERT_TRUE(child.WaitArmed(1));

    std::filesystem::remove(strOld);
    ASSERT_TRUE(child.ExpectLine(Exact(NotifyLine("SHCNE_DELETE", strOld))));
    std::filesystem::create_directory_symlink("real", strNew);
    ASSERT_TRUE(child.ExpectLine(Exact(NotifyLine("SHCNE_CREATE", strNew))));
    std::filesystem::remove(strNew);
    ASSERT_TRUE(child.ExpectLine(Exact(NotifyLine("SHCNE_DELETE", strNew))));
    for (const std::string& strLink : {strOld, strNew}) {
        EXPECT_EQ(_CountLines(child.Lines(), NotifyLine("SHCNE_RMDIR", strLink)), 0u);
        EXPECT_EQ(_CountLines(child.Lines(), NotifyLine("SHCNE_MKDIR", strLink)), 0u);
    }
    _EndInOrder(child);
}

// A directory made and removed at once is gone before its records are
// reported; the records themselves must say it was a directory.
TEST(E2E_WATCH, DirectoriesMadeAndRemovedAtOnceAreReportedAsDirectories) {
    SKIP_UNLESS_POSIX("Wine 8 has no extended change records: the item is looked at when reported");
    TEMP_DIR tree;
    tree.Make("w/");
    const std::string strDir = (tree / "w").string(), strSub = (tree / "w/d").string();
    SHELLWATCH_CHILD child;
    ASSERT_TRUE(child.Start({ProgramPath(strDir)}));
    ASSERT_TRUE(child.WaitArmed(1));

    constexpr size_t cCycles = 200;
    for (size_t i = 0; i < cCycles; i++) {
        std::filesystem::create_directory(strSub);
        std::filesystem::remove(strSub);
    }
    const std::string strRmdir = NotifyLine("SHCNE_RMDIR", strSub);
    const std::string strRescan = NotifyDirLine("SHCNE_UPDATEDIR", strDir);
    // Lost changes are summed up as a rescan; no cycle may be told wrong.
    ASSERT_TRUE(child.WaitUntil(
        [&](const std::vector<std::string>& vecLines) {
            return _CountLines(vecLines, strRmdir) == cCycles ||
                   _CountLines(vecLines, strRescan) > 0;
        },
        std::to_string(cCycles) + " lines '" + strRmdir + "'"));
    EXPECT_EQ(_CountLines(child.Lines(), NotifyLine("SHCNE_CREATE", strSub)), 0u);
    EXPECT_EQ(_CountLines(child.Lines(), NotifyLine("SHCNE_DELETE", strSub)), 0u);
    _EndInOrder(child);
}
