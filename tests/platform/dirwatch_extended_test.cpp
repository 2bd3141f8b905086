// The extended records of ReadDirectoryChangesExW: their layout, the kind
// of the item each one carries, and the record class chosen read by read.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "case_name.h"
#include "dirwatch_test_support.h"

namespace {

// The published layout, which a caller on either platform reads by offset.
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, CreationTime) == 8, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes) == 56, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileId) == 64, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength) == 80, "layout");
static_assert(offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName) == 84, "layout");
static_assert(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8, "layout");

struct EXTENDED_CASE {
    const char* pszName;
    std::function<void(DirWatchTest&)> fnBefore;
    std::function<void(DirWatchTest&)> fnChange;
    std::vector<RECORD> vecExpected;  // the whole sequence, in order
};

void PrintTo(const EXTENDED_CASE& change, std::ostream* pOut) { *pOut << change.pszName; }

class DirWatchExtendedTest : public DirWatchTest,
                             public ::testing::WithParamInterface<EXTENDED_CASE> {};

// The kind is the kernel's at the time of the change, so it is right even
// when the item is gone by the time anyone could look. A buffer of 400 bytes
// holds a few records, so records also wait for later reads.
TEST_P(DirWatchExtendedTest, CarriesTheKindOfTheItem) {
    const EXTENDED_CASE& change = GetParam();
    if (change.fnBefore) change.fnBefore(*this);
    DIR_WATCHER watcher(W(), FALSE, s_dwNames, 400, ReadDirectoryNotifyExtendedInformation);
    change.fnChange(*this);
    EXPECT_TRUE(watcher.WaitFor([&](const std::vector<COMPLETION>& vec) {
        return Flatten(vec).size() >= change.vecExpected.size();
    }));
    EXPECT_EQ(change.vecExpected, watcher.Records());
    for (const COMPLETION& completion : watcher.Completions()) {
        EXPECT_EQ(ERROR_SUCCESS, completion.dwError);
        EXPECT_NE(0u, completion.cbBytes) << "an overflow was reported";
    }
}

constexpr DWORD s_dwDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD s_dwFile = FILE_ATTRIBUTE_NORMAL;

const EXTENDED_CASE s_aExtendedCases[] = {
    {"DirectoryMadeAndRemovedAtOnce",
     nullptr,
     [](DirWatchTest& t) {
         ASSERT_EQ(0, mkdir(t.W("d").c_str(), 0755));
         ASSERT_EQ(0, rmdir(t.W("d").c_str()));
     },
     {{FILE_ACTION_ADDED, "d", s_dwDir}, {FILE_ACTION_REMOVED, "d", s_dwDir}}},
    {"FileMadeAndRemovedAtOnce",
     nullptr,
     [](DirWatchTest& t) {
         Touch(t.W("f"));
         ASSERT_EQ(0, unlink(t.W("f").c_str()));
     },
     {{FILE_ACTION_ADDED, "f", s_dwFile}, {FILE_ACTION_REMOVED, "f", s_dwFile}}},
    {"DirectoryRenamedThenMovedOut",
     [](DirWatchTest& t) { ASSERT_EQ(0, mkdir(t.W("d1").c_str(), 0755)); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.W("d1").c_str(), t.W("d2").c_str()));
         ASSERT_EQ(0, rename(t.W("d2").c_str(), t.Out("d2").c_str()));
     },
     {{FILE_ACTION_RENAMED_OLD_NAME, "d1", s_dwDir},
      {FILE_ACTION_RENAMED_NEW_NAME, "d2", s_dwDir},
      {FILE_ACTION_REMOVED, "d2", s_dwDir}}},
    {"FileMovedInThenOut",
     [](DirWatchTest& t) { Touch(t.Out("f")); },
     [](DirWatchTest& t) {
         ASSERT_EQ(0, rename(t.Out("f").c_str(), t.W("f").c_str()));
         ASSERT_EQ(0, rename(t.W("f").c_str(), t.Out("g").c_str()));
     },
     {{FILE_ACTION_ADDED, "f", s_dwFile}, {FILE_ACTION_REMOVED, "f", s_dwFile}}},
    {"NamesOfEveryLengthKeepTheAlignment",
     nullptr,
     [](DirWatchTest& t) {
         for (const char* pszName : {"a", "bb", "ccc", "dddd", "eeeee"}) Touch(t.W(pszName));
     },
     {{FILE_ACTION_ADDED, "a", s_dwFile},
      {FILE_ACTION_ADDED, "bb", s_dwFile},
      {FILE_ACTION_ADDED, "ccc", s_dwFile},
      {FILE_ACTION_ADDED, "dddd", s_dwFile},
      {FILE_ACTION_ADDED, "eeeee", s_dwFile}}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DirWatchExtendedTest, ::testing::ValuesIn(s_aExtendedCases),
                         CASE_NAME());

TEST_F(DirWatchTest, EachReadTakesItsOwnRecordClass) {
    HANDLE hDir = OpenDir(W());
    ASSERT_NE(INVALID_HANDLE_VALUE, hDir);
    OWN_READ read;
    EXPECT_FALSE(read.IssueEx(hDir, static_cast<READ_DIRECTORY_NOTIFY_INFORMATION_CLASS>(3)));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    // Plain records from the Ex call with the plain class, then extended
    // ones from the next read on the same handle.
    const READ_DIRECTORY_NOTIFY_INFORMATION_CLASS aeClasses[] = {
        ReadDirectoryNotifyInformation, ReadDirectoryNotifyExtendedInformation};
    for (READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass : aeClasses) {
        read.vecSeen.clear();
        ASSERT_TRUE(read.IssueEx(hDir, eClass));
        Touch(W("item-" + std::to_string(eClass)));
        read.WaitForCompletion();
        ASSERT_EQ(1u, read.vecSeen.size());
        ASSERT_EQ(ERROR_SUCCESS, read.vecSeen[0].dwError);
        std::string strFault;
        const std::vector<RECORD> vec =
            ParseRecords(eClass, read.abBuffer, read.vecSeen[0].cbBytes, &strFault);
        EXPECT_EQ("", strFault);
        ASSERT_EQ(1u, vec.size());
        EXPECT_EQ("item-" + std::to_string(eClass), vec[0].strName);
        if (eClass == ReadDirectoryNotifyInformation) {
            // 12 bytes of header, 6 units of name: already a multiple of 4.
            EXPECT_EQ(12u + 6 * sizeof(WCHAR), read.vecSeen[0].cbBytes);
        } else {
            EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, vec[0].dwAttributes);
            // 84 bytes of header and 24 of name, padded to a multiple of 8.
            EXPECT_EQ(112u, read.vecSeen[0].cbBytes);
        }
    }
    EXPECT_TRUE(CloseHandle(hDir));
}

}  // namespace
