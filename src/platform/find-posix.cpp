#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>

#include "encoding/encoding.h"
#include "platform/directory-posix.h"
#include "platform/handles-posix.h"
#include "platform/platform.h"

namespace {

// One enumeration. A find handle is used by one thread at a time, as on
// Windows; the registry only guards its lifetime.
struct POSIX_FIND : POSIX_OBJECT {
    explicit POSIX_FIND(POSIX_DIRECTORY* pDirIn) : POSIX_OBJECT(POSIX_KIND_FIND), pDir(pDirIn) {}
    ~POSIX_FIND() override { PosixCloseDirectory(pDir); }

    POSIX_DIRECTORY* pDir;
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
    size_t cchName = cbName;
    if (cbName < MAX_PATH) {
        // Nearly every name is ASCII, which every locale spells as itself
        // (encoding.h): widened byte for byte, with no conversion to set up.
        // A name with any other byte is decoded whole.
        unsigned uBytes = 0;
        for (size_t ib = 0; ib < cbName; ib++) {
            const unsigned char bUnit = static_cast<unsigned char>(pszName[ib]);
            uBytes |= bUnit;
            pFindData->cFileName[ib] = static_cast<WCHAR>(bUnit);
        }
        if (uBytes >= 0x80u)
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

int _ForEachEntry(POSIX_DIRECTORY* pDir,
                  const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry) {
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
    PosixCloseDirectory(pDir);
    return iErrno;
}

// The file systems whose directories count their subdirectories exactly.
bool _CountsSubdirectories(long lType) {
    switch (lType) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // XFS
        case 0x01021994:  // tmpfs
            return true;
        default:
            return false;
    }
}

}  // namespace

bool PosixHoldsNoDirectory(const char* pszPath, POSIX_LINK_COUNTS* pCounts) {
    struct stat st;
    if (fstatat(AT_FDCWD, pszPath, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (!pCounts->bKnown || pCounts->dev != st.st_dev) {
        // The count and the file system's kind from one descriptor: a mount
        // between two lookups by path could give them of different ones.
        const int fd = open(pszPath, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        struct statfs fs;
        const bool bAsked = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0;
        close(fd);
        if (!bAsked) return false;
        pCounts->dev = st.st_dev;
        pCounts->bKnown = true;
        pCounts->bCounts = _CountsSubdirectories(static_cast<long>(fs.f_type));
    }
    return pCounts->bCounts && st.st_nlink == 2;
}

POSIX_ENTRY_KIND PosixEntryKind(int iDirFd, const char* pszName, unsigned char bType) {
    if (bType == DT_UNKNOWN) bType = _TypeFromStat(iDirFd, pszName);
    if (bType == DT_DIR) return POSIX_ENTRY_DIRECTORY;
    return bType == DT_LNK ? POSIX_ENTRY_LINK : POSIX_ENTRY_ITEM;
}

// As readdir reads: 32 KiB a call, so a directory of a few hundred entries
// takes one call and its end one more.
constexpr size_t s_cbDirectoryBuffer = 32 * 1024;

struct POSIX_DIRECTORY {
    int iDirFd;
    size_t ibNext = 0;
    size_t cbRead = 0;
    alignas(struct dirent64) char abBuffer[s_cbDirectoryBuffer];
};

POSIX_DIRECTORY* PosixOpenDirectory(const char* pszPath) {
    int iDirFd = open(pszPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return iDirFd < 0 ? nullptr : PosixOpenDirectory(iDirFd);
}

POSIX_DIRECTORY* PosixOpenDirectory(int iDirFd) {
    POSIX_DIRECTORY* pDir = new (std::nothrow) POSIX_DIRECTORY;
    if (pDir == nullptr) {
        close(iDirFd);
        errno = ENOMEM;
        return nullptr;
    }
    pDir->iDirFd = iDirFd;
    return pDir;
}

void PosixCloseDirectory(POSIX_DIRECTORY* pDir) {
    close(pDir->iDirFd);
    delete pDir;
}

bool PosixReadDirectory(POSIX_DIRECTORY* pDir, POSIX_DIR_ENTRY* pEntry) {
    for (;;) {
        if (pDir->ibNext >= pDir->cbRead) {
            ssize_t cbRead;
            do {
                cbRead = getdents64(pDir->iDirFd, pDir->abBuffer, sizeof(pDir->abBuffer));
            } while (cbRead < 0 && errno == EINTR);
            // A failed read leaves errno as it said; the end, 0.
            if (cbRead <= 0) {
                if (cbRead == 0) errno = 0;
                return false;
            }
            pDir->ibNext = 0;
            pDir->cbRead = static_cast<size_t>(cbRead);
        }
        const auto* pDirent =
            reinterpret_cast<const struct dirent64*>(pDir->abBuffer + pDir->ibNext);
        pDir->ibNext += pDirent->d_reclen;
        const char* pszName = pDirent->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
        *pEntry = POSIX_DIR_ENTRY{pszName, PosixEntryKind(pDir->iDirFd, pszName, pDirent->d_type),
                                  pDir->iDirFd};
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

    POSIX_DIRECTORY* pDir = PosixOpenDirectory(strDir.c_str());
    if (pDir == nullptr) {
        PosixSetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Windows shows "." and ".." as directories, whatever they are.
    _FillEntry(".", FILE_ATTRIBUTE_DIRECTORY, pFindData);
    return PosixRegisterObject(new POSIX_FIND(pDir));
}

BOOL FindNextFileW(HANDLE hFind, LPWIN32_FIND_DATAW pFindData) {
    // Held for this thread, which goes on asking for it: a FindClose from
    // another thread meanwhile closes the directory only once we are done
    // with it.
    POSIX_FIND* pFind = static_cast<POSIX_FIND*>(PosixObjectInUse(hFind, POSIX_KIND_FIND));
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
