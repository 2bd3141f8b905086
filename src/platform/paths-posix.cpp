#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "platform/handles-posix.h"
#include "platform/platform.h"

namespace {

// The current directory as wide text, or false with the last error set.
bool _GetCurrentDirectory(std::wstring& wstrDir) {
    std::vector<char> achBuf(256);
    for (;;) {
        if (getcwd(achBuf.data(), achBuf.size()) != nullptr) break;
        if (errno != ERANGE) {
            PosixSetLastErrorFromErrno(errno);
            return false;
        }
        achBuf.resize(achBuf.size() * 2);
    }
    wstrDir = PosixWideFromBytes(achBuf.data(), strlen(achBuf.data()));
    return true;
}

// "/" followed by the components of wstrPath, with "." dropped, ".." taking
// the previous component away (none at the root) and runs of "/" read as one.
// A trailing "/" on a last real component is kept, as Windows keeps a
// trailing backslash.
std::wstring _Normalize(const std::wstring& wstrPath) {
    std::vector<std::wstring> vComponents;
    bool bLastWasName = false;
    size_t ich = 0;
    while (ich < wstrPath.size()) {
        size_t ichEnd = wstrPath.find(L'/', ich);
        if (ichEnd == std::wstring::npos) ichEnd = wstrPath.size();
        std::wstring wstrPart = wstrPath.substr(ich, ichEnd - ich);
        if (wstrPart == L"..") {
            if (!vComponents.empty()) vComponents.pop_back();
            bLastWasName = false;
        } else if (wstrPart == L".") {
            bLastWasName = false;
        } else if (!wstrPart.empty()) {
            vComponents.push_back(wstrPart);
            bLastWasName = true;
        }
        ich = ichEnd + 1;
    }
    bool bTrailingSlash = bLastWasName && wstrPath.back() == L'/';
    std::wstring wstrResult;
    for (const auto& wstrPart : vComponents) wstrResult += L'/' + wstrPart;
    if (wstrResult.empty()) return L"/";
    if (bTrailingSlash) wstrResult += L'/';
    return wstrResult;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR pszFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart) {
    if (lpFilePart != nullptr) *lpFilePart = nullptr;
    if (pszFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (pszFileName[0] == L'\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::wstring wstrPath;
    if (pszFileName[0] != L'/') {
        if (!_GetCurrentDirectory(wstrPath)) return 0;
        wstrPath += L'/';
    }
    wstrPath += pszFileName;
    std::wstring wstrFull = _Normalize(wstrPath);

    if (wstrFull.size() + 1 > nBufferLength || lpBuffer == nullptr) {
        return static_cast<DWORD>(wstrFull.size() + 1);
    }
    wmemcpy(lpBuffer, wstrFull.c_str(), wstrFull.size() + 1);
    return static_cast<DWORD>(wstrFull.size());
}

BOOL PathIsDirectoryW(LPCWSTR pszPath) {
    if (pszPath == nullptr || pszPath[0] == L'\0') return FALSE;
    struct stat st;
    if (stat(PosixBytesFromWide(pszPath).c_str(), &st) != 0) return FALSE;
    return S_ISDIR(st.st_mode) ? TRUE : FALSE;
}

BOOL PathIsRootW(LPCWSTR pszPath) {
    if (pszPath == nullptr || pszPath[0] == L'\0') return FALSE;
    for (; *pszPath != L'\0'; ++pszPath) {
        if (*pszPath != L'/') return FALSE;
    }
    return TRUE;
}

BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (pszPath == nullptr || pszMore == nullptr) return FALSE;
    // Windows reads a leading separator of the second part as part of the
    // join, not as a new root.
    while (*pszMore == L'/') ++pszMore;
    size_t cchPath = wcslen(pszPath);
    size_t cchMore = wcslen(pszMore);
    if (cchMore == 0) return TRUE;
    bool bSeparator = cchPath > 0 && pszPath[cchPath - 1] != L'/';
    size_t cchTotal = cchPath + (bSeparator ? 1 : 0) + cchMore;
    if (cchTotal + 1 > MAX_PATH) return FALSE;
    if (bSeparator) pszPath[cchPath++] = L'/';
    wmemcpy(pszPath + cchPath, pszMore, cchMore + 1);
    return TRUE;
}

BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
    if (pszPath == nullptr || pszPath[0] == L'\0') return FALSE;
    LPWSTR pszLastSlash = wcsrchr(pszPath, L'/');
    if (pszLastSlash == nullptr) {
        pszPath[0] = L'\0';
        return TRUE;
    }
    // Within the leading run of slashes the root is reached: it stays "/".
    LPWSTR pszCut = pszLastSlash;
    bool bAllSlashes = true;
    for (LPWSTR p = pszPath; p < pszLastSlash; ++p) bAllSlashes = bAllSlashes && *p == L'/';
    if (bAllSlashes) pszCut = pszPath + 1;
    if (*pszCut == L'\0') return FALSE;
    *pszCut = L'\0';
    return TRUE;
}
