/*
 * Exercises the platform layer's wide path calls and its narrow PosixJoinPath on POSIX paths. The
 * full-path cases run in a fixture that makes a scratch directory the current one and builds the
 * expected results from the name getcwd reports for it. The current directory belongs to the whole
 * process, so the fixture saves it first and goes back at the end. The other cases need no current
 * directory of their own; most walk a table of inputs and expected results.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "encoding/encoding.h"
#include "locale_scope.h"
#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace {

// Runs each case in a scratch directory of known name, so relative names
// resolve against something the test knows.
class PathsTest : public testing::Test {
protected:
    void SetUp() override {
        char szSaved[4096];
        ASSERT_NE(getcwd(szSaved, sizeof(szSaved)), nullptr);
        // Recorded before the directory changes, since TearDown has nothing else to tell it where
        // to return.
        m_strSavedCwd = szSaved;
        ASSERT_EQ(mkdir((m_temp / "cwd").c_str(), 0700), 0);
        ASSERT_EQ(chdir((m_temp / "cwd").c_str()), 0);
        // The kernel's view of it: TMPDIR itself may be reached over a link.
        char szCwd[4096];
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        m_wstrCwd = PosixWideFromBytes(szCwd, strlen(szCwd));
    }
    // Runs before the fixture's members are destroyed, so the process has left the scratch
    // directory by the time m_temp goes.
    void TearDown() override { ASSERT_EQ(chdir(m_strSavedCwd.c_str()), 0); }

    // Cuts at the last slash: "/t/cwd" gives "/t". Directly under the root the result would be
    // empty, which still serves the "../x" case, as "/x" is added to it.
    std::wstring Parent() const { return m_wstrCwd.substr(0, m_wstrCwd.rfind(L'/')); }

    TEMP_DIR m_temp;
    std::string m_strSavedCwd;
    std::wstring m_wstrCwd;
};

// Gives failure as a marker no full path can equal, so a comparison simply shows it. A return of
// MAX_PATH or more is the size needed, not a length, and wsz must then not be read.
std::wstring _FullPath(LPCWSTR pszName) {
    WCHAR wsz[MAX_PATH];
    DWORD cch = GetFullPathNameW(pszName, MAX_PATH, wsz, nullptr);
    if (cch == 0 || cch >= MAX_PATH) return L"<failed>";
    EXPECT_EQ(wcslen(wsz), cch);
    return wsz;
}

TEST_F(PathsTest, FullPathResolvesLexically) {
    struct CASE {
        LPCWSTR pszIn;
        std::wstring wstrExpected;
    };
    // None of these names is created first, so the resolution works on text alone. In
    // "/../../etc/./x" both ".." stop at the root and "." drops out, leaving "/etc/x". A trailing
    // slash survives only when it is written: "a/b/" keeps it, "a/b/." does not gain one.
    const CASE aCases[] = {
        {L"a", m_wstrCwd + L"/a"},
        {L".", m_wstrCwd},
        {L"./a/./b", m_wstrCwd + L"/a/b"},
        {L"a/../b", m_wstrCwd + L"/b"},
        {L"../x", Parent() + L"/x"},
        {L"a//b", m_wstrCwd + L"/a/b"},
        {L"a/b/", m_wstrCwd + L"/a/b/"},  // a trailing separator stays, as on Windows
        {L"a/b/.", m_wstrCwd + L"/a/b"},
        {L"a/b/..", m_wstrCwd + L"/a"},
        {L"/", L"/"},
        {L"//", L"/"},
        {L"/..", L"/"},
        {L"/../../etc/./x", L"/etc/x"},
        {L"///usr//lib", L"/usr/lib"},
        {L"/nonexistent/../still-lexical", L"/still-lexical"},
    };
    for (const CASE& c : aCases) {
        // A narrow stream does not print a wide string as text, hence the conversion to bytes.
        EXPECT_EQ(_FullPath(c.pszIn), c.wstrExpected) << "input " << PosixBytesFromWide(c.pszIn);
    }
}

// Resolving the link first would give the directory "real", the parent of "real/sub".
TEST_F(PathsTest, FullPathDoesNotFollowLinks) {
    ASSERT_EQ(mkdir("real", 0700), 0);
    ASSERT_EQ(mkdir("real/sub", 0700), 0);
    ASSERT_EQ(symlink("real/sub", "link"), 0);
    // Lexically, link/.. is the current directory, not real.
    EXPECT_EQ(_FullPath(L"link/.."), m_wstrCwd);
}

TEST_F(PathsTest, FullPathReportsTheSizeNeededAndWritesNothingWhenTooSmall) {
    std::wstring wstrExpected = m_wstrCwd + L"/name";
    // The size needed counts the terminator, the length returned on success does not. For
    // "/t/cwd/name", 11 units, a buffer of 11 is refused with 12, and a buffer of 12 succeeds with
    // 11.
    DWORD cchNeeded = static_cast<DWORD>(wstrExpected.size() + 1);

    WCHAR wsz[MAX_PATH];
    // The filler makes a write to the buffer visible in the check of its first unit.
    wmemset(wsz, L'#', MAX_PATH);
    EXPECT_EQ(GetFullPathNameW(L"name", cchNeeded - 1, wsz, nullptr), cchNeeded);
    EXPECT_EQ(wsz[0], L'#');
    // Size 0 with no buffer is the plain question for the size.
    EXPECT_EQ(GetFullPathNameW(L"name", 0, nullptr, nullptr), cchNeeded);

    EXPECT_EQ(GetFullPathNameW(L"name", cchNeeded, wsz, nullptr), cchNeeded - 1);
    EXPECT_EQ(std::wstring(wsz), wstrExpected);
}

TEST_F(PathsTest, FullPathFailsOnAnEmptyName) {
    WCHAR wsz[MAX_PATH];
    EXPECT_EQ(GetFullPathNameW(L"", MAX_PATH, wsz, nullptr), 0u);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

// The bytes 0xff and 0xfe occur in no valid UTF-8. The comparison is made on bytes: what getcwd
// reports must come back out of the wide path unchanged, with "/x" added.
TEST_F(PathsTest, FullPathKeepsTheBytesOfAnUndecodableCurrentDirectory) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        // The directory outlives a pass of the loop, so a later locale finds it already there.
        ASSERT_EQ(mkdir("bad\xff\xfe", 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(chdir("bad\xff\xfe"), 0);
        char szCwd[4096];
        ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
        EXPECT_EQ(PosixBytesFromWide(_FullPath(L"x").c_str()), std::string(szCwd) + "/x")
            << "locale " << pszLocale;
        // Back to the scratch directory, or the next pass would make its directory inside this
        // one.
        ASSERT_EQ(chdir(".."), 0);
    }
}

TEST(Paths, AppendJoinsWithOneSeparator) {
    struct CASE {
        LPCWSTR pszPath;
        LPCWSTR pszMore;
        LPCWSTR pszExpected;
    };
    const CASE aCases[] = {
        {L"/w", L"a.txt", L"/w/a.txt"},
        {L"/w/", L"a.txt", L"/w/a.txt"},
        {L"/w", L"/a.txt", L"/w/a.txt"},  // joined, not a new root
        {L"/", L"*", L"/*"},
        {L"/w", L"sub/a.txt", L"/w/sub/a.txt"},
        {L"", L"a", L"a"},
        {L"/w", L"", L"/w"},
    };
    // PathAppendW edits its first argument in place, so each case works on a fresh MAX_PATH
    // buffer.
    for (const CASE& c : aCases) {
        WCHAR wsz[MAX_PATH];
        lstrcpynW(wsz, c.pszPath, MAX_PATH);
        EXPECT_TRUE(PathAppendW(wsz, c.pszMore));
        EXPECT_EQ(std::wstring(wsz), c.pszExpected);
    }
}

// The layer's own join of narrow paths: as PathAppendW, but a "/" that
// begins the second part is left to it.
TEST(Paths, NarrowJoinPutsOneSlashBetween) {
    struct CASE {
        const char* pszDir;
        const char* pszRel;
        const char* pszExpected;
    };
    const CASE aCases[] = {
        {"/w", "a.txt", "/w/a.txt"},
        {"/w/", "a.txt", "/w/a.txt"},
        {"/", "a.txt", "/a.txt"},
        {"/w", "sub/a.txt", "/w/sub/a.txt"},
        {"sub", "a.txt", "sub/a.txt"},  // relative paths too, as a watch names its directories
        {"", "a", "a"},
        {"/w", "", "/w"},
        {"", "", ""},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(PosixJoinPath(c.pszDir, c.pszRel), c.pszExpected)
            << '"' << c.pszDir << "\" + \"" << c.pszRel << '"';
    }
}

TEST(Paths, AppendRefusesAResultThatWouldNotFitAndLeavesThePath) {
    // "/" + 250 units + "/" + more: the result with its terminator must fit
    // MAX_PATH units.
    std::wstring wstrBase = L"/" + std::wstring(250, L'd');
    // The base is 251 units. Were MAX_PATH 260, this would be 7 units: 251 + 1 + 7 = 259, and the
    // terminator fills the last place. The subtraction is unsigned, so MAX_PATH must be at least
    // 253.
    std::wstring wstrFits(MAX_PATH - 1 - wstrBase.size() - 1, L'f');
    WCHAR wsz[MAX_PATH];

    lstrcpynW(wsz, wstrBase.c_str(), MAX_PATH);
    EXPECT_TRUE(PathAppendW(wsz, wstrFits.c_str()));
    EXPECT_EQ(wcslen(wsz), static_cast<size_t>(MAX_PATH - 1));

    // The append above has filled the buffer, so the base is put back before one unit too many is
    // tried.
    lstrcpynW(wsz, wstrBase.c_str(), MAX_PATH);
    EXPECT_FALSE(PathAppendW(wsz, (wstrFits + L"x").c_str()));
    EXPECT_EQ(std::wstring(wsz), wstrBase);
}

TEST(Paths, RemoveFileSpecStripsTheLastComponent) {
    struct CASE {
        LPCWSTR pszIn;
        LPCWSTR pszExpected;
        BOOL bRemoved;
    };
    // "/w/sub/" loses only its final slash, while "/w" keeps the root's. A bare name is removed
    // entirely and still counts as removed; "/" and the empty string have nothing to give up.
    const CASE aCases[] = {
        {L"/w/a.txt", L"/w", TRUE}, {L"/w", L"/", TRUE},           {L"/", L"/", FALSE},
        {L"//a", L"/", TRUE},       {L"/w/sub/", L"/w/sub", TRUE}, {L"name", L"", TRUE},
        {L"", L"", FALSE},
    };
    for (const CASE& c : aCases) {
        WCHAR wsz[MAX_PATH];
        lstrcpynW(wsz, c.pszIn, MAX_PATH);
        // A BOOL may be any nonzero value for true, so both sides are reduced to a truth value
        // first.
        EXPECT_EQ(PathRemoveFileSpecW(wsz) != FALSE, c.bRemoved != FALSE)
            << "input " << PosixBytesFromWide(c.pszIn);
        EXPECT_EQ(std::wstring(wsz), c.pszExpected) << "input " << PosixBytesFromWide(c.pszIn);
    }
}

TEST(Paths, RootIsAnyRunOfSlashesAlone) {
    EXPECT_TRUE(PathIsRootW(L"/"));
    EXPECT_TRUE(PathIsRootW(L"///"));
    EXPECT_FALSE(PathIsRootW(L"/w"));
    EXPECT_FALSE(PathIsRootW(L"w/"));
    // The empty string has no slash at all, so it is no root.
    EXPECT_FALSE(PathIsRootW(L""));
}

TEST(Paths, IsDirectoryFollowsLinks) {
    TEMP_DIR temp;
    ASSERT_EQ(mkdir((temp / "dir").c_str(), 0700), 0);
    FILE* pFile = fopen((temp / "file").c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    fclose(pFile);
    // A relative link target is resolved from the directory holding the link, so these work
    // whatever the current directory is.
    ASSERT_EQ(symlink("dir", (temp / "to-dir").c_str()), 0);
    ASSERT_EQ(symlink("file", (temp / "to-file").c_str()), 0);
    ASSERT_EQ(symlink("missing", (temp / "dangling").c_str()), 0);

    struct CASE {
        const char* pszName;
        bool bDir;
    };
    // "missing" is never created: it stands both for a name with nothing behind it and for the
    // dangling link's target.
    const CASE aCases[] = {{"dir", true},      {"file", false},     {"to-dir", true},
                           {"to-file", false}, {"dangling", false}, {"missing", false}};
    for (const CASE& c : aCases) {
        const std::string strPath = temp / c.pszName;
        std::wstring wstr = PosixWideFromBytes(strPath.data(), strPath.size());
        EXPECT_EQ(PathIsDirectoryW(wstr.c_str()) != FALSE, c.bDir) << c.pszName;
    }
}

}  // namespace
