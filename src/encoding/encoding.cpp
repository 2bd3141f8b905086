#include "encoding/encoding.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// True when the locale writes wch back as exactly these bytes. A decoder may
// accept more than one spelling of a character (or map bytes onto a unit we
// use as an escape); accepting such a spelling would give the name back in
// a different form, which then names nothing.
bool _EncodesBackTo(wchar_t wch, const char* pBytes, size_t cb) {
    char achOut[MB_LEN_MAX];
    mbstate_t state = {};
    size_t cbOut = wcrtomb(achOut, wch, &state);
    return cbOut == cb && memcmp(achOut, pBytes, cb) == 0;
}

// Widens the bytes at pBytes, from the first, while they are ASCII other
// than NUL and at most cb of them, into pwchOut; returns how many. Eight at a
// time while all eight are.
size_t _WidenAscii(const char* pBytes, size_t cb, wchar_t* pwchOut) {
    size_t ib = 0;
#if defined(__SSE2__)
    // Where the vector unit is there: a top bit or a zero byte among the
    // eight shows in the masks; else they are spread to four bytes each.
    static_assert(sizeof(wchar_t) == 4, "four bytes a unit");
    const __m128i xmmZero = _mm_setzero_si128();
    for (; ib + 8 <= cb; ib += 8) {
        const __m128i xmmBytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBytes + ib));
        const int iOther =
            _mm_movemask_epi8(_mm_or_si128(xmmBytes, _mm_cmpeq_epi8(xmmBytes, xmmZero)));
        if ((iOther & 0xFF) != 0) break;
        const __m128i xmmWords = _mm_unpacklo_epi8(xmmBytes, xmmZero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pwchOut + ib),
                         _mm_unpacklo_epi16(xmmWords, xmmZero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pwchOut + ib + 4),
                         _mm_unpackhi_epi16(xmmWords, xmmZero));
    }
#else
    for (; ib + 8 <= cb; ib += 8) {
        uint64_t qw;
        memcpy(&qw, pBytes + ib, sizeof qw);
        // A byte with its top bit set, or a zero one (whose top bit the
        // subtraction sets, and only then when no other byte had it).
        const uint64_t qwLow = 0x0101010101010101ull, qwHigh = 0x8080808080808080ull;
        if (((qw | (qw - qwLow)) & qwHigh) != 0) break;
        for (size_t i = ib; i < ib + 8; ++i) pwchOut[i] = static_cast<wchar_t>(pBytes[i]);
    }
#endif
    for (; ib < cb && static_cast<unsigned char>(pBytes[ib]) - 1u < 0x7Fu; ++ib)
        pwchOut[ib] = static_cast<wchar_t>(pBytes[ib]);
    return ib;
}

void _AppendUtf8(std::string& str, uint32_t dwCode) {
    char achOut[POSIX_CB_UTF8_MAX];
    size_t cb = PosixUtf8FromCode(dwCode, achOut);
    if (cb == 0) {
        str += '?';  // beyond Unicode: nothing can spell it
        return;
    }
    str.append(achOut, cb);
}

}  // namespace

size_t PosixWideFromBytesInto(const char* pBytes, size_t cb, wchar_t* pwchOut) {
    if (pBytes == nullptr) return 0;
    wchar_t* pwch = pwchOut;
    mbstate_t state = {};
    // The state changes only in mbrtowc, so whether it is the initial one is
    // asked there rather than for every byte.
    bool bInitial = true;
    size_t ib = 0;
    while (ib < cb && pBytes[ib] != '\0') {
        // Every locale the C library offers spells ASCII as itself, so the
        // common case skips the conversion and its check.
        if (static_cast<unsigned char>(pBytes[ib]) < 0x80u && bInitial) {
            const size_t cbAscii = _WidenAscii(pBytes + ib, cb - ib, pwch);
            pwch += cbAscii;
            ib += cbAscii;
            continue;
        }
        wchar_t wch = 0;
        size_t cbChar = mbrtowc(&wch, pBytes + ib, cb - ib, &state);
        if (cbChar == 0) break;  // not reached: NUL is caught above
        bool bValid = cbChar != static_cast<size_t>(-1) && cbChar != static_cast<size_t>(-2) &&
                      !PosixIsSurrogate(wch) && _EncodesBackTo(wch, pBytes + ib, cbChar);
        if (!bValid) {
            // Only the first byte is given up on: the next one may well start
            // a valid sequence of its own. It is 0x80 or above (encoding.h),
            // so its escape is among those encoding turns back.
            *pwch++ =
                static_cast<wchar_t>(POSIX_ESCAPE_BASE + static_cast<unsigned char>(pBytes[ib]));
            state = mbstate_t{};
            bInitial = true;
            ++ib;
            continue;
        }
        *pwch++ = wch;
        bInitial = mbsinit(&state) != 0;
        ib += cbChar;
    }
    return static_cast<size_t>(pwch - pwchOut);
}

std::wstring PosixWideFromBytes(const char* pBytes, size_t cb) {
    std::wstring wstr;
    if (pBytes == nullptr) return wstr;
    wstr.resize(cb);
    wstr.resize(PosixWideFromBytesInto(pBytes, cb, &wstr[0]));
    return wstr;
}

std::string PosixBytesFromWide(const wchar_t* pwsz, size_t cch) {
    std::string str;
    if (pwsz == nullptr) return str;
    str.reserve(cch);
    mbstate_t state = {};
    bool bInitial = true;  // as in PosixWideFromBytesInto, known from the last wcrtomb
    char achOut[MB_LEN_MAX];
    for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
        wchar_t wch = pwsz[ich];
        if (static_cast<uint32_t>(wch) < 0x80u && bInitial) {
            str += static_cast<char>(wch);
            continue;
        }
        if (PosixIsEscape(wch)) {
            str += PosixByteOfEscape(wch);
            continue;
        }
        size_t cbOut = wcrtomb(achOut, wch, &state);
        if (cbOut == static_cast<size_t>(-1)) {
            state = mbstate_t{};
            bInitial = true;
            _AppendUtf8(str, static_cast<uint32_t>(wch));
            continue;
        }
        bInitial = mbsinit(&state) != 0;
        str.append(achOut, cbOut);
    }
    if (!bInitial) {
        // A shifting encoding must end in its initial state; the reset
        // sequence comes with a NUL that is not ours to write.
        size_t cbOut = wcrtomb(achOut, L'\0', &state);
        if (cbOut != static_cast<size_t>(-1) && cbOut > 0) str.append(achOut, cbOut - 1);
    }
    return str;
}

std::string PosixBytesFromWide(const wchar_t* pwsz) {
    if (pwsz == nullptr) return std::string();
    return PosixBytesFromWide(pwsz, wcslen(pwsz));
}
