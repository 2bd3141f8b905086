/*
 * Tests the string calls the platform layer offers under their Windows names: comparison, bounded
 * copy, length, duplication and conversion from bytes to wide text, and also the hints
 * PlatformErrorHint gives for system limits. The tests are independent of one another. Where an
 * error code is checked, the last error is cleared first so that an old one cannot pass for it,
 * and buffers are filled with "#" where the test must show what was left unwritten.
 */
#include <gtest/gtest.h>

#include <string>

#include "encoding/encoding.h"
#include "locale_scope.h"
#include "platform/platform.h"

namespace {

// Only the sign of a comparison result is relied on, so any positive value becomes 1 and any
// negative one -1.
int _Sign(int i) { return i < 0 ? -1 : (i > 0 ? 1 : 0); }

TEST(Strings, ExactComparisonOrdersByUnit) {
    struct CASE {
        LPCWSTR psz1;
        LPCWSTR psz2;
        int iOrder;
    };
    // Capitals sort before small letters, as "A" is 0x41 and "a" is 0x61. A null string compares
    // as an empty one.
    const CASE aCases[] = {
        {L"abc", L"abc", 0},
        {L"abc", L"abd", -1},
        {L"abc", L"ab", 1},
        {L"", L"a", -1},
        {L"ABC", L"abc", -1},
        {L"/W/New.TXT", L"/w/new.txt", -1},
        // An escape unit is above every ordinary BMP letter below it.
        {L"a\xDCFF", L"a\u00ff", 1},
        {nullptr, L"", 0},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - aCases));
        EXPECT_EQ(_Sign(lstrcmpW(c.psz1, c.psz2)), c.iOrder);
        // Swapping the operands must turn the sign round, which also tries null as the second
        // argument.
        EXPECT_EQ(_Sign(lstrcmpW(c.psz2, c.psz1)), -c.iOrder);
    }
}

TEST(Strings, NarrowComparisonIgnoresCase) {
    EXPECT_EQ(lstrcmpiA("--ReCuRsIvE", "--recursive"), 0);
    EXPECT_LT(lstrcmpiA("--recursiv", "--recursive"), 0);
    // Shows that case is folded before ordering: by raw value "B" (0x42) would come before "a"
    // (0x61).
    EXPECT_GT(lstrcmpiA("B", "a"), 0);
    EXPECT_EQ(lstrcmpiA(nullptr, ""), 0);
}

TEST(Strings, BoundedCopyTruncatesAndTerminatesWithinTheLimit) {
    WCHAR wsz[8];
    wmemset(wsz, L'#', 8);
    // The limit of 5 includes the terminator: "abcd" takes units 0 to 3, the terminator unit 4,
    // and unit 5 keeps its filler.
    EXPECT_EQ(lstrcpynW(wsz, L"abcdefghij", 5), wsz);
    EXPECT_EQ(std::wstring(wsz), L"abcd");
    EXPECT_EQ(wsz[5], L'#');

    lstrcpynW(wsz, L"xy", 8);
    EXPECT_EQ(std::wstring(wsz), L"xy");
    // A limit of 1 leaves room for the terminator alone.
    lstrcpynW(wsz, L"xy", 1);
    EXPECT_EQ(wsz[0], L'\0');
}

TEST(Strings, LengthAndDuplicate) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(L"four"), 4);
    WCHAR* pszCopy = _wcsdup(L"/w/a.txt");
    ASSERT_NE(pszCopy, nullptr);
    EXPECT_EQ(std::wstring(pszCopy), L"/w/a.txt");
    // The duplicate belongs to the caller and is released with free.
    free(pszCopy);
}

TEST(Strings, MultiByteToWideCharSizesAndFills) {
    // -1 converts through the terminator and counts it.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "dir", -1, nullptr, 0), 4);
    WCHAR wsz[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "dir", -1, wsz, 4), 4);
    EXPECT_EQ(std::wstring(wsz), L"dir");

    // An explicit length converts just those bytes, NULs included.
    WCHAR wszNul[5];
    // No terminator is added to the count here, and the rest of wszNul is uninitialised, so the
    // units are checked one by one and not as a string.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\0b", 3, wszNul, 5), 3);
    EXPECT_EQ(wszNul[0], L'a');
    EXPECT_EQ(wszNul[1], L'\0');
    EXPECT_EQ(wszNul[2], L'b');
}

TEST(Strings, MultiByteToWideCharWritesNothingIntoATooSmallBuffer) {
    WCHAR wsz[4];
    wmemset(wsz, L'#', 4);
    SetLastError(ERROR_SUCCESS);
    // "dir" with its terminator needs 4 units, one more than is offered.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "dir", -1, wsz, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The explicit length is needed because the untouched buffer holds no terminator.
    EXPECT_EQ(std::wstring(wsz, 4), L"####");
}

TEST(Strings, MultiByteToWideCharRefusesWhatItDoesNotProvide) {
    WCHAR wsz[8];
    struct CASE {
        UINT uCodePage;
        DWORD dwFlags;
        LPCSTR psz;
        int cb;
        LPWSTR pwszOut;
        int cch;
    };
    // Each row breaks one rule and is otherwise a valid call. Of the negative lengths -1 has a
    // meaning and -2 is refused; a null output is accepted with size 0, as a sizing call, but not
    // with size 8.
    const CASE aCases[] = {
        {65001u, 0, "x", -1, wsz, 8},  // a code page other than the locale's
        {CP_ACP, 1, "x", -1, wsz, 8},  // flags
        {CP_ACP, 0, nullptr, -1, wsz, 8}, {CP_ACP, 0, "x", 0, wsz, 8},
        {CP_ACP, 0, "x", -2, wsz, 8},     {CP_ACP, 0, "x", -1, nullptr, 8},
    };
    for (const CASE& c : aCases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - aCases));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MultiByteToWideChar(c.uCodePage, c.dwFlags, c.psz, c.cb, c.pwszOut, c.cch), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Strings, MultiByteToWideCharKeepsInvalidBytes) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        // The space after \xfe also ends that hex escape. The last two bytes are a valid UTF-8
        // letter, so good and bad bytes are mixed in one string.
        const char szArg[] = "/tmp/bad\xff\xfe name\xc3\xa9";
        WCHAR wsz[MAX_PATH];
        int cch = MultiByteToWideChar(CP_ACP, 0, szArg, -1, wsz, MAX_PATH);
        ASSERT_GT(cch, 0);
        EXPECT_EQ(wsz[cch - 1], L'\0');
        // The wide form is not compared, only that its bytes come back as they were in each
        // locale.
        EXPECT_EQ(PosixBytesFromWide(wsz), szArg) << "locale " << pszLocale;
    }
}

// Each limit has its own words, so a line never blames one for another.
TEST(Strings, ErrorHintsNameTheLimitAndItsSetting) {
    struct HINT_CASE {
        DWORD dwError;
        const char* pszWord;  // null: no hint
    };
    const HINT_CASE aCases[] = {
        {ERROR_NO_SYSTEM_RESOURCES, "fs.inotify.max_user_watches"},
        {ERROR_NOT_ENOUGH_QUOTA, "fs.inotify.max_user_instances"},
        {ERROR_TOO_MANY_OPEN_FILES, "ulimit -n"},
        {ERROR_SHARING_BUFFER_EXCEEDED, "fs.file-max"},
        {ERROR_ACCESS_DENIED, nullptr},
    };
    for (const HINT_CASE& test : aCases) {
        SCOPED_TRACE("error " + std::to_string(test.dwError));
        const char* pszHint = PlatformErrorHint(test.dwError);
        if (test.pszWord == nullptr) {
            EXPECT_EQ(pszHint, nullptr) << pszHint;
            continue;
        }
        ASSERT_NE(pszHint, nullptr);
        for (const HINT_CASE& other : aCases) {
            if (other.pszWord == nullptr) continue;
            // Each hint is searched for the words of all rows and must contain its own and no
            // other. Rows are told apart by address, so both loops must bind by reference; a copy
            // would never match.
            EXPECT_EQ(std::string(pszHint).find(other.pszWord) != std::string::npos,
                      &other == &test)
                << pszHint << " / " << other.pszWord;
        }
    }
}

}  // namespace
