#include "encoding/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "locale_scope.h"

namespace {

std::string _RoundTrip(const std::string& strBytes) {
    std::wstring wstr = PosixWideFromBytes(strBytes.data(), strBytes.size());
    return PosixBytesFromWide(wstr.data(), wstr.size());
}

// Byte strings that a careless decoder gets wrong: valid multibyte text,
// lone and truncated lead bytes, overlong forms, an encoded surrogate (which
// a lax decoder would turn into one of our escape units), and every byte.
std::vector<std::string> _TrickyBytes() {
    std::vector<std::string> vstr = {
        "",
        "plain.txt",
        "caf\xc3\xa9",
        "\xf0\x9f\x98\x80 smile",
        "\xff\xfe",
        "a\x80z",
        "trunc\xe2\x82",
        "\xe2\x82trunc",
        "\xc0\xaf overlong slash",
        "\xed\xb2\x80 encoded U+DC80",
        "\xed\xa0\x80 encoded U+D800",
        "\xf4\x90\x80\x80 beyond U+10FFFF",
    };
    std::string strAll;
    for (int i = 1; i < 256; ++i) strAll += static_cast<char>(i);
    vstr.push_back(strAll);
    return vstr;
}

TEST(Encoding, ArbitraryBytesSurviveTheRoundTripInEachLocale) {
    std::mt19937 random(20240601);
    for (const char* pszLocale : g_apszTestLocales) {
        LOCALE_SCOPE locale(pszLocale);
        if (!locale.Ok()) {
            GTEST_SKIP() << "locale " << pszLocale << " is not installed";
        }
        for (const std::string& str : _TrickyBytes()) {
            EXPECT_EQ(_RoundTrip(str), str) << "locale " << pszLocale;
        }
        // Random names made mostly of high bytes, where the decoders differ.
        for (int iCase = 0; iCase < 2000; ++iCase) {
            std::string str(1 + random() % 12, '\0');
            for (char& ch : str) ch = static_cast<char>(1 + random() % 255);
            ASSERT_EQ(_RoundTrip(str), str) << "locale " << pszLocale;
        }
    }
}

TEST(Encoding, ValidTextDecodesToItsCharactersAndOnlyInvalidBytesAreEscaped) {
    LOCALE_SCOPE locale("C.UTF-8");
    if (!locale.Ok()) GTEST_SKIP() << "no UTF-8 locale";

    const char szName[] = "caf\xc3\xa9-\xff";
    std::wstring wstr = PosixWideFromBytes(szName, sizeof(szName) - 1);
    ASSERT_EQ(wstr.size(), 6u);
    EXPECT_EQ(wstr.substr(0, 5), std::wstring(L"caf\u00e9-"));
    EXPECT_TRUE(PosixIsEscape(wstr[5]));

    // An encoded U+DC80 must not pass for the escape of some byte.
    const char szSurrogate[] = "\xed\xb2\x80";
    std::wstring wstrSurrogate = PosixWideFromBytes(szSurrogate, 3);
    EXPECT_EQ(wstrSurrogate.size(), 3u);
    for (wchar_t wch : wstrSurrogate) EXPECT_TRUE(PosixIsEscape(wch));
}

TEST(Encoding, EachInvalidByteBecomesItsOwnEscapeUnit) {
    LOCALE_SCOPE locale("C");
    ASSERT_TRUE(locale.Ok());
    for (int i = 0x80; i < 0x100; ++i) {
        char ch = static_cast<char>(i);
        std::wstring wstr = PosixWideFromBytes(&ch, 1);
        ASSERT_EQ(wstr.size(), 1u) << "byte " << i;
        EXPECT_EQ(static_cast<uint32_t>(wstr[0]), 0xDC00u + static_cast<uint32_t>(i))
            << "byte " << i;
    }
}

// The decoder takes runs of ASCII several bytes at a time: a byte that ends
// the run (a high one, a NUL) at any place in it, and a length that ends
// within it, must come out as the byte-by-byte reading would.
TEST(Encoding, AnAsciiRunEndsAtItsFirstOtherByteWhereverThatIs) {
    LOCALE_SCOPE locale("C");
    ASSERT_TRUE(locale.Ok());
    for (char chEnd : {'\x80', '\xff', '\0'}) {
        for (size_t ibEnd = 0; ibEnd < 20; ++ibEnd) {
            std::string str(20, 'a');
            for (size_t ib = 0; ib < str.size(); ++ib) str[ib] = static_cast<char>('a' + ib);
            str[ibEnd] = chEnd;
            for (size_t cb : {ibEnd, ibEnd + 1, str.size()}) {
                std::wstring wstrWant;
                for (size_t ib = 0; ib < cb && str[ib] != '\0'; ++ib) {
                    const unsigned char b = static_cast<unsigned char>(str[ib]);
                    wstrWant += static_cast<wchar_t>(b < 0x80 ? b : POSIX_ESCAPE_BASE + b);
                }
                // Nothing is written past the units it says it wrote.
                std::wstring wstrOut(cb + 1, L'#');
                const size_t cch = PosixWideFromBytesInto(str.data(), cb, &wstrOut[0]);
                EXPECT_EQ(wstrOut.substr(0, cch), wstrWant) << "end " << ibEnd << ", " << cb;
                EXPECT_EQ(wstrOut.substr(cch), std::wstring(cb + 1 - cch, L'#'));
                EXPECT_EQ(PosixWideFromBytes(str.data(), cb), wstrWant);
            }
        }
    }
    EXPECT_EQ(PosixWideFromBytesInto(nullptr, 4, nullptr), 0u);
}

TEST(Encoding, ConversionStopsAtNul) {
    EXPECT_EQ(PosixWideFromBytes("ab\0cd", 5), std::wstring(L"ab"));
    const wchar_t wsz[] = {L'a', L'b', 0, L'c'};
    EXPECT_EQ(PosixBytesFromWide(wsz, 4), "ab");
    EXPECT_EQ(PosixBytesFromWide(nullptr), "");
}

TEST(Encoding, TextTheLocaleCannotSpellIsWrittenAsUtf8) {
    LOCALE_SCOPE locale("C");
    ASSERT_TRUE(locale.Ok());
    EXPECT_EQ(PosixBytesFromWide(L"caf\u00e9 \U0001F600"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
    // U+DC00 would be the escape of byte 0, which no name holds: it is text,
    // and must not put a NUL into the bytes.
    const wchar_t wszLow[] = {L'a', static_cast<wchar_t>(0xDC00), L'b', 0};
    const std::string strLow = PosixBytesFromWide(wszLow);
    EXPECT_EQ(strLow.find('\0'), std::string::npos);
    EXPECT_EQ(strLow.front(), 'a');
    EXPECT_EQ(strLow.back(), 'b');
    // Nor is any unit below the escapes, which no byte becomes: U+DC2F is no
    // "/", and U+DC2E no ".".
    const wchar_t wszNoSlash[] = {L'a', static_cast<wchar_t>(0xDC2F), static_cast<wchar_t>(0xDC2E),
                                  L'b', 0};
    EXPECT_EQ(PosixBytesFromWide(wszNoSlash),
              "a\xed\xb0\xaf\xed\xb0\xae"
              "b");
}

// The UTF-8 of one unit that writers in a UTF-8 locale use (the trace) is
// the whole conversion's, for every unit it writes at all.
TEST(Encoding, TheUtf8OfOneUnitIsTheConversionsInAUtf8Locale) {
    LOCALE_SCOPE locale("C.UTF-8");
    if (!locale.Ok()) GTEST_SKIP() << "no UTF-8 locale";
    size_t cLeft = 0;
    for (uint32_t dwCode = 1; dwCode < 0x110010u; ++dwCode) {
        const wchar_t wch = static_cast<wchar_t>(dwCode);
        char achOut[POSIX_CB_UTF8_MAX];
        size_t cb = PosixUtf8FromUnit(wch, achOut);
        if (cb == 0) {
            ++cLeft;
            continue;
        }
        ASSERT_EQ(std::string(achOut, cb), PosixBytesFromWide(&wch, 1)) << std::hex << dwCode;
    }
    // What it leaves: the surrogates that are no escape, and what is beyond
    // Unicode.
    EXPECT_EQ(cLeft, 0x800u - 0x80u + 0x10u);
}

}  // namespace
