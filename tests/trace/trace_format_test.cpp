// The trace calls on POSIX: a name's bytes that are no valid text in the
// locale come out as they were. What every platform shares is in
// trace_lines_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "encoding/encoding.h"
#include "locale_scope.h"
#include "stdout_file_capture.h"
#include "trace/trace-internal.h"
#include "trace/trace.h"

namespace {

TEST(Trace, WideNamesComeOutAsTheirOriginalBytes) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        const std::string strName = "/w/bad\xff\xfe-caf\xc3\xa9.txt";
        std::wstring wstrName = PosixWideFromBytes(strName.data(), strName.size());
        std::string strOut = CaptureStdout(
            [&] { TraceFormat("SHChangeNotify: %s, '%ls'\n", "SHCNE_DELETE", wstrName.c_str()); });
        EXPECT_EQ(strOut, "SHChangeNotify: SHCNE_DELETE, '" + strName + "'\n")
            << "locale " << pszLocale;
    }
}

// The bytes the formatter makes of "%ls" with pwsz.
std::string _FormattedWide(const char* pszFormat, const WCHAR* pwsz) {
    TRACE_TEXT text = {};
    auto fnAppend = [&text](const char* pszFormatted, ...) {
        va_list args;
        va_start(args, pszFormatted);
        TraceTextAppendFormatV(&text, pszFormatted, args);
        va_end(args);
    };
    fnAppend(pszFormat, pwsz);
    std::string strOut(text.pch != nullptr ? text.pch : "", text.cch);
    TraceTextFree(&text);
    return strOut;
}

TEST(Trace, WideTextIsEncodedAsUtf8InAUtf8Locale) {
    LOCALE_SCOPE locale("C.UTF-8");
    if (!locale.Ok()) GTEST_SKIP() << "locale C.UTF-8 is not installed";
    struct CASE {
        std::wstring wstr;
        std::string strBytes;
    };
    // Each length's first and last character, and the escapes of bytes that
    // were no UTF-8 (a lone continuation byte, a cut sequence, 0xFF).
    const CASE aCases[] = {
        {L"/w/plain.txt", "/w/plain.txt"},
        {L"\u007f\u0080", "\x7f\xc2\x80"},
        {L"caf\u00e9 \u07ff", "caf\xc3\xa9 \xdf\xbf"},
        {L"\u0800\u65e5\u672c\u8a9e\ud7ff\ue000\uffff",
         "\xe0\xa0\x80\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        {L"\U00010000\U0001F600\U0010FFFF", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {std::wstring(L"bad") + wchar_t(0xDC80) + L"-" + wchar_t(0xDCE6) + wchar_t(0xDC97) + L"-" +
             wchar_t(0xDCFF),
         "bad\x80-\xe6\x97-\xff"},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(_FormattedWide("%ls", c.wstr.c_str()), c.strBytes);
        // The general walk (a width) and the short path agree.
        EXPECT_EQ(_FormattedWide("%1ls", c.wstr.c_str()), c.strBytes);
    }
    // Units that are no character are written as the encoding module writes
    // them, so a name always comes out as the bytes the system knows it by.
    const wchar_t awchOdd[] = {0xD800, 0xDBFF, 0xDC00,   0xDC7F,
                               0xDD00, 0xDFFF, 0x110000, static_cast<wchar_t>(-1)};
    for (wchar_t wch : awchOdd) {
        const std::wstring wstr = std::wstring(L"a") + wch + L"z";
        EXPECT_EQ(_FormattedWide("%ls", wstr.c_str()), PosixBytesFromWide(wstr.c_str()))
            << "unit " << std::hex << static_cast<unsigned long>(wch);
    }
}

TEST(Trace, APrecisionNeverSplitsAUtf8Character) {
    LOCALE_SCOPE locale("C.UTF-8");
    if (!locale.Ok()) GTEST_SKIP() << "locale C.UTF-8 is not installed";
    const WCHAR* pwsz = L"a\u00e9\u20ac\U0001F600";  // 1, 2, 3 and 4 bytes
    struct CASE {
        const char* pszFormat;
        std::string strBytes;
    };
    const CASE aCases[] = {
        {"%.0ls|", "|"},
        {"%.2ls|", "a|"},
        {"%.3ls|", "a\xc3\xa9|"},
        {"%.5ls|", "a\xc3\xa9|"},
        {"%.6ls|", "a\xc3\xa9\xe2\x82\xac|"},
        {"%.10ls|", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|"},
        {"%-8.3ls|", "a\xc3\xa9     |"},
        {"%8.3ls|", "     a\xc3\xa9|"},
    };
    for (const CASE& c : aCases)
        EXPECT_EQ(_FormattedWide(c.pszFormat, pwsz), c.strBytes) << c.pszFormat;
}

}  // namespace
