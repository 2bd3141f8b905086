// A recursive watch on a real scratch directory: directories made, moved
// in, renamed and moved out under it, one by one and as fast as one process
// can.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "dirwatch_test_support.h"

namespace {

TEST_F(DirWatchTest, SubtreeFollowsDeepNewMovedAndRenamedDirectories) {
    ASSERT_EQ(0, mkdir(W("a").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("a/b").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("a/b/c").c_str(), 0755));
    // A tree prepared outside, to be moved in whole.
    ASSERT_EQ(0, mkdir(Out("tree").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Out("tree/x").c_str(), 0755));
    Touch(Out("tree/x/y.txt"));

    DIR_WATCHER watcher(W(), TRUE, s_dwNames);

    Touch(W("a/b/c/deep.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "a/b/c/deep.txt"}));

    // Made faster than a watch can be put on each level.
    ASSERT_EQ(0, mkdir(W("n").c_str(), 0755));
    ASSERT_EQ(0, mkdir(W("n/m").c_str(), 0755));
    Touch(W("n/m/f.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "n/m/f.txt"}));
    EXPECT_TRUE(Contains(watcher.Records(), {FILE_ACTION_ADDED, "n/m"}));

    // A tree moved in is announced by its top alone, as on Windows, and
    // watched whole.
    ASSERT_EQ(0, rename(Out("tree").c_str(), W("tree").c_str()));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "tree"}));
    Touch(W("tree/x/later.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "tree/x/later.txt"}));
    EXPECT_FALSE(Contains(watcher.Records(), {FILE_ACTION_ADDED, "tree/x"}));
    EXPECT_FALSE(Contains(watcher.Records(), {FILE_ACTION_ADDED, "tree/x/y.txt"}));

    ASSERT_EQ(0, rename(W("a").c_str(), W("z").c_str()));
    Touch(W("z/b/c/after-rename.txt"));
    EXPECT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "z/b/c/after-rename.txt"}))
        << ::testing::PrintToString(watcher.Records());

    // A directory moved out is no longer ours: what happens in it later is
    // not reported, under any name.
    ASSERT_EQ(0, rename(W("z").c_str(), Out("z").c_str()));
    Touch(Out("z/b/gone.txt"));
    Touch(W("zz-marker"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "zz-marker"}));
    EXPECT_TRUE(Contains(watcher.Records(), {FILE_ACTION_REMOVED, "z"}));
    for (const RECORD& record : watcher.Records())
        EXPECT_EQ(std::string::npos, record.strName.find("gone.txt")) << record;
}

// Directories made, renamed (some at once after they were made), moved
// about and removed as fast as one process can, with no pause for the
// watch to catch up: once it has, a file made in every directory there is
// must be reported, under the directory's name of now.
TEST_F(DirWatchTest, RandomTreeOperationsLeaveNoDirectoryUnwatched) {
    std::mt19937 random(17);
    for (int iRound = 0; iRound < 4; iRound++) {
        SCOPED_TRACE("round " + std::to_string(iRound));
        const std::string strTop = "r" + std::to_string(iRound);
        ASSERT_EQ(0, mkdir(W(strTop).c_str(), 0755));
        DIR_WATCHER watcher(W(strTop), TRUE, s_dwNames);
        std::vector<std::string> vecDirs = {""};  // relative to strTop
        auto fnPick = [&](size_t c) { return static_cast<size_t>(random() % c); };
        auto fnFull = [&](const std::string& strRel) {
            return strRel.empty() ? W(strTop) : W(strTop + "/" + strRel);
        };
        auto fnJoin = [](const std::string& strDir, const std::string& strName) {
            return strDir.empty() ? strName : strDir + "/" + strName;
        };
        int iName = 0;
        for (int iOp = 0; iOp < 300; iOp++) {
            const std::string strParent = vecDirs[fnPick(vecDirs.size())];
            const std::string strNew = fnJoin(strParent, "d" + std::to_string(iName++));
            const size_t iVictim = 1 + fnPick(vecDirs.size());  // never the top
            const int iKind = static_cast<int>(fnPick(4));
            if (iKind <= 1 || iVictim >= vecDirs.size()) {
                ASSERT_EQ(0, mkdir(fnFull(strNew).c_str(), 0755));
                if (iKind == 1) {
                    // Renamed at once, before anyone could watch it.
                    const std::string strRenamed = strNew + "r";
                    ASSERT_EQ(0, rename(fnFull(strNew).c_str(), fnFull(strRenamed).c_str()));
                    vecDirs.push_back(strRenamed);
                } else {
                    vecDirs.push_back(strNew);
                }
                continue;
            }
            const std::string strOld = vecDirs[iVictim];
            auto fnUnder = [&](const std::string& str) {
                return str == strOld || str.compare(0, strOld.size() + 1, strOld + "/") == 0;
            };
            if (iKind == 2) {
                if (fnUnder(strParent)) continue;  // not into itself
                ASSERT_EQ(0, rename(fnFull(strOld).c_str(), fnFull(strNew).c_str()));
                for (std::string& strDir : vecDirs)
                    if (fnUnder(strDir)) strDir = strNew + strDir.substr(strOld.size());
            } else if (rmdir(fnFull(strOld).c_str()) == 0) {
                vecDirs.erase(vecDirs.begin() + static_cast<long>(iVictim));
            }
        }
        // Caught up: a marker made last has come.
        Touch(fnFull("caught-up"));
        ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "caught-up"}));
        watcher.Sync();
        // One queue holds every watch's events in order, so the probes have
        // all come once the marker made after them has.
        for (const std::string& strDir : vecDirs) Touch(fnFull(fnJoin(strDir, "probe")));
        Touch(fnFull("probed"));
        ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "probed"}));
        const std::vector<RECORD> vecRecords = watcher.Records();
        std::set<std::string> setProbes;
        for (const RECORD& record : vecRecords) {
            const size_t cchName = record.strName.size();
            if (record.strName == "probe" ||
                (cchName > 6 && record.strName.compare(cchName - 6, 6, "/probe") == 0))
                setProbes.insert(record.strName);
        }
        for (const std::string& strDir : vecDirs)
            EXPECT_EQ(1u, setProbes.erase(fnJoin(strDir, "probe")))
                << "nothing came from " << strDir;
        EXPECT_EQ(std::set<std::string>{}, setProbes) << "probes under names that are not there";
    }
}

}  // namespace
