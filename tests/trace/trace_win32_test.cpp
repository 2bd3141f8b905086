// The trace output on Windows: a line is UTF-16 until written, a file or
// pipe gets the code page's bytes with only what the code page cannot hold
// replaced by its default character, and lines end with CR LF.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "trace/trace-internal.h"
#include "trace/trace.h"

namespace {

std::string _BytesFor(UINT uCodePage, const std::wstring& wstr) {
    TRACE_BYTES bytes = {};
    EXPECT_TRUE(TraceBytesForCodePage(uCodePage, wstr.data(), wstr.size(), &bytes));
    std::string str(bytes.pb != nullptr ? bytes.pb : "", bytes.cb);
    TraceBytesFree(&bytes);
    return str;
}

TEST(TraceWin32, OnlyWhatTheCodePageCannotHoldBecomesItsDefaultCharacter) {
    struct CASE {
        UINT uCodePage;
        std::wstring wstr;
        std::string strBytes;
    };
    const CASE aCases[] = {
        // Japanese is in no Western code page; the rest of the name stays.
        {1252, L"Z:\\w\\\u65e5\u672c\u8a9e.txt", "Z:\\w\\???.txt"},
        // A character the code page has is its own byte...
        {1252, L"caf\u00e9 \u20ac", "caf\xe9 \x80"},
        // ...and one it lacks is no look-alike: A with macron is not "A".
        {1252, L"\u0100\u0131x", "??x"},
        {437, L"caf\u00e9 \u65e5", "caf\x82 ?"},
        {CP_UTF8, L"caf\u00e9 \u65e5 \U0001F600", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(_BytesFor(c.uCodePage, c.wstr), c.strBytes) << "code page " << c.uCodePage;
    }
    TRACE_BYTES bytes = {};
    EXPECT_FALSE(TraceBytesForCodePage(59999, L"x", 1, &bytes)) << "there is no code page 59999";
    EXPECT_EQ(bytes.cb, 0u);
    TraceBytesFree(&bytes);
}

// Standard output on a file of our own, read back byte for byte (the shared
// capture drops carriage returns, which are what is checked here).
class STDOUT_TO_FILE {
public:
    STDOUT_TO_FILE() {
        WCHAR szDir[MAX_PATH];
        GetTempPathW(MAX_PATH, szDir);
        GetTempFileNameW(szDir, L"swt", 0, m_szPath);
        m_hFile =
            CreateFileW(m_szPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(m_hFile, INVALID_HANDLE_VALUE);
        m_hSaved = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, m_hFile);
    }
    ~STDOUT_TO_FILE() {
        SetStdHandle(STD_OUTPUT_HANDLE, m_hSaved);
        CloseHandle(m_hFile);
        DeleteFileW(m_szPath);
    }
    STDOUT_TO_FILE(const STDOUT_TO_FILE&) = delete;
    STDOUT_TO_FILE& operator=(const STDOUT_TO_FILE&) = delete;

    std::string Bytes() const {
        std::string str;
        HANDLE hRead = CreateFileW(m_szPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        char achBuf[4096];
        DWORD cbRead = 0;
        while (ReadFile(hRead, achBuf, sizeof(achBuf), &cbRead, nullptr) && cbRead > 0)
            str.append(achBuf, cbRead);
        CloseHandle(hRead);
        return str;
    }

private:
    WCHAR m_szPath[MAX_PATH] = {};
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    HANDLE m_hSaved = nullptr;
};

TEST(TraceWin32, ANameOutsideTheCodePageIsNotCutAndLinesEndWithCrLf) {
    CPINFO info = {};
    if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 1)
        GTEST_SKIP() << "the ANSI code page " << GetACP() << " is not a single-byte one";
    const WCHAR* pwszNull = nullptr;
    STDOUT_TO_FILE output;
    TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", "SHCNE_CREATE",
                L"Z:\\w\\\u65e5\u672c\u8a9e.txt", pwszNull);
    TraceLine("Press Ctrl+C to quit\n");
    EXPECT_EQ(output.Bytes(),
              "SHChangeNotify: SHCNE_CREATE, 'Z:\\w\\???.txt', '(null)'\r\n"
              "Press Ctrl+C to quit\r\n\r\n");
}

}  // namespace
