// The list operations, on paths that need not exist.
#include "inventory/dirlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dirlist_entries.h"
#include "stdout_file_capture.h"
#include "trace/trace.h"

namespace {

// Builds a list from marked entries ("|/a", ">/b").
DIRLIST* MakeList(const std::vector<std::wstring>& entries) {
    DIRLIST* pList = nullptr;
    for (const std::wstring& entry : entries) {
        pList = AddItemToDirList(pList, entry.c_str() + 1, entry[0] == DIRLIST_MARK_DIR);
    }
    return pList;
}

// The path with the platform's separator in place of each "/": what a
// directory's children are found by is how the platform joins names.
std::wstring Native(std::wstring strPath) {
    std::replace(strPath.begin(), strPath.end(), L'/',
                 static_cast<wchar_t>(std::filesystem::path::preferred_separator));
    return strPath;
}

// Owns a list for one test, released at the end (leaks show under ASan).
struct LIST_HOLDER {
    DIRLIST* pList = nullptr;
    explicit LIST_HOLDER(DIRLIST* pListIn = nullptr) : pList(pListIn) {}
    ~LIST_HOLDER() { DestroyDirList(pList); }
    LIST_HOLDER(const LIST_HOLDER&) = delete;
    LIST_HOLDER& operator=(const LIST_HOLDER&) = delete;
};

TEST(DirList, DumpPrintsCountThenEachEntryWithItsMark) {
    LIST_HOLDER list(MakeList({L"|/w", L">/w/f.txt", L"|/w/sub"}));
    STDOUT_FILE_CAPTURE capture;
    DumpDirList(list.pList);
    EXPECT_EQ(capture.Take(),
              "count: 3\n"
              "items[0]: |/w\n"
              "items[1]: >/w/f.txt\n"
              "items[2]: |/w/sub\n");
}

// An entry's line is the one its wide text makes, whatever units its path
// holds: ASCII, other text, and units no text has (an unpaired surrogate
// names a file whose name is no valid text).
TEST(DirList, DumpPrintsEveryEntryAsItsWideText) {
    std::vector<std::wstring> vecEntries = {L"|/w", L">/w/caf\u00E9.txt", L">/w/plain",
                                            L">/w/\u4E2D\u6587",
                                            std::wstring(L">/w/x") + static_cast<wchar_t>(0xDC80)};
    if (sizeof(wchar_t) > 2) vecEntries.push_back(L">/w/" + std::wstring(1, wchar_t(0x1F600)));
    LIST_HOLDER list(MakeList(vecEntries));
    STDOUT_FILE_CAPTURE capture;
    DumpDirList(list.pList);
    const std::string strDumped = capture.Take();
    TraceFormat("count: %u\n", static_cast<UINT>(vecEntries.size()));
    for (UINT i = 0; i < vecEntries.size(); i++) {
        TraceFormat("items[%u]: %ls\n", i, vecEntries[i].c_str());
    }
    TraceFlush();
    EXPECT_EQ(strDumped, capture.Take());
}

// The listing's lines are held and written together; a caller that holds
// lines of its own keeps holding them, its own and the listing's.
TEST(DirList, DumpWritesAtTheEndUnlessTheCallerHoldsLines) {
    LIST_HOLDER list(MakeList({L"|/w", L">/w/f.txt"}));
    STDOUT_FILE_CAPTURE capture;
    DumpDirList(list.pList);
    EXPECT_EQ(capture.Text(), "count: 2\nitems[0]: |/w\nitems[1]: >/w/f.txt\n");
    EXPECT_FALSE(TraceHoldLines(FALSE)) << "the listing left its lines held";

    BOOL bWasHeld = TraceHoldLines(TRUE);
    TraceLine("before");
    DumpDirList(list.pList);
    EXPECT_EQ(capture.Text(), "count: 2\nitems[0]: |/w\nitems[1]: >/w/f.txt\n")
        << "the caller's held lines were written";
    EXPECT_TRUE(TraceHoldLines(bWasHeld)) << "holding was not left as the caller had it";
    EXPECT_EQ(capture.Take(),
              "count: 2\nitems[0]: |/w\nitems[1]: >/w/f.txt\n"
              "before\ncount: 2\nitems[0]: |/w\nitems[1]: >/w/f.txt\n");
}

TEST(DirList, NullListIsTheEmptyList) {
    {
        STDOUT_FILE_CAPTURE capture;
        DumpDirList(nullptr);
        EXPECT_EQ(capture.Take(), "count: 0\n");
    }
    DirListRename(nullptr, L"/a", L"/b", FALSE);
    EXPECT_FALSE(DirListRemoveOne(nullptr, L"/a", FALSE));
    DestroyDirList(nullptr);
    LIST_HOLDER list(AddItemToDirList(nullptr, L"/a", FALSE));
    ASSERT_NE(list.pList, nullptr);
    EXPECT_EQ(Entries(list.pList), std::vector<std::wstring>{L">/a"});
}

TEST(DirList, ContainsDependsOnTheMark) {
    LIST_HOLDER list(MakeList({L"|/d", L">/f"}));
    struct {
        LPCWSTR pszPath;
        BOOL bIsDir;
        BOOL bExpected;
    } const aCases[] = {
        {L"/d", TRUE, TRUE},   {L"/d", FALSE, FALSE}, {L"/f", FALSE, TRUE},
        {L"/f", TRUE, FALSE},  {L"/x", TRUE, FALSE},  {L"/x", FALSE, FALSE},
        {L"/d/", TRUE, FALSE}, {L"", FALSE, FALSE},   {L"d", TRUE, FALSE},
    };
    for (const auto& test : aCases) {
        EXPECT_EQ(list.pList->Contains(test.pszPath, test.bIsDir), test.bExpected)
            << "path '" << test.pszPath << "' dir " << test.bIsDir;
    }
    // Both marks for one path: each is found.
    list.pList = AddItemToDirList(list.pList, L"/d", FALSE);
    EXPECT_TRUE(list.pList->Contains(L"/d", FALSE));
    EXPECT_TRUE(list.pList->Contains(L"/d", TRUE));
}

TEST(DirList, PathsDifferingInCaseFollowThePlatformRule) {
    const bool bSame = PLATFORM_PATHS_IGNORE_CASE != 0;
    LIST_HOLDER list(MakeList({L">/w/Name.txt", L">/w/other"}));
    EXPECT_EQ(list.pList->Contains(L"/w/NAME.TXT", FALSE) != 0, bSame);
    EXPECT_EQ(list.pList->Contains(L"/w/name.txt", FALSE) != 0, bSame);

    DirListRename(list.pList, L"/W/NAME.txt", L"/w/renamed", FALSE);
    EXPECT_EQ(list.pList->Contains(L"/w/renamed", FALSE) != 0, bSame);

    EXPECT_EQ(DirListRemoveOne(list.pList, L"/W/OTHER", FALSE) != 0, bSame);
    EXPECT_EQ(list.pList->Contains(L"/w/other", FALSE) == 0, bSame);

    if (bSame) {
        EXPECT_EQ(Entries(list.pList), std::vector<std::wstring>{L">/w/renamed"});
    } else {
        EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/w/Name.txt", L">/w/other"}));
    }
}

// Where the platform ignores case it does so by the file system's ordinal
// rule, unit for unit, and the index finds exactly what the equality says:
// "A" is "a", "É" is "é", but "ß" is not "ss" as a linguistic comparison
// would have it. On POSIX only the very same text is equal.
TEST(DirList, EqualityAndTheIndexFollowTheFileSystemsRule) {
    const bool bFold = PLATFORM_PATHS_IGNORE_CASE != 0;
    struct {
        LPCWSTR psz1;
        LPCWSTR psz2;
        bool bEqualIgnoringCase;
    } const aCases[] = {
        {L"/w/A", L"/w/a", true},
        {L"/w/Stra\u00DFe", L"/w/STRA\u00DFE", true},
        {L"/w/stra\u00DFe", L"/w/strasse", false},
        {L"/w/\u00DF", L"/w/SS", false},
        {L"/w/\u00E9t\u00E9", L"/w/\u00C9T\u00C9", true},
        {L"/w/\u03C9", L"/w/\u03A9", true},
        {L"/w/\u044F", L"/w/\u042F", true},
        {L"/w/a", L"/w/b", false},
        {L"/w/ab", L"/w/a", false},
        {L"/w/same", L"/w/same", true},
    };
    for (const auto& test : aCases) {
        const bool bSameText = std::wstring(test.psz1) == test.psz2;
        const bool bExpected = bSameText || (bFold && test.bEqualIgnoringCase);
        SCOPED_TRACE(testing::Message() << "case " << (&test - aCases));
        EXPECT_EQ(DirListPathsEqual(test.psz1, test.psz2) != 0, bExpected);
        EXPECT_EQ(DirListPathsEqual(test.psz2, test.psz1) != 0, bExpected);
        LIST_HOLDER list(MakeList({std::wstring(L">") + test.psz1}));
        EXPECT_EQ(list.pList->Contains(test.psz2, FALSE) != 0, bExpected)
            << "the index does not agree with the equality";
    }
}

TEST(DirList, RenameRewritesOnlyTheFirstMatchWithTheCallersMark) {
    LIST_HOLDER list(MakeList({L"|/p", L">/q", L">/p"}));
    DirListRename(list.pList, L"/p", L"/r", FALSE);
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/r", L">/q", L">/p"}));
    EXPECT_FALSE(list.pList->Contains(L"/p", TRUE));
    EXPECT_TRUE(list.pList->Contains(L"/p", FALSE));

    // The second one is the first now.
    DirListRename(list.pList, L"/p", L"/s", TRUE);
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/r", L">/q", L"|/s"}));
    EXPECT_FALSE(list.pList->Contains(L"/p", FALSE));
    EXPECT_TRUE(list.pList->Contains(L"/s", TRUE));

    // A path that is not there changes nothing.
    DirListRename(list.pList, L"/p", L"/t", TRUE);
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/r", L">/q", L"|/s"}));

    // Renaming an entry to its own path only changes the mark.
    DirListRename(list.pList, L"/q", L"/q", TRUE);
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/r", L"|/q", L"|/s"}));
    EXPECT_FALSE(list.pList->Contains(L"/q", FALSE));
    EXPECT_TRUE(list.pList->Contains(L"/q", TRUE));
}

// A rename onto a path that already has entries, before or after the renamed
// slot: a later rename or removal of that path must still find its entries
// in the order added.
TEST(DirList, RenameOntoAPathThatIsAlreadyListed) {
    struct {
        const char* pszWhat;
        std::vector<std::wstring> start;
        LPCWSTR pszOld;
        LPCWSTR pszNew;
        std::vector<std::wstring> afterRename;
        std::vector<std::wstring> afterSecondRename;  // first /n becomes /z
    } const aCases[] = {
        {"existing entry earlier",
         {L">/n", L">/m", L">/o"},
         L"/o",
         L"/n",
         {L">/n", L">/m", L">/n"},
         {L">/z", L">/m", L">/n"}},
        {"existing entry later",
         {L">/o", L">/m", L">/n"},
         L"/o",
         L"/n",
         {L">/n", L">/m", L">/n"},
         {L">/z", L">/m", L">/n"}},
        {"between two existing entries",
         {L">/n", L">/o", L">/n", L">/m"},
         L"/o",
         L"/n",
         {L">/n", L">/n", L">/n", L">/m"},
         {L">/z", L">/n", L">/n", L">/m"}},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(test.pszWhat);
        LIST_HOLDER list(MakeList(test.start));
        DirListRename(list.pList, test.pszOld, test.pszNew, FALSE);
        EXPECT_EQ(Entries(list.pList), test.afterRename);
        EXPECT_FALSE(list.pList->Contains(test.pszOld, FALSE));
        DirListRename(list.pList, L"/n", L"/z", FALSE);
        EXPECT_EQ(Entries(list.pList), test.afterSecondRename);
        while (DirListRemoveOne(list.pList, L"/n", FALSE)) {
        }
        EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L">/z", L">/m"}))
            << "only /z and /m may remain";
    }
}

// Every entry of a path taken away one by one, as a removal that comes again
// does: the rest stay in their order, and the path can come back.
TEST(DirList, RemovingEveryEntryOfAPathKeepsTheRest) {
    LIST_HOLDER list(MakeList({L"|/a", L">/x", L">/b", L"|/x", L">/c"}));
    EXPECT_TRUE(DirListRemoveOne(list.pList, L"/x", TRUE));
    EXPECT_TRUE(DirListRemoveOne(list.pList, L"/x", TRUE));
    EXPECT_FALSE(DirListRemoveOne(list.pList, L"/x", TRUE));
    EXPECT_FALSE(list.pList->Contains(L"/x", TRUE));
    EXPECT_FALSE(list.pList->Contains(L"/x", FALSE));
    EXPECT_TRUE(list.pList->Contains(L"/b", FALSE));
    EXPECT_FALSE(DirListRemoveOne(list.pList, L"/not-there", FALSE));
    {
        STDOUT_FILE_CAPTURE capture;
        DumpDirList(list.pList);
        EXPECT_EQ(capture.Take(),
                  "count: 3\n"
                  "items[0]: |/a\n"
                  "items[1]: >/b\n"
                  "items[2]: >/c\n");
    }
    // The path can come back, after what is there.
    list.pList = AddItemToDirList(list.pList, L"/x", FALSE);
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L"|/a", L">/b", L">/c", L">/x"}));
    for (LPCWSTR pszPath : {L"/a", L"/b", L"/c", L"/x"}) {
        EXPECT_TRUE(DirListRemoveOne(list.pList, pszPath, FALSE)) << pszPath;
    }
    EXPECT_EQ(list.pList->cItems, 0u);
    STDOUT_FILE_CAPTURE capture;
    DumpDirList(list.pList);
    EXPECT_EQ(capture.Take(), "count: 0\n");
}

TEST(DirList, RemoveOneDropsTheFirstEntryOfTheMarkAskedForElseOfTheOther) {
    struct {
        const char* pszWhat;
        std::vector<std::wstring> start;
        BOOL bIsDir;
        BOOL bRemoved;
        std::vector<std::wstring> after;
    } const aCases[] = {
        {"only entry", {L"|/x"}, TRUE, TRUE, {}},
        {"first of two of the mark", {L"|/x", L">/a", L"|/x"}, TRUE, TRUE, {L">/a", L"|/x"}},
        {"the mark asked for after another",
         {L">/x", L"|/x", L"|/x"},
         TRUE,
         TRUE,
         {L">/x", L"|/x"}},
        {"item asked for among directories",
         {L"|/x", L"|/x", L">/x"},
         FALSE,
         TRUE,
         {L"|/x", L"|/x"}},
        {"none of the mark: the first of the other", {L"|/x", L"|/x"}, FALSE, TRUE, {L"|/x"}},
        {"path not there", {L"|/y", L">/xx"}, FALSE, FALSE, {L"|/y", L">/xx"}},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(test.pszWhat);
        LIST_HOLDER list(MakeList(test.start));
        EXPECT_EQ(DirListRemoveOne(list.pList, L"/x", test.bIsDir) != 0, test.bRemoved != 0);
        EXPECT_EQ(Entries(list.pList), test.after);
        // The index still agrees with what is left.
        const auto count = [&](const wchar_t* pszEntry) {
            return std::count(test.after.begin(), test.after.end(), std::wstring(pszEntry));
        };
        EXPECT_EQ(list.pList->Contains(L"/x", TRUE) != 0, count(L"|/x") > 0);
        EXPECT_EQ(list.pList->Contains(L"/x", FALSE) != 0, count(L">/x") > 0);
        // And a later lookup of the rest finds every one of them.
        while (DirListRemoveOne(list.pList, L"/x", TRUE)) {
        }
        EXPECT_FALSE(list.pList->Contains(L"/x", FALSE));
        const auto cOthers = std::count_if(
            test.after.begin(), test.after.end(),
            [](const std::wstring& entry) { return entry != L"|/x" && entry != L">/x"; });
        EXPECT_EQ(list.pList->cItems, static_cast<UINT>(cOthers));
    }
    EXPECT_FALSE(DirListRemoveOne(nullptr, L"/x", TRUE));
}

TEST(DirList, ManyRemovalsCompactTheSlotsAndKeepTheOrder) {
    const UINT cPaths = 1000;
    LIST_HOLDER list;
    std::vector<std::wstring> expected;
    for (UINT i = 0; i < cPaths; i++) {
        std::wstring path = L"/c/" + std::to_wstring(i);
        list.pList = AddItemToDirList(list.pList, path.c_str(), i % 3 == 0);
        if (i % 10 == 7) expected.push_back((i % 3 == 0 ? L"|" : L">") + path);
    }
    for (UINT i = 0; i < cPaths; i++) {
        if (i % 10 == 7) continue;
        ASSERT_TRUE(DirListRemoveOne(list.pList, (L"/c/" + std::to_wstring(i)).c_str(), FALSE));
    }
    EXPECT_EQ(list.pList->cItems, expected.size());
    EXPECT_LE(list.pList->cSlots, 2 * list.pList->cItems) << "removed slots were not compacted";
    EXPECT_EQ(Entries(list.pList), expected);

    // The index still points at the right slots after the move.
    DirListRename(list.pList, L"/c/507", L"/c/renamed", TRUE);
    expected[50] = L"|/c/renamed";
    EXPECT_TRUE(DirListRemoveOne(list.pList, L"/c/7", FALSE));
    expected.erase(expected.begin());
    EXPECT_EQ(Entries(list.pList), expected);
    EXPECT_TRUE(list.pList->Contains(L"/c/997", FALSE));
    EXPECT_FALSE(list.pList->Contains(L"/c/998", FALSE));

    STDOUT_FILE_CAPTURE capture;
    DumpDirList(list.pList);
    std::string text = capture.Take();
    EXPECT_EQ(text.substr(0, text.find('\n')), "count: " + std::to_string(expected.size()));
    EXPECT_NE(text.find("\nitems[0]: >/c/17\n"), std::string::npos);
    EXPECT_NE(text.find("\nitems[98]: >/c/997\n"), std::string::npos);
}

TEST(DirList, APathLongerThanTheLimitIsStoredTruncated) {
    std::wstring longPath = L"/" + std::wstring(299, L'x');
    LIST_HOLDER list(AddItemToDirList(nullptr, longPath.c_str(), FALSE));
    ASSERT_EQ(list.pList->cItems, 1u);
    EXPECT_EQ(Entries(list.pList),
              std::vector<std::wstring>{L">" + longPath.substr(0, MAX_PATH - 1)});
    EXPECT_TRUE(list.pList->Contains(longPath.substr(0, MAX_PATH - 1).c_str(), FALSE));

    DirListRename(list.pList, longPath.substr(0, MAX_PATH - 1).c_str(), longPath.c_str(), TRUE);
    EXPECT_EQ(Entries(list.pList),
              std::vector<std::wstring>{L"|" + longPath.substr(0, MAX_PATH - 1)});
    EXPECT_TRUE(list.pList->Contains(longPath.substr(0, MAX_PATH - 1).c_str(), TRUE));
    // The path cut to fit is another one: the whole path names no entry.
    EXPECT_FALSE(list.pList->Contains(longPath.c_str(), TRUE));
    EXPECT_FALSE(DirListRemoveOne(list.pList, longPath.c_str(), TRUE));
    EXPECT_EQ(list.pList->cItems, 1u);
}

// Lookups keep the paths asked after last: paths of one length that differ
// in one unit, asked after in turns that reuse, replace and rename between
// them, are each found as themselves, and a rename from one asked after
// before the other is filed under its new path.
TEST(DirList, PathsAskedAfterInTurnAreEachFoundAsThemselves) {
    const std::wstring a = L"/d/name-a.txt", b = L"/d/name-b.txt", c = L"/d/name-c.txt";
    LIST_HOLDER list(MakeList({L">" + a, L">" + b}));
    DIRLIST* pList = list.pList;
    EXPECT_TRUE(pList->Contains(a.c_str(), FALSE));
    EXPECT_TRUE(pList->Contains(b.c_str(), FALSE));
    EXPECT_FALSE(pList->Contains(c.c_str(), FALSE));
    EXPECT_FALSE(pList->Contains(a.c_str(), TRUE));
    // a asked last but one, then renamed to c: the old path stays known
    // while the new one is packed.
    DirListRename(pList, a.c_str(), c.c_str(), TRUE);
    EXPECT_EQ(Entries(pList), (std::vector<std::wstring>{L"|" + c, L">" + b}));
    EXPECT_FALSE(pList->Contains(a.c_str(), FALSE));
    DirListRename(pList, c.c_str(), a.c_str(), FALSE);
    DirListRename(pList, a.c_str(), a.c_str(), TRUE);
    EXPECT_EQ(Entries(pList), (std::vector<std::wstring>{L"|" + a, L">" + b}));
    list.pList = pList = DirListReplaceItem(pList, b.c_str(), TRUE);
    list.pList = pList = DirListReplaceItem(pList, c.c_str(), FALSE);
    EXPECT_EQ(Entries(pList), (std::vector<std::wstring>{L"|" + a, L"|" + b, L">" + c}));
    EXPECT_TRUE(DirListRemoveOne(pList, b.c_str(), TRUE));
    EXPECT_FALSE(DirListRemoveOne(pList, b.c_str(), TRUE));
    EXPECT_TRUE(DirListRemoveOne(pList, a.c_str(), FALSE));
    EXPECT_EQ(Entries(pList), (std::vector<std::wstring>{L">" + c}));
}

TEST(DirList, MergeAppendsInOrderAndTakesTheOtherList) {
    LIST_HOLDER list(MakeList({L"|/a", L">/a/1"}));
    DIRLIST* pFrom = MakeList({L"|/b", L">/a/1", L">/b/2", L">/gone"});
    EXPECT_TRUE(DirListRemoveOne(pFrom, L"/gone", FALSE));
    list.pList = MergeDirList(list.pList, pFrom);  // pFrom is released
    EXPECT_EQ(Entries(list.pList),
              (std::vector<std::wstring>{L"|/a", L">/a/1", L"|/b", L">/a/1", L">/b/2"}));
    EXPECT_TRUE(list.pList->Contains(L"/b/2", FALSE));
    while (DirListRemoveOne(list.pList, L"/a/1", FALSE)) {
    }
    EXPECT_EQ(Entries(list.pList), (std::vector<std::wstring>{L"|/a", L"|/b", L">/b/2"}));

    list.pList = MergeDirList(list.pList, nullptr);
    EXPECT_EQ(list.pList->cItems, 3u);
    LIST_HOLDER other(MergeDirList(nullptr, MakeList({L">/only"})));
    EXPECT_EQ(Entries(other.pList), std::vector<std::wstring>{L">/only"});
}

// Merged entries belong to the owner given, whatever they had before, and
// are found as that owner's only; into no list as into one.
TEST(DirList, MergedEntriesTakeTheOwnerGiven) {
    const std::wstring strW = Native(L"/w"), strV = Native(L"/v");
    const std::wstring strA = Native(L"/w/a"), strB = Native(L"/w/b"), strC = Native(L"/v/c");
    const std::wstring strZ = Native(L"/w/z"), strMoved = Native(L"/v/b");
    const auto makeOwned = [&] {
        DIRLIST* pList = AddItemToDirList(nullptr, strA.c_str(), FALSE, 1);
        pList = AddItemToDirList(pList, strB.c_str(), TRUE, 2);
        return AddItemToDirList(pList, strC.c_str(), FALSE, 1);
    };
    for (bool bIntoNone : {true, false}) {
        SCOPED_TRACE(bIntoNone ? "into no list" : "into a list");
        LIST_HOLDER list(bIntoNone ? nullptr : AddItemToDirList(nullptr, strZ.c_str(), FALSE, 3));
        list.pList = MergeDirList(list.pList, makeOwned(), 3);
        std::vector<std::wstring> wanted = {L">" + strA, L"|" + strB};
        if (!bIntoNone) wanted.insert(wanted.begin(), L">" + strZ);
        EXPECT_EQ(Marked(DirListChildren(list.pList, strW.c_str(), 3)), wanted);
        EXPECT_EQ(Marked(DirListChildren(list.pList, strV.c_str(), 3)),
                  std::vector<std::wstring>{L">" + strC});
        for (UINT uOld : {1u, 2u}) {
            EXPECT_EQ(Marked(DirListChildren(list.pList, strW.c_str(), uOld)),
                      std::vector<std::wstring>{});
            EXPECT_FALSE(list.pList->Contains(strA.c_str(), FALSE, uOld));
        }
        EXPECT_TRUE(list.pList->Contains(strB.c_str(), TRUE, 3));
        // And the retagged entries are still found and dropped as the owner's.
        EXPECT_TRUE(DirListRemoveOne(list.pList, strA.c_str(), FALSE, 3));
        DirListRename(list.pList, strB.c_str(), strMoved.c_str(), TRUE, 3);
        EXPECT_EQ(Marked(DirListChildren(list.pList, strV.c_str(), 3)),
                  (std::vector<std::wstring>{L"|" + strMoved, L">" + strC}));
    }
}

// Random operations against a plain vector that does what the list promises
// by walking: every lookup, each owner's entries in a directory, and the
// order of the entries must agree. Few distinct paths give many duplicates
// and collisions; many give growth and compaction.
TEST(DirList, AgreesWithAWalkingModelUnderRandomOperations) {
    struct {
        int cPaths;
        int cOps;
        int cCheckEvery;
        unsigned uSeed;
    } const aCases[] = {{8, 4000, 1, 1}, {40, 20000, 1, 2}, {3000, 12000, 400, 3}};
    const UINT cOwners = 3;
    const std::wstring aDirs[] = {Native(L"/m"), Native(L"/n")};
    struct MODEL_ENTRY {
        UINT uOwner;
        std::wstring strEntry;  // mark and path
        bool Is(UINT uOwnerIn, const std::wstring& path) const {
            return uOwner == uOwnerIn && strEntry.compare(1, std::wstring::npos, path) == 0;
        }
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE("paths " + std::to_string(test.cPaths));
        std::mt19937 random(test.uSeed);
        auto randomPath = [&] {
            return aDirs[random() % 2] + Native(L"/") +
                   std::to_wstring(random() % static_cast<unsigned>(test.cPaths));
        };
        LIST_HOLDER list;
        std::vector<MODEL_ENTRY> model;
        for (int iOp = 0; iOp < test.cOps; iOp++) {
            unsigned uKind = random() % 100;
            BOOL bIsDir = random() % 2;
            UINT uOwner = random() % cOwners;
            std::wstring path = randomPath();
            std::wstring mark(1, bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM);
            if (uKind < 40) {
                list.pList = AddItemToDirList(list.pList, path.c_str(), bIsDir, uOwner);
                model.push_back({uOwner, mark + path});
            } else if (uKind < 65) {
                std::wstring newPath = randomPath();
                DirListRename(list.pList, path.c_str(), newPath.c_str(), bIsDir, uOwner);
                for (MODEL_ENTRY& entry : model) {
                    if (entry.Is(uOwner, path)) {
                        entry.strEntry = mark + newPath;
                        break;
                    }
                }
            } else if (uKind < 85) {
                BOOL bRemoved = DirListRemoveOne(list.pList, path.c_str(), bIsDir, uOwner);
                auto it = std::find_if(model.begin(), model.end(), [&](const MODEL_ENTRY& entry) {
                    return entry.Is(uOwner, path) && entry.strEntry[0] == mark[0];
                });
                if (it == model.end()) {
                    it = std::find_if(model.begin(), model.end(), [&](const MODEL_ENTRY& entry) {
                        return entry.Is(uOwner, path);
                    });
                }
                ASSERT_EQ(bRemoved != 0, it != model.end()) << "after operation " << iOp;
                if (it != model.end()) model.erase(it);
            } else if (uKind < 91) {
                // A directory's whole content renamed into the other, or dropped.
                const std::wstring& strFrom = aDirs[random() % 2];
                const std::wstring strTo = strFrom == aDirs[0] ? aDirs[1] : aDirs[0];
                const std::wstring strLead = strFrom + Native(L"/");
                const bool bMove = uKind < 88;
                const UINT cLeftOut =
                    bMove ? DirListMoveTree(list.pList, strFrom.c_str(), strTo.c_str(), uOwner)
                          : DirListRemoveTree(list.pList, strFrom.c_str(), uOwner);
                UINT cBeneath = 0;
                for (MODEL_ENTRY& entry : model) {
                    if (entry.uOwner != uOwner ||
                        entry.strEntry.compare(1, strLead.size(), strLead))
                        continue;
                    cBeneath++;
                    if (bMove) entry.strEntry.replace(1, strFrom.size(), strTo);
                }
                if (!bMove) {
                    model.erase(std::remove_if(model.begin(), model.end(),
                                               [&](const MODEL_ENTRY& entry) {
                                                   return entry.uOwner == uOwner &&
                                                          entry.strEntry.compare(1, strLead.size(),
                                                                                 strLead) == 0;
                                               }),
                                model.end());
                }
                ASSERT_EQ(cLeftOut, bMove ? 0u : cBeneath) << "after operation " << iOp;
            } else {
                // Every entry the owner holds at the path, as a rename onto a
                // name the watch holds clears it, or a creation there (which
                // then appends the path): whole groups go at once.
                const bool bReplace = uKind >= 96;
                if (bReplace) {
                    list.pList = DirListReplaceItem(list.pList, path.c_str(), bIsDir, uOwner);
                } else {
                    while (DirListRemoveOne(list.pList, path.c_str(), bIsDir, uOwner)) {
                    }
                }
                model.erase(std::remove_if(
                                model.begin(), model.end(),
                                [&](const MODEL_ENTRY& entry) { return entry.Is(uOwner, path); }),
                            model.end());
                if (bReplace) model.push_back({uOwner, mark + path});
            }
            if (iOp % test.cCheckEvery != 0 && iOp != test.cOps - 1) continue;
            std::vector<std::wstring> modelEntries;
            for (const MODEL_ENTRY& entry : model) modelEntries.push_back(entry.strEntry);
            ASSERT_EQ(Entries(list.pList), modelEntries) << "after operation " << iOp;
            ASSERT_EQ(list.pList ? list.pList->cItems : 0u, model.size());
            for (UINT uProbeOwner = 0; uProbeOwner < cOwners; uProbeOwner++) {
                std::set<std::wstring> present;
                for (const MODEL_ENTRY& entry : model) {
                    if (entry.uOwner == uProbeOwner) present.insert(entry.strEntry);
                }
                // What the owner holds in each directory, spelt either way.
                for (const std::wstring& strDir : aDirs) {
                    std::vector<std::wstring> wanted;
                    for (const MODEL_ENTRY& entry : model) {
                        if (entry.uOwner == uProbeOwner &&
                            entry.strEntry.compare(1, strDir.size() + 1, strDir + Native(L"/")) ==
                                0) {
                            wanted.push_back(entry.strEntry);
                        }
                    }
                    ASSERT_EQ(Marked(DirListChildren(list.pList, strDir.c_str(), uProbeOwner)),
                              wanted)
                        << "after operation " << iOp << ", owner " << uProbeOwner;
                    ASSERT_EQ(Marked(DirListChildren(list.pList, (strDir + Native(L"/")).c_str(),
                                                     uProbeOwner)),
                              wanted);
                }
                for (int iPath = 0; list.pList && iPath < test.cPaths; iPath++) {
                    std::wstring probe = Native(L"/m/") + std::to_wstring(iPath);
                    for (BOOL bDir : {FALSE, TRUE}) {
                        std::wstring wanted =
                            std::wstring(1, bDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM) + probe;
                        ASSERT_EQ(list.pList->Contains(probe.c_str(), bDir, uProbeOwner) != 0,
                                  present.count(wanted) != 0)
                            << "after operation " << iOp << ", " << probe << " dir " << bDir;
                    }
                }
            }
        }
    }
}

// A directory's children however it and they are spelt: with a trailing
// separator, as a root, beside a name that only begins like it. Its own
// entry is never among them, nor what lies deeper.
TEST(DirList, ChildrenOfADirectoryHoweverItIsSpelt) {
    struct {
        std::wstring strPath;
        std::wstring strDir;
        bool bChild;
    } const aCases[] = {
        {L"/a/x", L"/a/", true},  {L"/a/x", L"/a", true},     {L"/a", L"/", true},
        {L"/", L"/", false},      {L"/a/", L"/a/", false},    {L"/a", L"/a/", false},
        {L"/a/", L"/a", false},   {L"/a/b/x", L"/a/", false}, {L"/ab/x", L"/a", false},
        {L"/a/x", L"/ab", false},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(testing::Message() << "case " << (&test - aCases));
        const std::wstring strPath = Native(test.strPath), strDir = Native(test.strDir);
        LIST_HOLDER list(AddItemToDirList(nullptr, strPath.c_str(), FALSE, 5));
        const std::vector<std::wstring> wanted =
            test.bChild ? std::vector<std::wstring>{L">" + strPath} : std::vector<std::wstring>{};
        EXPECT_EQ(Marked(DirListChildren(list.pList, strDir.c_str(), 5)), wanted);
        EXPECT_EQ(Marked(DirListChildren(list.pList, strDir.c_str(), 0)),
                  std::vector<std::wstring>{})
            << "another owner's entry was found";
    }
    EXPECT_EQ(Marked(DirListChildren(nullptr, L"/a", 0)), std::vector<std::wstring>{});
}

// A tree held by owner 1, with another owner's entry inside it and names
// that begin like the moved directory's beside it.
DIRLIST* MakeTree() {
    DIRLIST* pList = nullptr;
    for (const wchar_t* pszEntry :
         {L"|/r", L"|/r/a", L">/r/a/f", L"|/r/a/b", L">/r/a/b/g", L">/r/ab", L">/r/a-x"}) {
        const std::wstring strPath = Native(pszEntry + 1);
        pList = AddItemToDirList(pList, strPath.c_str(), pszEntry[0] == DIRLIST_MARK_DIR, 1);
    }
    return AddItemToDirList(pList, Native(L"/r/a/f").c_str(), FALSE, 2);
}

std::vector<std::wstring> NativeAll(std::vector<std::wstring> entries) {
    for (std::wstring& strEntry : entries) strEntry = Native(strEntry);
    return entries;
}

TEST(DirList, ATreeIsFoundMovedAndDroppedWithWhatLiesBeneath) {
    const std::wstring strLong = L"/" + std::wstring(255, L'n');  // "/n...n/b/g" is 260 units
    struct {
        const char* pszName;
        const wchar_t* pszMoveTo;  // null: the tree is dropped
        UINT cLeftOut;
        std::vector<std::wstring> wanted;  // owner 1's entries afterwards, in order
    } const aCases[] = {
        {"moved",
         L"/r/c",
         0,
         {L"|/r", L"|/r/a", L">/r/c/f", L"|/r/c/b", L">/r/c/b/g", L">/r/ab", L">/r/a-x"}},
        {"moved deeper",
         L"/r/ab/x",
         0,
         {L"|/r", L"|/r/a", L">/r/ab/x/f", L"|/r/ab/x/b", L">/r/ab/x/b/g", L">/r/ab", L">/r/a-x"}},
        {"moved to a path too long for one",
         strLong.c_str(),
         1,
         {L"|/r", L"|/r/a", L">" + strLong + L"/f", L"|" + strLong + L"/b", L">/r/ab", L">/r/a-x"}},
        {"dropped", nullptr, 3, {L"|/r", L"|/r/a", L">/r/ab", L">/r/a-x"}},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(test.pszName);
        LIST_HOLDER list(MakeTree());
        const std::wstring strOld = Native(L"/r/a");
        EXPECT_EQ(Marked(DirListDescendants(list.pList, strOld.c_str(), 1)),
                  NativeAll({L">/r/a/f", L"|/r/a/b", L">/r/a/b/g"}))
            << "each directory before what it holds";
        if (test.pszMoveTo != nullptr) {
            EXPECT_EQ(
                DirListMoveTree(list.pList, strOld.c_str(), Native(test.pszMoveTo).c_str(), 1),
                test.cLeftOut);
        } else {
            EXPECT_EQ(DirListRemoveTree(list.pList, strOld.c_str(), 1), test.cLeftOut);
        }
        std::vector<std::wstring> entries = Entries(list.pList);
        const auto itOther = std::find(entries.begin(), entries.end(), Native(L">/r/a/f"));
        ASSERT_NE(itOther, entries.end()) << "another owner's entry went too";
        entries.erase(itOther);
        EXPECT_EQ(entries, NativeAll(test.wanted));
        // The index follows: what moved is found at its new path only, and
        // beneath its new parent.
        EXPECT_FALSE(list.pList->Contains(Native(L"/r/a/b/g").c_str(), FALSE, 1));
        EXPECT_EQ(Marked(DirListDescendants(list.pList, strOld.c_str(), 1)),
                  std::vector<std::wstring>{});
        if (test.pszMoveTo != nullptr && test.cLeftOut == 0) {
            const std::wstring strNewB = Native(std::wstring(test.pszMoveTo) + L"/b");
            EXPECT_TRUE(list.pList->Contains((strNewB + Native(L"/g")).c_str(), FALSE, 1));
            EXPECT_EQ(Marked(DirListChildren(list.pList, strNewB.c_str(), 1)),
                      std::vector<std::wstring>{L">" + strNewB + Native(L"/g")});
        }
    }
    EXPECT_EQ(DirListRemoveTree(nullptr, L"/r", 1), 0u);
    EXPECT_EQ(DirListMoveTree(nullptr, L"/r", L"/s", 1), 0u);
}

}  // namespace
