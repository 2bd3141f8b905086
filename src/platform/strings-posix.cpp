#include <ctype.h>
#include <limits.h>
#include <wchar.h>

#include <string>

#include "encoding/encoding.h"
#include "platform/platform.h"

// Windows treats a null string as empty in its lstr* calls; so do we.
namespace {

const WCHAR s_wszEmpty[] = L"";

LPCWSTR _OrEmpty(LPCWSTR psz) { return psz != nullptr ? psz : s_wszEmpty; }
LPCSTR _OrEmpty(LPCSTR psz) { return psz != nullptr ? psz : ""; }

// Units compare as unsigned numbers, as UTF-16 units do on Windows, whatever
// the sign of wchar_t here.
int _CompareUnits(DWORD dw1, DWORD dw2) { return dw1 < dw2 ? -1 : (dw1 > dw2 ? 1 : 0); }

}  // namespace

int lstrcmpW(LPCWSTR psz1, LPCWSTR psz2) {
    psz1 = _OrEmpty(psz1);
    psz2 = _OrEmpty(psz2);
    for (;; ++psz1, ++psz2) {
        int iOrder = _CompareUnits(static_cast<DWORD>(*psz1), static_cast<DWORD>(*psz2));
        if (iOrder != 0 || *psz1 == L'\0') return iOrder;
    }
}

int lstrcmpiA(LPCSTR psz1, LPCSTR psz2) {
    psz1 = _OrEmpty(psz1);
    psz2 = _OrEmpty(psz2);
    for (;; ++psz1, ++psz2) {
        int ch1 = tolower(static_cast<unsigned char>(*psz1));
        int ch2 = tolower(static_cast<unsigned char>(*psz2));
        if (ch1 != ch2) return ch1 < ch2 ? -1 : 1;
        if (ch1 == '\0') return 0;
    }
}

LPWSTR lstrcpynW(LPWSTR pszDest, LPCWSTR pszSrc, int iMaxLength) {
    if (pszDest == nullptr || iMaxLength <= 0) return pszDest;
    pszSrc = _OrEmpty(pszSrc);
    // The listing copies a directory and a path per entry: measured, not
    // copied unit by unit.
    size_t cch = wcsnlen(pszSrc, static_cast<size_t>(iMaxLength) - 1);
    wmemcpy(pszDest, pszSrc, cch);
    pszDest[cch] = L'\0';
    return pszDest;
}

int lstrlenW(LPCWSTR psz) {
    if (psz == nullptr) return 0;
    size_t cch = wcslen(psz);
    return cch > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(cch);
}

WCHAR* _wcsdup(const WCHAR* psz) {
    if (psz == nullptr) return nullptr;
    size_t cb = (wcslen(psz) + 1) * sizeof(WCHAR);
    auto* pszCopy = static_cast<WCHAR*>(malloc(cb));
    if (pszCopy != nullptr) memcpy(pszCopy, psz, cb);
    return pszCopy;
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (CodePage != CP_ACP || dwFlags != 0 || lpMultiByteStr == nullptr || cbMultiByte == 0 ||
        cbMultiByte < -1 || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t cb = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);

    // The decoder stops at a NUL, but Windows converts one like any other
    // character (that is how -1 comes to count the terminator), so the input
    // is decoded a run at a time with the NULs put back between.
    std::wstring wstr;
    for (size_t ib = 0; ib < cb;) {
        const void* pNul = memchr(lpMultiByteStr + ib, '\0', cb - ib);
        size_t ibEnd = pNul != nullptr
                           ? static_cast<size_t>(static_cast<const char*>(pNul) - lpMultiByteStr)
                           : cb;
        wstr += PosixWideFromBytes(lpMultiByteStr + ib, ibEnd - ib);
        if (ibEnd < cb) wstr += L'\0';
        ib = ibEnd + 1;
    }

    if (wstr.size() > static_cast<size_t>(INT_MAX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int cchNeeded = static_cast<int>(wstr.size());
    if (cchWideChar == 0) return cchNeeded;
    if (cchNeeded > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    wmemcpy(lpWideCharStr, wstr.data(), wstr.size());
    return cchNeeded;
}
