// The watch record, its read cycle and the walk over delivered change records.
//
// The walk is driven with hand-built buffers so that every layout the system
// could deliver, and some it never should, can be put in front of it; the
// lines it writes are captured from standard output and compared whole.

#include "watch/watch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inventory/dirlist.h"
#include "notify_buffer.h"
#include "platform/platform.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"
#include "watch/watch_dir_internal.h"

namespace {

namespace fs = std::filesystem;

// The wide spelling of a path, as a watch is given it and writes it.
std::wstring Wide(const fs::path& path) { return path.wstring(); }

// strText with "<name>" replaced by the full path of name inside dir and
// "<>" by dir itself.
std::string Expand(const TEMP_DIR& dir, const std::string& strText) {
    std::string strOut;
    size_t i = 0;
    while (i < strText.size()) {
        size_t iOpen = strText.find('<', i);
        size_t iClose = iOpen == std::string::npos ? iOpen : strText.find('>', iOpen);
        if (iClose == std::string::npos) {
            strOut += strText.substr(i);
            break;
        }
        strOut += strText.substr(i, iOpen - i);
        std::string strName = strText.substr(iOpen + 1, iClose - iOpen - 1);
        strOut +=
            (strName.empty() ? dir.Path() : dir / fs::path(strName).make_preferred()).string();
        i = iClose + 1;
    }
    return strOut;
}

// Puts the records in the watch's buffer, as a read in their layout would
// have; returns the bytes it would have delivered.
DWORD Fill(WATCH_DIR* pWatchDir, const NOTIFY_BUFFER& buffer) {
    pWatchDir->layout = buffer.Layout();
    return buffer.CopyTo(pWatchDir->abBuffer, g_cbBuffer);
}

std::string JoinLines(const std::vector<std::string>& vecLines) {
    std::string str;
    for (const std::string& strLine : vecLines) str += strLine + "\n";
    return str;
}

// The lines fnWrite wrote, as a text stream reads them (the trace ends lines
// with CR LF in a Windows file).
std::string Captured(const std::function<void()>& fnWrite) {
    STDOUT_FILE_CAPTURE capture;
    fnWrite();
    return capture.Take();
}

std::string Processed(WATCH_DIR* pWatchDir, DWORD cbDelivered) {
    return Captured([&] { _ProcessNotification(pWatchDir, cbDelivered); });
}

// The entry's mark in the inventory: '|', '>', or 0 when it has none.
WCHAR MarkOf(LPCWSTR pszPath, UINT uOwner = 0) {
    if (s_pDirList == nullptr) return 0;
    if (s_pDirList->Contains(pszPath, TRUE, uOwner)) return DIRLIST_MARK_DIR;
    if (s_pDirList->Contains(pszPath, FALSE, uOwner)) return DIRLIST_MARK_ITEM;
    return 0;
}

// A name below a directory, "/" between its parts, as the platform spells it:
// how the system names a subtree's records.
fs::path Native(const std::wstring& strName) { return fs::path(strName).make_preferred(); }

// Every test starts and ends with an empty inventory and a fresh directory.
class WatchDirTest : public testing::Test {
protected:
    void SetUp() override { ResetInventory(); }
    void TearDown() override { ResetInventory(); }

    static void ResetInventory() {
        DestroyDirList(s_pDirList);
        s_pDirList = nullptr;
    }

    // One walk over the records in buffer, in a directory and an inventory of
    // its own: vecFiles and vecDirs are on disk before it and vecSeed (name,
    // is a directory) in the inventory; the walk must write vecLines ("<name>"
    // is the full path of name) and leave each entry of vecAfter with its
    // mark (0: none).
    static void ExpectWalk(const std::vector<std::wstring>& vecFiles,
                           const std::vector<std::wstring>& vecDirs,
                           const std::vector<std::pair<std::wstring, BOOL>>& vecSeed,
                           const NOTIFY_BUFFER& buffer, const std::vector<std::string>& vecLines,
                           const std::vector<std::pair<std::wstring, WCHAR>>& vecAfter,
                           BOOL bSubtree = FALSE) {
        ResetInventory();
        TEMP_DIR dir;
        for (const std::wstring& strName : vecFiles) dir.Make(Native(strName));
        for (const std::wstring& strName : vecDirs) dir.Make(Native(strName + L"/"));
        for (const auto& seed : vecSeed) {
            s_pDirList = AddItemToDirList(s_pDirList, Wide(dir / Native(seed.first)).c_str(),
                                          seed.second, 7);
        }

        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), FALSE, bSubtree);
        pWatchDir->uOwner = 7;
        ASSERT_NE(pWatchDir, nullptr);
        std::vector<std::string> vecExpected = {"_ProcessNotification"};
        for (const std::string& strLine : vecLines) vecExpected.push_back(Expand(dir, strLine));
        EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, buffer)), JoinLines(vecExpected));

        for (const auto& after : vecAfter) {
            EXPECT_EQ(MarkOf(Wide(dir / Native(after.first)).c_str(), 7), after.second)
                << "inventory entry for " << (dir / after.first).string();
        }
        delete pWatchDir;
    }

    TEMP_DIR m_dir;
};

// ------------------------------------------------------------------ the walk

struct RECORD {
    DWORD dwAction;
    std::wstring strName;
};

struct PROCESS_CASE {
    const char* pszName;
    std::vector<std::wstring> vecFiles;                  // on disk before the walk
    std::vector<std::wstring> vecDirs;                   // on disk before the walk
    std::vector<std::pair<std::wstring, BOOL>> vecSeed;  // inventory before (name, is dir)
    std::vector<RECORD> vecRecords;
    std::vector<std::string> vecLines;                     // "<name>" is its full path
    std::vector<std::pair<std::wstring, WCHAR>> vecAfter;  // inventory after (name, mark or 0)
};

TEST_F(WatchDirTest, NonRecursiveRecordsGiveActionAndNotificationLines) {
    const std::wstring strLong(260, L'x');  // one unit more than a name may have
    const std::wstring strWide(250, L'y');  // fits as a name, not joined to the directory

    // clang-format off
    const PROCESS_CASE aCases[] = {
        {"created file", {L"new.txt"}, {}, {},
         {{FILE_ACTION_ADDED, L"new.txt"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<new.txt>', '(null)'"},
         {{L"new.txt", DIRLIST_MARK_ITEM}}},
        {"created directory", {}, {L"sub"}, {},
         {{FILE_ACTION_ADDED, L"sub"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_MKDIR, '<sub>', '(null)'"},
         {{L"sub", DIRLIST_MARK_DIR}}},
        {"file renamed within one buffer", {L"b.txt"}, {}, {{L"a.txt", FALSE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEITEM, '<a.txt>', '<b.txt>'"},
         {{L"a.txt", 0}, {L"b.txt", DIRLIST_MARK_ITEM}}},
        {"directory renamed within one buffer", {}, {L"D2"}, {{L"D1", TRUE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"D1"}, {FILE_ACTION_RENAMED_NEW_NAME, L"D2"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEFOLDER, '<D1>', '<D2>'"},
         {{L"D1", 0}, {L"D2", DIRLIST_MARK_DIR}}},
        // All that can be told is that the item is there now.
        {"second half of a rename without the first", {L"b.txt"}, {}, {},
         {{FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_NEW_NAME", "SHChangeNotify: SHCNE_CREATE, '<b.txt>', '(null)'"},
         {{L"b.txt", DIRLIST_MARK_ITEM}}},
        {"second half of a directory's rename without the first", {}, {L"D"}, {},
         {{FILE_ACTION_RENAMED_NEW_NAME, L"D"}},
         {"FILE_ACTION_RENAMED_NEW_NAME", "SHChangeNotify: SHCNE_MKDIR, '<D>', '(null)'"},
         {{L"D", DIRLIST_MARK_DIR}}},
        // The replaced entry goes, or a later removal of b.txt would be
        // reported with its kind.
        {"file renamed onto a name held as a directory", {L"b.txt"}, {}, {{L"a.txt", FALSE}, {L"b.txt", TRUE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEITEM, '<a.txt>', '<b.txt>'"},
         {{L"a.txt", 0}, {L"b.txt", DIRLIST_MARK_ITEM}}},
        {"deleted file", {}, {}, {{L"gone.txt", FALSE}, {L"kept.txt", FALSE}},
         {{FILE_ACTION_REMOVED, L"gone.txt"}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_DELETE, '<gone.txt>', '(null)'"},
         {{L"gone.txt", 0}, {L"kept.txt", DIRLIST_MARK_ITEM}}},
        {"removed directory known to the inventory", {}, {}, {{L"D", TRUE}},
         {{FILE_ACTION_REMOVED, L"D"}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_RMDIR, '<D>', '(null)'"},
         {{L"D", 0}}},
        {"unknown action between the halves of a rename", {L"b.txt"}, {}, {{L"a.txt", FALSE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {7, L"junk"},
          {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "Action: 00000007", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEITEM, '<a.txt>', '<b.txt>'"},
         {{L"a.txt", 0}, {L"junk", 0}, {L"b.txt", DIRLIST_MARK_ITEM}}},
        {"over-long name in the middle", {L"one.txt", L"two.txt"}, {}, {},
         {{FILE_ACTION_ADDED, L"one.txt"}, {FILE_ACTION_ADDED, strLong},
          {FILE_ACTION_ADDED, L"two.txt"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<one.txt>', '(null)'", "over",
          "FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<two.txt>', '(null)'"},
         {{L"one.txt", DIRLIST_MARK_ITEM}, {L"two.txt", DIRLIST_MARK_ITEM}}},
        {"full path too long in the middle", {L"one.txt", L"two.txt"}, {}, {},
         {{FILE_ACTION_ADDED, L"one.txt"}, {FILE_ACTION_ADDED, strWide},
          {FILE_ACTION_ADDED, L"two.txt"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<one.txt>', '(null)'", "over",
          "FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<two.txt>', '(null)'"},
         {{L"one.txt", DIRLIST_MARK_ITEM}, {L"two.txt", DIRLIST_MARK_ITEM}}},
        // The new name belongs to the skipped old one, not to the one before:
        // it came from a path that cannot be named, so it is a creation.
        {"full old path too long to pair with the next new name", {L"b.txt"}, {}, {},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_OLD_NAME, strWide},
          {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "over", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_CREATE, '<b.txt>', '(null)'"},
         {{L"b.txt", DIRLIST_MARK_ITEM}}},
        {"over-long old name before the next new name", {L"b.txt"}, {}, {},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_OLD_NAME, strLong},
          {FILE_ACTION_RENAMED_NEW_NAME, L"b.txt"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "over", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_CREATE, '<b.txt>', '(null)'"},
         {{L"b.txt", DIRLIST_MARK_ITEM}}},
        // Renamed to a path that cannot be named: the old one went.
        {"file renamed to a full path too long", {}, {}, {{L"a.txt", FALSE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"}, {FILE_ACTION_RENAMED_NEW_NAME, strWide}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "over",
          "SHChangeNotify: SHCNE_DELETE, '<a.txt>', '(null)'"},
         {{L"a.txt", 0}}},
        {"directory renamed to a name too long", {}, {}, {{L"D", TRUE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"D"}, {FILE_ACTION_RENAMED_NEW_NAME, strLong}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "over",
          "SHChangeNotify: SHCNE_RMDIR, '<D>', '(null)'"},
         {{L"D", 0}}},
    };
    // clang-format on

    for (const PROCESS_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        NOTIFY_BUFFER buffer;
        for (const RECORD& record : c.vecRecords) buffer.Add(record.dwAction, record.strName);
        ExpectWalk(c.vecFiles, c.vecDirs, c.vecSeed, buffer, c.vecLines, c.vecAfter);
    }
}

// A subtree's records by their paths below the watched directory, as the
// system gives them: each processed as a directory's own, and the
// inventory kept over the whole tree.
TEST_F(WatchDirTest, SubtreeRecordsAreReportedByTheirOwnPaths) {
    const std::wstring strWide(240,
                               L'y');  // fits as a name, not below sub/ joined to the directory

    // clang-format off
    const PROCESS_CASE aCases[] = {
        {"file made below", {L"sub/f.txt"}, {L"sub"}, {{L"sub", TRUE}},
         {{FILE_ACTION_ADDED, L"sub/f.txt"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<sub/f.txt>', '(null)'"},
         {{L"sub/f.txt", DIRLIST_MARK_ITEM}}},
        // Its contents are listed at once; the records that tell of them
        // again (the walk that watches a new directory) add nothing.
        {"directory arrived with contents", {L"a/b/f"}, {L"a/b"}, {},
         {{FILE_ACTION_ADDED, L"a"}, {FILE_ACTION_ADDED, L"a/b"}, {FILE_ACTION_ADDED, L"a/b/f"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_MKDIR, '<a>', '(null)'", "_ListArrivedDir",
          "SHChangeNotify: SHCNE_MKDIR, '<a/b>', '(null)'",
          "SHChangeNotify: SHCNE_CREATE, '<a/b/f>', '(null)'",
          "FILE_ACTION_ADDED", "FILE_ACTION_ADDED"},
         {{L"a", DIRLIST_MARK_DIR}, {L"a/b", DIRLIST_MARK_DIR}, {L"a/b/f", DIRLIST_MARK_ITEM}}},
        // A made one of another kind is news all the same.
        {"made again as another kind", {L"x"}, {}, {{L"x", TRUE}},
         {{FILE_ACTION_ADDED, L"x"}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<x>', '(null)'"},
         {{L"x", DIRLIST_MARK_ITEM}}},
        {"folder renamed with what it holds", {L"c/b/f"}, {L"c/b"},
         {{L"a", TRUE}, {L"a/b", TRUE}, {L"a/b/f", FALSE}, {L"c/stale", FALSE}},
         {{FILE_ACTION_RENAMED_OLD_NAME, L"a"}, {FILE_ACTION_RENAMED_NEW_NAME, L"c"}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEFOLDER, '<a>', '<c>'"},
         {{L"a", 0}, {L"a/b/f", 0}, {L"c", DIRLIST_MARK_DIR}, {L"c/b", DIRLIST_MARK_DIR},
          {L"c/b/f", DIRLIST_MARK_ITEM}, {L"c/stale", 0}}},
        {"folder removed with what it held", {}, {}, {{L"a", TRUE}, {L"a/b", TRUE}, {L"a/b/f", FALSE}},
         {{FILE_ACTION_REMOVED, L"a"}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_RMDIR, '<a>', '(null)'"},
         {{L"a", 0}, {L"a/b", 0}, {L"a/b/f", 0}}},
        {"path below too long", {L"sub/ok"}, {L"sub"}, {{L"sub", TRUE}},
         {{FILE_ACTION_ADDED, L"sub/" + strWide}, {FILE_ACTION_ADDED, L"sub/ok"}},
         {"over", "FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<sub/ok>', '(null)'"},
         {{L"sub/ok", DIRLIST_MARK_ITEM}}},
    };
    // clang-format on

    for (const PROCESS_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        NOTIFY_BUFFER buffer;
        for (const RECORD& record : c.vecRecords) {
            buffer.Add(record.dwAction, Native(record.strName).wstring());
        }
        ExpectWalk(c.vecFiles, c.vecDirs, c.vecSeed, buffer, c.vecLines, c.vecAfter, TRUE);
    }
}

// The same directory watched twice: both watches see every change, and the
// report of each must find the entry that its own watch listed or made.
TEST_F(WatchDirTest, ADirectoryWatchedTwiceReportsEveryChangeAlikeOnBoth) {
    m_dir.Make(L"old/");
    WATCH_DIR* apWatch[2];
    UINT uOwner = 0;
    for (WATCH_DIR*& pWatchDir : apWatch) {
        pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        pWatchDir->uOwner = ++uOwner;
        s_pDirList = MergeDirList(
            s_pDirList, GetDirList(nullptr, Wide(m_dir.Path()).c_str(), FALSE), pWatchDir->uOwner);
    }
    const fs::path pathSub = m_dir / L"sub";
    const fs::path pathFile = m_dir / L"f.txt";
    struct STEP {
        std::function<void()> fnDisk;
        RECORD record;
        const char* pszEvent;
    } const aSteps[] = {
        {[&] { fs::create_directory(pathSub); }, {FILE_ACTION_ADDED, L"sub"}, "SHCNE_MKDIR"},
        {[&] { fs::remove(pathSub); }, {FILE_ACTION_REMOVED, L"sub"}, "SHCNE_RMDIR"},
        {[&] { fs::remove(m_dir / L"old"); }, {FILE_ACTION_REMOVED, L"old"}, "SHCNE_RMDIR"},
        {[&] { m_dir.Make(L"f.txt"); }, {FILE_ACTION_ADDED, L"f.txt"}, "SHCNE_CREATE"},
        {[&] { fs::remove(pathFile); }, {FILE_ACTION_REMOVED, L"f.txt"}, "SHCNE_DELETE"},
    };
    for (const STEP& step : aSteps) {
        SCOPED_TRACE(step.pszEvent);
        step.fnDisk();
        const std::string strName(step.record.strName.begin(), step.record.strName.end());
        for (WATCH_DIR* pWatchDir : apWatch) {
            NOTIFY_BUFFER buffer;
            buffer.Add(step.record.dwAction, step.record.strName);
            std::string strProcessed = Processed(pWatchDir, Fill(pWatchDir, buffer));
            EXPECT_NE(strProcessed.find(Expand(m_dir, std::string("SHChangeNotify: ") +
                                                          step.pszEvent + ", '<" + strName + ">'")),
                      std::string::npos)
                << strProcessed;
        }
    }
    // Only the directory's own entries, one from each listing, are left.
    EXPECT_EQ(s_pDirList->cItems, 2u);
    for (WATCH_DIR* pWatchDir : apWatch) delete pWatchDir;
}

// Extended records say what the item was when it changed, and that decides
// even where the disk now says otherwise; a record that carries no
// attributes (0) is decided as a plain one, by the disk and the inventory.
TEST_F(WatchDirTest, ExtendedRecordsTellTheKindOfTheItemAsItWasWhenItChanged) {
    const DWORD c_dwDir = FILE_ATTRIBUTE_DIRECTORY;
    const DWORD c_dwFile = FILE_ATTRIBUTE_NORMAL;
    struct KIND_CASE {
        const char* pszName;
        std::vector<std::wstring> vecDirs;                   // on disk now
        std::vector<std::pair<std::wstring, BOOL>> vecSeed;  // inventory before
        std::vector<std::pair<RECORD, DWORD>> vecRecords;    // with attributes
        std::vector<std::string> vecLines;
        std::vector<std::pair<std::wstring, WCHAR>> vecAfter;
    };
    // clang-format off
    const KIND_CASE aCases[] = {
        {"directory made and gone already", {}, {},
         {{{FILE_ACTION_ADDED, L"d"}, c_dwDir}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_MKDIR, '<d>', '(null)'"},
         {{L"d", DIRLIST_MARK_DIR}}},
        {"file made, a directory of its name there now", {L"f"}, {},
         {{{FILE_ACTION_ADDED, L"f"}, c_dwFile}},
         {"FILE_ACTION_ADDED", "SHChangeNotify: SHCNE_CREATE, '<f>', '(null)'"},
         {{L"f", DIRLIST_MARK_ITEM}}},
        {"directory removed that the inventory never knew", {}, {},
         {{{FILE_ACTION_REMOVED, L"d"}, c_dwDir}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_RMDIR, '<d>', '(null)'"},
         {{L"d", 0}}},
        {"file removed where the inventory had a directory", {}, {{L"x", TRUE}},
         {{{FILE_ACTION_REMOVED, L"x"}, c_dwFile}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_DELETE, '<x>', '(null)'"},
         {{L"x", 0}}},
        {"no attributes: the inventory answers for the removed item", {}, {{L"y", TRUE}},
         {{{FILE_ACTION_REMOVED, L"y"}, 0}},
         {"FILE_ACTION_REMOVED", "SHChangeNotify: SHCNE_RMDIR, '<y>', '(null)'"},
         {{L"y", 0}}},
        {"directory renamed, renamed again since", {}, {{L"a", TRUE}},
         {{{FILE_ACTION_RENAMED_OLD_NAME, L"a"}, c_dwDir},
          {{FILE_ACTION_RENAMED_NEW_NAME, L"b"}, c_dwDir}},
         {"FILE_ACTION_RENAMED_OLD_NAME", "FILE_ACTION_RENAMED_NEW_NAME",
          "SHChangeNotify: SHCNE_RENAMEFOLDER, '<a>', '<b>'"},
         {{L"a", 0}, {L"b", DIRLIST_MARK_DIR}}},
    };
    // clang-format on
    for (const KIND_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        NOTIFY_BUFFER buffer(CHANGE_LAYOUT_EXTENDED);
        for (const auto& record : c.vecRecords) {
            buffer.Add(record.first.dwAction, record.first.strName, record.second);
        }
        ExpectWalk({}, c.vecDirs, c.vecSeed, buffer, c.vecLines, c.vecAfter);
    }
}

TEST_F(WatchDirTest, RenameSplitAcrossTwoReadsKeepsBothPaths) {
    m_dir.Make(L"b.txt");
    s_pDirList = AddItemToDirList(s_pDirList, Wide(m_dir / L"a.txt").c_str(), FALSE);
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);

    NOTIFY_BUFFER first;
    first.Add(FILE_ACTION_RENAMED_OLD_NAME, L"a.txt");
    EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, first)),
              "_ProcessNotification\nFILE_ACTION_RENAMED_OLD_NAME\n");
    EXPECT_EQ(std::wstring(pWatchDir->szOldName), Wide(m_dir / L"a.txt"));

    NOTIFY_BUFFER second;
    second.Add(FILE_ACTION_RENAMED_NEW_NAME, L"b.txt");
    EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, second)),
              Expand(m_dir,
                     "_ProcessNotification\nFILE_ACTION_RENAMED_NEW_NAME\n"
                     "SHChangeNotify: SHCNE_RENAMEITEM, '<a.txt>', '<b.txt>'\n"));
    EXPECT_EQ(MarkOf(Wide(m_dir / L"a.txt").c_str()), 0);
    EXPECT_EQ(MarkOf(Wide(m_dir / L"b.txt").c_str()), DIRLIST_MARK_ITEM);
    EXPECT_EQ(pWatchDir->szOldName[0], L'\0') << "a used old name must not pair again";
    delete pWatchDir;
}

TEST_F(WatchDirTest, RecursiveWatchReportsEveryRecordAsItsDirectory) {
    s_pDirList = AddItemToDirList(s_pDirList, Wide(m_dir / L"y").c_str(), FALSE);
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), TRUE);
    ASSERT_NE(pWatchDir, nullptr);
    const std::string strUpdate = Expand(m_dir, "SHChangeNotify: SHCNE_UPDATEDIR, '<>'");

    // Names are not joined to the path here, and the line names only the
    // directory, so a name of any length is still reported.
    // clang-format off
    struct BATCH {
        std::vector<RECORD> vecRecords;
        std::vector<std::string> vecLines;
    } aBatches[] = {
        {{{FILE_ACTION_ADDED, L"x"}, {FILE_ACTION_REMOVED, L"y"}, {7, L"z"},
          {FILE_ACTION_RENAMED_OLD_NAME, L"sub/a"}},
         {strUpdate, strUpdate, strUpdate, strUpdate}},
        {{{FILE_ACTION_MODIFIED, std::wstring(259, L'n')}}, {strUpdate}},
        {{{FILE_ACTION_ADDED, std::wstring(260, L'n')}, {FILE_ACTION_ADDED, L"x"}},
         {strUpdate, strUpdate}},
    };
    // clang-format on
    for (const BATCH& batch : aBatches) {
        NOTIFY_BUFFER buffer;
        for (const RECORD& record : batch.vecRecords) buffer.Add(record.dwAction, record.strName);
        std::vector<std::string> vecExpected = {"_ProcessNotification"};
        vecExpected.insert(vecExpected.end(), batch.vecLines.begin(), batch.vecLines.end());
        EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, buffer)), JoinLines(vecExpected));
    }

    ASSERT_NE(s_pDirList, nullptr);
    EXPECT_EQ(s_pDirList->cItems, 1u);
    EXPECT_EQ(MarkOf(Wide(m_dir / L"y").c_str()), DIRLIST_MARK_ITEM);
    EXPECT_EQ(pWatchDir->szOldName[0], L'\0');
    delete pWatchDir;
}

// The buffer always holds two complete records; what changes is how many
// bytes the read says it delivered and where the first record says the
// second one starts. Whatever lies beyond those must not be read.
TEST_F(WatchDirTest, WalkStaysInsideDeliveredBytes) {
    m_dir.Make(L"a.txt");
    m_dir.Make(L"b.txt");
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);

    NOTIFY_BUFFER layout;
    layout.Add(FILE_ACTION_ADDED, L"a.txt").Add(FILE_ACTION_ADDED, L"b.txt");
    const DWORD ibSecond = layout.Offset(1);
    const DWORD cbHeader = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const DWORD cbNameB = 5 * sizeof(WCHAR);  // "b.txt"; padding may follow it
    const std::string strA =
        Expand(m_dir, "FILE_ACTION_ADDED\nSHChangeNotify: SHCNE_CREATE, '<a.txt>', '(null)'\n");
    const std::string strB =
        Expand(m_dir, "FILE_ACTION_ADDED\nSHChangeNotify: SHCNE_CREATE, '<b.txt>', '(null)'\n");
    constexpr DWORD s_dwKeep = 0xFFFFFFFFu;  // leave the laid-out offset

    // clang-format off
    struct TRUNCATION_CASE {
        const char* pszName;
        DWORD cbDelivered;
        DWORD dwFirstNext;
        size_t cbShiftSecond;  // bytes put between the two records
        std::string strLines;
    } aCases[] = {
        {"both records delivered", layout.Size(), s_dwKeep, 0, strA + strB},
        {"more claimed than the buffer holds", 5 * g_cbBuffer, s_dwKeep, 0, strA + strB},
        {"nothing delivered", 0, s_dwKeep, 0, ""},
        {"cut inside the first header", cbHeader - 1, s_dwKeep, 0, ""},
        {"cut inside the first name", cbHeader + 2, s_dwKeep, 0, ""},
        {"delivered ends with the first record", ibSecond, s_dwKeep, 0, strA},
        {"cut inside the second header", ibSecond + 4, s_dwKeep, 0, strA},
        {"cut inside the second name", ibSecond + cbHeader + 1, s_dwKeep, 0, strA},
        {"second name one byte short", ibSecond + cbHeader + cbNameB - 1, s_dwKeep, 0, strA},
        {"offset past the delivered bytes", ibSecond, ibSecond + 4, 4, strA},
        {"offset of 0 ends the walk", layout.Size(), 0, 0, strA},
        {"second record off the 4-byte grid", layout.Size() + 2, s_dwKeep, 2, strA + strB},
        {"second record moved on by 4 bytes", layout.Size() + 4, s_dwKeep, 4, strA + strB},
        {"offset far beyond the buffer", layout.Size(), 0xFFFFFFFCu, 0, strA},
    };
    // clang-format on
    for (const TRUNCATION_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ResetInventory();
        NOTIFY_BUFFER buffer = layout;
        if (c.cbShiftSecond != 0) buffer.Shift(1, c.cbShiftSecond);
        if (c.dwFirstNext != s_dwKeep) buffer.SetNext(0, c.dwFirstNext);
        Fill(pWatchDir, buffer);
        EXPECT_EQ(Processed(pWatchDir, c.cbDelivered), "_ProcessNotification\n" + c.strLines);
    }
    delete pWatchDir;
}

// A record whose offset points back into its own bytes: here its name holds
// a well-formed record, which a walk that followed the offset would report.
TEST_F(WatchDirTest, OffsetIntoItsOwnRecordIsNotFollowed) {
    m_dir.Make(L"b.txt");
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    NOTIFY_BUFFER nested;
    nested.Add(FILE_ACTION_ADDED, L"b.txt");
    NOTIFY_BUFFER outer;
    outer.AddBytes(7, nested.Bytes());
    outer.SetNext(0, offsetof(FILE_NOTIFY_INFORMATION, FileName));

    EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, outer)),
              "_ProcessNotification\nAction: 00000007\n");
    EXPECT_EQ(MarkOf(Wide(m_dir / L"b.txt").c_str()), 0);
    delete pWatchDir;
}

// ------------------------------------------------------------ the read cycle

// Runs the completion routines due on this thread until fnDone says so or
// the deadline passes.
template <typename FN>
bool SleepUntil(FN fnDone) {
    auto tmDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (fnDone()) return true;
        if (std::chrono::steady_clock::now() > tmDeadline) return false;
        SleepEx(100, TRUE);
    }
}

// Waits, with a deadline, until a completion routine has run on this thread.
bool SleepUntilCompletion() {
    auto tmDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() <= tmDeadline) {
        if (SleepEx(100, TRUE) == WAIT_IO_COMPLETION) return true;
    }
    return false;
}

// Ends a watch with an outstanding read as the stop request does, so that no
// completion is left to run later on a deleted watch: the cancelled read's
// completion releases it. Returns the lines written meanwhile.
std::string StopWatch(WATCH_DIR* pWatchDir) {
    EXPECT_EQ(pWatchDir->state, WATCH_READING) << "no read to cancel";
    bool bReleased = false;
    std::string strOut = Captured([&] {
        pWatchDir->bTerminate = TRUE;
        CancelIo(pWatchDir->hDir);
        bReleased = SleepUntilCompletion();
    });
    EXPECT_TRUE(bReleased) << "the cancelled read did not complete";
    if (!bReleased) delete pWatchDir;
    return strOut;
}

// What a watch of the directory writes when its read is cancelled.
std::string StoppedLines(const TEMP_DIR& dir) {
    return Expand(dir, "ReadDirectoryChangesW ended: error 995, '<>'\nABORT\n");
}

// The completion of a read of the watch, as the system would run it: the
// watch reads as one with its read outstanding, unless it ended already.
std::string Completed(DWORD dwError, DWORD cbTransferred, WATCH_DIR* pWatchDir) {
    pWatchDir->overlapped.hEvent = pWatchDir;
    if (pWatchDir->state != WATCH_ENDING) pWatchDir->state = WATCH_READING;
    return Captured(
        [&] { _NotificationCompletion(dwError, cbTransferred, &pWatchDir->overlapped); });
}

// What a completion leaves of its watch.
enum AFTER { AFTER_READING, AFTER_IDLE, AFTER_RELEASED };

// The process's end for the length of a scope, however the scope ends.
struct ALL_READS_STOPPED {
    explicit ALL_READS_STOPPED(BOOL bStop) : m_bStop(bStop) {
        if (m_bStop) StopAllWatchReads();
    }
    ~ALL_READS_STOPPED() {
        if (m_bStop) _ResumeAllWatchReads();
    }
    ALL_READS_STOPPED(const ALL_READS_STOPPED&) = delete;
    ALL_READS_STOPPED& operator=(const ALL_READS_STOPPED&) = delete;
    const BOOL m_bStop;
};

// Every kind of completion: what the watch was (reading, or ended with its
// read cancelled; a stop asked; the process ending; its layout) and what the
// read brought decide together which lines come and whether the watch reads
// on, idles with its handle open, or is released. The buffer always holds a
// record of a.txt, which is on disk and not yet in the inventory.
TEST_F(WatchDirTest, ACompletionDecidesFromTheWatchAndTheRead) {
    constexpr DWORD c_cbRecords = 0xFFFFFFFFu;  // the bytes the record fills
    constexpr CHANGE_RECORD_LAYOUT P = CHANGE_LAYOUT_PLAIN;
    constexpr CHANGE_RECORD_LAYOUT X = CHANGE_LAYOUT_EXTENDED;
    const std::string strRecords =
        "_ProcessNotification\nFILE_ACTION_ADDED\n"
        "SHChangeNotify: SHCNE_CREATE, '<a.txt>', '(null)'\n_BeginRead\n";
    const std::string strLost = "SHChangeNotify: SHCNE_UPDATEDIR, '<>'\n_BeginRead\n";
    const std::string strResynced =
        strLost + "_ResyncDirEntries\nSHChangeNotify: SHCNE_CREATE, '<a.txt>', '(null)'\n";
    const auto Ended = [](DWORD dwError) {
        return "ReadDirectoryChangesW ended: error " + std::to_string(dwError) + ", '<>'\nABORT\n";
    };
    struct COMPLETION_CASE {
        const char* pszName;
        BOOL bEnding;  // the watch ended already (WATCH_ENDING), else WATCH_READING
        BOOL bStopAll;
        BOOL bTerminate;
        CHANGE_RECORD_LAYOUT layout;
        BOOL bRecursive;
        DWORD dwError;
        DWORD cbTransferred;  // c_cbRecords: the record's
        std::string strLines;
        AFTER after;
        // It reads on in plain records, fallen back; without it the layout
        // is the system's (one without the extended read gives plain too).
        BOOL bPlainAfter;
        BOOL bListed;  // a.txt is in the inventory afterwards
    };
    // clang-format off
    const COMPLETION_CASE aCases[] = {
        {"records", 0, 0, 0, P, 0, ERROR_SUCCESS, c_cbRecords, strRecords, AFTER_READING, 0, 1},
        // Another error code that comes with bytes is taken as success.
        {"records with another error", 0, 0, 0, P, 0, ERROR_NOT_READY, c_cbRecords, strRecords, AFTER_READING, 0, 1},
        {"extended records", 0, 0, 0, X, 0, ERROR_SUCCESS, c_cbRecords, strRecords, AFTER_READING, 0, 1},
        {"records, a stop asked", 0, 0, 1, P, 0, ERROR_SUCCESS, c_cbRecords, Ended(0), AFTER_RELEASED, 0, 0},
        {"cancelled", 0, 0, 0, P, 0, ERROR_OPERATION_ABORTED, 0, Ended(995), AFTER_RELEASED, 0, 0},
        {"cancelled with records", 0, 0, 0, P, 0, ERROR_OPERATION_ABORTED, c_cbRecords, Ended(995), AFTER_RELEASED, 0, 0},
        {"lost changes", 0, 0, 0, P, 0, ERROR_SUCCESS, 0, strResynced, AFTER_READING, 0, 1},
        {"lost changes, so said", 0, 0, 0, P, 0, ERROR_NOTIFY_ENUM_DIR, 0, strResynced, AFTER_READING, 0, 1},
        {"lost changes of a subtree", 0, 0, 0, P, 1, ERROR_SUCCESS, 0, strLost, AFTER_READING, 0, 0},
        {"lost changes, a stop asked", 0, 0, 1, P, 0, ERROR_SUCCESS, 0, Ended(0), AFTER_RELEASED, 0, 0},
        {"directory gone", 0, 0, 0, P, 0, ERROR_ACCESS_DENIED, 0, Ended(5), AFTER_RELEASED, 0, 0},
        // A file system may take the extended read and refuse its class when
        // it completes; a plain watch does not fall back further.
        {"extended class refused", 0, 0, 0, X, 0, ERROR_INVALID_LEVEL, 0, "_BeginRead\n", AFTER_READING, 1, 0},
        {"extended class refused as no function", 0, 0, 0, X, 0, ERROR_INVALID_FUNCTION, 0, "_BeginRead\n", AFTER_READING, 1, 0},
        {"plain read refused so", 0, 0, 0, P, 0, ERROR_INVALID_LEVEL, 0, Ended(124), AFTER_RELEASED, 0, 0},
        {"extended class refused, a stop asked", 0, 0, 1, X, 0, ERROR_INVALID_LEVEL, 0, Ended(124), AFTER_RELEASED, 0, 0},
        {"no reports here", 0, 0, 0, P, 0, ERROR_INVALID_FUNCTION, 0, "ERROR_INVALID_FUNCTION\n", AFTER_IDLE, 0, 0},
        {"no reports here, with records", 0, 0, 0, X, 0, ERROR_INVALID_FUNCTION, c_cbRecords, "ERROR_INVALID_FUNCTION\n", AFTER_IDLE, 0, 0},
        {"no reports here, a stop asked", 0, 0, 1, X, 0, ERROR_INVALID_FUNCTION, 0, "ERROR_INVALID_FUNCTION\n", AFTER_IDLE, 0, 0},
        // Its end was said when it ended.
        {"an ended watch's cancelled read", 1, 0, 0, P, 0, ERROR_OPERATION_ABORTED, 0, "", AFTER_RELEASED, 0, 0},
        {"an ended watch's records", 1, 0, 0, P, 0, ERROR_SUCCESS, c_cbRecords, "", AFTER_RELEASED, 0, 0},
        // The end of the process: dropped without a line, nothing re-armed,
        // so the worker's sleep can run dry.
        {"process ending: records", 0, 1, 0, P, 0, ERROR_SUCCESS, c_cbRecords, "", AFTER_IDLE, 0, 0},
        {"process ending: lost changes", 0, 1, 0, P, 0, ERROR_SUCCESS, 0, "", AFTER_IDLE, 0, 0},
        {"process ending: cancelled", 0, 1, 0, P, 0, ERROR_OPERATION_ABORTED, 0, "", AFTER_IDLE, 0, 0},
        {"process ending: an ended watch's read", 1, 1, 0, P, 0, ERROR_OPERATION_ABORTED, 0, "", AFTER_RELEASED, 0, 0},
    };
    // clang-format on
    for (const COMPLETION_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ResetInventory();
        TEMP_DIR dir;
        dir.Make(L"a.txt");
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), c.bRecursive);
        ASSERT_NE(pWatchDir, nullptr);
        NOTIFY_BUFFER buffer(c.layout);
        buffer.Add(FILE_ACTION_ADDED, L"a.txt");
        const DWORD cbRecord = Fill(pWatchDir, buffer);
        pWatchDir->bTerminate = c.bTerminate;
        if (c.bEnding) pWatchDir->state = WATCH_ENDING;
        const HANDLE hDir = pWatchDir->hDir;

        std::string strOut;
        {
            ALL_READS_STOPPED stopped(c.bStopAll);
            strOut = Completed(
                c.dwError, c.cbTransferred == c_cbRecords ? cbRecord : c.cbTransferred, pWatchDir);
        }
        EXPECT_EQ(strOut, Expand(dir, c.strLines));
        EXPECT_EQ(MarkOf(Wide(dir / L"a.txt").c_str()), c.bListed ? DIRLIST_MARK_ITEM : 0)
            << "only records of a watch that goes on reach the inventory";
        switch (c.after) {
            case AFTER_READING:
                if (c.bPlainAfter) {
                    EXPECT_EQ(pWatchDir->layout, CHANGE_LAYOUT_PLAIN);
                }
                EXPECT_EQ(pWatchDir->overlapped.hEvent, pWatchDir);
                EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(dir));
                break;
            case AFTER_IDLE:
                EXPECT_EQ(pWatchDir->state, WATCH_IDLE);
                EXPECT_EQ(pWatchDir->hDir, hDir);
                delete pWatchDir;  // still ours: a release would have made this a double delete
                break;
            case AFTER_RELEASED:
                // The destructor closed the handle, so it is no longer one.
                EXPECT_FALSE(CloseHandle(hDir));
                break;
        }
    }
}

// More changes than could be kept: the directory is reported as a whole, the
// next read is issued, and what the fresh listing shows changed is reported
// against the watch's own entries, which follow it. Another watch's entries
// of the same directory, and entries outside it, are no concern of the
// resync.
// A subtree's resync goes over the whole tree: a removed folder's one line
// stands for what it held, a new one's contents follow it.
TEST_F(WatchDirTest, LostChangesOfASubtreeAreResyncedOverTheWholeTree) {
    const UINT uOwner = 7;
    TEMP_DIR dir;
    for (const wchar_t* pszName : {L"keep.txt", L"a/f", L"a/b/g", L"c/"}) dir.Make(Native(pszName));
    s_pDirList = MergeDirList(nullptr, GetDirList(nullptr, Wide(dir.Path()).c_str(), TRUE), uOwner);
    ASSERT_NE(s_pDirList, nullptr);
    // The lost window: a tree removed, one made, a file made in a kept folder.
    fs::remove_all(dir / L"a");
    dir.Make(Native(L"n/m/h"));
    dir.Make(Native(L"c/x"));

    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), FALSE, TRUE);
    ASSERT_NE(pWatchDir, nullptr);
    pWatchDir->uOwner = uOwner;
    EXPECT_EQ(Completed(ERROR_SUCCESS, 0, pWatchDir),
              Expand(dir,
                     "SHChangeNotify: SHCNE_UPDATEDIR, '<>'\n_BeginRead\n_ResyncDirEntries\n"
                     "SHChangeNotify: SHCNE_RMDIR, '<a>', '(null)'\n"
                     "SHChangeNotify: SHCNE_CREATE, '<c/x>', '(null)'\n"
                     "SHChangeNotify: SHCNE_MKDIR, '<n>', '(null)'\n"
                     "SHChangeNotify: SHCNE_MKDIR, '<n/m>', '(null)'\n"
                     "SHChangeNotify: SHCNE_CREATE, '<n/m/h>', '(null)'\n"));
    EXPECT_EQ(Captured([&] { _ResyncDirEntries(pWatchDir, ERROR_SUCCESS); }), "_ResyncDirEntries\n")
        << "the inventory agrees with the tree";
    for (const wchar_t* pszGone : {L"a", L"a/f", L"a/b", L"a/b/g"}) {
        EXPECT_EQ(MarkOf(Wide(dir / Native(pszGone)).c_str(), uOwner), 0);
    }
    EXPECT_EQ(MarkOf(Wide(dir / Native(L"n/m/h")).c_str(), uOwner), DIRLIST_MARK_ITEM);
    EXPECT_EQ(s_pDirList->cItems, 7u);  // the directory, keep.txt, c, c/x, n, n/m, n/m/h
    EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(dir));
}

TEST_F(WatchDirTest, LostChangesAreResyncedFromTheListingAndTheWatchReadsOn) {
    TEMP_DIR other;
    const UINT uOwner = 7;
    const UINT uOtherWatch = 9;
    for (DWORD dwError : {ERROR_SUCCESS, ERROR_NOTIFY_ENUM_DIR}) {
        SCOPED_TRACE(dwError);
        ResetInventory();
        TEMP_DIR dir;
        dir.Make(L"keep.txt");
        dir.Make(L"new.txt");
        dir.Make(L"sub/");
        dir.Make(L"flip");
        s_pDirList = GetDirList(nullptr, Wide(dir.Path()).c_str(), FALSE);
        ASSERT_NE(s_pDirList, nullptr);
        s_pDirList = MergeDirList(nullptr, s_pDirList, uOwner);
        s_pDirList =
            AddItemToDirList(s_pDirList, Wide(dir / L"theirs.txt").c_str(), FALSE, uOtherWatch);
        // The lost window: a removal, a creation, a file become a directory.
        fs::remove(dir / L"new.txt");
        dir.Make(L"late.txt");
        fs::remove(dir / L"flip");
        dir.Make(L"flip/");
        s_pDirList = AddItemToDirList(s_pDirList, Wide(dir / L"gone.txt").c_str(), FALSE, uOwner);
        s_pDirList =
            AddItemToDirList(s_pDirList, Wide(dir / L"sub" / L"deep.txt").c_str(), FALSE, uOwner);
        s_pDirList =
            AddItemToDirList(s_pDirList, Wide(other / L"elsewhere.txt").c_str(), FALSE, uOwner);

        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        pWatchDir->uOwner = uOwner;
        lstrcpynW(pWatchDir->szOldName, Wide(dir / L"old.txt").c_str(), MAX_PATH);

        const std::string strResync =
            "SHChangeNotify: SHCNE_UPDATEDIR, '<>'\n_BeginRead\n_ResyncDirEntries\n";
        EXPECT_EQ(
            Completed(dwError, 0, pWatchDir),
            Expand(dir, strResync + "SHChangeNotify: SHCNE_DELETE, '<flip>', '(null)'\n"
                                    "SHChangeNotify: SHCNE_DELETE, '<gone.txt>', '(null)'\n"
                                    "SHChangeNotify: SHCNE_DELETE, '<new.txt>', '(null)'\n"
                                    "SHChangeNotify: SHCNE_MKDIR, '<flip>', '(null)'\n"
                                    "SHChangeNotify: SHCNE_CREATE, '<late.txt>', '(null)'\n"));
        EXPECT_EQ(pWatchDir->szOldName[0], L'\0') << "its new half may have been lost";
        // The inventory now agrees with the directory: nothing more to say.
        WATCH_OUTCOME outcome = WATCH_OUTCOME_IDLE;
        EXPECT_EQ(Captured([&] { outcome = _ResyncDirEntries(pWatchDir, ERROR_SUCCESS); }),
                  "_ResyncDirEntries\n");
        EXPECT_EQ(outcome, WATCH_OUTCOME_READING);

        const struct {
            fs::path path;
            UINT uOwner;
            WCHAR wchMark;
        } aAfter[] = {
            {dir.Path(), uOwner, DIRLIST_MARK_DIR},
            {dir / L"keep.txt", uOwner, DIRLIST_MARK_ITEM},
            {dir / L"late.txt", uOwner, DIRLIST_MARK_ITEM},
            {dir / L"sub", uOwner, DIRLIST_MARK_DIR},
            {dir / L"flip", uOwner, DIRLIST_MARK_DIR},
            {dir / L"new.txt", uOwner, 0},
            {dir / L"gone.txt", uOwner, 0},
            {dir / L"sub" / L"deep.txt", uOwner, DIRLIST_MARK_ITEM},
            {other / L"elsewhere.txt", uOwner, DIRLIST_MARK_ITEM},
            {dir / L"theirs.txt", uOtherWatch, DIRLIST_MARK_ITEM},
        };
        for (const auto& after : aAfter) {
            const std::wstring strPath = Wide(after.path);
            WCHAR wchMark = 0;
            if (s_pDirList->Contains(strPath.c_str(), TRUE, after.uOwner)) {
                wchMark = DIRLIST_MARK_DIR;
            } else if (s_pDirList->Contains(strPath.c_str(), FALSE, after.uOwner)) {
                wchMark = DIRLIST_MARK_ITEM;
            }
            EXPECT_EQ(wchMark, after.wchMark) << after.path.string();
        }
        // dir, keep, late, sub, flip, deep, elsewhere, theirs: no entry twice.
        EXPECT_EQ(s_pDirList->cItems, 8u);
        EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(dir));
    }
}

// The directory went in the lost window: the watch ends as a removed one
// does, once, and the read issued before the listing is cancelled without a
// second word.
TEST_F(WatchDirTest, LostChangesOfADirectoryGoneEndTheWatchOnce) {
    auto pDir = std::make_unique<TEMP_DIR>();
    pDir->Make(L"f.txt");
    const std::wstring strDir = Wide(pDir->Path());
    s_pDirList = GetDirList(nullptr, strDir.c_str(), FALSE);
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strDir.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    const std::string strEnded = Expand(*pDir,
                                        "SHChangeNotify: SHCNE_UPDATEDIR, '<>'\n_BeginRead\n"
                                        "_ResyncDirEntries\n"
                                        "ReadDirectoryChangesW ended: error 3, '<>'\nABORT\n");
    pDir.reset();
    if (fs::exists(strDir)) {
        delete pWatchDir;
        GTEST_SKIP() << "the watch's own handle keeps the removed directory here (delete pending)";
    }

    // On Linux the kernel refuses to watch the removed directory, and the
    // read is never issued; elsewhere it is, and must be cancelled.
    EXPECT_EQ(Completed(ERROR_SUCCESS, 0, pWatchDir), strEnded);
    EXPECT_EQ(Captured([] {
                  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                  while (std::chrono::steady_clock::now() < tEnd &&
                         SleepEx(100, TRUE) != WAIT_IO_COMPLETION) {
                  }
              }),
              "")
        << "the watch ended twice";
}

// A resync called with the watch's next read outstanding or refused, in a
// directory still there or gone: its lines, and what became of the watch. A
// watch that ends with its read outstanding is released by that read's
// completion, without a word; one without a read is released at once.
TEST_F(WatchDirTest, AResyncSaysWhatBecameOfTheWatch) {
    struct RESYNC_CASE {
        const char* pszName;
        BOOL bReading;
        BOOL bGone;
        std::string strLines;
        WATCH_OUTCOME outcome;
    };
    const std::string strCreated = "SHChangeNotify: SHCNE_CREATE, '<a.txt>', '(null)'\n";
    const std::string strGone = "ReadDirectoryChangesW ended: error 3, '<>'\nABORT\n";
    // clang-format off
    const RESYNC_CASE aCases[] = {
        {"listed, a read outstanding", TRUE, FALSE, strCreated, WATCH_OUTCOME_READING},
        {"gone, a read outstanding", TRUE, TRUE, strGone, WATCH_OUTCOME_ENDING},
        {"gone, the read refused", FALSE, TRUE, strGone, WATCH_OUTCOME_RELEASED},
        {"listed, the read refused", FALSE, FALSE,
         strCreated + "ReadDirectoryChangesW failed: error 5, '<>'\nABORT\n", WATCH_OUTCOME_RELEASED},
    };
    // clang-format on
    for (const RESYNC_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ResetInventory();
        auto pDir = std::make_unique<TEMP_DIR>();
        pDir->Make(L"a.txt");
        const std::string strLines = Expand(*pDir, "_ResyncDirEntries\n" + c.strLines);
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(pDir->Path()).c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        const HANDLE hDir = pWatchDir->hDir;
        if (c.bReading) {
            ASSERT_EQ(Captured([&] { _BeginRead(pWatchDir); }), "_BeginRead\n");
        } else {
            pWatchDir->state = WATCH_PROCESSING;  // as after the refusal
        }
        if (c.bGone) {
            const fs::path path = pDir->Path();
            pDir.reset();
            if (fs::exists(path)) {
                // The watch's own handle keeps the removed directory here.
                if (c.bReading) StopWatch(pWatchDir);
                if (!c.bReading) delete pWatchDir;
                continue;
            }
        }

        WATCH_OUTCOME outcome = WATCH_OUTCOME_IDLE;
        EXPECT_EQ(Captured([&] { outcome = _ResyncDirEntries(pWatchDir, ERROR_ACCESS_DENIED); }),
                  strLines);
        EXPECT_EQ(outcome, c.outcome);
        switch (outcome) {
            case WATCH_OUTCOME_READING:
                EXPECT_EQ(MarkOf(Wide(pDir->Path() / L"a.txt").c_str()), DIRLIST_MARK_ITEM);
                EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(*pDir));
                break;
            case WATCH_OUTCOME_ENDING: {
                EXPECT_EQ(pWatchDir->state, WATCH_ENDING);
                bool bCompleted = false;
                EXPECT_EQ(Captured([&] { bCompleted = SleepUntilCompletion(); }), "")
                    << "the watch ended twice";
                EXPECT_TRUE(bCompleted) << "the cancelled read did not complete";
                EXPECT_FALSE(CloseHandle(hDir)) << "the completion did not release the watch";
                break;
            }
            case WATCH_OUTCOME_IDLE:
            case WATCH_OUTCOME_RELEASED:
                EXPECT_FALSE(CloseHandle(hDir));
                break;
        }
    }
}

// Lost changes of a directory watched as "D/": its stale children must go,
// or each overflow adds the listing again on top of them, and an item that
// replaced a directory meanwhile would be removed as a directory.
TEST_F(WatchDirTest, LostChangesReplaceTheChildrenOfAPathWithATrailingSeparator) {
    m_dir.Make(L"f.txt");
    m_dir.Make(L"d/");
    const std::wstring strSpelt =
        Wide(m_dir.Path()) + static_cast<WCHAR>(fs::path::preferred_separator);
    s_pDirList = GetDirList(nullptr, strSpelt.c_str(), FALSE);
    ASSERT_NE(s_pDirList, nullptr);
    const UINT cListed = s_pDirList->cItems;  // the directory, f.txt, d
    fs::remove(m_dir / L"d");
    m_dir.Make(L"d");

    for (int iOverflow = 0; iOverflow < 3; ++iOverflow) {
        SCOPED_TRACE(iOverflow);
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(strSpelt.c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        Completed(ERROR_SUCCESS, 0, pWatchDir);
        EXPECT_EQ(s_pDirList->cItems, cListed);
        EXPECT_EQ(MarkOf(Wide(m_dir / L"d").c_str()), DIRLIST_MARK_ITEM);
        StopWatch(pWatchDir);
    }

    fs::remove(m_dir / L"d");
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strSpelt.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    NOTIFY_BUFFER buffer;
    buffer.Add(FILE_ACTION_REMOVED, L"d");
    EXPECT_EQ(Processed(pWatchDir, Fill(pWatchDir, buffer)),
              Expand(m_dir,
                     "_ProcessNotification\nFILE_ACTION_REMOVED\n"
                     "SHChangeNotify: SHCNE_DELETE, '<d>', '(null)'\n"));
    delete pWatchDir;
}

// A root keeps its separator: its children are replaced as any directory's.
TEST_F(WatchDirTest, LostChangesOfARootKeepItsListing) {
    const std::wstring strRoot = m_dir.Path().root_path().wstring();
    s_pDirList = GetDirList(nullptr, strRoot.c_str(), FALSE);
    ASSERT_NE(s_pDirList, nullptr);
    const UINT cListed = s_pDirList->cItems;
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(strRoot.c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    Completed(ERROR_SUCCESS, 0, pWatchDir);
    // The root's entries rarely change while a test runs; a few may.
    EXPECT_NEAR(static_cast<double>(s_pDirList->cItems), static_cast<double>(cListed), 2.0);
    EXPECT_EQ(MarkOf(strRoot.c_str()), DIRLIST_MARK_DIR);
    StopWatch(pWatchDir);
}

TEST_F(WatchDirTest, LostChangesOfARecursiveWatchLeaveTheInventory) {
    m_dir.Make(L"late.txt");
    s_pDirList = AddItemToDirList(s_pDirList, Wide(m_dir / L"gone.txt").c_str(), FALSE);
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), TRUE);
    ASSERT_NE(pWatchDir, nullptr);

    EXPECT_EQ(Completed(ERROR_SUCCESS, 0, pWatchDir),
              Expand(m_dir, "SHChangeNotify: SHCNE_UPDATEDIR, '<>'\n_BeginRead\n"));
    EXPECT_EQ(s_pDirList->cItems, 1u);
    EXPECT_EQ(MarkOf(Wide(m_dir / L"gone.txt").c_str()), DIRLIST_MARK_ITEM);
    EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(m_dir));
}

// Each way a read can begin, and what it says became of the watch. A read
// that cannot be issued (here: no directory handle) is reported with its
// error and the directory, and the watch is released at once, first read or
// later: no completion would ever come to do it.
TEST_F(WatchDirTest, BeginReadSaysWhatBecameOfTheWatch) {
    struct BEGIN_CASE {
        const char* pszName;
        BOOL bOpened;
        WATCH_STATE state;
        BOOL bTerminate;
        BOOL bStopAll;
        const char* pszLines;  // "%u": the refusal's error
        WATCH_OUTCOME outcome;
    };
    const char* const pszRefused =
        "_BeginRead\nReadDirectoryChangesW failed: error %u, '<missing>'\nABORT\n";
    // clang-format off
    const BEGIN_CASE aCases[] = {
        {"the first read", TRUE, WATCH_CREATED, FALSE, FALSE, "_BeginRead\n", WATCH_OUTCOME_READING},
        {"the next read", TRUE, WATCH_PROCESSING, FALSE, FALSE, "_BeginRead\n", WATCH_OUTCOME_READING},
        {"a stop asked", TRUE, WATCH_CREATED, TRUE, FALSE, "_BeginRead\n", WATCH_OUTCOME_IDLE},
        {"the process ending", TRUE, WATCH_CREATED, FALSE, TRUE, "", WATCH_OUTCOME_IDLE},
        {"the first read refused", FALSE, WATCH_CREATED, FALSE, FALSE, pszRefused, WATCH_OUTCOME_RELEASED},
        {"the next read refused", FALSE, WATCH_PROCESSING, FALSE, FALSE, pszRefused, WATCH_OUTCOME_RELEASED},
    };
    // clang-format on
    for (const BEGIN_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        WATCH_DIR* pWatchDir = c.bOpened ? WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE)
                                         : new WATCH_DIR(Wide(m_dir / L"missing").c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);
        ASSERT_EQ(pWatchDir->hDir != INVALID_HANDLE_VALUE, c.bOpened);
        pWatchDir->state = c.state;
        pWatchDir->bTerminate = c.bTerminate;
        WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
        DWORD dwError = ERROR_SUCCESS;
        std::string strOut;
        {
            ALL_READS_STOPPED stopped(c.bStopAll);
            strOut = Captured([&] {
                outcome = _BeginRead(pWatchDir);
                dwError = GetLastError();
            });
        }
        EXPECT_EQ(outcome, c.outcome);
        std::string strLines = c.pszLines;
        const size_t iError = strLines.find("%u");
        if (iError != std::string::npos) {
            EXPECT_NE(dwError, ERROR_SUCCESS);
            strLines.replace(iError, 2, std::to_string(dwError));
        }
        EXPECT_EQ(strOut, Expand(m_dir, strLines));
        switch (outcome) {
            case WATCH_OUTCOME_READING:
                EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(m_dir));
                break;
            case WATCH_OUTCOME_IDLE:
                EXPECT_EQ(pWatchDir->state, WATCH_IDLE);
                delete pWatchDir;
                break;
            case WATCH_OUTCOME_ENDING:
            case WATCH_OUTCOME_RELEASED:
                break;
        }
    }
}

TEST_F(WatchDirTest, CreateOpensOnlyDirectories) {
    m_dir.Make(L"file.txt");
    EXPECT_EQ(WATCH_DIR::Create(Wide(m_dir / L"missing").c_str(), FALSE), nullptr);
    EXPECT_EQ(WATCH_DIR::Create(Wide(m_dir / L"file.txt").c_str(), FALSE), nullptr);

    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), TRUE);
    ASSERT_NE(pWatchDir, nullptr);
    EXPECT_NE(pWatchDir->hDir, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(pWatchDir->szPath), Wide(m_dir.Path()));
    EXPECT_FALSE(pWatchDir->bTerminate);
    EXPECT_TRUE(pWatchDir->bRecursive);
    EXPECT_EQ(pWatchDir->szOldName[0], L'\0');
    EXPECT_EQ(pWatchDir->pStartList, nullptr);
    // The destructor owns a listing that was never handed on.
    pWatchDir->pStartList = GetDirList(nullptr, Wide(m_dir.Path()).c_str(), FALSE);
    delete pWatchDir;
}

TEST(WatchDirDeathTest, MissingWatchIsFatalInEveryBuild) {
    const char* pszReport = "Assertion failed: pWatchDir != NULL, file .*watch_dir\\.cpp, line ";
    EXPECT_DEATH(_BeginRead(nullptr), pszReport);
    OVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    EXPECT_DEATH(_NotificationCompletion(ERROR_SUCCESS, 16, &overlapped), pszReport);
}

// ------------------------------------------------------- the extended read

// What the stand-in for the system's extended read fails with.
DWORD s_dwReadExError = ERROR_SUCCESS;

BOOL WINAPI _FailingReadEx(HANDLE, LPVOID, DWORD, BOOL, DWORD, LPDWORD, LPOVERLAPPED,
                           LPOVERLAPPED_COMPLETION_ROUTINE,
                           READ_DIRECTORY_NOTIFY_INFORMATION_CLASS) {
    SetLastError(s_dwReadExError);
    return FALSE;
}

// The system's extended read is put back however the test ends.
struct READ_EX_REPLACED {
    explicit READ_EX_REPLACED(PLATFORM_READ_CHANGES_EX pfn) { _ReplaceReadChangesEx(pfn); }
    ~READ_EX_REPLACED() { _RestoreReadChangesEx(); }
    READ_EX_REPLACED(const READ_EX_REPLACED&) = delete;
    READ_EX_REPLACED& operator=(const READ_EX_REPLACED&) = delete;
};

// Where the system has no extended read, or the read refuses the class, the
// watch reads plain records at once and reports the change that comes.
TEST_F(WatchDirTest, AnExtendedReadThatIsMissingOrRefusedFallsBackToPlainRecords) {
    struct FALLBACK_CASE {
        const char* pszName;
        PLATFORM_READ_CHANGES_EX pfnReadEx;
        DWORD dwError;
    } const aCases[] = {
        {"no such call", nullptr, ERROR_SUCCESS},
        {"invalid parameter", _FailingReadEx, ERROR_INVALID_PARAMETER},
        {"invalid function", _FailingReadEx, ERROR_INVALID_FUNCTION},
        {"not supported", _FailingReadEx, ERROR_NOT_SUPPORTED},
        {"call not implemented", _FailingReadEx, ERROR_CALL_NOT_IMPLEMENTED},
        {"invalid level", _FailingReadEx, ERROR_INVALID_LEVEL},
    };
    for (const FALLBACK_CASE& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ResetInventory();
        READ_EX_REPLACED replaced(c.pfnReadEx);
        s_dwReadExError = c.dwError;
        TEMP_DIR dir;
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), FALSE);
        ASSERT_NE(pWatchDir, nullptr);

        bool bRead = false;
        bool bSeen = false;
        const std::wstring strNew = Wide(dir / L"new.txt");
        std::string strOut = Captured([&] {
            bRead = _BeginRead(pWatchDir) == WATCH_OUTCOME_READING;
            if (bRead) dir.Make(L"new.txt");
            bSeen =
                bRead && SleepUntil([&] { return MarkOf(strNew.c_str()) == DIRLIST_MARK_ITEM; });
        });
        EXPECT_TRUE(bRead) << strOut;
        if (!bRead) continue;  // released already

        EXPECT_TRUE(bSeen) << strOut;
        EXPECT_EQ(strOut, Expand(dir,
                                 "_BeginRead\n_ProcessNotification\nFILE_ACTION_ADDED\n"
                                 "SHChangeNotify: SHCNE_CREATE, '<new.txt>', '(null)'\n"
                                 "_BeginRead\n"));
        EXPECT_EQ(pWatchDir->layout, CHANGE_LAYOUT_PLAIN);
        EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(dir));
    }
}

// Any other failure of the extended read is the read's own: it is reported
// as a failed read, and plain records are not tried.
TEST_F(WatchDirTest, AnExtendedReadThatFailsOtherwiseEndsTheWatch) {
    READ_EX_REPLACED replaced(_FailingReadEx);
    s_dwReadExError = ERROR_ACCESS_DENIED;
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(m_dir.Path()).c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
    std::string strOut = Captured([&] { outcome = _BeginRead(pWatchDir); });
    EXPECT_EQ(outcome, WATCH_OUTCOME_RELEASED);
    EXPECT_EQ(strOut, Expand(m_dir,
                             "_BeginRead\nReadDirectoryChangesW failed: error 5, '<>'\n"
                             "ABORT\n"));
}

// ----------------------------------------------------------- the whole cycle

// Wine's subtree read reports the top level only.
bool IsUnderWine() { return fs::path::preferred_separator == L'\\' && getenv("WINEPREFIX"); }

// A file made in the watched directory, and one made below a subtree's,
// each reported by its own path.
TEST_F(WatchDirTest, RealChangeTravelsThroughTheReadCycle) {
    const struct {
        BOOL bSubtree;
        const wchar_t* pszNew;
        const char* pszLine;
    } aCases[] = {
        {FALSE, L"new.txt", "SHChangeNotify: SHCNE_CREATE, '<new.txt>', '(null)'"},
        {TRUE, L"sub/new.txt", "SHChangeNotify: SHCNE_CREATE, '<sub/new.txt>', '(null)'"},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.bSubtree ? "subtree" : "one directory");
        if (c.bSubtree && IsUnderWine())
            GTEST_SKIP() << "Wine reports only the top level of a subtree";
        ResetInventory();
        TEMP_DIR dir;
        dir.Make(Native(L"sub/"));
        s_pDirList = GetDirList(nullptr, Wide(dir.Path()).c_str(), c.bSubtree);
        WATCH_DIR* pWatchDir = WATCH_DIR::Create(Wide(dir.Path()).c_str(), FALSE, c.bSubtree);
        ASSERT_NE(pWatchDir, nullptr);

        bool bRead = false;
        bool bSeen = false;
        const std::wstring strNew = Wide(dir / Native(c.pszNew));
        std::string strOut = Captured([&] {
            // Anything but a read outstanding has released the watch.
            bRead = _BeginRead(pWatchDir) == WATCH_OUTCOME_READING;
            if (bRead) dir.Make(Native(c.pszNew));
            bSeen =
                bRead && SleepUntil([&] { return MarkOf(strNew.c_str()) == DIRLIST_MARK_ITEM; });
        });

        ASSERT_TRUE(bRead) << strOut;
        EXPECT_TRUE(bSeen) << strOut;
        EXPECT_EQ(strOut,
                  Expand(dir, std::string("_BeginRead\n_ProcessNotification\nFILE_ACTION_ADDED\n") +
                                  c.pszLine + "\n_BeginRead\n"));
        EXPECT_EQ(StopWatch(pWatchDir), StoppedLines(dir));
    }
}

}  // namespace
