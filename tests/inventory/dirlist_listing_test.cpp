// Listings of real directories made for each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "dirlist_entries.h"
#include "inventory/dirlist.h"
#include "stdout_file_capture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const WCHAR c_chSep = static_cast<WCHAR>(fs::path::preferred_separator);

std::wstring Wide(const std::string& text) {
    int cch = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(cch > 0 ? cch : 1, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], cch);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Ascii(const std::wstring& wide) {
    std::string text;
    for (WCHAR ch : wide) text += static_cast<char>(ch);
    return text;
}

std::vector<std::wstring> Sorted(std::vector<std::wstring> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Each entry's parent was listed before it, and everything between the
// parent and the entry lies inside the parent: each directory is followed at
// once by all of its contents (depth first), whatever order the file system
// yields the names in.
void ExpectDepthFirst(const std::vector<std::wstring>& entries) {
    ASSERT_FALSE(entries.empty());
    std::vector<std::wstring> open{entries[0].substr(1)};
    for (size_t i = 1; i < entries.size(); i++) {
        std::wstring path = entries[i].substr(1);
        while (!open.empty() &&
               path.compare(0, open.back().size() + 1, open.back() + c_chSep) != 0) {
            open.pop_back();
        }
        ASSERT_FALSE(open.empty()) << "entry " << i << " is outside the listed directory";
        EXPECT_EQ(path.substr(0, path.rfind(c_chSep)), open.back())
            << "entry " << i << " does not follow its directory's contents";
        if (entries[i][0] == DIRLIST_MARK_DIR) open.push_back(path);
    }
}

class DirListing : public ::testing::Test {
protected:
    void SetUp() override { m_szRoot = Full(m_root.Path()); }
    void TearDown() override { DestroyDirList(m_pList); }

    // The absolute path as the listing spells it.
    static std::wstring Full(const fs::path& path) {
        WCHAR szFull[MAX_PATH];
        DWORD cch = GetFullPathNameW(Wide(path.string()).c_str(), MAX_PATH, szFull, nullptr);
        EXPECT_TRUE(cch > 0 && cch < MAX_PATH) << path;
        return cch > 0 && cch < MAX_PATH ? std::wstring(szFull, cch) : std::wstring();
    }

    void MakeFile(const fs::path& relative) { std::ofstream(m_root / relative) << "x"; }
    void MakeDir(const fs::path& relative) { fs::create_directories(m_root / relative); }

    // The marked entry for a path below the root, given with '/'.
    std::wstring Entry(WCHAR chMark, const std::wstring& relative) const {
        std::wstring entry = chMark + m_szRoot;
        if (!relative.empty()) entry += c_chSep;
        for (WCHAR ch : relative) entry += ch == L'/' ? c_chSep : ch;
        return entry;
    }

    // A directory below the root whose absolute path has exactly cch units
    // (nested where one name could not be that long). Empty when the root's
    // own path is too long for that, or the directory cannot be made.
    std::wstring MakeDirOfLength(size_t cch) {
        fs::path dir = m_root.Path();
        size_t cchNow = m_szRoot.size();
        if (cch < cchNow + 2) return std::wstring();
        while (cchNow < cch) {
            size_t cchName = std::min<size_t>(cch - cchNow - 1, 200);
            if (cch - cchNow - 1 - cchName == 1) cchName--;  // leave room for sep + a name
            dir /= std::string(cchName, 'd');
            cchNow += cchName + 1;
        }
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::wstring();
        m_deepDir = dir;
        return m_szRoot + Wide(dir.string().substr(m_root.Path().string().size()));
    }

    TEMP_DIR m_root;
    std::wstring m_szRoot;
    fs::path m_deepDir;
    DIRLIST* m_pList = nullptr;
};

TEST_F(DirListing, AnEmptyDirectoryIsOneEntryWithTheDirectoryMark) {
    m_pList = GetDirList(nullptr, m_szRoot.c_str(), FALSE);
    ASSERT_NE(m_pList, nullptr);
    STDOUT_FILE_CAPTURE capture;
    DumpDirList(m_pList);
    EXPECT_EQ(capture.Take(), "count: 1\nitems[0]: |" + Ascii(m_szRoot) + "\n");
}

TEST_F(DirListing, FilesAndSubdirectoriesWithAndWithoutDescending) {
    MakeFile("a.txt");
    MakeFile("b.txt");
    MakeDir("sub1/sub2");
    MakeFile("sub1/c.txt");
    MakeFile("sub1/sub2/d.txt");
    MakeDir("sub3");
    const std::vector<std::wstring> top = {Entry('|', L""), Entry('>', L"a.txt"),
                                           Entry('>', L"b.txt"), Entry('|', L"sub1"),
                                           Entry('|', L"sub3")};
    std::vector<std::wstring> all = top;
    all.push_back(Entry('>', L"sub1/c.txt"));
    all.push_back(Entry('|', L"sub1/sub2"));
    all.push_back(Entry('>', L"sub1/sub2/d.txt"));

    // Listed from the path as given, and from the path already made absolute.
    for (BOOL bMadeAbsolute : {FALSE, TRUE}) {
        for (BOOL bRecursive : {FALSE, TRUE}) {
            SCOPED_TRACE(std::string(bMadeAbsolute ? "AppendDirListing" : "GetDirList") +
                         (bRecursive ? ", descending" : ", not descending"));
            // What the list held before stays in front.
            DIRLIST* pList = AddItemToDirList(nullptr, L"/before", FALSE);
            pList = bMadeAbsolute ? AppendDirListing(pList, m_szRoot.c_str(), bRecursive)
                                  : GetDirList(pList, m_szRoot.c_str(), bRecursive);
            ASSERT_NE(pList, nullptr);
            std::vector<std::wstring> entries = Entries(pList);
            DestroyDirList(pList);
            ASSERT_GE(entries.size(), 2u);
            EXPECT_EQ(entries[0], L">/before");
            entries.erase(entries.begin());
            EXPECT_EQ(entries[0], Entry('|', L"")) << "the directory comes first";
            EXPECT_EQ(Sorted(entries), Sorted(bRecursive ? all : top));
            ExpectDepthFirst(entries);
        }
    }

    // One directory's entries without a list: the top level less the
    // directory itself, subdirectories as such.
    std::vector<DIRLIST_ENTRY> vecEntries = {{L"stale", TRUE}};
    ASSERT_TRUE(ListDirEntries(m_szRoot.c_str(), &vecEntries));
    EXPECT_EQ(Sorted(Marked(vecEntries)), Sorted({top.begin() + 1, top.end()}));
    ASSERT_TRUE(ListDirEntries(Entry('|', L"sub1/sub2").substr(1).c_str(), &vecEntries));
    EXPECT_EQ(Marked(vecEntries), std::vector<std::wstring>{Entry('>', L"sub1/sub2/d.txt")});
    // Descending, the whole tree as the descending list holds it, the
    // directory itself aside, each subdirectory before what it holds.
    ASSERT_TRUE(ListDirEntries(m_szRoot.c_str(), &vecEntries, TRUE));
    std::vector<std::wstring> tree = Marked(vecEntries);
    EXPECT_EQ(Sorted(tree), Sorted({all.begin() + 1, all.end()}));
    tree.insert(tree.begin(), Entry('|', L""));
    ExpectDepthFirst(tree);
}

TEST_F(DirListing, EveryEntryIsFoundAndFiledAsAnAppendOfItsPathWouldBe) {
    // Names a join takes as they are, and names it might not (a leading or
    // trailing dot, a trailing space, and on POSIX the units Windows would
    // read as separators), which a listing files the long way.
    std::vector<std::string> vecNames = {"plain.txt", ".hidden", "x", "with space.txt"};
    if (c_chSep == L'/') {
        for (const char* pszName : {"dot.", "space ", "back\\slash", "co:lon"}) {
            vecNames.push_back(pszName);
        }
    }
    for (const std::string& strName : vecNames) MakeFile(strName);
    std::ofstream(m_root / fs::u8path("caf\xC3\xA9.txt")) << "x";
    MakeDir("sub");
    MakeFile("sub/inner.txt");
    MakeFile("sub/.inner");

    for (BOOL bRecursive : {FALSE, TRUE}) {
        SCOPED_TRACE(bRecursive ? "descending" : "not descending");
        DIRLIST* pListed = AppendDirListing(nullptr, m_szRoot.c_str(), bRecursive);
        ASSERT_NE(pListed, nullptr);
        const std::vector<DIRLIST_ENTRY> vecListed = DirListEntries(pListed);
        EXPECT_EQ(vecListed.size(), vecNames.size() + 3 + (bRecursive ? 2 : 0));
        DIRLIST* pAppended = nullptr;
        for (const DIRLIST_ENTRY& entry : vecListed) {
            pAppended = AddItemToDirList(pAppended, entry.strPath.c_str(), entry.bIsDir);
        }
        for (const DIRLIST_ENTRY& entry : vecListed) {
            SCOPED_TRACE(Ascii(entry.strPath));
            EXPECT_TRUE(pListed->Contains(entry.strPath.c_str(), entry.bIsDir));
            EXPECT_FALSE(pListed->Contains(entry.strPath.c_str(), !entry.bIsDir));
        }
        for (const std::wstring& strDir : {m_szRoot, Entry('|', L"sub").substr(1)}) {
            EXPECT_EQ(Sorted(Marked(DirListChildren(pListed, strDir.c_str(), 0))),
                      Sorted(Marked(DirListChildren(pAppended, strDir.c_str(), 0))));
        }
        // What a directory holds goes with it when it is renamed.
        DirListMoveTree(pListed, Entry('|', L"sub").substr(1).c_str(),
                        Entry('|', L"moved").substr(1).c_str(), 0);
        EXPECT_EQ(DirListChildren(pListed, Entry('|', L"moved").substr(1).c_str(), 0).size(),
                  bRecursive ? 2u : 0u);
        DestroyDirList(pAppended);
        DestroyDirList(pListed);
    }

    // Listed twice into one list, each path is held twice, and the first
    // listed is the one a rename finds first.
    DIRLIST* pTwice = AppendDirListing(AppendDirListing(nullptr, m_szRoot.c_str(), FALSE),
                                       m_szRoot.c_str(), FALSE);
    ASSERT_NE(pTwice, nullptr);
    const std::wstring strPlain = Entry('>', L"plain.txt").substr(1);
    const std::wstring strRenamed = Entry('>', L"renamed.txt").substr(1);
    DirListRename(pTwice, strPlain.c_str(), strRenamed.c_str(), FALSE);
    const std::vector<std::wstring> vecTwice = Entries(pTwice);
    const size_t cOnce = vecTwice.size() / 2;
    ASSERT_EQ(vecTwice.size(), 2 * cOnce);
    const auto itFirst = std::find(vecTwice.begin(), vecTwice.begin() + cOnce, L'>' + strRenamed);
    ASSERT_NE(itFirst, vecTwice.begin() + cOnce) << "the first listing's entry is renamed";
    EXPECT_EQ(vecTwice[cOnce + (itFirst - vecTwice.begin())], L'>' + strPlain);
    EXPECT_TRUE(pTwice->Contains(strPlain.c_str(), FALSE));
    EXPECT_TRUE(pTwice->Contains(strRenamed.c_str(), FALSE));
    DestroyDirList(pTwice);
}

TEST_F(DirListing, LinksAreListedButNotEntered) {
    MakeFile("a.txt");
    MakeDir("sub");
    std::error_code ec;
    fs::create_directory_symlink("..", m_root / "sub" / "up", ec);
    if (!ec) fs::create_symlink(m_root / "a.txt", m_root / "sub" / "file-link", ec);
    if (ec) GTEST_SKIP() << "cannot make symbolic links here: " << ec.message();

    m_pList = GetDirList(nullptr, m_szRoot.c_str(), TRUE);
    ASSERT_NE(m_pList, nullptr);
    std::vector<std::wstring> entries = Entries(m_pList);
    // The link to a directory carries the mark of the kind the enumeration
    // gives it: a directory on Windows, an item on POSIX, where inotify
    // reports a link's changes as an item's.
    WIN32_FIND_DATAW findData;
    HANDLE hFind = FindFirstFileW((m_root / "sub" / "*").wstring().c_str(), &findData);
    ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
    DWORD dwLinkAttributes = 0;
    do {
        if (lstrcmpW(findData.cFileName, L"up") == 0) dwLinkAttributes = findData.dwFileAttributes;
    } while (FindNextFileW(hFind, &findData));
    FindClose(hFind);
    ASSERT_NE(dwLinkAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    const WCHAR chLinkMark =
        (dwLinkAttributes & FILE_ATTRIBUTE_DIRECTORY) ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM;
    EXPECT_EQ(Sorted(entries),
              Sorted({Entry('|', L""), Entry('>', L"a.txt"), Entry('|', L"sub"),
                      Entry(chLinkMark, L"sub/up"), Entry('>', L"sub/file-link")}));
    ExpectDepthFirst(entries);
}

// Each entry left out says so with the line the change processing writes
// for a path too long; one that just fits says nothing.
TEST_F(DirListing, AnEntryTooLongToJoinIsLeftOutWithAWordAndTheOthersAreRight) {
    const size_t cchDir = 250;
    std::wstring dir = MakeDirOfLength(cchDir);
    ASSERT_EQ(dir.size(), cchDir) << "cannot make the directory";
    // Joined: directory, separator, name. MAX_PATH - 1 units fit.
    const std::string fits(MAX_PATH - 1 - cchDir - 1, 'f');
    const std::vector<std::string> overNames = {std::string(MAX_PATH - cchDir - 1, 'o'),
                                                std::string(MAX_PATH - cchDir + 20, 'p')};
    const std::vector<std::string> shortNames = {"a", "b", "c"};
    std::ofstream(m_deepDir / fits) << "x";
    for (const std::string& name : overNames) std::ofstream(m_deepDir / name) << "x";
    for (const std::string& name : shortNames) std::ofstream(m_deepDir / name) << "x";

    STDOUT_FILE_CAPTURE capture;
    m_pList = GetDirList(nullptr, dir.c_str(), FALSE);
    EXPECT_EQ(capture.Take(), "over\nover\n");
    ASSERT_NE(m_pList, nullptr);
    std::vector<std::wstring> expected = {L"|" + dir, L">" + dir + c_chSep + Wide(fits)};
    for (const std::string& name : shortNames)
        expected.push_back(L">" + dir + c_chSep + Wide(name));
    EXPECT_EQ(Sorted(Entries(m_pList)), Sorted(expected));
    EXPECT_EQ(expected[1].size(), static_cast<size_t>(MAX_PATH));  // mark + 259 units

    // The entries alone are left out and said alike.
    std::vector<DIRLIST_ENTRY> vecEntries;
    EXPECT_TRUE(ListDirEntries(dir.c_str(), &vecEntries));
    EXPECT_EQ(capture.Take(), "over\nover\n");
    EXPECT_EQ(Sorted(Marked(vecEntries)), Sorted({expected.begin() + 1, expected.end()}));
}

// A directory whose own path leaves no room for the pattern is listed alone,
// and one word says its entries are left out; one a unit shorter is
// enumerated.
TEST_F(DirListing, DirectoryPathsAtTheLimit) {
    struct {
        size_t cchDir;
        bool bEnumerated;
    } const aCases[] = {{257, true}, {258, false}, {259, false}};
    for (const auto& test : aCases) {
        SCOPED_TRACE("directory of " + std::to_string(test.cchDir) + " units");
        std::wstring dir = MakeDirOfLength(test.cchDir);
        ASSERT_EQ(dir.size(), test.cchDir) << "cannot make the directory";
        std::ofstream(m_deepDir / "f") << "x";  // fits only below 258
        STDOUT_FILE_CAPTURE capture;
        DIRLIST* pList = GetDirList(nullptr, dir.c_str(), FALSE);
        EXPECT_EQ(capture.Take(), test.bEnumerated ? "" : "over\n");
        ASSERT_NE(pList, nullptr);
        std::vector<std::wstring> expected = {L"|" + dir};
        if (test.bEnumerated) expected.push_back(L">" + dir + c_chSep + L"f");
        EXPECT_EQ(Entries(pList), expected);
        DestroyDirList(pList);
        std::vector<DIRLIST_ENTRY> vecEntries;
        EXPECT_TRUE(ListDirEntries(dir.c_str(), &vecEntries));
        EXPECT_EQ(capture.Take(), test.bEnumerated ? "" : "over\n");
        EXPECT_EQ(Marked(vecEntries),
                  std::vector<std::wstring>(expected.begin() + 1, expected.end()));
        std::error_code ec;
        fs::remove_all(m_deepDir, ec);
    }
}

// A path that is no directory, or a directory gone by the time it is
// listed after the caller found it: GetDirList's test and the enumeration's
// failure to start end alike, and the list passed in is released (a leak
// shows under ASan).
TEST_F(DirListing, NoDirectoryGivesNullAndReleasesTheList) {
    MakeFile("file.txt");
    MakeDir("gone");
    const std::wstring strGone = Entry('|', L"gone").substr(1);
    fs::remove(m_root / "gone");
    const std::wstring aPaths[] = {Entry('>', L"file.txt").substr(1),
                                   Entry('>', L"missing").substr(1),
                                   Entry('>', L"file.txt/below").substr(1), strGone};
    for (const std::wstring& path : aPaths) {
        SCOPED_TRACE(Ascii(path));
        DIRLIST* pList = AddItemToDirList(nullptr, L"/kept-until-now", TRUE);
        EXPECT_EQ(GetDirList(pList, path.c_str(), TRUE), nullptr);
        for (BOOL bRecursive : {FALSE, TRUE}) {
            pList = AddItemToDirList(nullptr, L"/kept-until-now", TRUE);
            EXPECT_EQ(AppendDirListing(pList, path.c_str(), bRecursive), nullptr);
        }
        std::vector<DIRLIST_ENTRY> vecEntries = {{L"stale", FALSE}};
        EXPECT_FALSE(ListDirEntries(path.c_str(), &vecEntries));
        EXPECT_TRUE(vecEntries.empty());
    }
}

TEST_F(DirListing, ADirectoryPathTooLongForTheBufferGivesNull) {
    for (size_t cch : {size_t(MAX_PATH), size_t(MAX_PATH + 40)}) {
        std::wstring dir = MakeDirOfLength(cch);
        if (dir.size() != cch) GTEST_SKIP() << "cannot make a directory with a path this long";
        DIRLIST* pList = AddItemToDirList(nullptr, L"/kept-until-now", TRUE);
        EXPECT_EQ(GetDirList(pList, dir.c_str(), FALSE), nullptr) << cch << " units";
    }
}

TEST_F(DirListing, ANameThatIsNoValidTextStillNamesTheItem) {
    if (c_chSep != L'/') GTEST_SKIP() << "names are UTF-16 here, not bytes";
    const std::string bad = "bad\xff\xfe";
    MakeDir(bad);
    MakeFile(fs::path(bad) / "inner.txt");

    m_pList = GetDirList(nullptr, m_szRoot.c_str(), TRUE);
    std::vector<std::wstring> entries = Entries(m_pList);
    ASSERT_EQ(entries.size(), 3u);
    const std::wstring& dirEntry = entries[1];
    ASSERT_EQ(dirEntry[0], DIRLIST_MARK_DIR);
    EXPECT_EQ(dirEntry.compare(0, m_szRoot.size() + 5, L"|" + m_szRoot + L"/bad"), 0);
    EXPECT_TRUE(PathIsDirectoryW(dirEntry.c_str() + 1)) << "the converted path lost the item";
    EXPECT_EQ(entries[2], L">" + dirEntry.substr(1) + L"/inner.txt");
}

}  // namespace
