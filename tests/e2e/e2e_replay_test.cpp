// The replay on hand-made lines: a replay that took every sequence for the
// tree would let every end-to-end case pass. Paths are written "@/..." for
// the watched root and spelt as the program under test spells them.

#include "e2e_replay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "e2e_harness.h"
#include "temp_dir.h"

namespace {

const std::string s_strRoot = "/r";

// Every "@..." up to the next quote, or the line's end, as the program
// spells s_strRoot followed by the rest.
std::string _Spell(const std::string& strLine) {
    std::string str;
    size_t i = 0;
    for (size_t iAt; (iAt = strLine.find('@', i)) != std::string::npos;) {
        size_t iEnd = strLine.find('\'', iAt);
        if (iEnd == std::string::npos) iEnd = strLine.size();
        str += strLine.substr(i, iAt - i) +
               ProgramPath(s_strRoot + strLine.substr(iAt + 1, iEnd - iAt - 1));
        i = iEnd;
    }
    return str + strLine.substr(i);
}

struct REPLAY_CASE {
    const char* pszName;
    bool bTree;
    std::vector<std::string> vecLines;
    ENTRY_KINDS expected;
    size_t cContradictions;
};

const std::vector<std::string> s_vecListing = {
    "count: 7",         "items[0]: |@",       "items[1]: |@/a",  "items[2]: >@/a/f",
    "items[3]: |@/a/b", "items[4]: >@/a/b/g", "items[5]: |@/ab", "items[6]: >@/a-b",
};

std::vector<std::string> _After(std::vector<std::string> vecLines) {
    vecLines.insert(vecLines.begin(), s_vecListing.begin(), s_vecListing.end());
    return vecLines;
}

const REPLAY_CASE s_aCases[] = {
    {"TheListingAtEveryDepth",
     true,
     _After({"thread_proc: sleep"}),
     {{"a", true}, {"a/f", false}, {"a/b", true}, {"a/b/g", false}, {"ab", true}, {"a-b", false}},
     0},
    {"AFolderRenamedMovesItsSubtree",
     true,
     _After({"SHChangeNotify: SHCNE_RENAMEFOLDER, '@/a', '@/ab/c'",
             "SHChangeNotify: SHCNE_CREATE, '@/ab/c/b/h', '(null)'"}),
     {{"ab", true},
      {"ab/c", true},
      {"ab/c/f", false},
      {"ab/c/b", true},
      {"ab/c/b/g", false},
      {"ab/c/b/h", false},
      {"a-b", false}},
     0},
    // Names that only begin as the removed one does are no part of it.
    {"AFolderRemovedDropsItsSubtree",
     true,
     _After({"SHChangeNotify: SHCNE_RMDIR, '@/a', '(null)'"}),
     {{"ab", true}, {"a-b", false}},
     0},
    {"MovedOutDropsMovedInArrivesAlone",
     true,
     _After({"SHChangeNotify: SHCNE_RENAMEFOLDER, '@/a', '/elsewhere/a'",
             "SHChangeNotify: SHCNE_RENAMEFOLDER, '/elsewhere/d', '@/d'",
             "SHChangeNotify: SHCNE_CREATE, '@/d/f', '(null)'"}),
     {{"ab", true}, {"a-b", false}, {"d", true}, {"d/f", false}},
     0},
    // The second account of one rename (a second watch's) finds the old
    // name gone and keeps what the first carried.
    {"ARenameReplacesItsDestinationAndComesTwice",
     true,
     _After({"SHChangeNotify: SHCNE_RENAMEITEM, '@/a/f', '@/a-b'",
             "SHChangeNotify: SHCNE_RENAMEFOLDER, '@/a', '@/c'",
             "SHChangeNotify: SHCNE_RENAMEFOLDER, '@/a', '@/c'"}),
     {{"ab", true}, {"c", true}, {"c/b", true}, {"c/b/g", false}, {"a-b", false}},
     0},
    {"ARemovalAsTheOtherKindContradicts",
     true,
     _After({"SHChangeNotify: SHCNE_DELETE, '@/a', '(null)'",
             "SHChangeNotify: SHCNE_RMDIR, '@/a-b', '(null)'",
             "SHChangeNotify: SHCNE_DELETE, '@/gone', '(null)'"}),
     {{"ab", true}},
     2},
    {"OneDirectoryLeavesDeeperPathsAlone",
     false,
     _After({"SHChangeNotify: SHCNE_CREATE, '@/a/new', '(null)'",
             "SHChangeNotify: SHCNE_RENAMEFOLDER, '@/a', '@/c'",
             "SHChangeNotify: SHCNE_MKDIR, '@/c/d', '(null)'"}),
     {{"c", true}, {"ab", true}, {"a-b", false}},
     0},
    // Another root's lines, and a root whose name begins as this one's.
    {"OnlyItsOwnRoot",
     true,
     {"count: 2", "items[0]: |@2", "items[1]: >@2/x", "count: 1", "items[0]: |@",
      "SHChangeNotify: SHCNE_CREATE, '@2/y', '(null)'", "SHChangeNotify: SHCNE_UPDATEDIR, '@'",
      "SHChangeNotify: SHCNE_CREATE, '@/y', '(null)'"},
     {{"y", false}},
     0},
};

void PrintTo(const REPLAY_CASE& replayCase, std::ostream* pOut) { *pOut << replayCase.pszName; }

class E2E_REPLAY : public ::testing::TestWithParam<REPLAY_CASE> {};

TEST_P(E2E_REPLAY, ReplaysHandMadeLines) {
    const REPLAY_CASE& replayCase = GetParam();
    std::vector<std::string> vecLines;
    for (const std::string& strLine : replayCase.vecLines) vecLines.push_back(_Spell(strLine));
    const REPLAY_RESULT replay =
        replayCase.bTree ? ReplayTree(vecLines, s_strRoot) : ReplayDirectory(vecLines, s_strRoot);
    EXPECT_TRUE(replay.bListed);
    EXPECT_EQ(DescribeDifferences(replay.entries, replayCase.expected), "");
    EXPECT_EQ(replay.vecContradictions.size(), replayCase.cContradictions);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2E_REPLAY, ::testing::ValuesIn(s_aCases), CASE_NAME());

TEST(E2E_REPLAY_LISTING, WithoutItsListingNothingIsReplayed) {
    EXPECT_FALSE(
        ReplayTree({_Spell("items[0]: |@/a"), _Spell("items[0]: |@2")}, s_strRoot).bListed);
}

// A link is an item and is not entered, as the program's listing has it.
TEST(E2E_REPLAY_LISTING, TheTreeOnDiskIsListedWithKinds) {
    TEMP_DIR tree;
    tree.Make("a/b/f");
    tree.Make("e/");
    ASSERT_EQ(0, symlink((tree / "a").c_str(), (tree / "l").c_str()));
    const ENTRY_KINDS expected = {
        {"a", true}, {"a/b", true}, {"a/b/f", false}, {"e", true}, {"l", false}};
    EXPECT_EQ(DescribeDifferences(ListTree(tree.Path().string()), expected), "");
}

}  // namespace
