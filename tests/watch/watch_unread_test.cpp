// A resync whose listing cannot read a directory (here the process is out of
// descriptors, which stops root as well as anyone) is no news that its
// entries went: the failure is said, naming the directory and the error,
// nothing beneath it is reported or dropped, the watch reads on, and the
// next resync that reads it tells what changed. A directory that arrives in a
// subtree and cannot be listed is said so too. POSIX only: the limit is the
// process's RLIMIT_NOFILE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "case_name.h"
#include "inventory/dirlist.h"
#include "inventory_scope.h"
#include "notify_buffer.h"
#include "platform/platform.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"
#include "watch/watch_dir.h"
#include "watch/watch_dir_internal.h"

namespace {

namespace fs = std::filesystem;

// While it lives, no more than cSpare descriptors can be opened.
class FEW_DESCRIPTORS {
public:
    explicit FEW_DESCRIPTORS(int cSpare) {
        getrlimit(RLIMIT_NOFILE, &m_limit);
        const int fdLowest = dup(0);  // the lowest free, which an open takes
        close(fdLowest);
        struct rlimit limit = m_limit;
        limit.rlim_cur = static_cast<rlim_t>(fdLowest + cSpare);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~FEW_DESCRIPTORS() { setrlimit(RLIMIT_NOFILE, &m_limit); }
    FEW_DESCRIPTORS(const FEW_DESCRIPTORS&) = delete;
    FEW_DESCRIPTORS& operator=(const FEW_DESCRIPTORS&) = delete;

private:
    struct rlimit m_limit;
};

struct UNREAD_CASE {
    const char* pszName;
    BOOL bSubtree;
    int cSpare;                // descriptors left for the resync
    const char* pszUnread;     // the directory that cannot be read ("" the root)
    const char* pszLimited;    // the lines after "_ResyncDirEntries" and the failure
    const char* pszAfterward;  // the lines of the next resync, with every descriptor back
};

void PrintTo(const UNREAD_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

// clang-format off
const UNREAD_CASE s_aCases[] = {
    // Even the identity of the root cannot be asked: it goes by its path.
    {"Root", FALSE, 0, "", "",
     "SHChangeNotify: SHCNE_DELETE, '<e0>', '(null)'\n"
     "SHChangeNotify: SHCNE_CREATE, '<new>', '(null)'\n"},
    // The root is read; its subdirectory, which needs a second descriptor, is not.
    {"Subdirectory", TRUE, 1, "sub",
     "SHChangeNotify: SHCNE_DELETE, '<e0>', '(null)'\n"
     "SHChangeNotify: SHCNE_CREATE, '<new>', '(null)'\n",
     "SHChangeNotify: SHCNE_DELETE, '<sub/s0>', '(null)'\n"
     "SHChangeNotify: SHCNE_CREATE, '<sub/s1>', '(null)'\n"},
};
// clang-format on

// strText with "<name>" as the path of name in root, "<>" root itself.
std::string _Expand(const fs::path& root, std::string strText) {
    for (size_t iOpen = strText.find('<'); iOpen != std::string::npos;
         iOpen = strText.find('<', iOpen)) {
        const size_t iClose = strText.find('>', iOpen);
        const std::string strName = strText.substr(iOpen + 1, iClose - iOpen - 1);
        const std::string strPath = strName.empty() ? root.string() : (root / strName).string();
        strText.replace(iOpen, iClose - iOpen + 1, strPath);
        iOpen += strPath.size();
    }
    return strText;
}

// The line of a directory (its name in root, "" root itself) that could not
// be read for want of descriptors.
std::string _Unread(const fs::path& root, const char* pszName) {
    return "FindFirstFileW failed: error 4, '" + _Expand(root, std::string("<") + pszName + ">") +
           "': " + PlatformErrorHint(ERROR_TOO_MANY_OPEN_FILES) + "\n";
}

class WatchUnreadTest : public testing::TestWithParam<UNREAD_CASE> {};

TEST_P(WatchUnreadTest, AListingThatFailsIsSaidAndRemovesNothing) {
    const UNREAD_CASE& c = GetParam();
    INVENTORY_SCOPE inventory;
    TEMP_DIR dir;
    const fs::path root = dir.Path();
    dir.Make("e0");
    dir.Make("sub/s0");
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(root.wstring().c_str(), FALSE, c.bSubtree);
    ASSERT_NE(pWatchDir, nullptr);
    s_pDirList = GetDirList(nullptr, root.wstring().c_str(), c.bSubtree);
    {
        STDOUT_FILE_CAPTURE capture;
        ASSERT_EQ(_BeginRead(pWatchDir), WATCH_OUTCOME_READING);
    }
    // What the lost changes did.
    fs::remove(root / "e0");
    fs::remove(root / "sub/s0");
    dir.Make("new");
    dir.Make("sub/s1");

    WATCH_OUTCOME outcome = WATCH_OUTCOME_IDLE;
    std::string strLimited;
    {
        STDOUT_FILE_CAPTURE capture;
        {
            FEW_DESCRIPTORS few(c.cSpare);
            outcome = _ResyncDirEntries(pWatchDir, ERROR_SUCCESS);
        }
        strLimited = capture.Take();
    }
    EXPECT_EQ(strLimited,
              "_ResyncDirEntries\n" + _Unread(root, c.pszUnread) + _Expand(root, c.pszLimited));
    EXPECT_EQ(outcome, WATCH_OUTCOME_READING);
    const std::wstring strHeld = (root / (c.bSubtree ? "sub/s0" : "e0")).wstring();
    EXPECT_TRUE(s_pDirList->Contains(strHeld.c_str(), FALSE)) << "an unread entry was dropped";

    STDOUT_FILE_CAPTURE capture;
    outcome = _ResyncDirEntries(pWatchDir, ERROR_SUCCESS);
    EXPECT_EQ(capture.Take(), "_ResyncDirEntries\n" + _Expand(root, c.pszAfterward));
    EXPECT_EQ(outcome, WATCH_OUTCOME_READING);
    delete pWatchDir;  // its read is dropped with its handle here
}

INSTANTIATE_TEST_SUITE_P(Listings, WatchUnreadTest, testing::ValuesIn(s_aCases), CASE_NAME());

// A directory that arrives in a subtree is listed for what no record will
// tell; one that cannot be read there is said so as a resync says it, and
// nothing beneath it is reported.
struct ARRIVED_CASE {
    const char* pszName;
    int cSpare;             // descriptors left for the listing of the arrived a
    const char* pszUnread;  // the directory that cannot be read
    const char* pszListed;  // the lines after the failure
};

void PrintTo(const ARRIVED_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

// clang-format off
const ARRIVED_CASE s_aArrivedCases[] = {
    {"Arrived", 0, "a", ""},
    // a is read; its subdirectory, which needs a second descriptor, is not.
    {"ItsSubdirectory", 1, "a/sub",
     "SHChangeNotify: SHCNE_CREATE, '<a/f>', '(null)'\n"
     "SHChangeNotify: SHCNE_MKDIR, '<a/sub>', '(null)'\n"},
};
// clang-format on

class WatchUnreadArrivalTest : public testing::TestWithParam<ARRIVED_CASE> {};

TEST_P(WatchUnreadArrivalTest, AnArrivedDirectoryThatCannotBeReadIsSaid) {
    const ARRIVED_CASE& c = GetParam();
    INVENTORY_SCOPE inventory;
    TEMP_DIR dir;
    const fs::path root = dir.Path();
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(root.wstring().c_str(), FALSE, TRUE);
    ASSERT_NE(pWatchDir, nullptr);
    s_pDirList = GetDirList(nullptr, root.wstring().c_str(), TRUE);
    dir.Make("a/f");
    dir.Make("a/sub/s0");
    NOTIFY_BUFFER buffer;
    buffer.Add(FILE_ACTION_ADDED, L"a");
    pWatchDir->layout = buffer.Layout();
    const DWORD cbDelivered = buffer.CopyTo(pWatchDir->abBuffer, g_cbBuffer);

    STDOUT_FILE_CAPTURE capture;
    {
        FEW_DESCRIPTORS few(c.cSpare);
        _ProcessNotification(pWatchDir, cbDelivered);
    }
    EXPECT_EQ(capture.Take(),
              _Expand(root,
                      "_ProcessNotification\nFILE_ACTION_ADDED\n"
                      "SHChangeNotify: SHCNE_MKDIR, '<a>', '(null)'\n_ListArrivedDir\n") +
                  _Unread(root, c.pszUnread) + _Expand(root, c.pszListed));
    const std::wstring strBeneath = (root / "a/sub/s0").wstring();
    EXPECT_FALSE(s_pDirList->Contains(strBeneath.c_str(), FALSE)) << "an unread entry was made";
    delete pWatchDir;
}

INSTANTIATE_TEST_SUITE_P(Listings, WatchUnreadArrivalTest, testing::ValuesIn(s_aArrivedCases),
                         CASE_NAME());

}  // namespace
