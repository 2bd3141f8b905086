// A directory's entries and the paths of what is in it, as every part of the
// layer reads and names them: the one loop over a directory's entries, with
// the one rule for what kind each entry is, and the one join of a
// directory's path and a path under it. Internal to src/platform
// (find-posix.cpp holds the loop). Any thread; a directory being read is
// read by one thread at a time.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <functional>
#include <string>

// What an entry is to the layer. A link is neither of the others, whatever
// it points at: inotify reports its changes as an item's (its removal is no
// directory's), so the enumeration, the listing and the subtree walk must
// agree, or a removed link to a directory would be taken for a removed
// directory, and a walk would follow it out of the tree.
enum POSIX_ENTRY_KIND {
    POSIX_ENTRY_ITEM,
    POSIX_ENTRY_DIRECTORY,
    POSIX_ENTRY_LINK,
};

// The kind of the entry pszName of the directory iDirFd, of which readdir
// said bType (a DT_ value). The file system is asked only when readdir did
// not say (DT_UNKNOWN), and a link's target is never looked at. An entry that
// is gone by then is an item: what was seen is reported.
POSIX_ENTRY_KIND PosixEntryKind(int iDirFd, const char* pszName, unsigned char bType);

struct POSIX_DIR_ENTRY {
    const char* pszName;  // valid until the next read of its directory or its close
    POSIX_ENTRY_KIND eKind;
    int iDirFd;  // the directory's descriptor, for a further look at the entry
};

// A directory open for reading, read by our own getdents64 loop: the C
// library's would ask fstat and fcntl of every directory opened by
// descriptor, three calls more per directory than a walk needs.
struct POSIX_DIRECTORY;

// The directory at pszPath opened for reading, or null with errno set.
POSIX_DIRECTORY* PosixOpenDirectory(const char* pszPath);
// The directory open as iDirFd (opened with O_DIRECTORY, so nothing else is
// asked of it) for reading. The descriptor is the result's from then on,
// closed with it by PosixCloseDirectory, and closed at once when this fails
// (null, errno set).
POSIX_DIRECTORY* PosixOpenDirectory(int iDirFd);
void PosixCloseDirectory(POSIX_DIRECTORY* pDir);

// The next entry of pDir but "." and "..", which are no entries of its own.
// False at the end (errno 0) or when the read failed (errno set; ENOTDIR for
// a descriptor of what is no directory).
bool PosixReadDirectory(POSIX_DIRECTORY* pDir, POSIX_DIR_ENTRY* pEntry);

// Gives fnEntry every entry of the directory (see PosixReadDirectory) until
// it returns false, then closes the directory. Returns 0, or the errno of
// the open or of a failed read (the entries read before it were given). The
// descriptor form takes iDirFd over as PosixOpenDirectory does.
int PosixForEachDirectoryEntry(const char* pszPath,
                               const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry);
int PosixForEachDirectoryEntry(int iDirFd,
                               const std::function<bool(const POSIX_DIR_ENTRY&)>& fnEntry);

// What a directory's link count is worth on the file system last looked at:
// only where a directory's count is known to be 2 plus its subdirectories is
// a count of 2 taken for a directory without any. Caller-owned, one walk's
// (any number of file systems) at a time.
struct POSIX_LINK_COUNTS {
    dev_t dev = 0;
    bool bKnown = false;   // dev and bCounts say something
    bool bCounts = false;  // dev's link counts are to be trusted
};

// Whether the directory at pszPath (a link is never followed) surely holds
// no directory, by its link count alone: no open and no read of it. False
// whenever that cannot be told (not a directory, gone, a file system whose
// counts say nothing, such as btrfs, overlayfs or a network one), so that the
// caller lists it. Another file system than pCounts's is asked what it is.
bool PosixHoldsNoDirectory(const char* pszPath, POSIX_LINK_COUNTS* pCounts);

// strDir and strRel, a path under it, as one path: either alone when the
// other is empty, else with one "/" between them, unless strDir already ends
// in one (as the root does). Neither is otherwise looked at: a run of "/"
// inside or at the start of strRel stays as it is.
// PosixJoinPathInto writes the join of strDir and the cchRel bytes at pchRel
// into *pstrPath's own room, for a caller that joins a name for every
// change.
inline void PosixJoinPathInto(std::string* pstrPath, const std::string& strDir, const char* pchRel,
                              size_t cchRel) {
    if (strDir.empty()) {
        pstrPath->assign(pchRel, cchRel);
        return;
    }
    pstrPath->assign(strDir);
    if (cchRel == 0) return;
    if (strDir.back() != '/') *pstrPath += '/';
    pstrPath->append(pchRel, cchRel);
}

inline std::string PosixJoinPath(const std::string& strDir, const std::string& strRel) {
    std::string strPath;
    strPath.reserve(strDir.size() + 1 + strRel.size());
    PosixJoinPathInto(&strPath, strDir, strRel.data(), strRel.size());
    return strPath;
}
