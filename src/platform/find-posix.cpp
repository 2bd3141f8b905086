#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "encoding-posix.h"
#include "handles-posix.h"
#include "platform.h"

namespace {

// One enumeration. A find handle is used by one thread at a time, as on
// Windows; the registry only guards its lifetime.
struct POSIX_FIND : POSIX_OBJECT {
    explicit POSIX_FIND(DIR* pDirIn) : POSIX_OBJECT(POSIX_KIND_FIND), pDir(pDirIn) {}
    ~POSIX_FIND() override { closedir(pDir); }

    DIR* pDir;
    bool bDotDotGiven = false;  // "." is given by FindFirstFileW itself
};

// Seconds between 1601-01-01 and 1970-01-01, the two epochs.
constexpr int64_t s_llEpochDelta = 11644473600LL;

FILETIME _FileTimeFromTimespec(const struct timespec& ts) {
    int64_t llTicks = (static_cast<int64_t>(ts.tv_sec) + s_llEpochDelta) * 10000000LL +
                      static_cast<int64_t>(ts.tv_nsec) / 100;
    if (llTicks < 0) llTicks = 0;  // before 1601: Windows has no such time
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(llTicks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(llTicks) >> 32);
    return ft;
}

// Fills everything but the name for the entry pszName of the directory
// iDirFd. An entry that vanished since readdir named it is still given, as a
// plain item with no size or times: the enumeration reports what it saw.
void _FillAttributes(int iDirFd, const char* pszName, LPWIN32_FIND_DATAW pFindData) {
    memset(pFindData, 0, sizeof(*pFindData));
    struct stat st;
    if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        pFindData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        pFindData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISLNK(st.st_mode)) {
        // Windows marks a link to a directory as a directory too; what the
        // link points at decides, and a dangling link is no directory.
        struct stat stTarget;
        bool bToDir = fstatat(iDirFd, pszName, &stTarget, 0) == 0 && S_ISDIR(stTarget.st_mode);
        pFindData->dwFileAttributes =
            FILE_ATTRIBUTE_REPARSE_POINT | (bToDir ? FILE_ATTRIBUTE_DIRECTORY : 0u);
    } else {
        pFindData->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    uint64_t ullSize = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    pFindData->nFileSizeHigh = static_cast<DWORD>(ullSize >> 32);
    pFindData->nFileSizeLow = static_cast<DWORD>(ullSize & 0xFFFFFFFFu);
    // stat keeps no birth time; the status-change time is the nearest.
    pFindData->ftCreationTime = _FileTimeFromTimespec(st.st_ctim);
    pFindData->ftLastAccessTime = _FileTimeFromTimespec(st.st_atim);
    pFindData->ftLastWriteTime = _FileTimeFromTimespec(st.st_mtim);
}

// False when the name does not fit cFileName; such an entry is passed over
// rather than cut short into a name that means something else.
bool _FillName(const char* pszName, LPWIN32_FIND_DATAW pFindData) {
    std::wstring wstrName = PosixWideFromBytes(pszName, strlen(pszName));
    if (wstrName.size() + 1 > MAX_PATH) return false;
    wmemcpy(pFindData->cFileName, wstrName.c_str(), wstrName.size() + 1);
    return true;
}

void _FillDot(POSIX_FIND* pFind, const char* pszName, LPWIN32_FIND_DATAW pFindData) {
    _FillAttributes(dirfd(pFind->pDir), pszName, pFindData);
    // Whatever stat says, Windows shows "." and ".." as directories.
    pFindData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    _FillName(pszName, pFindData);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pszPattern, LPWIN32_FIND_DATAW pFindData) {
    if (pszPattern == nullptr || pFindData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string strPattern = PosixBytesFromWide(pszPattern);
    std::string strDir;
    if (strPattern == "*") {
        strDir = ".";
    } else if (strPattern.size() >= 2 && strPattern.compare(strPattern.size() - 2, 2, "/*") == 0) {
        strDir = strPattern.substr(0, strPattern.size() - 1);  // keeps "/" for the root
    } else {
        SetLastError(ERROR_NOT_SUPPORTED);  // no other wildcard is matched
        return INVALID_HANDLE_VALUE;
    }

    int iDirFd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (iDirFd < 0) {
        PosixSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    DIR* pDir = fdopendir(iDirFd);
    if (pDir == nullptr) {
        int iErrno = errno;
        close(iDirFd);
        PosixSetLastErrorFromErrno(iErrno);
        return INVALID_HANDLE_VALUE;
    }
    auto* pFind = new POSIX_FIND(pDir);
    _FillDot(pFind, ".", pFindData);
    return PosixRegisterObject(pFind);
}

BOOL FindNextFileW(HANDLE hFind, LPWIN32_FIND_DATAW pFindData) {
    auto* pFind = static_cast<POSIX_FIND*>(PosixObjectFromHandle(hFind, POSIX_KIND_FIND));
    if (pFind == nullptr) return FALSE;
    if (pFindData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pFind->bDotDotGiven) {
        pFind->bDotDotGiven = true;
        _FillDot(pFind, "..", pFindData);
        return TRUE;
    }
    for (;;) {
        errno = 0;
        struct dirent* pEntry = readdir(pFind->pDir);
        if (pEntry == nullptr) {
            if (errno != 0) {
                PosixSetLastErrorFromErrno(errno);
            } else {
                SetLastError(ERROR_NO_MORE_FILES);
            }
            return FALSE;
        }
        // The real "." and ".." were already given, in Windows's order.
        if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) continue;
        _FillAttributes(dirfd(pFind->pDir), pEntry->d_name, pFindData);
        if (_FillName(pEntry->d_name, pFindData)) return TRUE;
    }
}

BOOL FindClose(HANDLE hFind) { return PosixCloseObject(hFind, POSIX_KIND_FIND); }
