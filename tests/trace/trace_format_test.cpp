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
    // In "C" every byte from 0x80 up is undecodable; in UTF-8 only those
    // that are no UTF-8 (here 0xFF and 0xFE, not the two of the e acute).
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

// The bytes the formatter makes of pszFormat and its arguments.
std::string _Formatted(const char* pszFormat, ...) {
    TRACE_TEXT text = {};
    va_list args;
    va_start(args, pszFormat);
    TraceTextAppendFormatV(&text, pszFormat, args);
    va_end(args);
    std::string strOut(text.pch != nullptr ? text.pch : "", text.cch);
    TraceTextFree(&text);
    return strOut;
}

std::string _FormattedWide(const char* pszFormat, const wchar_t* pwsz) {
    return _Formatted(pszFormat, pwsz);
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
    for (const CASE& c : aCases) EXPECT_EQ(_FormattedWide("%ls", c.wstr.c_str()), c.strBytes);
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

// The format's own text is copied as it is walked while it is ASCII; a byte
// above, before or after the first eight of a run, is written as it is too.
TEST(Trace, TheFormatsTextComesOutAsItsBytes) {
    EXPECT_EQ(_Formatted("caf\xc3\xa9: %u, d\xc3\xa9j\xc3\xa0 vu, ensuite \xff%%\n", 2u),
              "caf\xc3\xa9: 2, d\xc3\xa9j\xc3\xa0 vu, ensuite \xff%\n");
    EXPECT_EQ(_Formatted("0123456789abcdef\x80"), "0123456789abcdef\x80");
}

// Wide text's leading ASCII is copied several units at a time, without
// asking the locale: whatever unit ends it (a NUL, the first above ASCII, an
// escape, a unit no locale spells) and wherever, and a length that ends
// within it, the bytes are the whole conversion's, in each locale.
TEST(Trace, WideTextAfterItsAsciiIsEncodedAsAStringOfItsOwn) {
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        const wchar_t awchEnd[] = {
            0, 0x80, 0xE9, 0xDCFF, 0xD800, 0x1F600, static_cast<wchar_t>(-1)};
        for (wchar_t wchEnd : awchEnd) {
            for (size_t ichEnd = 0; ichEnd < 11; ++ichEnd) {
                std::wstring wstr = L"/abcdefghij";
                wstr[ichEnd] = wchEnd;
                for (size_t cch : {ichEnd, ichEnd + 1, wstr.size()}) {
                    TRACE_TEXT text = {};
                    TraceTextAppendWide(&text, wstr.data(), cch);
                    const std::string strOut(text.pch != nullptr ? text.pch : "", text.cch);
                    TraceTextFree(&text);
                    EXPECT_EQ(strOut, PosixBytesFromWide(wstr.data(), cch))
                        << pszLocale << ", unit " << std::hex << static_cast<uint32_t>(wchEnd)
                        << std::dec << " at " << ichEnd << ", " << cch << " units";
                }
            }
        }
    }
}

// What trace.h's compile-time check takes; a format it refuses that gets
// past it is refused by the formatter at run time too. (The formats it takes
// go through the formatter in trace_lines_test.cpp.)
TEST(TraceDeathTest, TheFormatterRefusesTheConversionsTraceFormatDoesNotTake) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct CASE {
        const char* pszFormat;
        bool bTaken;
    };
    const CASE aCases[] = {
        {"plain text", true},    {"%s %ls %u %lu %lX %%", true},
        {"Action: %08lX", true}, {"%1u|%99u|%01lu|%099lX", true},
        {"%d", false},           {"%5d", false},
        {"%x", false},           {"%08lx", false},
        {"%X", false},           {"%ld", false},
        {"%llu", false},         {"%zu", false},
        {"%c", false},           {"%lc", false},
        {"%f", false},           {"%p", false},
        {"%n", false},           {"%.*ls", false},
        {"%.3s", false},         {"%6ls", false},
        {"%-5u", false},         {"%+d", false},
        {"%*u", false},          {"%0u", false},
        {"%100u", false},        {"%08s", false},
        {"ends with %", false},  {"%l", false},
    };
    for (const CASE& c : aCases) {
        EXPECT_EQ(TraceFormatIsSupported(c.pszFormat), c.bTaken) << c.pszFormat;
        if (c.bTaken) continue;
        // Its arguments are never read: the refusal comes first.
        EXPECT_DEATH(_Formatted(c.pszFormat, 0),
                     "Assertion failed: TraceFormatConversionLength\\(.*\\) != 0 in the format")
            << c.pszFormat;
    }
}

TEST(TraceDeathTest, ARefusalUnderTheOutputLockReportsAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parenthesized name passes by the compile-time check, so the format
    // reaches the formatter, which runs under the output's lock: the report
    // must not wait for that lock.
    EXPECT_DEATH(
        {
            TraceHoldLines(true);
            TraceLine("pending");
            (TraceFormat)("Action: %08lx\n", 1ul);
        },
        "Assertion failed: .* in the format \"Action: %08lx\n\"");
}

}  // namespace
