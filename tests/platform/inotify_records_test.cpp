// The turning of inotify events into change records, over a fake tree: no
// kernel, no descriptors, so every case is exact.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "platform/platform-internal.h"

namespace {

constexpr DWORD s_dwNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// Directories by relative path with their entries; watches get wds from 1 in
// order, and a directory watched already its own again, as the kernel gives
// them. A path in mapRefusals is refused with that code, and one not in
// mapDirs with ERROR_FILE_NOT_FOUND, as the directory layer maps the
// kernel's errno values.
class FAKE_TREE : public INOTIFY_TREE {
public:
    int AddWatch(const std::string& strRel, uint32_t /*dwMask*/, DWORD* pdwError) override {
        auto it = mapRefusals.find(strRel);
        if (it != mapRefusals.end() || mapDirs.count(strRel) == 0) {
            *pdwError = it != mapRefusals.end() ? it->second : ERROR_FILE_NOT_FOUND;
            return -1;
        }
        if (WdOf(strRel) > 0) return WdOf(strRel);
        int wd = ++wdLast;
        mapWatched[wd] = strRel;
        return wd;
    }
    void RemoveWatch(int wd) override { mapWatched.erase(wd); }
    BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
              DWORD* pdwError) override {
        auto itRefusal = mapListRefusals.find(strRel);
        if (itRefusal != mapListRefusals.end()) {
            *pdwError = itRefusal->second;
            return FALSE;
        }
        auto it = mapDirs.find(strRel);
        if (it == mapDirs.end()) {
            *pdwError = ERROR_FILE_NOT_FOUND;
            return FALSE;
        }
        *pvecEntries = it->second;
        return TRUE;
    }
    void Skipped(const std::string& strRel, DWORD dwError) override {
        vecSkipped.push_back(strRel + ":" + std::to_string(dwError));
    }
    void RootMoved() override { cRootMoves++; }
    DWORD FindRoot(int /*wdRoot*/, uint32_t /*dwRootMask*/) override { return dwFindRoot; }
    // A directory renamed: its watch goes with it, as the kernel's does.
    void Rename(const std::string& strOld, const std::string& strNew) {
        for (auto& entry : mapWatched) {
            if (entry.second == strOld)
                entry.second = strNew;
            else if (entry.second.compare(0, strOld.size() + 1, strOld + "/") == 0)
                entry.second = strNew + entry.second.substr(strOld.size());
        }
    }
    int WdOf(const std::string& strRel) const {
        for (const auto& entry : mapWatched)
            if (entry.second == strRel) return entry.first;
        return -1;
    }

    std::map<std::string, std::vector<TREE_ENTRY>> mapDirs = {{"", {}}};
    std::map<std::string, DWORD> mapRefusals;      // of AddWatch
    std::map<std::string, DWORD> mapListRefusals;  // of List
    std::map<int, std::string> mapWatched;
    std::vector<std::string> vecSkipped;
    int cRootMoves = 0;
    DWORD dwFindRoot = ERROR_SUCCESS;  // what FindRoot answers
    int wdLast = 0;
};

// "ACTION name [dir]" for each queued record, so a case reads as a list.
std::vector<std::string> _Drain(INOTIFY_RECORDS& records) {
    static const char* const s_apszActions[] = {"?", "ADDED", "REMOVED", "MODIFIED", "OLD", "NEW"};
    std::vector<std::string> vec;
    for (const PENDING_RECORD& record : NotifyQueueRecords(records.Queue())) {
        std::string strName(record.strName.begin(), record.strName.end());
        vec.push_back(std::string(s_apszActions[record.dwAction <= 5 ? record.dwAction : 0]) + " " +
                      strName + (record.bDirectory ? " dir" : ""));
    }
    NotifyQueueClear(records.Queue());
    return vec;
}

// The name stays where it is: the cases give literals.
INOTIFY_EVENT _Ev(int wd, uint32_t dwMask, const char* pszName, uint32_t dwCookie = 0) {
    return INOTIFY_EVENT{wd, dwMask, dwCookie, pszName, strlen(pszName)};
}

std::string _NameOf(const INOTIFY_EVENT& event) {
    return std::string(event.pchName, event.cchName);
}

struct SEQUENCE_CASE {
    const char* pszName;
    DWORD dwFilter;
    std::vector<INOTIFY_EVENT> vecEvents;  // on the root (wd 1); Quiet() after them
    std::vector<std::string> vecExpected;
};

void PrintTo(const SEQUENCE_CASE& sequence, std::ostream* pOut) { *pOut << sequence.pszName; }

class InotifyRecordsSequenceTest : public ::testing::TestWithParam<SEQUENCE_CASE> {};

TEST_P(InotifyRecordsSequenceTest, TurnsEventsIntoRecords) {
    const SEQUENCE_CASE& sequence = GetParam();
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, sequence.dwFilter);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    for (const INOTIFY_EVENT& event : sequence.vecEvents) records.Event(event, tree);
    records.Quiet(tree);
    EXPECT_EQ(sequence.vecExpected, _Drain(records));
    EXPECT_EQ(NOTIFY_TRUSTED, records.Queue().eLoss);
}

const SEQUENCE_CASE s_aSequences[] = {
    {"MadeAndRemovedDirectoryKeepsItsKind",
     s_dwNames,
     {_Ev(1, IN_CREATE | IN_ISDIR, "d"), _Ev(1, IN_DELETE | IN_ISDIR, "d")},
     {"ADDED d dir", "REMOVED d dir"}},
    {"RenamePairBecomesOldAndNew",
     s_dwNames,
     {_Ev(1, IN_MOVED_FROM, "a", 7), _Ev(1, IN_MOVED_TO, "b", 7)},
     {"OLD a", "NEW b"}},
    {"LoneMovedOutHalfIsARemovalOnceQuiet",
     s_dwNames,
     {_Ev(1, IN_MOVED_FROM, "a", 7)},
     {"REMOVED a"}},
    {"AnotherEventSettlesAHeldHalfFirst",
     s_dwNames,
     {_Ev(1, IN_MOVED_FROM, "a", 7), _Ev(1, IN_CREATE, "c"), _Ev(1, IN_MOVED_TO, "b", 7)},
     {"REMOVED a", "ADDED c", "ADDED b"}},
    {"MovedInHalfWithAnotherCookieIsAnArrival",
     s_dwNames,
     {_Ev(1, IN_MOVED_FROM, "a", 7), _Ev(1, IN_MOVED_TO, "b", 8)},
     {"REMOVED a", "ADDED b"}},
    // The kernel's watch carries the union of every handle's mask, so a
    // handle hears of content changes it did not ask for.
    {"ContentChangeNotAskedForIsDropped", s_dwNames, {_Ev(1, IN_MODIFY, "f")}, {}},
    {"ContentChangeAskedFor",
     s_dwNames | FILE_NOTIFY_CHANGE_LAST_WRITE,
     {_Ev(1, IN_MODIFY, "f"), _Ev(1, IN_ATTRIB, "f")},
     {"MODIFIED f"}},
    {"DirectoryNamesOnly",
     FILE_NOTIFY_CHANGE_DIR_NAME,
     {_Ev(1, IN_CREATE, "f"), _Ev(1, IN_CREATE | IN_ISDIR, "d")},
     {"ADDED d dir"}},
    {"EventOfAnotherWdIsNotOurs", s_dwNames, {_Ev(9, IN_CREATE, "f")}, {}},
    // Found by the fuzzer: such a name would report an item elsewhere.
    {"NameWithASeparatorIsNotTaken", s_dwNames, {_Ev(1, IN_CREATE, "a/b")}, {}},
    {"NothingAfterTheRootIsGone",
     s_dwNames,
     {_Ev(1, IN_DELETE_SELF, ""), _Ev(1, IN_IGNORED, ""), _Ev(1, IN_CREATE, "late")},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, InotifyRecordsSequenceTest, ::testing::ValuesIn(s_aSequences),
                         CASE_NAME());

// The loss as the reader is told of it: a read that completes with 0 bytes,
// once what was queued before it is taken (by _Drain).
void _TellLoss(INOTIFY_RECORDS& records) {
    alignas(8) BYTE abBuffer[64];
    ASSERT_EQ(NOTIFY_LOSS_DUE, records.Queue().eLoss);
    ASSERT_EQ(0u, NotifyQueueCount(records.Queue()));
    EXPECT_EQ(0u, NotifyQueueComplete(records.Queue(), abBuffer, sizeof abBuffer,
                                      ReadDirectoryNotifyInformation));
    EXPECT_TRUE(records.AwaitsResync());
}

// The kernel kept what came before its overflow: that is delivered first,
// a held half among it as moved out. What it kept after its marker may stand
// before losses it never marked (its one marker was still unread), so none
// of it is queued, nor anything until the reader's read after the loss: its
// resync covers all of it, a second loss meanwhile too. From then on events
// make records again.
TEST(InotifyRecordsTest, NothingAfterTheMarkerIsQueuedUntilTheResync) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    records.Event(_Ev(1, IN_CREATE, "f"), tree);
    records.Event(_Ev(1, IN_MOVED_FROM, "a", 3), tree);
    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    records.Event(_Ev(1, IN_CREATE, "between"), tree);
    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    records.Event(_Ev(1, IN_CREATE, "after"), tree);
    records.Quiet(tree);
    EXPECT_FALSE(INOTIFY_RECORDS_PROBE::IsHolding(records));
    EXPECT_EQ((std::vector<std::string>{"ADDED f", "REMOVED a"}), _Drain(records));
    _TellLoss(records);

    // The reader's read after the loss comes late: a marker meanwhile is no
    // loss of its own, and a half held at the resync is not delivered.
    records.Event(_Ev(1, IN_CREATE, "late"), tree);
    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    records.Event(_Ev(1, IN_MOVED_FROM, "b", 4), tree);
    EXPECT_EQ(NOTIFY_LOSS_TOLD, records.Queue().eLoss);
    EXPECT_EQ(0u, NotifyQueueCount(records.Queue()));
    records.Resync(tree);
    EXPECT_FALSE(INOTIFY_RECORDS_PROBE::IsHolding(records));
    EXPECT_EQ(NOTIFY_TRUSTED, records.Queue().eLoss);
    EXPECT_EQ(std::vector<std::string>{}, _Drain(records));

    records.Event(_Ev(1, IN_MOVED_TO, "c", 4), tree);
    records.Event(_Ev(1, IN_CREATE, "trusted"), tree);
    EXPECT_EQ((std::vector<std::string>{"ADDED c", "ADDED trusted"}), _Drain(records));
    records.Resync(tree);  // no loss was told: nothing changes
    records.Event(_Ev(1, IN_DELETE, "trusted"), tree);
    EXPECT_EQ(std::vector<std::string>{"REMOVED trusted"}, _Drain(records));
}

void _Push(NOTIFY_QUEUE& queue, DWORD dwAction, const char* pszName) {
    NotifyQueuePush(queue, dwAction, FALSE, pszName, strlen(pszName));
}

// What a read completes with: the records before a loss (as many as fit),
// then the loss as 0 bytes, and nothing after it until the reader's read
// after it. A rename's old half whose new half was lost is not delivered
// alone; a record too big for the reader's buffer is a loss too.
TEST(NotifyQueueTest, CompletesWithTheKeptRecordsThenTheLossAndNothingAfterIt) {
    NOTIFY_QUEUE queue;
    _Push(queue, FILE_ACTION_ADDED, "kept1");
    _Push(queue, FILE_ACTION_ADDED, "kept2");
    _Push(queue, FILE_ACTION_RENAMED_OLD_NAME, "old");
    NotifyQueueOverflow(queue);
    _Push(queue, FILE_ACTION_ADDED, "later");

    // Room for one record only, so each read takes one.
    const DWORD cbOne = static_cast<DWORD>(NotifyRecordSize(ReadDirectoryNotifyInformation, 5));
    alignas(8) BYTE abBuffer[256];
    auto fnReads = [&] {
        std::vector<std::string> vecReads;
        for (int i = 0; i < 5 && NotifyQueueIsDue(queue); i++) {
            DWORD cb = NotifyQueueComplete(queue, abBuffer, cbOne, ReadDirectoryNotifyInformation);
            if (cb == 0) {
                vecReads.push_back("loss");
                continue;
            }
            const auto* pInfo = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(abBuffer);
            const WCHAR* pchName = pInfo->FileName;
            vecReads.emplace_back(pchName, pchName + pInfo->FileNameLength / sizeof(WCHAR));
        }
        return vecReads;
    };
    EXPECT_EQ((std::vector<std::string>{"kept1", "kept2", "loss"}), fnReads());
    EXPECT_EQ(NOTIFY_LOSS_TOLD, queue.eLoss);
    _Push(queue, FILE_ACTION_ADDED, "told1");
    NotifyQueueResume(queue);
    _Push(queue, FILE_ACTION_ADDED, "next1");
    _Push(queue, FILE_ACTION_ADDED, "too-long-for-one");
    _Push(queue, FILE_ACTION_ADDED, "next2");
    EXPECT_EQ((std::vector<std::string>{"next1", "loss"}), fnReads());
    EXPECT_EQ(NOTIFY_LOSS_TOLD, queue.eLoss);
}

// Takes the names of the records one read completes with (plain layout).
std::vector<std::string> _ReadNames(NOTIFY_QUEUE& queue, DWORD cbBuffer) {
    alignas(8) static BYTE s_abBuffer[4096];
    std::vector<std::string> vecNames;
    const DWORD cbDone =
        NotifyQueueComplete(queue, s_abBuffer, cbBuffer, ReadDirectoryNotifyInformation);
    for (DWORD ib = 0; ib < cbDone;) {
        const auto* pInfo = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(s_abBuffer + ib);
        vecNames.emplace_back(pInfo->FileName,
                              pInfo->FileName + pInfo->FileNameLength / sizeof(WCHAR));
        if (pInfo->NextEntryOffset == 0) break;
        ib += pInfo->NextEntryOffset;
    }
    return vecNames;
}

// A queue read a few records at a time while more keep coming never empties:
// what it delivered is dropped on the way, and every record still comes
// once, in order, with its own name; a lost rename's old half at its end
// goes too. A burst read to the end leaves no more room behind than a
// small one needs.
TEST(NotifyQueueTest, KeepsItsOrderWhileNeverEmptyAndGivesBackABurstsRoom) {
    NOTIFY_QUEUE queue;
    std::vector<std::string> vecPushed;
    auto fnPush = [&](DWORD dwAction) {
        char szName[16];
        snprintf(szName, sizeof szName, "n%05zu", vecPushed.size());
        _Push(queue, dwAction, szName);
        vecPushed.push_back(szName);
    };
    const DWORD cbThree =
        static_cast<DWORD>(3 * NotifyRecordSize(ReadDirectoryNotifyInformation, 6));
    std::vector<std::string> vecRead;
    for (int i = 0; i < 600; i++) fnPush(FILE_ACTION_ADDED);
    for (int iRound = 0; iRound < 500; iRound++) {
        fnPush(FILE_ACTION_ADDED);
        fnPush(FILE_ACTION_REMOVED);
        for (const std::string& strName : _ReadNames(queue, cbThree)) vecRead.push_back(strName);
        ASSERT_NE(0u, NotifyQueueCount(queue));
    }
    fnPush(FILE_ACTION_RENAMED_OLD_NAME);
    NotifyQueueOverflow(queue);
    vecPushed.pop_back();
    while (NotifyQueueCount(queue) != 0)
        for (const std::string& strName : _ReadNames(queue, cbThree)) vecRead.push_back(strName);
    EXPECT_EQ(vecPushed, vecRead);
    EXPECT_EQ(NOTIFY_LOSS_DUE, queue.eLoss);

    NOTIFY_QUEUE burst;
    for (int i = 0; i < 20000; i++) _Push(burst, FILE_ACTION_ADDED, "a-name-of-some-length");
    size_t cRead = 0;
    while (NotifyQueueCount(burst) != 0) cRead += _ReadNames(burst, 4096).size();
    EXPECT_EQ(20000u, cRead);
    EXPECT_LT(burst.vecRecords.capacity(), 20000u / 4);
    EXPECT_LT(burst.cchNameRoom, 20000u);
}

// Each record is written whole into a buffer that held anything before: the
// fields inotify has nothing for, and the padding, read 0.
TEST(NotifyQueueTest, WritesEveryByteOfARecord) {
    for (const auto eClass :
         {ReadDirectoryNotifyInformation, ReadDirectoryNotifyExtendedInformation}) {
        SCOPED_TRACE(eClass);
        const bool bExtended = eClass == ReadDirectoryNotifyExtendedInformation;
        NOTIFY_QUEUE queue;
        const char* const apszNames[] = {"a", "bb", "ccc", "dddd", "eeeee"};
        for (const char* pszName : apszNames)
            NotifyQueuePush(queue, FILE_ACTION_REMOVED, TRUE, pszName, strlen(pszName));
        alignas(8) BYTE abBuffer[1024];
        memset(abBuffer, 0xCD, sizeof abBuffer);
        const DWORD cbDone = NotifyQueueFill(queue, abBuffer, sizeof abBuffer, eClass);
        // Each record as it must read: zeros, but for its own fields.
        std::vector<BYTE> vecExpected;
        for (size_t i = 0; i < 5; i++) {
            const size_t cchName = strlen(apszNames[i]);
            const size_t cbRecord = NotifyRecordSize(eClass, cchName);
            std::vector<BYTE> vecRecord(cbRecord, 0);
            const DWORD dwNext = i + 1 < 5 ? static_cast<DWORD>(cbRecord) : 0;
            const DWORD dwAction = FILE_ACTION_REMOVED;
            const DWORD cbName = static_cast<DWORD>(cchName * sizeof(WCHAR));
            const DWORD dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
            const std::wstring strName(apszNames[i], apszNames[i] + cchName);
            memcpy(&vecRecord[0], &dwNext, sizeof dwNext);
            memcpy(&vecRecord[4], &dwAction, sizeof dwAction);
            if (bExtended) {
                memcpy(&vecRecord[offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes)],
                       &dwAttributes, sizeof dwAttributes);
                memcpy(&vecRecord[offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength)],
                       &cbName, sizeof cbName);
                memcpy(&vecRecord[offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)],
                       strName.data(), cbName);
            } else {
                memcpy(&vecRecord[offsetof(FILE_NOTIFY_INFORMATION, FileNameLength)], &cbName,
                       sizeof cbName);
                memcpy(&vecRecord[offsetof(FILE_NOTIFY_INFORMATION, FileName)], strName.data(),
                       cbName);
            }
            vecExpected.insert(vecExpected.end(), vecRecord.begin(), vecRecord.end());
        }
        ASSERT_EQ(vecExpected.size(), cbDone);
        EXPECT_EQ(vecExpected, std::vector<BYTE>(abBuffer, abBuffer + cbDone));
        EXPECT_EQ(0u, NotifyQueueCount(queue));
    }
}

// A subtree watch over a tree that is already as the events leave it, as
// the kernel's events are handled only after the changes they tell of.
struct SUBTREE_CASE {
    const char* pszName;
    std::map<std::string, std::vector<TREE_ENTRY>> mapBefore;  // at the start
    std::map<std::string, std::vector<TREE_ENTRY>> mapAfter;   // when the events come
    std::map<std::string, DWORD> mapRefusals;                  // of AddWatch, after the start
    std::vector<INOTIFY_EVENT> vecEvents;  // s_evQuiet: the kernel has nothing more for now
    std::vector<std::string> vecExpected;
    std::vector<std::string> vecWatched;  // every directory watched at the end
    std::vector<std::string> vecSkipped;
    // Renames whose events do not reach us (a directory moved into one
    // whose watch came later), applied to the tree before the events come.
    std::vector<std::pair<std::string, std::string>> vecUnseenRenames = {};
};

const INOTIFY_EVENT s_evQuiet = _Ev(0, 0, "(quiet)");

void PrintTo(const SUBTREE_CASE& sequence, std::ostream* pOut) { *pOut << sequence.pszName; }

class InotifyRecordsSubtreeTest : public ::testing::TestWithParam<SUBTREE_CASE> {};

TEST_P(InotifyRecordsSubtreeTest, FollowsTheTree) {
    const SUBTREE_CASE& sequence = GetParam();
    FAKE_TREE tree;
    tree.mapDirs = sequence.mapBefore;
    INOTIFY_RECORDS records(TRUE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    // The kernel's watches followed every rename before its events come.
    for (const auto& rename : sequence.vecUnseenRenames) tree.Rename(rename.first, rename.second);
    std::string strMovedFrom;
    for (const INOTIFY_EVENT& event : sequence.vecEvents) {
        auto it = tree.mapWatched.find(event.wd);
        if (it == tree.mapWatched.end() || !(event.dwMask & IN_ISDIR)) continue;
        const std::string strPath =
            it->second.empty() ? _NameOf(event) : it->second + "/" + _NameOf(event);
        if (event.dwMask & IN_MOVED_FROM) strMovedFrom = strPath;
        if ((event.dwMask & IN_MOVED_TO) && !strMovedFrom.empty())
            tree.Rename(strMovedFrom, strPath);
    }
    tree.mapDirs = sequence.mapAfter;
    tree.mapRefusals = sequence.mapRefusals;
    for (const INOTIFY_EVENT& event : sequence.vecEvents) {
        if (_NameOf(event) == _NameOf(s_evQuiet))
            records.Quiet(tree);
        else
            records.Event(event, tree);
    }
    records.Quiet(tree);
    EXPECT_EQ(sequence.vecExpected, _Drain(records));
    std::vector<std::string> vecWatched;
    for (const auto& entry : INOTIFY_RECORDS_PROBE::Watches(records)) {
        vecWatched.push_back(entry.second);
        EXPECT_EQ(tree.WdOf(entry.second), entry.first) << "stale path " << entry.second;
    }
    std::sort(vecWatched.begin(), vecWatched.end());
    EXPECT_EQ(sequence.vecWatched, vecWatched);
    EXPECT_EQ(sequence.vecSkipped, tree.vecSkipped);
}

const SUBTREE_CASE s_aSubtreeCases[] = {
    // Its watch is asked for under the name it had when made: the rename
    // that follows adds it under the new one, and lists what it holds.
    {"MadeAndRenamedBeforeItsWatch",
     {{"", {}}},
     {{"", {{"f", TRUE}}}, {"f", {{"g", FALSE}}}},
     {},
     {_Ev(1, IN_CREATE | IN_ISDIR, "t"), _Ev(1, IN_MOVED_FROM | IN_ISDIR, "t", 5),
      _Ev(1, IN_MOVED_TO | IN_ISDIR, "f", 5)},
     {"ADDED t dir", "OLD t dir", "NEW f dir", "ADDED f/g"},
     {"", "f"},
     {}},
    {"MadeAndRenamedInALaterRead",
     {{"", {}}},
     {{"", {{"f", TRUE}}}, {"f", {}}},
     {},
     {_Ev(1, IN_CREATE | IN_ISDIR, "t"), s_evQuiet, _Ev(1, IN_MOVED_FROM | IN_ISDIR, "t", 5),
      _Ev(1, IN_MOVED_TO | IN_ISDIR, "f", 5)},
     {"ADDED t dir", "OLD t dir", "NEW f dir"},
     {"", "f"},
     {}},
    // Made in a watched directory that is renamed at once: both its name
    // and its parent's change before its watch is added.
    {"MadeInsideOneRenamedAtOnce",
     {{"", {{"a", TRUE}}}, {"a", {}}},
     {{"", {{"b", TRUE}}}, {"b", {{"t", TRUE}}}, {"b/t", {{"x", FALSE}}}},
     {},
     {_Ev(2, IN_CREATE | IN_ISDIR, "t"), _Ev(1, IN_MOVED_FROM | IN_ISDIR, "a", 3),
      _Ev(1, IN_MOVED_TO | IN_ISDIR, "b", 3)},
     {"ADDED a/t dir", "OLD a dir", "NEW b dir", "ADDED b/t/x"},
     {"", "b", "b/t"},
     {}},
    // Made, and renamed within the new directory before that one was listed:
    // the listing finds it under its new name.
    {"RenamedInsideBeforeItsListing",
     {{"", {}}},
     {{"", {{"n", TRUE}}}, {"n", {{"s2", TRUE}}}, {"n/s2", {}}},
     {},
     {_Ev(1, IN_CREATE | IN_ISDIR, "n"), _Ev(2, IN_CREATE | IN_ISDIR, "s"),
      _Ev(2, IN_MOVED_FROM | IN_ISDIR, "s", 4), _Ev(2, IN_MOVED_TO | IN_ISDIR, "s2", 4)},
     {"ADDED n dir", "ADDED n/s2 dir", "ADDED n/s dir", "OLD n/s dir", "NEW n/s2 dir"},
     {"", "n", "n/s2"},
     {}},
    // As on Windows, a tree moved in is announced by its top alone.
    {"MovedInBringsItsContentsUnannounced",
     {{"", {}}},
     {{"", {{"m", TRUE}}}, {"m", {{"s", TRUE}, {"f", FALSE}}}, {"m/s", {}}},
     {},
     {_Ev(1, IN_MOVED_TO | IN_ISDIR, "m", 9)},
     {"ADDED m dir"},
     {"", "m", "m/s"},
     {}},
    // Moved into a directory made and renamed at once, before that one's
    // watch could tell of it: found by the listing of the new directory,
    // it keeps its watches, and its moving out of its old place is no
    // leaving of the tree.
    {"MovedIntoOneMadeAndRenamedAtOnce",
     {{"", {{"x", TRUE}}}, {"x", {{"k", TRUE}}}, {"x/k", {}}},
     {{"", {{"dr", TRUE}}}, {"dr", {{"n", TRUE}}}, {"dr/n", {{"k", TRUE}}}, {"dr/n/k", {}}},
     {},
     {_Ev(1, IN_CREATE | IN_ISDIR, "d"), _Ev(1, IN_MOVED_FROM | IN_ISDIR, "d", 1),
      _Ev(1, IN_MOVED_TO | IN_ISDIR, "dr", 1), _Ev(1, IN_MOVED_FROM | IN_ISDIR, "x", 2)},
     {"ADDED d dir", "OLD d dir", "NEW dr dir", "ADDED dr/n dir", "ADDED dr/n/k dir",
      "REMOVED x dir"},
     {"", "dr", "dr/n", "dr/n/k"},
     {},
     {{"x", "dr/n"}}},
    // Made, moved out, and another directory renamed to its name, all
    // before the watch was asked for: the one found there stays, and what
    // it holds is listed under the name it was found by.
    {"MadeMovedOutAndReplacedByARename",
     {{"", {{"x", TRUE}}}, {"x", {{"k", TRUE}}}, {"x/k", {}}},
     {{"", {{"t", TRUE}}}, {"t", {{"k", TRUE}}}, {"t/k", {}}},
     {},
     {_Ev(1, IN_CREATE | IN_ISDIR, "t"), _Ev(1, IN_MOVED_FROM | IN_ISDIR, "t", 5), s_evQuiet,
      _Ev(1, IN_MOVED_FROM | IN_ISDIR, "x", 6), _Ev(1, IN_MOVED_TO | IN_ISDIR, "t", 6)},
     {"ADDED t dir", "ADDED t/k dir", "REMOVED t dir", "OLD x dir", "NEW t dir"},
     {"", "t", "t/k"},
     {}},
    // Taken for one that left (its moved-in half went to a directory whose
    // watch came too late), then renamed within the tree: it is watched
    // again under the name the rename gives it.
    {"RenamedAfterItWasTakenForOneThatLeft",
     {{"", {{"a", TRUE}, {"t", TRUE}}}, {"a", {}}, {"t", {}}},
     {{"", {{"t", TRUE}, {"z", TRUE}}}, {"t", {}}, {"z", {}}},
     {},
     {_Ev(1, IN_MOVED_FROM | IN_ISDIR, "a", 1), s_evQuiet,
      _Ev(3, IN_MOVED_FROM | IN_ISDIR, "a2", 3), _Ev(1, IN_MOVED_TO | IN_ISDIR, "z", 3)},
     {"REMOVED a dir", "OLD t/a2 dir", "NEW z dir"},
     {"", "t", "z"},
     {}},
    // Every reason but its being gone is worth a word: no watch left,
    // permission, a path longer than the kernel takes.
    {"UnwatchableIsSkippedWithItsReason",
     {{"", {}}},
     {{"", {{"full", TRUE}, {"locked", TRUE}, {"deep", TRUE}, {"gone", TRUE}}},
      {"full", {}},
      {"locked", {}},
      {"deep", {}}},
     {{"full", ERROR_NO_SYSTEM_RESOURCES},
      {"locked", ERROR_ACCESS_DENIED},
      {"deep", ERROR_FILENAME_EXCED_RANGE}},
     {_Ev(1, IN_CREATE | IN_ISDIR, "full"), _Ev(1, IN_CREATE | IN_ISDIR, "locked"),
      _Ev(1, IN_CREATE | IN_ISDIR, "deep"), _Ev(1, IN_CREATE | IN_ISDIR, "gone")},
     {"ADDED full dir", "ADDED locked dir", "ADDED deep dir", "ADDED gone dir"},
     {""},
     {"full:1450", "locked:5", "deep:206"}},
};

INSTANTIATE_TEST_SUITE_P(Subtree, InotifyRecordsSubtreeTest, ::testing::ValuesIn(s_aSubtreeCases),
                         CASE_NAME());

// The root's own rename is handed to the tree, which follows it; a plain
// watch adds no watch by path and has no need to.
TEST(InotifyRecordsTest, RootMoveIsHandedToTheTreeAndSettlesNothing) {
    for (BOOL bSubtree : {FALSE, TRUE}) {
        FAKE_TREE tree;
        INOTIFY_RECORDS records(bSubtree, s_dwNames);
        ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
        records.Event(_Ev(1, IN_MOVED_FROM, "a", 3), tree);
        records.Event(_Ev(1, IN_MOVE_SELF, ""), tree);
        records.Event(_Ev(1, IN_MOVED_TO, "b", 3), tree);
        EXPECT_EQ(bSubtree ? 1 : 0, tree.cRootMoves);
        EXPECT_EQ((std::vector<std::string>{"OLD a", "NEW b"}), _Drain(records));
        EXPECT_FALSE(records.IsGone());
    }
}

// After a loss anything may have happened below: at the resync the tree is
// walked afresh, so a directory made in the lost window is watched, one
// renamed keeps its wd under its new name (a change in it later comes under
// that name), and the watch of one removed goes. The reader looks afresh
// itself, so the walk reports nothing; what was queued before the loss
// stays.
TEST(InotifyRecordsTest, TheResyncRebuildsTheSubtreesWatches) {
    FAKE_TREE tree;
    tree.mapDirs = {{"", {{"a", TRUE}, {"b", TRUE}}}, {"a", {}}, {"b", {}}};
    INOTIFY_RECORDS records(TRUE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    const int wdA = tree.WdOf("a");
    const int wdB = tree.WdOf("b");
    ASSERT_GT(wdA, 0);
    ASSERT_GT(wdB, 0);

    records.Event(_Ev(1, IN_CREATE, "kept"), tree);
    tree.mapDirs = {{"", {{"c", TRUE}, {"d", TRUE}}}, {"c", {}}, {"d", {{"e", TRUE}}}, {"d/e", {}}};
    tree.mapWatched[wdA] = "c";  // the kernel's watch followed the rename
    tree.mapWatched.erase(wdB);  // and the removed directory's went with it
    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    records.Quiet(tree);
    EXPECT_EQ(std::vector<std::string>{"ADDED kept"}, _Drain(records));
    _TellLoss(records);
    records.Resync(tree);

    std::map<int, std::string> mapWatches(INOTIFY_RECORDS_PROBE::Watches(records).begin(),
                                          INOTIFY_RECORDS_PROBE::Watches(records).end());
    EXPECT_EQ((std::map<int, std::string>{
                  {1, ""}, {wdA, "c"}, {tree.WdOf("d"), "d"}, {tree.WdOf("d/e"), "d/e"}}),
              mapWatches);
    records.Event(_Ev(wdA, IN_CREATE, "x"), tree);
    records.Event(_Ev(tree.WdOf("d/e"), IN_CREATE, "y"), tree);
    EXPECT_EQ((std::vector<std::string>{"ADDED c/x", "ADDED d/e/y"}), _Drain(records));
}

// A root not found after a loss (removed, or another directory at its place)
// is gone for good: nothing of the tree at its place is walked or watched,
// no event makes a record, and the code says why, for every read to come.
TEST(InotifyRecordsTest, ARootNotFoundAfterTheLossIsNeverWalked) {
    for (const DWORD dwLost : {DWORD{ERROR_PATH_NOT_FOUND}, DWORD{ERROR_FILE_INVALID}}) {
        SCOPED_TRACE(dwLost);
        FAKE_TREE tree;
        tree.mapDirs = {{"", {{"a", TRUE}}}, {"a", {}}};
        INOTIFY_RECORDS records(TRUE, s_dwNames);
        ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
        EXPECT_EQ(ERROR_SUCCESS, records.RootLost());

        records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
        tree.mapDirs = {{"", {{"stranger", TRUE}}}, {"stranger", {}}};
        tree.dwFindRoot = dwLost;
        _TellLoss(records);
        records.Resync(tree);

        EXPECT_EQ(dwLost, records.RootLost());
        EXPECT_TRUE(records.IsGone());
        EXPECT_LT(tree.WdOf("stranger"), 0) << "the directory at the root's place was watched";
        records.Event(_Ev(1, IN_CREATE, "late"), tree);
        EXPECT_EQ(std::vector<std::string>{}, _Drain(records));
    }
}

// What the kernel kept after its marker moved a subtree out, and its move
// back was lost unmarked: the move out still lets go of the subtree's
// watches (no record), and the resync's walk watches it again where it is.
// A directory made after the marker is watched at once, its events as the
// rest unrecorded until the resync.
TEST(InotifyRecordsTest, ASubtreeMovedOutAfterTheMarkerAndBackUnheardIsWatchedAgain) {
    FAKE_TREE tree;
    tree.mapDirs = {{"", {{"s", TRUE}}}, {"s", {{"t", TRUE}}}, {"s/t", {}}};
    INOTIFY_RECORDS records(TRUE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    const int wdS = tree.WdOf("s");
    const int wdT = tree.WdOf("s/t");

    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    tree.mapDirs["n"] = {};
    tree.mapDirs[""] = {{"s", TRUE}, {"n", TRUE}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "n"), tree);
    EXPECT_GT(tree.WdOf("n"), 0) << "a directory made after the marker is watched";
    records.Event(_Ev(1, IN_MOVED_FROM | IN_ISDIR, "s", 7), tree);
    records.Quiet(tree);  // its partner was lost
    EXPECT_EQ(0u, INOTIFY_RECORDS_PROBE::Watches(records).count(wdS));
    EXPECT_EQ(0u, INOTIFY_RECORDS_PROBE::Watches(records).count(wdT));
    _TellLoss(records);
    records.Resync(tree);

    const auto& mapWatches = INOTIFY_RECORDS_PROBE::Watches(records);
    ASSERT_EQ(1u, mapWatches.count(tree.WdOf("s/t")));
    EXPECT_EQ("s/t", mapWatches.at(tree.WdOf("s/t")));
    EXPECT_EQ("n", mapWatches.at(tree.WdOf("n")));
    records.Event(_Ev(tree.WdOf("s/t"), IN_CREATE, "f"), tree);
    EXPECT_EQ(std::vector<std::string>{"ADDED s/t/f"}, _Drain(records));
}

TEST(InotifyRecordsTest, RootGoneIsReportedAndAHeldHalfSettled) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    records.Event(_Ev(1, IN_MOVED_FROM, "a", 3), tree);
    records.Event(_Ev(1, IN_DELETE_SELF, ""), tree);
    EXPECT_TRUE(records.IsGone());
    EXPECT_EQ(std::vector<std::string>{"REMOVED a"}, _Drain(records));
}

// A subtree: a directory made later is watched and what it already holds is
// listed; one renamed keeps its watches under the new name; one moved out
// lets them go.
TEST(InotifyRecordsTest, SubtreeFollowsNewRenamedAndLeavingDirectories) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(TRUE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    tree.mapDirs["n"] = {{"m", TRUE}, {"f", FALSE}};
    tree.mapDirs["n/m"] = {{"g", FALSE}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "n"), tree);
    EXPECT_EQ(
        (std::vector<std::string>{"ADDED n dir", "ADDED n/m dir", "ADDED n/f", "ADDED n/m/g"}),
        _Drain(records));
    const int wdM = tree.WdOf("n/m");
    ASSERT_GT(wdM, 0);

    records.Event(_Ev(1, IN_MOVED_FROM | IN_ISDIR, "n", 5), tree);
    records.Event(_Ev(1, IN_MOVED_TO | IN_ISDIR, "z", 5), tree);
    records.Event(_Ev(wdM, IN_CREATE, "later"), tree);
    EXPECT_EQ((std::vector<std::string>{"OLD n dir", "NEW z dir", "ADDED z/m/later"}),
              _Drain(records));

    records.Event(_Ev(1, IN_MOVED_FROM | IN_ISDIR, "z", 6), tree);
    records.Quiet(tree);
    EXPECT_EQ(std::vector<std::string>{"REMOVED z dir"}, _Drain(records));
    EXPECT_EQ(-1, tree.WdOf("n/m")) << "the watch of a directory that left was kept";
    EXPECT_EQ(1u, tree.mapWatched.size());
    records.Event(_Ev(wdM, IN_CREATE, "elsewhere"), tree);
    EXPECT_EQ(std::vector<std::string>{}, _Drain(records));
}

// A directory the kernel has no watch left for, or that we may not watch or
// open, is left out with a word; the rest of the subtree is watched on and
// nothing is lost but what is inside it.
TEST(InotifyRecordsTest, UnwatchableNewDirectoriesAreSkippedWithoutOverflow) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(TRUE, s_dwNames);
    ASSERT_EQ(ERROR_SUCCESS, records.Start(tree));
    tree.mapDirs["a"] = {{"full", TRUE}, {"locked", TRUE}, {"ok", TRUE}};
    tree.mapDirs["a/ok"] = {{"f", FALSE}};
    tree.mapRefusals = {{"a/full", ERROR_NO_SYSTEM_RESOURCES},
                        {"a/locked", ERROR_ACCESS_DENIED},
                        {"gone", ERROR_FILE_NOT_FOUND}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "a"), tree);
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "gone"), tree);
    tree.mapRefusals = {{"b", ERROR_NO_SYSTEM_RESOURCES}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "b"), tree);
    // Its watch is allowed, but not its listing.
    tree.mapRefusals.clear();
    tree.mapListRefusals = {{"unreadable", ERROR_ACCESS_DENIED}};
    tree.mapDirs["unreadable"] = {};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "unreadable"), tree);

    EXPECT_EQ(NOTIFY_TRUSTED, records.Queue().eLoss);
    EXPECT_EQ((std::vector<std::string>{"a/full:1450", "a/locked:5", "b:1450", "unreadable:5"}),
              tree.vecSkipped);
    EXPECT_NE(-1, tree.WdOf("a/ok"));
    EXPECT_EQ(-1, tree.WdOf("unreadable")) << "a directory left out is still watched";
    EXPECT_EQ((std::vector<std::string>{"ADDED a dir", "ADDED a/full dir", "ADDED a/locked dir",
                                        "ADDED a/ok dir", "ADDED a/ok/f", "ADDED gone dir",
                                        "ADDED b dir", "ADDED unreadable dir"}),
              _Drain(records));
}

TEST(InotifyRecordsTest, StartFailsOnlyWhenTheKernelRunsOutAndLeavesNoWatch) {
    struct START_CASE {
        const char* pszRefused;
        DWORD dwRefusal;
        DWORD dwExpected;
        std::vector<std::string> vecSkipped;
    } aCases[] = {
        {"", ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, {}},
        {"s/t", ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES, {}},
        {"s/t", ERROR_ACCESS_DENIED, ERROR_SUCCESS, {"s/t:5"}},
        {"s/t", ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, {}},
        {"s/t", ERROR_PATH_NOT_FOUND, ERROR_SUCCESS, {}},
    };
    for (const START_CASE& startCase : aCases) {
        FAKE_TREE tree;
        tree.mapDirs = {{"", {{"s", TRUE}}}, {"s", {{"t", TRUE}}}, {"s/t", {}}};
        tree.mapRefusals = {{startCase.pszRefused, startCase.dwRefusal}};
        INOTIFY_RECORDS records(TRUE, s_dwNames);
        EXPECT_EQ(startCase.dwExpected, records.Start(tree)) << startCase.pszRefused;
        EXPECT_EQ(startCase.vecSkipped, tree.vecSkipped) << startCase.pszRefused;
        if (startCase.dwExpected != ERROR_SUCCESS) {
            EXPECT_TRUE(tree.mapWatched.empty()) << "a half-made watch was kept";
        }
    }
}

// The records are handed codes, which the directory layer maps from the
// errno of inotify_add_watch: a kernel out of watches is one code whichever
// way it says so, and the two ways of a directory gone are the ones a walk
// takes for a directory that moved on.
TEST(InotifyRecordsTest, WatchErrnoValuesMapToTheCodesTheWalkKnows) {
    const struct {
        int iErrno;
        DWORD dwExpected;
    } aCases[] = {
        {ENOSPC, ERROR_NO_SYSTEM_RESOURCES},
        {ENOMEM, ERROR_NO_SYSTEM_RESOURCES},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {POSIX_ERRNO_INSTANCE_LIMIT, ERROR_NOT_ENOUGH_QUOTA},
    };
    for (const auto& mapping : aCases)
        EXPECT_EQ(mapping.dwExpected, PosixErrorFromWatchErrno(mapping.iErrno)) << mapping.iErrno;
}

TEST(InotifyParseEventsTest, TakesWholeEventsAndNamesUpToTheirNul) {
    std::vector<char> vecBytes;
    auto fnPut = [&vecBytes](int wd, uint32_t dwMask, const std::string& strPaddedName) {
        struct inotify_event header = {};
        header.wd = wd;
        header.mask = dwMask;
        header.len = static_cast<uint32_t>(strPaddedName.size());
        const char* pb = reinterpret_cast<const char*>(&header);
        vecBytes.insert(vecBytes.end(), pb, pb + sizeof header);
        vecBytes.insert(vecBytes.end(), strPaddedName.begin(), strPaddedName.end());
    };
    fnPut(1, IN_CREATE, std::string("abc\0\0\0\0\0", 8));
    fnPut(2, IN_DELETE_SELF, "");
    fnPut(3, IN_CREATE, "nonul");
    // A last event whose name runs past the bytes read is not taken.
    fnPut(4, IN_CREATE, std::string("cut\0", 4));
    vecBytes.resize(vecBytes.size() - 2);

    std::vector<std::string> vecSeen;
    InotifyParseEvents(vecBytes.data(), vecBytes.size(), [&vecSeen](const INOTIFY_EVENT& event) {
        vecSeen.push_back(std::to_string(event.wd) + ":" + _NameOf(event));
    });
    EXPECT_EQ((std::vector<std::string>{"1:abc", "2:", "3:nonul"}), vecSeen);
}

}  // namespace
