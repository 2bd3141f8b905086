// What one read of a watched directory reports for each kind of change, and
// how records that do not fit its buffer come: later, or as an overflow. The
// directory is read by a worker thread that sleeps alertably as the
// program's does.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "case_name.h"
#include "dirwatch_test_support.h"

namespace {

// Each case: what is there before the watch, what is done while it runs, the
// records that must come one right after the other, and records that must
// not come at all. A marker file made at the end shows when everything done
// before it has been reported.
struct CHANGE_CASE {
    const char* pszName;
    DWORD dwFilter;
    std::function<void(DirWatchTest&)> fnBefore;
    std::function<void(DirWatchTest&)> fnChange;
    std::vector<RECORD> vecExpected;
    std::vector<RECORD> vecAbsent;
};

void PrintTo(const CHANGE_CASE& change, std::ostream* pOut) { *pOut << change.pszName; }

class DirWatchChangeTest : public DirWatchTest,
                           public ::testing::WithParamInterface<CHANGE_CASE> {};

TEST_P(DirWatchChangeTest, ReportsTheChange) {
    const CHANGE_CASE& change = GetParam();
    if (change.fnBefore) change.fnBefore(*this);
    DIR_WATCHER watcher(W(), FALSE, change.dwFilter);
    change.fnChange(*this);
    Touch(W("zz-marker"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "zz-marker"}))
        << ::testing::PrintToString(watcher.Records());

    std::vector<RECORD> vecRecords = watcher.Records();
    auto it = std::search(vecRecords.begin(), vecRecords.end(), change.vecExpected.begin(),
                          change.vecExpected.end());
    EXPECT_NE(vecRecords.end(), it) << "expected " << ::testing::PrintToString(change.vecExpected)
                                    << " in " << ::testing::PrintToString(vecRecords);
    for (const RECORD& absent : change.vecAbsent)
        EXPECT_FALSE(Contains(vecRecords, absent)) << absent;
}

const CHANGE_CASE s_aChangeCases[] = {
    {"CreateFile",
     s_dwNames,
     nullptr,
     [](DirWatchTest& t) { Touch(t.W("new.txt")); },
     {{FILE_ACTION_ADDED, "new.txt"}},
     {}},
    {"MakeDirectory",
     s_dwNames,
     nullptr,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755)); },
     {{FILE_ACTION_ADDED, "d"}},
     {}},
    {"DirectoryNotReportedWithoutDirNameFilter",
     FILE_NOTIFY_CHANGE_FILE_NAME,
     nullptr,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755)); },
     {},
     {{FILE_ACTION_ADDED, "d"}}},
    {"DeleteFile",
     s_dwNames,
     [](DirWatchTest& t) { Touch(t.W("old.txt")); },
     [](DirWatchTest& t) { ASSERT_EQ(0, unlink(t.W("old.txt").c_str())); },
     {{FILE_ACTION_REMOVED, "old.txt"}},
     {}},
    {"RenameWithin",
     s_dwNames,
     [](DirWatchTest& t) { Touch(t.W("a.txt")); },
     [](DirWatchTest& t) { ASSERT_EQ(0, rename(t.W("a.txt").c_str(), t.W("b.txt").c_str())); },
     {{FILE_ACTION_RENAMED_OLD_NAME, "a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, "b.txt"}},
     {{FILE_ACTION_REMOVED, "a.txt"}, {FILE_ACTION_ADDED, "b.txt"}}},
    {"RenameDirectoryWithin",
     s_dwNames,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d1").c_str(), 0755)); },
     [](DirWatchTest& t) { ASSERT_EQ(0, rename(t.W("d1").c_str(), t.W("d2").c_str())); },
     {{FILE_ACTION_RENAMED_OLD_NAME, "d1"}, {FILE_ACTION_RENAMED_NEW_NAME, "d2"}},
     {}},
    {"MoveOut",
     s_dwNames,
     [](DirWatchTest& t) { Touch(t.W("leaving.txt")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.W("leaving.txt").c_str(), t.Out("leaving.txt").c_str()));
     },
     {{FILE_ACTION_REMOVED, "leaving.txt"}},
     {{FILE_ACTION_RENAMED_OLD_NAME, "leaving.txt"}}},
    {"MoveIn",
     s_dwNames,
     [](DirWatchTest& t) { Touch(t.Out("coming.txt")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.Out("coming.txt").c_str(), t.W("coming.txt").c_str()));
     },
     {{FILE_ACTION_ADDED, "coming.txt"}},
     {{FILE_ACTION_RENAMED_NEW_NAME, "coming.txt"}}},
    {"ModifyWithLastWrite",
     s_dwNames | FILE_NOTIFY_CHANGE_LAST_WRITE,
     [](DirWatchTest& t) { Touch(t.W("f.txt")); },
     [](DirWatchTest& t) { Append(t.W("f.txt")); },
     {{FILE_ACTION_MODIFIED, "f.txt"}},
     {}},
    {"ModifyWithoutLastWrite",
     s_dwNames,
     [](DirWatchTest& t) { Touch(t.W("f.txt")); },
     [](DirWatchTest& t) { Append(t.W("f.txt")); },
     {},
     {{FILE_ACTION_MODIFIED, "f.txt"}}},
    {"ChangeInSubdirectoryNotReportedWithoutSubtree",
     s_dwNames,
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("sub").c_str(), 0755)); },
     [](DirWatchTest& t) { Touch(t.W("sub/inner.txt")); },
     {},
     {{FILE_ACTION_ADDED, "sub/inner.txt"}}},
};

INSTANTIATE_TEST_SUITE_P(Changes, DirWatchChangeTest, ::testing::ValuesIn(s_aChangeCases),
                         CASE_NAME());

TEST_F(DirWatchTest, RecordsThatDoNotFitWaitForTheNextRead) {
    DIR_WATCHER watcher(W(), FALSE, s_dwNames, 2000);
    constexpr int s_cFiles = 200;
    for (int i = 0; i < s_cFiles; ++i) Touch(W("file-" + std::to_string(i)));
    auto fnAllSeen = [](const std::vector<COMPLETION>& vec) {
        std::set<std::string> setNames;
        for (const RECORD& record : Flatten(vec))
            if (record.dwAction == FILE_ACTION_ADDED) setNames.insert(record.strName);
        return setNames.size() == static_cast<size_t>(s_cFiles);
    };
    EXPECT_TRUE(watcher.WaitFor(fnAllSeen)) << watcher.Records().size() << " records";
    for (const COMPLETION& completion : watcher.Completions()) {
        EXPECT_EQ(ERROR_SUCCESS, completion.dwError);
        EXPECT_NE(0u, completion.cbBytes) << "an overflow was reported";
    }
    EXPECT_EQ(static_cast<size_t>(s_cFiles), watcher.Records().size()) << "a record came twice";
}

// A record too big for the reader's buffer is a loss like any other: the
// read completes with 0 bytes, and what came after the record, older than
// the look the reader now takes, is left to that look (dirwatch_kernel_test
// holds the kernel's queue to show that). A change after the next read is
// delivered.
TEST_F(DirWatchTest, RecordTooLargeForAnyReadIsReportedAsOverflowAndDropped) {
    // 64 bytes hold the header and at most 13 units of name.
    DIR_WATCHER watcher(W(), FALSE, s_dwNames, 64);
    Touch(W("a-name-that-is-far-too-long-for-the-buffer"));
    Touch(W("short"));
    ASSERT_TRUE(watcher.WaitFor([](const std::vector<COMPLETION>& vec) { return !vec.empty(); }));
    Touch(W("after"));
    ASSERT_TRUE(watcher.WaitForRecord({FILE_ACTION_ADDED, "after"}));
    std::vector<COMPLETION> vecCompletions = watcher.Completions();
    ASSERT_GE(vecCompletions.size(), 2u);
    EXPECT_EQ(ERROR_SUCCESS, vecCompletions[0].dwError);
    EXPECT_EQ(0u, vecCompletions[0].cbBytes);
}

}  // namespace
