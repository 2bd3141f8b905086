#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "encoding/encoding.h"
#include "platform/directory-posix.h"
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
//
// A name is decoded straight into cFileName when its bytes fit there, as no
// byte gives more than one unit; only a longer one (which a file system of
// wider names may have) goes through a string to see whether its units fit.
bool _FillEntry(const char* pszName, DWORD dwAttributes, LPWIN32_FIND_DATAW pFindData) {
    const size_t cbName = strlen(pszName);
    size_t cchName;
    if (cbName < MAX_PATH) {
        cchName = PosixWideFromBytesInto(pszName, cbName, pFindData->cFileName);
    } else {
        std::wstring wstrName = PosixWideFromBytes(pszName, cbName);
        if (wstrName.size() + 1 > MAX_PATH) return false;
        cchName = wstrName.size();
        wmemcpy(pFindData->cFileName, wstrName.c_str(), cchName);
    }
    pFindData->cFileName[cchName] = L'\0';
    memset(pFindData, 0, offsetof(WIN32_FIND_DATAW, cFileName));
    pFindData->dwFileAttributes = dwAttributes;
    pFindData->cAlternateFileName[0] = L'\0';
    return true;
}

// For a file system whose readdir does not tell the kind.
unsigned char _TypeFromStat(int iDirFd, const char* pszName) {
    struct stat st;
    if (fstatat(iDirFd, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    return S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

DWORD _AttributesOf(POSIX_ENTRY_KIND eKind) {
    switch (eKind) {
        case POSIX_ENTRY_DIRECTORY:
            return FILE_ATTRIBUTE_DIRECTORY;
        case POSIX_ENTRY_LINK:
            return FILE_ATTRIBUTE_REPARSE_POINT;
        case POSIX_ENTRY_ITEM:
            break;
    }
    return FILE_ATTRIBUTE_NORMAL;
}

int _ForEachEntry(DIR* pDir, const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry) {
    if (pDir == nullptr) return errno;
    int iErrno = 0;
    POSIX_DIR_ENTRY entry;
    for (;;) {
        if (!PosixReadDirectory(pDir, &entry)) {
            iErrno = errno;
            break;
        }
        if (!fnEntry(entry)) break;  // what it left errno at is its own
    }
    closedir(pDir);
    return iErrno;
}

}  // namespace

POSIX_ENTRY_KIND PosixEntryKind(int iDirFd, const char* pszName, unsigned char bType) {
    if (bType == DT_UNKNOWN) bType = _TypeFromStat(iDirFd, pszName);
    if (bType == DT_DIR) return POSIX_ENTRY_DIRECTORY;
    return bType == DT_LNK ? POSIX_ENTRY_LINK : POSIX_ENTRY_ITEM;
}

DIR* PosixOpenDirectory(const char* pszPath) {
    int iDirFd = open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return iDirFd < 0 ? nullptr : PosixOpenDirectory(iDirFd);
}

DIR* PosixOpenDirectory(int iDirFd) {
    DIR* pDir = fdopendir(iDirFd);
    if (pDir == nullptr) {
        int iErrno = errno;
        close(iDirFd);
        errno = iErrno;
    }
    return pDir;
}

bool PosixReadDirectory(DIR* pDir, POSIX_DIR_ENTRY* pEntry) {
    for (;;) {
        errno = 0;
        struct dirent* pDirent = readdir(pDir);
        if (pDirent == nullptr) return false;
        const char* pszName = pDirent->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
        int iDirFd = dirfd(pDir);
        *pEntry =
            POSIX_DIR_ENTRY{pszName, PosixEntryKind(iDirFd, pszName, pDirent->d_type), iDirFd};
        return true;
    }
}

int PosixForEachDirectoryEntry(const char* pszPath,
                               const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry) {
    return _ForEachEntry(PosixOpenDirectory(pszPath), fnEntry);
}

int PosixForEachDirectoryEntry(int iDirFd,
                               const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry) {
    return _ForEachEntry(PosixOpenDirectory(iDirFd), fnEntry);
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

    DIR* pDir = PosixOpenDirectory(strDir.c_str());
    if (pDir == nullptr) {
        PosixSetLastErrorFromErrno(errno);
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
    // The real "." and ".." are passed over: they were given first, in
    // Windows's order.
    POSIX_DIR_ENTRY entry;
    while (PosixReadDirectory(pFind->pDir, &entry)) {
        if (_FillEntry(entry.pszName, _AttributesOf(entry.eKind), pFindData)) return TRUE;
    }
    if (errno != 0) {
        PosixSetLastErrorFromErrno(errno);
    } else {
        SetLastError(ERROR_NO_MORE_FILES);
    }
    return FALSE;
}

BOOL FindClose(HANDLE hFind) { return PosixCloseObject(hFind, POSIX_KIND_FIND); }
