// The resync after lost changes: the directory listed afresh against the
// watch's own entries, and each difference reported as a change.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "inventory/dirlist.h"
#include "shell_events/shell_events.h"
#include "trace/trace.h"
#include "watch/watch_dir_internal.h"
#include "watch/watch_shared_internal.h"

namespace {

// An entry of the listing or of the watch's, by its folded path: the key the
// two are matched by.
struct FOLDED_ENTRY {
    std::wstring strFolded;
    const DIRLIST_ENTRY* pEntry;
};

// The entries by folded path, and by path among equals, so that a resync
// reads the same whatever order the system lists in, and a directory comes
// before what it holds.
std::vector<FOLDED_ENTRY> _SortedByFold(const std::vector<DIRLIST_ENTRY>& vecEntries) {
    std::vector<FOLDED_ENTRY> vecFolded;
    vecFolded.reserve(vecEntries.size());
    for (const DIRLIST_ENTRY& entry : vecEntries) {
        vecFolded.push_back({DirListFoldedPath(entry.strPath.c_str()), &entry});
    }
    std::sort(vecFolded.begin(), vecFolded.end(),
              [](const FOLDED_ENTRY& entry1, const FOLDED_ENTRY& entry2) {
                  if (entry1.strFolded != entry2.strFolded) {
                      return entry1.strFolded < entry2.strFolded;
                  }
                  return entry1.pEntry->strPath < entry2.pEntry->strPath;
              });
    return vecFolded;
}

// The folded path of the directory that holds pszPath.
std::wstring _FoldedParent(LPCWSTR pszPath) {
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszPath, MAX_PATH);
    PathRemoveFileSpecW(szParent);
    return DirListFoldedPath(szParent);
}

// The watch's entries of one path (vecHeld[iFirst, iEnd)) against what the
// listing shows there (null: nothing): the first whose kind it confirms
// stays, every other one goes. TRUE when one stays.
BOOL _KeepConfirmed(UINT uOwner, const std::vector<FOLDED_ENTRY>& vecHeld, size_t iFirst,
                    size_t iEnd, const DIRLIST_ENTRY* pListed) {
    BOOL bKept = FALSE;
    for (size_t i = iFirst; i < iEnd; i++) {
        const DIRLIST_ENTRY& entry = *vecHeld[i].pEntry;
        if (!bKept && pListed != nullptr && (pListed->bIsDir != 0) == (entry.bIsDir != 0)) {
            bKept = TRUE;
            continue;
        }
        DirListRemoveOne(s_pDirList, entry.strPath.c_str(), entry.bIsDir, uOwner);
    }
    return bKept;
}

// TRUE when pszPath lies beneath one of the directories (folded paths) in
// setUnread: what the listing could not see there is no news.
BOOL _IsBeneathUnread(const std::unordered_set<std::wstring>& setUnread, LPCWSTR pszPath) {
    if (setUnread.empty()) return FALSE;
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszPath, MAX_PATH);
    while (PathRemoveFileSpecW(szParent)) {
        if (setUnread.count(DirListFoldedPath(szParent)) != 0) return TRUE;
    }
    return FALSE;
}

// Of the watch's entries, those of each path that the listing does not
// confirm go; a path none of whose entries stays is reported gone, once,
// unless it went with the directory that held it, whose line says so for all
// it held. What lies beneath a directory that could not be read (setUnread)
// stays as it is. The two are matched in one pass over both, sorted alike;
// marks in abListedKept which of the listing's entries the watch holds
// already.
void _DropUnconfirmed(UINT uOwner, const std::vector<FOLDED_ENTRY>& vecHeld,
                      const std::vector<FOLDED_ENTRY>& vecListed,
                      const std::unordered_set<std::wstring>& setUnread,
                      std::vector<bool>* pvecListedKept) {
    std::unordered_set<std::wstring> setGone;
    size_t iListed = 0;
    for (size_t iFirst = 0, iEnd = 0; iFirst < vecHeld.size(); iFirst = iEnd) {
        const std::wstring& strFolded = vecHeld[iFirst].strFolded;
        while (iEnd < vecHeld.size() && vecHeld[iEnd].strFolded == strFolded) iEnd++;
        while (iListed < vecListed.size() && vecListed[iListed].strFolded < strFolded) iListed++;
        const bool bListed =
            iListed < vecListed.size() && vecListed[iListed].strFolded == strFolded;
        if (!bListed && _IsBeneathUnread(setUnread, vecHeld[iFirst].pEntry->strPath.c_str()))
            continue;
        if (_KeepConfirmed(uOwner, vecHeld, iFirst, iEnd,
                           bListed ? vecListed[iListed].pEntry : nullptr)) {
            (*pvecListedKept)[iListed] = true;
            continue;
        }
        setGone.insert(strFolded);
        const DIRLIST_ENTRY& gone = *vecHeld[iFirst].pEntry;
        if (setGone.count(_FoldedParent(gone.strPath.c_str())) != 0) continue;
        _TraceNotification(static_cast<DWORD>(gone.bIsDir ? SHCNE_RMDIR : SHCNE_DELETE),
                           NOTIFY_TWO_ITEMS, gone.strPath.c_str());
    }
}

// The entries the watch holds directly inside its directory (in a subtree,
// beneath it) against what the directory holds now; each difference is
// reported as the lost record would have been, and the watch's entries
// follow. What only the watch holds went away (its removal), what only the
// listing has came (its creation), and an item whose kind changed did both,
// in that order. Beneath a directory the listing could not read (vecFailed)
// nothing is taken as gone.
void _ReportDifferences(WATCH_DIR* pWatchDir, const std::vector<DIRLIST_ENTRY>& vecListed,
                        const std::vector<DIRLIST_FAILURE>& vecFailed) {
    const UINT uOwner = pWatchDir->uOwner;
    const std::vector<DIRLIST_ENTRY> vecHeld =
        pWatchDir->bSubtree ? DirListDescendants(s_pDirList, pWatchDir->szPath, uOwner)
                            : DirListChildren(s_pDirList, pWatchDir->szPath, uOwner);
    std::unordered_set<std::wstring> setUnread;
    for (const DIRLIST_FAILURE& failure : vecFailed)
        setUnread.insert(DirListFoldedPath(failure.strDir.c_str()));
    const std::vector<FOLDED_ENTRY> vecListedByFold = _SortedByFold(vecListed);
    std::vector<bool> vecListedKept(vecListedByFold.size(), false);
    _DropUnconfirmed(uOwner, _SortedByFold(vecHeld), vecListedByFold, setUnread, &vecListedKept);
    for (size_t i = 0; i < vecListedByFold.size(); i++) {
        if (vecListedKept[i]) continue;
        const DIRLIST_ENTRY& entry = *vecListedByFold[i].pEntry;
        s_pDirList = AddItemToDirList(s_pDirList, entry.strPath.c_str(), entry.bIsDir, uOwner);
        _TraceNotification(static_cast<DWORD>(entry.bIsDir ? SHCNE_MKDIR : SHCNE_CREATE),
                           NOTIFY_TWO_ITEMS, entry.strPath.c_str());
    }
}

// What the watch's path leads to now, against the directory it watches:
// ERROR_SUCCESS when it is that directory, or when that cannot be told (no
// identity, or the path cannot be opened for another reason than that
// nothing is there); ERROR_PATH_NOT_FOUND when no directory is there;
// ERROR_FILE_INVALID when another directory is (the root was replaced, or
// moved away and another made under its name). Its listing would be set
// against entries of a directory it is not.
DWORD _RootNotWatched(const WATCH_DIR* pWatchDir) {
    if (!pWatchDir->identity.bKnown) return ERROR_SUCCESS;
    // The read just issued may have asked the system already (on Linux it
    // must, and its answer is the better one).
    if (pWatchDir->state == WATCH_READING && PlatformReadConfirmedPath(pWatchDir->hDir))
        return ERROR_SUCCESS;
    // Its attributes only, so that a directory that may no longer be read is
    // still told apart (its listing then says why it cannot be read).
    HANDLE hDir = CreateFileW(pWatchDir->szPath, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hDir == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ||
                       dwError == ERROR_DIRECTORY
                   ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                   : static_cast<DWORD>(ERROR_SUCCESS);
    }
    const WATCH_IDENTITY now = _IdentityOf(hDir);
    CloseHandle(hDir);
    const WATCH_IDENTITY& was = pWatchDir->identity;
    if (!now.bKnown || (now.dwVolume == was.dwVolume && now.dwIndexHigh == was.dwIndexHigh &&
                        now.dwIndexLow == was.dwIndexLow)) {
        return ERROR_SUCCESS;
    }
    // Windows opens a file so too.
    return PathIsDirectoryW(pWatchDir->szPath) ? static_cast<DWORD>(ERROR_FILE_INVALID)
                                               : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
}

// The listing and its differences; the code to end the watch with when the
// directory is gone (as a listing of a removed directory fails on Windows),
// else ERROR_SUCCESS. A directory that could not be read is said so and
// nothing beneath it is reported: its entries are not known to be gone, and
// the next resync that reads it brings the lines in line.
DWORD _ListAndReport(WATCH_DIR* pWatchDir) {
    // The watch's path is absolute already, as the inventory spells it.
    std::vector<DIRLIST_ENTRY> vecListed;
    std::vector<DIRLIST_FAILURE> vecFailed;
    if (!ListDirEntries(pWatchDir->szPath, &vecListed, pWatchDir->bSubtree, &vecFailed))
        return ERROR_PATH_NOT_FOUND;
    _TraceUnread(vecFailed);
    _ReportDifferences(pWatchDir, vecListed, vecFailed);
    return ERROR_SUCCESS;
}

}  // namespace

void _TraceUnread(const std::vector<DIRLIST_FAILURE>& vecFailed) {
    for (const DIRLIST_FAILURE& failure : vecFailed) {
        TraceFailure({failure.pszCall, "failed", failure.dwError, failure.strDir.c_str(), nullptr,
                      PlatformErrorHint(failure.dwError)});
    }
}

// After lost changes of a non-recursive watch or a subtree: the directory
// (the subtree's whole tree) is listed afresh and what changed is reported.
// A path that no longer leads to the watched directory (removed, replaced or
// moved away in the lost window) ends the watch as a removed one does; so
// does a read refused for that reason (the system knows better where an
// inode number was given again). Without a read outstanding (it was
// refused), a directory listed all the same is still unwatched: after its
// lines, the watch ends as a refused read ends it.
WATCH_OUTCOME _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError) {
    TraceLine("_ResyncDirEntries");
    // One burst, like the records of one read.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    DWORD dwLost = _RootNotWatched(pWatchDir);
    if (dwLost == ERROR_SUCCESS && pWatchDir->state != WATCH_READING && _IsRootLost(dwReadError))
        dwLost = dwReadError;
    if (dwLost == ERROR_SUCCESS) dwLost = _ListAndReport(pWatchDir);
    WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
    if (dwLost != ERROR_SUCCESS) {
        outcome = _EndWatch(pWatchDir, _ReadEnded(pWatchDir, dwLost));
    } else if (pWatchDir->state != WATCH_READING) {
        outcome = _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
    }
    TraceHoldLines(bWasHeld);
    return outcome;
}
