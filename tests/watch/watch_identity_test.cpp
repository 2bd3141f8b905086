// A watch knows which directory it watches: a resync after lost changes sets
// what its path leads to now against the directory it started on, and lists
// it only when they are one. The read is taken as refused here (the watch
// has none outstanding), so that each case ends in its lines alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>

#include "case_name.h"
#include "inventory/dirlist.h"
#include "inventory_scope.h"
#include "platform/platform.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"
#include "watch/watch_dir.h"
#include "watch/watch_dir_internal.h"

namespace {

namespace fs = std::filesystem;

std::string _Captured(const std::function<void()>& fnWrite) {
    STDOUT_FILE_CAPTURE capture;
    fnWrite();
    return capture.Take();
}

// What the root becomes between the start and the resync (false: this
// system would not let it), and the lines after "_ResyncDirEntries" ("<>"
// the root, "<a>" its entry a).
struct ROOT_CASE {
    const char* pszName;
    bool (*pfnChange)(const fs::path& root);
    const char* pszLines;
};

void PrintTo(const ROOT_CASE& c, std::ostream* pOut) { *pOut << c.pszName; }

bool _MakeFile(const fs::path& path) { return static_cast<bool>(std::ofstream(path) << "x"); }

// Windows keeps a directory that the watch's handle holds until the handle
// goes (delete pending): it can be neither removed from its name nor
// replaced meanwhile.
bool _Remove(const fs::path& root) {
    std::error_code ec;
    fs::remove_all(root, ec);
    return !fs::exists(root, ec);
}
bool _Keep(const fs::path& root) { return fs::remove(root / "a"); }
bool _Replace(const fs::path& root) {
    std::error_code ec;
    return _Remove(root) && fs::create_directory(root, ec) && _MakeFile(root / "b");
}
bool _ReplaceByFile(const fs::path& root) { return _Remove(root) && _MakeFile(root); }

// clang-format off
const ROOT_CASE s_aCases[] = {
    // Still the one: listed, its difference told, then the refusal.
    {"Kept", _Keep, "SHChangeNotify: SHCNE_DELETE, '<a>', '(null)'\n"
                    "ReadDirectoryChangesW failed: error 5, '<>'\nABORT\n"},
    // Another directory under its name: nothing of it is listed or told.
    {"Replaced", _Replace, "ReadDirectoryChangesW ended: error 1006, '<>'\nABORT\n"},
    {"Removed", _Remove, "ReadDirectoryChangesW ended: error 3, '<>'\nABORT\n"},
    {"ReplacedByAFile", _ReplaceByFile, "ReadDirectoryChangesW ended: error 3, '<>'\nABORT\n"},
};
// clang-format on

class WatchIdentityTest : public testing::TestWithParam<ROOT_CASE> {};

TEST_P(WatchIdentityTest, AResyncListsOnlyTheDirectoryTheWatchStartedOn) {
    const ROOT_CASE& c = GetParam();
    INVENTORY_SCOPE inventory;
    TEMP_DIR parent;
    const fs::path root = parent / "w";
    parent.Make("w/a");
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(root.wstring().c_str(), FALSE);
    ASSERT_NE(pWatchDir, nullptr);
    if (!pWatchDir->identity.bKnown) {
        delete pWatchDir;
        GTEST_SKIP() << "this system gives directories no file index: the watch goes by its path";
    }
    s_pDirList = GetDirList(nullptr, root.wstring().c_str(), FALSE);
    const HANDLE hDir = pWatchDir->hDir;
    // With no read issued the watch's handle still holds the root, so the
    // new directory cannot be given its inode number.
    pWatchDir->state = WATCH_PROCESSING;  // as after its read was refused
    if (!c.pfnChange(root)) {
        delete pWatchDir;
        GTEST_SKIP() << "the watch's own handle keeps the removed directory here (delete pending)";
    }

    std::string strExpected = "_ResyncDirEntries\n" + std::string(c.pszLines);
    for (const auto& [strMark, path] : {std::pair<std::string, fs::path>{"<a>", root / "a"},
                                        std::pair<std::string, fs::path>{"<>", root}}) {
        for (size_t i = strExpected.find(strMark); i != std::string::npos;
             i = strExpected.find(strMark))
            strExpected.replace(i, strMark.size(), path.string());
    }
    WATCH_OUTCOME outcome = WATCH_OUTCOME_IDLE;
    EXPECT_EQ(_Captured([&] { outcome = _ResyncDirEntries(pWatchDir, ERROR_ACCESS_DENIED); }),
              strExpected);
    EXPECT_EQ(outcome, WATCH_OUTCOME_RELEASED);
    EXPECT_FALSE(CloseHandle(hDir)) << "the watch was not released";
}

INSTANTIATE_TEST_SUITE_P(Roots, WatchIdentityTest, testing::ValuesIn(s_aCases), CASE_NAME());

}  // namespace
