// Text into trace lines on POSIX: lines are the bytes written.
//
// Every locale the C library offers spells ASCII as itself from its initial
// state (encoding.h), so a name's leading run of ASCII is copied as bytes
// without asking which locale this is; most names are nothing else. What
// follows the run is encoded as the whole conversion would from there: in a
// UTF-8 locale (nearly every one today) unit by unit into the line, by the
// encoding module's UTF-8 of one unit, without the C library's per-character
// wcrtomb and without a temporary string. The units that routine leaves (a
// surrogate that is no undecodable-byte escape, a value beyond Unicode) go
// through the encoding module's whole conversion, so a name comes out as the
// bytes it was read with. Other locales go through that conversion
// altogether.
#include <langinfo.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <string>

#include "encoding/encoding.h"
#include "trace/trace-internal.h"

namespace {

// The codeset is looked at per string that is not all ASCII: a program (or a
// test) may switch its locale at any time, and nl_langinfo is a lookup, not a
// computation.
bool _IsUtf8Locale() {
    const char* pszCodeset = nl_langinfo(CODESET);
    return pszCodeset != nullptr &&
           (strcasecmp(pszCodeset, "UTF-8") == 0 || strcasecmp(pszCodeset, "UTF8") == 0);
}

// Copies the units of pwsz from the first up to the first that is no ASCII
// character (a NUL among them) to pOut; returns how many.
size_t _CopyAscii(char* pOut, const wchar_t* pwsz, size_t cch) {
    auto fnUnit = [pwsz](size_t ich) { return static_cast<uint32_t>(pwsz[ich]); };
    size_t ich = 0;
#if defined(__SSE2__)
    // Eight at a time where the vector unit is there: each above 0 and below
    // 0x80 as a signed number (as one above 0x7FFFFFFF is below 0), then
    // narrowed, which changes no value in that range.
    static_assert(sizeof(wchar_t) == 4, "four units a vector");
    const __m128i xmmZero = _mm_setzero_si128();
    const __m128i xmmEnd = _mm_set1_epi32(0x80);
    for (; ich + 8 <= cch; ich += 8) {
        const __m128i xmmLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pwsz + ich));
        const __m128i xmmHigh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pwsz + ich + 4));
        const __m128i xmmAscii = _mm_and_si128(
            _mm_and_si128(_mm_cmpgt_epi32(xmmLow, xmmZero), _mm_cmplt_epi32(xmmLow, xmmEnd)),
            _mm_and_si128(_mm_cmpgt_epi32(xmmHigh, xmmZero), _mm_cmplt_epi32(xmmHigh, xmmEnd)));
        if (_mm_movemask_epi8(xmmAscii) != 0xFFFF) break;
        const __m128i xmmWords = _mm_packs_epi32(xmmLow, xmmHigh);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + ich),
                         _mm_packus_epi16(xmmWords, xmmWords));
    }
#endif
    // Four at a time while all four are: a unit of 0x80 or more shows in
    // their bits together, a NUL as the top bits of itself less one.
    for (; ich + 4 <= cch; ich += 4) {
        const uint32_t dw0 = fnUnit(ich), dw1 = fnUnit(ich + 1), dw2 = fnUnit(ich + 2),
                       dw3 = fnUnit(ich + 3);
        const uint32_t dwLessOne = (dw0 - 1u) | (dw1 - 1u) | (dw2 - 1u) | (dw3 - 1u);
        if ((dw0 | dw1 | dw2 | dw3 | dwLessOne) >= 0x80u) break;
        pOut[ich] = static_cast<char>(dw0);
        pOut[ich + 1] = static_cast<char>(dw1);
        pOut[ich + 2] = static_cast<char>(dw2);
        pOut[ich + 3] = static_cast<char>(dw3);
    }
    // A unit less one is below 0x7F for ASCII alone: NUL wraps around to the
    // top as 0x80 and up do.
    for (; ich < cch && fnUnit(ich) - 1u < 0x7Fu; ++ich) pOut[ich] = static_cast<char>(pwsz[ich]);
    return ich;
}

void _AppendUtf8(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    char* pOut = TraceTextReserve(pText, cch * POSIX_CB_UTF8_MAX);
    for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
        size_t cb = PosixUtf8FromUnit(pwsz[ich], pOut);
        if (cb != 0) {
            pOut += cb;
            continue;
        }
        pText->cch = static_cast<size_t>(pOut - pText->pch);
        std::string strUnit = PosixBytesFromWide(pwsz + ich, 1);
        TraceTextAppendNarrow(pText, strUnit.data(), strUnit.size());
        pOut = TraceTextReserve(pText, (cch - ich) * POSIX_CB_UTF8_MAX);
    }
    pText->cch = static_cast<size_t>(pOut - pText->pch);
}

}  // namespace

void TraceTextAppendNarrow(TRACE_TEXT* pText, const char* psz, size_t cch) {
    if (cch == 0) return;
    memcpy(TraceTextReserve(pText, cch), psz, cch);
    pText->cch += cch;
}

void TraceTextAppendWide(TRACE_TEXT* pText, const wchar_t* pwsz, size_t cch) {
    if (pwsz == nullptr || cch == 0) return;
    const size_t cchAscii = _CopyAscii(TraceTextReserve(pText, cch), pwsz, cch);
    pText->cch += cchAscii;
    pwsz += cchAscii;
    cch -= cchAscii;
    if (cch == 0 || *pwsz == L'\0') return;
    // The state after ASCII is the initial one, so the rest is encoded as a
    // string of its own would be.
    if (_IsUtf8Locale()) {
        _AppendUtf8(pText, pwsz, cch);
        return;
    }
    std::string strBytes = PosixBytesFromWide(pwsz, cch);
    TraceTextAppendNarrow(pText, strBytes.data(), strBytes.size());
}
