// The turning of inotify events into change records, over a fake tree: no
// kernel, no descriptors, so every case is exact.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/inotify.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform-internal.h"

namespace {

constexpr DWORD s_dwNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

// Directories by relative path with their entries; watches get wds from 1 in
// order. A path in mapRefusals is refused with that errno.
class FAKE_TREE : public INOTIFY_TREE {
public:
    int AddWatch(const std::string& strRel, uint32_t /*dwMask*/, int* piError) override {
        auto it = mapRefusals.find(strRel);
        if (it != mapRefusals.end()) {
            *piError = it->second;
            return -1;
        }
        int wd = ++wdLast;
        mapWatched[wd] = strRel;
        return wd;
    }
    void RemoveWatch(int wd) override { mapWatched.erase(wd); }
    BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
              int* piError) override {
        auto itRefusal = mapListRefusals.find(strRel);
        if (itRefusal != mapListRefusals.end()) {
            *piError = itRefusal->second;
            return FALSE;
        }
        auto it = mapDirs.find(strRel);
        if (it == mapDirs.end()) {
            *piError = ENOENT;
            return FALSE;
        }
        *pvecEntries = it->second;
        return TRUE;
    }
    void Skipped(const std::string& strRel, DWORD dwError) override {
        vecSkipped.push_back(strRel + ":" + std::to_string(dwError));
    }
    int WdOf(const std::string& strRel) const {
        for (const auto& entry : mapWatched)
            if (entry.second == strRel) return entry.first;
        return -1;
    }

    std::map<std::string, std::vector<TREE_ENTRY>> mapDirs = {{"", {}}};
    std::map<std::string, int> mapRefusals;      // of AddWatch
    std::map<std::string, int> mapListRefusals;  // of List
    std::map<int, std::string> mapWatched;
    std::vector<std::string> vecSkipped;
    int wdLast = 0;
};

// "ACTION name [dir]" for each queued record, so a case reads as a list.
std::vector<std::string> _Drain(INOTIFY_RECORDS& records) {
    static const char* const s_apszActions[] = {"?", "ADDED", "REMOVED", "MODIFIED", "OLD", "NEW"};
    std::vector<std::string> vec;
    for (const PENDING_RECORD& record : records.Queue().dequeRecords) {
        std::string strName(record.strName.begin(), record.strName.end());
        vec.push_back(std::string(s_apszActions[record.dwAction <= 5 ? record.dwAction : 0]) + " " +
                      strName + (record.bDirectory ? " dir" : ""));
    }
    records.Queue().dequeRecords.clear();
    return vec;
}

INOTIFY_EVENT _Ev(int wd, uint32_t dwMask, const std::string& strName, uint32_t dwCookie = 0) {
    return INOTIFY_EVENT{wd, dwMask, dwCookie, strName};
}

struct SEQUENCE_CASE {
    const char* pszName;
    DWORD dwFilter;
    std::vector<INOTIFY_EVENT> vecEvents;  // on the root (wd 1); Quiet() after them
    std::vector<std::string> vecExpected;
};

class InotifyRecordsSequenceTest : public ::testing::TestWithParam<SEQUENCE_CASE> {};

TEST_P(InotifyRecordsSequenceTest, TurnsEventsIntoRecords) {
    const SEQUENCE_CASE& sequence = GetParam();
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, sequence.dwFilter);
    ASSERT_EQ(0, records.Start(tree));
    for (const INOTIFY_EVENT& event : sequence.vecEvents) records.Event(event, tree);
    records.Quiet(tree);
    EXPECT_EQ(sequence.vecExpected, _Drain(records));
    EXPECT_FALSE(records.Queue().bOverflow);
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
                         [](const ::testing::TestParamInfo<SEQUENCE_CASE>& param) {
                             return param.param.pszName;
                         });

TEST(InotifyRecordsTest, OverflowLosesWhatIsQueuedAndAHeldHalf) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, s_dwNames);
    ASSERT_EQ(0, records.Start(tree));
    records.Event(_Ev(1, IN_CREATE, "f"), tree);
    records.Event(_Ev(1, IN_MOVED_FROM, "a", 3), tree);
    records.Event(_Ev(-1, IN_Q_OVERFLOW, ""), tree);
    records.Quiet(tree);
    EXPECT_TRUE(records.Queue().bOverflow);
    EXPECT_EQ(std::vector<std::string>{}, _Drain(records));
}

TEST(InotifyRecordsTest, RootGoneIsReportedAndAHeldHalfSettled) {
    FAKE_TREE tree;
    INOTIFY_RECORDS records(FALSE, s_dwNames);
    ASSERT_EQ(0, records.Start(tree));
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
    ASSERT_EQ(0, records.Start(tree));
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
    ASSERT_EQ(0, records.Start(tree));
    tree.mapDirs["a"] = {{"full", TRUE}, {"locked", TRUE}, {"ok", TRUE}};
    tree.mapDirs["a/ok"] = {{"f", FALSE}};
    tree.mapRefusals = {{"a/full", ENOSPC}, {"a/locked", EACCES}, {"gone", ENOENT}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "a"), tree);
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "gone"), tree);
    tree.mapRefusals = {{"b", ENOMEM}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "b"), tree);
    // Its watch is allowed, but not its listing.
    tree.mapRefusals.clear();
    tree.mapListRefusals = {{"unreadable", EACCES}};
    records.Event(_Ev(1, IN_CREATE | IN_ISDIR, "unreadable"), tree);

    EXPECT_FALSE(records.Queue().bOverflow);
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
        int iErrno;
        int iExpected;
        std::vector<std::string> vecSkipped;
    } aCases[] = {
        {"", ENOENT, ENOENT, {}},
        {"s/t", ENOSPC, ENOSPC, {}},
        {"s/t", EACCES, 0, {"s/t:5"}},
        {"s/t", ENOENT, 0, {}},
    };
    for (const START_CASE& startCase : aCases) {
        FAKE_TREE tree;
        tree.mapDirs = {{"", {{"s", TRUE}}}, {"s", {{"t", TRUE}}}, {"s/t", {}}};
        tree.mapRefusals = {{startCase.pszRefused, startCase.iErrno}};
        INOTIFY_RECORDS records(TRUE, s_dwNames);
        EXPECT_EQ(startCase.iExpected, records.Start(tree)) << startCase.pszRefused;
        EXPECT_EQ(startCase.vecSkipped, tree.vecSkipped) << startCase.pszRefused;
        if (startCase.iExpected != 0) {
            EXPECT_TRUE(tree.mapWatched.empty()) << "a half-made watch was kept";
        }
    }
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
        vecSeen.push_back(std::to_string(event.wd) + ":" + event.strName);
    });
    EXPECT_EQ((std::vector<std::string>{"1:abc", "2:", "3:nonul"}), vecSeen);
}

}  // namespace
