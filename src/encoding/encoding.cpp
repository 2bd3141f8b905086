#include "encoding/encoding.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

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

std::wstring PosixWideFromBytes(const char* pBytes, size_t cb) {
    std::wstring wstr;
    if (pBytes == nullptr) return wstr;
    wstr.reserve(cb);
    mbstate_t state = {};
    size_t ib = 0;
    while (ib < cb && pBytes[ib] != '\0') {
        // Every locale the C library offers spells ASCII as itself, so the
        // common case skips the conversion and its check.
        if (static_cast<unsigned char>(pBytes[ib]) < 0x80u && mbsinit(&state)) {
            wstr += static_cast<wchar_t>(pBytes[ib]);
            ++ib;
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
            wstr +=
                static_cast<wchar_t>(POSIX_ESCAPE_BASE + static_cast<unsigned char>(pBytes[ib]));
            state = mbstate_t{};
            ++ib;
            continue;
        }
        wstr += wch;
        ib += cbChar;
    }
    return wstr;
}

std::string PosixBytesFromWide(const wchar_t* pwsz, size_t cch) {
    std::string str;
    if (pwsz == nullptr) return str;
    str.reserve(cch);
    mbstate_t state = {};
    char achOut[MB_LEN_MAX];
    for (size_t ich = 0; ich < cch && pwsz[ich] != L'\0'; ++ich) {
        wchar_t wch = pwsz[ich];
        if (static_cast<uint32_t>(wch) < 0x80u && mbsinit(&state)) {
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
            _AppendUtf8(str, static_cast<uint32_t>(wch));
            continue;
        }
        str.append(achOut, cbOut);
    }
    if (!mbsinit(&state)) {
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
