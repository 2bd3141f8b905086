// The inventory's parts on their own: the path table under hashes chosen to
// collide, the parent index's shortcut for runs of one directory, the room
// every part gives back after a peak, and the rule that tells a directory
// gone from one that cannot be read.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dirlist_entries.h"
#include "inventory/dirlist_internal.h"
#include "temp_dir.h"

namespace {

// Entries for a table or an index to name their paths through, as a list
// holds them.
struct ENTRIES {
    std::vector<std::wstring> vecPaths;
    std::vector<std::string> vecPacked;
    std::vector<char*> vecItems;
    explicit ENTRIES(const std::vector<std::wstring>& vecPathsIn) : vecPaths(vecPathsIn) {
        for (const std::wstring& strPath : vecPaths) {
            char szEntry[c_cbMaxEntry];
            size_t cchPath = 0;
            DWORD dwHash = 0;
            vecPacked.emplace_back(szEntry,
                                   _PackEntry(strPath.c_str(), FALSE, szEntry, &cchPath, &dwHash));
        }
        for (std::string& strPacked : vecPacked) vecItems.push_back(&strPacked[0]);
    }
    char* const* Items() const { return vecItems.data(); }
    const char* Packed(UINT iSlot) const { return _EntryPath(vecItems[iSlot]); }
    LPCWSTR Path(UINT iSlot) const { return vecPaths[iSlot].c_str(); }
};

struct TABLE_HOLDER {
    DIRLIST_TABLE table;
    ~TABLE_HOLDER() { _TableFree(&table); }
};

std::vector<UINT> SlotsOf(const DIRLIST_TABLE* pTable, const DIRLIST_GROUP* pGroup) {
    std::vector<UINT> vecSlots;
    for (UINT iSlot = pGroup->iFirst; iSlot != c_iNoSlot; iSlot = _NextSlot(pTable, iSlot)) {
        vecSlots.push_back(iSlot);
    }
    return vecSlots;
}

// Every unit a path may hold, whatever its width, comes back from the
// packed form as it went in, and the packed form and the wide one compare
// and hash alike; a path is kept to MAX_PATH - 1 units.
TEST(DirListPacking, EveryUnitComesBackAsItWent) {
    std::vector<WCHAR> vecUnits = {0x01, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xDC00, 0xFFFF};
    if (sizeof(WCHAR) > 2) {
        for (uint32_t u : {0x10000u, 0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu,
                           0x80000000u, 0xFFFFFFFFu}) {
            vecUnits.push_back(static_cast<WCHAR>(u));
        }
    }
    for (WCHAR wch : vecUnits) {
        SCOPED_TRACE(testing::Message() << "unit " << static_cast<uint32_t>(wch));
        // Long enough for ASCII to be read eight bytes at a time first.
        const std::wstring strPath = std::wstring(L"/directory/") + wch + L"x" + wch;
        char szEntry[c_cbMaxEntry];
        size_t cchPath = 0;
        DWORD dwHash = 0;
        const size_t cb = _PackEntry(strPath.c_str(), TRUE, szEntry, &cchPath, &dwHash);
        EXPECT_EQ(dwHash, _PathHash(strPath.c_str()));
        EXPECT_EQ(cchPath, strPath.size());
        EXPECT_EQ(strlen(szEntry) + 1, cb);
        EXPECT_TRUE(_IsDirEntry(szEntry));
        WCHAR szBack[MAX_PATH];
        EXPECT_EQ(_UnpackPath(_EntryPath(szEntry), szBack), strPath.size());
        EXPECT_EQ(std::wstring(szBack), strPath);
        EXPECT_TRUE(_PathsEqual(_EntryPath(szEntry), strPath.c_str()));
        EXPECT_FALSE(_PathsEqual(_EntryPath(szEntry), L"/directory/x"));
        EXPECT_EQ(_PathHash(_EntryPath(szEntry)), _PathHash(strPath.c_str()));
    }
    const std::wstring strLong(400, static_cast<WCHAR>(0xFFFF));
    char szEntry[c_cbMaxEntry];
    size_t cchPath = 0;
    DWORD dwHash = 0;
    const size_t cb = _PackEntry(strLong.c_str(), FALSE, szEntry, &cchPath, &dwHash);
    EXPECT_EQ(dwHash, _PathHash(strLong.substr(0, MAX_PATH - 1).c_str()));
    EXPECT_EQ(cchPath, static_cast<size_t>(MAX_PATH - 1));
    EXPECT_EQ(cb, 1 + 3 * static_cast<size_t>(MAX_PATH - 1) + 1);
    WCHAR szBack[MAX_PATH];
    EXPECT_EQ(std::wstring(szBack, _UnpackPath(_EntryPath(szEntry), szBack)),
              strLong.substr(0, MAX_PATH - 1));
}

// Runs of groups whose homes lie together, at the table's end so that they
// wrap, and taken out in every kind of order: each removal must close its
// gap so that every group left is still found, and none removed.
TEST(DirListTable, GroupsThatCollideAreFoundAfterEachRemoval) {
    const UINT cPaths = 7;  // below half of the first 16 buckets: no growth
    struct {
        const char* pszWhat;
        DWORD adwHash[cPaths];
    } const aCases[] = {
        {"one home", {5, 5, 5, 5, 5, 5, 5}},
        {"wrapping the end", {15, 14, 15, 0, 15, 14, 1}},
        {"interleaved homes", {3, 4, 3, 5, 4, 3, 6}},
        {"homes past the run", {0x10u | 15, 15, 0x20u | 14, 0, 0x30u | 15, 1, 2}},
    };
    std::vector<std::wstring> vecPaths;
    for (UINT i = 0; i < cPaths; i++) vecPaths.push_back(L"/t/" + std::to_wstring(i));
    const ENTRIES entries(vecPaths);
    for (const auto& test : aCases) {
        for (unsigned uSeed = 0; uSeed < 20; uSeed++) {
            SCOPED_TRACE(testing::Message() << test.pszWhat << ", order " << uSeed);
            TABLE_HOLDER holder;
            DIRLIST_TABLE* pTable = &holder.table;
            ASSERT_TRUE(_TableReserveSlots(pTable, cPaths));
            for (UINT i = 0; i < cPaths; i++) {
                ASSERT_TRUE(_TableReserve(pTable));
                _TableAdd(pTable, entries.Items(), nullptr, entries.Packed(i), test.adwHash[i], i);
            }
            ASSERT_EQ(pTable->cBuckets, 16u);
            std::vector<UINT> vecOrder(cPaths);
            for (UINT i = 0; i < cPaths; i++) vecOrder[i] = i;
            std::mt19937 random(uSeed);
            if (uSeed > 0) std::shuffle(vecOrder.begin(), vecOrder.end(), random);
            std::set<UINT> setLive(vecOrder.begin(), vecOrder.end());
            for (UINT iGone : vecOrder) {
                DIRLIST_GROUP* pGroup =
                    _TableFind(pTable, entries.Items(), entries.Path(iGone), test.adwHash[iGone]);
                ASSERT_NE(pGroup, nullptr) << "path " << iGone;
                _GroupRemove(pTable, pGroup, iGone);
                setLive.erase(iGone);
                for (UINT i = 0; i < cPaths; i++) {
                    pGroup = _TableFind(pTable, entries.Items(), entries.Path(i), test.adwHash[i]);
                    ASSERT_EQ(pGroup != nullptr, setLive.count(i) != 0)
                        << "path " << i << " after " << iGone << " went";
                    if (pGroup) {
                        EXPECT_EQ(SlotsOf(pTable, pGroup), std::vector<UINT>{i});
                    }
                }
            }
            EXPECT_EQ(pTable->cGroups, 0u);
        }
    }
}

// Slots filed together once held (a listing's) end up in the same groups,
// in the same order, as when each is filed as it comes; whether their homes
// crowd one region or spread, and whether their paths were filed before.
TEST(DirListTable, HeldSlotsAreFiledAsEachWouldBeOnItsOwn) {
    struct {
        const char* pszWhat;
        DWORD (*fnHash)(UINT iPath, LPCWSTR pszPath);
        UINT cSlots;
        UINT cDistinct;
    } const aCases[] = {
        {"spread", [](UINT, LPCWSTR pszPath) { return _PathHash(pszPath); }, 600, 97},
        {"crowded",
         [](UINT iPath, LPCWSTR) { return static_cast<DWORD>((iPath % 5) | (iPath << 16)); }, 600,
         97},
        // More than one run of the held slots is ordered and filed.
        {"many", [](UINT, LPCWSTR pszPath) { return _PathHash(pszPath); }, 150000, 60000},
    };
    for (const auto& test : aCases) {
        const UINT cSlots = test.cSlots;
        std::vector<std::wstring> vecPaths;
        std::vector<UINT> vecPathOf;
        std::mt19937 random(7);
        for (UINT i = 0; i < cSlots; i++) {
            const UINT iPath = static_cast<UINT>(random() % test.cDistinct);
            vecPathOf.push_back(iPath);
            vecPaths.push_back(L"/held/" + std::to_wstring(iPath));
        }
        const ENTRIES entries(vecPaths);
        for (UINT iFirstHeld : {0u, 1u, 250u}) {
            SCOPED_TRACE(testing::Message() << test.pszWhat << ", held from " << iFirstHeld);
            TABLE_HOLDER one;
            TABLE_HOLDER held;
            ASSERT_TRUE(_TableReserveSlots(&one.table, cSlots));
            ASSERT_TRUE(_TableReserveSlots(&held.table, cSlots));
            for (UINT i = 0; i < cSlots; i++) {
                const DWORD dwHash = test.fnHash(vecPathOf[i], entries.Path(i));
                for (TABLE_HOLDER* pHolder : {&one, &held}) {
                    if (pHolder == &held && i >= iFirstHeld) {
                        _TableHoldHash(&held.table, i, dwHash);
                        continue;
                    }
                    ASSERT_TRUE(_TableReserve(&pHolder->table));
                    _TableAdd(&pHolder->table, entries.Items(), nullptr, entries.Packed(i), dwHash,
                              i);
                }
            }
            ASSERT_TRUE(_TableReserveFor(&held.table, cSlots - iFirstHeld));
            _TableFileHeld(&held.table, entries.Items(), iFirstHeld, cSlots);
            EXPECT_EQ(held.table.cGroups, one.table.cGroups);
            EXPECT_LE(2 * held.table.cGroups, held.table.cBuckets);
            for (UINT i = 0; i < cSlots; i++) {
                const DWORD dwHash = test.fnHash(vecPathOf[i], entries.Path(i));
                DIRLIST_GROUP* pOne =
                    _TableFind(&one.table, entries.Items(), entries.Path(i), dwHash);
                DIRLIST_GROUP* pHeld =
                    _TableFind(&held.table, entries.Items(), entries.Path(i), dwHash);
                ASSERT_NE(pOne, nullptr);
                ASSERT_NE(pHeld, nullptr) << "slot " << i;
                EXPECT_EQ(SlotsOf(&held.table, pHeld), SlotsOf(&one.table, pOne)) << "slot " << i;
            }
        }
    }
}

// A group keeps its slots ascending however they come (a rename files a
// slot below those there), and a renumbering that keeps their order keeps
// it; growing the table keeps every group.
TEST(DirListTable, AGroupKeepsItsSlotsInTheOrderAdded) {
    const std::vector<std::wstring> vecPaths(12, L"/same");
    const ENTRIES entries(vecPaths);
    TABLE_HOLDER holder;
    DIRLIST_TABLE* pTable = &holder.table;
    const DWORD dwHash = _PathHash(L"/same");
    ASSERT_TRUE(_TableReserveSlots(pTable, 12));
    for (UINT iSlot : {5u, 9u, 2u, 11u, 0u, 7u}) {
        ASSERT_TRUE(_TableReserve(pTable));
        DIRLIST_GROUP* pGroup = _TableFind(pTable, entries.Items(), L"/same", dwHash);
        _TableAdd(pTable, entries.Items(), pGroup, entries.Packed(iSlot), dwHash, iSlot);
    }
    DIRLIST_GROUP* pGroup = _TableFind(pTable, entries.Items(), L"/same", dwHash);
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(pTable->cGroups, 1u);
    EXPECT_EQ(SlotsOf(pTable, pGroup), (std::vector<UINT>{0, 2, 5, 7, 9, 11}));
    _GroupRemove(pTable, pGroup, 5);
    EXPECT_EQ(SlotsOf(pTable, pGroup), (std::vector<UINT>{0, 2, 7, 9, 11}));
    _GroupRemove(pTable, pGroup, 0);  // the first: the next one heads the group
    pGroup = _TableFind(pTable, entries.Items(), L"/same", dwHash);
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(SlotsOf(pTable, pGroup), (std::vector<UINT>{2, 7, 9, 11}));

    std::vector<UINT> vecNew(12, 0xFFFFFFFFu);
    const UINT aOld[] = {2, 7, 9, 11};
    for (UINT i = 0; i < 4; i++) vecNew[aOld[i]] = i;
    _TableRenumber(pTable, vecNew.data(), 12);
    EXPECT_EQ(SlotsOf(pTable, pGroup), (std::vector<UINT>{0, 1, 2, 3}));

    // Growth rehashes every group to its place in the larger table.
    std::vector<std::wstring> vecMany;
    for (UINT i = 0; i < 40; i++) vecMany.push_back(L"/many/" + std::to_wstring(i));
    const ENTRIES many(vecMany);
    TABLE_HOLDER grown;
    ASSERT_TRUE(_TableReserveSlots(&grown.table, 40));
    for (UINT i = 0; i < 40; i++) {
        ASSERT_TRUE(_TableReserve(&grown.table));
        _TableAdd(&grown.table, many.Items(), nullptr, many.Packed(i), _PathHash(many.Path(i)), i);
    }
    EXPECT_EQ(grown.table.cBuckets, 128u);
    for (UINT i = 0; i < 40; i++) {
        pGroup = _TableFind(&grown.table, many.Items(), many.Path(i), _PathHash(many.Path(i)));
        ASSERT_NE(pGroup, nullptr) << i;
        EXPECT_EQ(SlotsOf(&grown.table, pGroup), std::vector<UINT>{i});
    }
}

std::wstring Native(std::wstring strPath) {
    std::replace(strPath.begin(), strPath.end(), L'/',
                 static_cast<wchar_t>(std::filesystem::path::preferred_separator));
    return strPath;
}

// The store's room is had again: renamed and removed entries leave their
// bytes behind only until they outweigh what is live, and the entries moved
// by a squeeze are still found, listed and renamed as before.
TEST(DirListStore, RoomLeftBehindIsHadAgain) {
    const int cEntries = 2000;
    const auto path = [](int i, int iRound) {
        return Native(L"/store/a-directory-whose-name-takes-room/" + std::to_wstring(iRound) +
                      L"-" + std::to_wstring(i));
    };
    DIRLIST* pList = nullptr;
    for (int i = 0; i < cEntries; i++) pList = AddItemToDirList(pList, path(i, 0).c_str(), FALSE);
    ASSERT_NE(pList, nullptr);
    const DIRLIST_STORE* pStore = &pList->pIndex->store;
    const auto expectBounded = [&](const char* pszWhen) {
        size_t cbLive = 0;
        for (UINT i = 0; i < pList->cSlots; i++) {
            if (pList->apszItems[i]) cbLive += strlen(pList->apszItems[i]) + 1;
        }
        EXPECT_EQ(pStore->cbLive, cbLive) << pszWhen;
        EXPECT_LE(pStore->cbWaste, std::max<size_t>(pStore->cbLive, 64 * 1024)) << pszWhen;
    };
    size_t cbMostWaste = 0;
    for (int iRound = 1; iRound <= 4; iRound++) {
        for (int i = 0; i < cEntries; i++) {
            DirListRename(pList, path(i, iRound - 1).c_str(), path(i, iRound).c_str(), i % 2);
            cbMostWaste = std::max(cbMostWaste, pStore->cbWaste);
        }
        expectBounded("after the renames");
        std::vector<std::wstring> vecWanted;
        for (int i = 0; i < cEntries; i++) {
            vecWanted.push_back((i % 2 ? L"|" : L">") + path(i, iRound));
            ASSERT_TRUE(pList->Contains(path(i, iRound).c_str(), i % 2)) << i;
            ASSERT_FALSE(pList->Contains(path(i, iRound - 1).c_str(), i % 2)) << i;
        }
        EXPECT_EQ(Marked(DirListEntries(pList)), vecWanted) << "round " << iRound;
    }
    EXPECT_GT(cbMostWaste, 64u * 1024) << "no squeeze was asked for";
    for (int i = 0; i < cEntries; i += 2) {
        ASSERT_TRUE(DirListRemoveOne(pList, path(i, 4).c_str(), FALSE));
    }
    expectBounded("after the removals");
    EXPECT_EQ(Marked(DirListChildren(
                         pList, Native(L"/store/a-directory-whose-name-takes-room").c_str(), 0))
                  .size(),
              static_cast<size_t>(cEntries / 2));
    for (int i = 1; i < cEntries; i += 2) EXPECT_TRUE(pList->Contains(path(i, 4).c_str(), TRUE));
    DestroyDirList(pList);
}

// Entries of one directory come one after another and are filed under the
// parent found last without a path call; a path that only begins like it
// (deeper, or spelt otherwise) must still reach its own parent.
TEST(DirListParents, ARunOfOneDirectoryAndWhatBreaksIt) {
    const bool bFold = PLATFORM_PATHS_IGNORE_CASE != 0;
    struct {
        std::wstring strPath;
        UINT uOwner;
    } const aFiled[] = {
        {Native(L"/a/x"), 1},     {Native(L"/a/sub/y"), 1}, {Native(L"/a/z"), 1},
        {Native(L"/a/w"), 2},     {Native(L"/A/v"), 1},     {Native(L"/ab/u"), 1},
        {Native(L"/a/sub/t"), 1},
    };
    std::vector<std::wstring> vecPaths;
    for (const auto& filed : aFiled) vecPaths.push_back(filed.strPath);
    ENTRIES entries(vecPaths);
    DIRLIST_PARENTS parents;
    for (UINT i = 0; i < vecPaths.size(); i++) {
        _LinkSlot(&parents, i, entries.Path(i), aFiled[i].uOwner);
    }
    const auto children = [&](LPCWSTR pszDir, UINT uOwner) {
        return _ChildSlots(&parents, entries.Items(), Native(pszDir).c_str(), uOwner);
    };
    EXPECT_EQ(children(L"/a", 1), bFold ? (std::vector<UINT>{0, 2, 4}) : (std::vector<UINT>{0, 2}));
    EXPECT_EQ(children(L"/A", 1), bFold ? (std::vector<UINT>{0, 2, 4}) : (std::vector<UINT>{4}));
    EXPECT_EQ(children(L"/a/sub", 1), (std::vector<UINT>{1, 6}));
    EXPECT_EQ(children(L"/a", 2), std::vector<UINT>{3});
    EXPECT_EQ(children(L"/ab", 1), std::vector<UINT>{5});
    for (UINT i = 0; i < vecPaths.size(); i++) EXPECT_EQ(_OwnerOf(&parents, i), aFiled[i].uOwner);

    // Unfiled (and its entry freed, as a removal does), the slot is gone from
    // its parent and the others stay.
    _UnlinkSlot(&parents, 0);
    entries.vecItems[0] = nullptr;
    EXPECT_EQ(children(L"/a", 1), bFold ? (std::vector<UINT>{2, 4}) : (std::vector<UINT>{2}));

    // One owner among several takes all: each parent is filed anew.
    _RetagAll(&parents, entries.Items(), static_cast<UINT>(vecPaths.size()), 7);
    EXPECT_EQ(children(L"/a", 7), bFold ? (std::vector<UINT>{2, 3, 4}) : (std::vector<UINT>{2, 3}));
    EXPECT_EQ(children(L"/a", 1), std::vector<UINT>{});
}

// A directory that fills and empties (a storm of creates and deletes) must
// give back the room of its peak, in every part: the slots, the path table's
// buckets and links, the parent index and the directory's own entries there. Each part kept its
// most until it did, in every watched directory; what is left is still
// found, and the list grows again.
TEST(DirListParents, ADirectoryThatFillsAndEmptiesGivesItsRoomBack) {
    const UINT cPeak = 10000;
    const std::wstring strDir = Native(L"/d");
    const auto pathOf = [&](UINT i) { return strDir + Native(L"/f") + std::to_wstring(i); };
    DIRLIST* pList = AddItemToDirList(nullptr, Native(L"/e/kept").c_str(), FALSE);
    for (UINT i = 0; i < cPeak; i++) pList = AddItemToDirList(pList, pathOf(i).c_str(), FALSE);
    const auto roomOfDir = [&]() {
        const DIRLIST_PARENTS& parents = pList->pIndex->parents;
        auto it = parents.mapParents.find(DIRLIST_PARENT_KEY{0, DirListFoldedPath(strDir.c_str())});
        return it == parents.mapParents.end() ? 0
                                              : parents.vecParents[it->second].vecSlots.capacity();
    };
    ASSERT_GE(pList->cCapacity, cPeak);
    ASSERT_GE(roomOfDir(), cPeak);

    for (UINT i = 0; i < cPeak; i++) {
        if (i % 2500 == 7) continue;
        ASSERT_TRUE(DirListRemoveOne(pList, pathOf(i).c_str(), FALSE));
    }
    EXPECT_EQ(pList->cItems, 5u);
    EXPECT_LE(pList->cCapacity, 64u);
    EXPECT_LE(pList->pIndex->table.cBuckets, 64u);
    EXPECT_LE(pList->pIndex->table.cSlotRoom, 64u);
    EXPECT_LE(pList->pIndex->parents.vecSlots.capacity(), 64u);
    EXPECT_LE(roomOfDir(), 64u);

    std::vector<DIRLIST_ENTRY> vecLeft = DirListChildren(pList, strDir.c_str(), 0);
    ASSERT_EQ(vecLeft.size(), 4u);
    for (UINT k = 0; k < 4; k++) {
        EXPECT_EQ(vecLeft[k].strPath, pathOf(2500 * k + 7));
        EXPECT_TRUE(pList->Contains(pathOf(2500 * k + 7).c_str(), FALSE));
    }
    EXPECT_FALSE(pList->Contains(pathOf(8).c_str(), FALSE));
    EXPECT_TRUE(pList->Contains(Native(L"/e/kept").c_str(), FALSE));
    for (UINT i = 0; i < 1000; i++)
        pList = AddItemToDirList(pList, pathOf(cPeak + i).c_str(), TRUE);
    EXPECT_EQ(DirListChildren(pList, strDir.c_str(), 0).size(), 1004u);
    EXPECT_TRUE(pList->Contains(pathOf(cPeak + 999).c_str(), TRUE));
    DestroyDirList(pList);
}

// What the listing takes for a directory gone when its enumeration cannot
// start: the errors that say so, and two that say so only when the path is
// no directory now. Every other error is a directory that cannot be read.
TEST(DirListListing, AnEnumerationThatCannotStartMeansGoneOnlyForItsOwnErrors) {
    TEMP_DIR root;
    const std::wstring strThere = root.Path().wstring();
    const std::wstring strMissing = (root.Path() / "missing").wstring();
    struct {
        DWORD dwError;
        bool bGoneWhenThere;
        bool bGoneWhenMissing;
    } const aCases[] = {
        {ERROR_PATH_NOT_FOUND, true, true},      {ERROR_DIRECTORY, true, true},
        {ERROR_FILE_NOT_FOUND, false, true},     {ERROR_INVALID_NAME, false, true},
        {ERROR_ACCESS_DENIED, false, false},     {ERROR_TOO_MANY_OPEN_FILES, false, false},
        {ERROR_NOT_ENOUGH_MEMORY, false, false},
    };
    for (const auto& test : aCases) {
        SCOPED_TRACE(testing::Message() << "error " << test.dwError);
        EXPECT_EQ(_IsGoneError(test.dwError, strThere.c_str()) != 0, test.bGoneWhenThere);
        EXPECT_EQ(_IsGoneError(test.dwError, strMissing.c_str()) != 0, test.bGoneWhenMissing);
    }
}

}  // namespace
