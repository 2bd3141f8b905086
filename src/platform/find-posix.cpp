#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "encoding/encoding.h"
#include "platform/find-posix-internal.h"
#include "platform/handles-posix.h"
#include "platform/platform.h"

namespace {

// One enumeration. A find handle is used by one thread at a time, as on
// Windows; the registry only guards its lifetime.
struct POSIX_FIND : POSIX_OBJECT {
    explicit POSIX_FIND(DIR* pDirIn) : POSIX_OBJECT(POSIX_KIND_FIND), pDir(pDirIn) {}
    ~POSIX_FIND() override { closedir(pDir); }

    DIR* pDir;
    bool bDotDotGiven = false;  // "." is given by FindFirstFileW itself
};

// Fills pFindData for the entry pszName. Sizes and times are left 0: the
// program asks only for names and kinds, and they would cost a stat of every
// entry. False when the name does not fit cFileName; such an entry is passed
// over rather than cut short into a name that means something else.
bool _FillEntry(const char* pszName, DWORD dwAttributes, LPWIN32_FIND_DATAW pFindData) {
    std::wstring wstrName = PosixWideFromBytes(pszName, strlen(pszName));
    if (wstrName.size() + 1 > MAX_PATH) return false;
    memset(pFindData, 0, offsetof(WIN32_FIND_DATAW, cFileName));
    pFindData->dwFileAttributes = dwAttributes;
    wmemcpy(pFindData->cFileName, wstrName.c_str(), wstrName.size() + 1);
    pFindData->cAlternateFileName[0] = L'\0';
    return true;
}

// For a file system whose readdir does not tell the kind. An entry that
// vanished since readdir named it is still given, as a plain item: the
// enumeration reports what it saw.
unsigned char _TypeFromStat(int iDirFd, const char* pszName) {
    struct stat st;
    if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

}  // namespace

DWORD PosixFindAttributes(int iDirFd, const char* pszName, unsigned char bType) {
    if (bType == DT_UNKNOWN) bType = _TypeFromStat(iDirFd, pszName);
    if (bType == DT_DIR) return FILE_ATTRIBUTE_DIRECTORY;
    // A link is an item, whatever it points at: inotify reports its changes
    // as an item's (its removal is no directory's), and the listing must
    // agree with them, or a removed link to a directory would be taken for a
    // removed directory.
    return bType == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL;
}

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
    // Windows shows "." and ".." as directories, whatever they are.
    _FillEntry(".", FILE_ATTRIBUTE_DIRECTORY, pFindData);
    return PosixRegisterObject(new POSIX_FIND(pDir));
}

BOOL FindNextFileW(HANDLE hFind, LPWIN32_FIND_DATAW pFindData) {
    // Held for the call: a FindClose from another thread meanwhile closes
    // the directory only once we are done with it.
    auto pFind = PosixObjectFromHandleAs<POSIX_FIND>(hFind, POSIX_KIND_FIND);
    if (!pFind) return FALSE;
    if (pFindData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!pFind->bDotDotGiven) {
        pFind->bDotDotGiven = true;
        _FillEntry("..", FILE_ATTRIBUTE_DIRECTORY, pFindData);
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
        DWORD dwAttributes =
            PosixFindAttributes(dirfd(pFind->pDir), pEntry->d_name, pEntry->d_type);
        if (_FillEntry(pEntry->d_name, dwAttributes, pFindData)) return TRUE;
    }
}

BOOL FindClose(HANDLE hFind) { return PosixCloseObject(hFind, POSIX_KIND_FIND); }
