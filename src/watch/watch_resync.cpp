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

// Of the watch's entries, those of each path that the listing does not
// confirm go; a path none of whose entries stays is reported gone, once,
// unless it went with the directory that held it, whose line says so for all
// it held. The two are matched in one pass over both, sorted alike; marks
// in abListedKept which of the listing's entries the watch holds already.
void _DropUnconfirmed(UINT uOwner, const std::vector<FOLDED_ENTRY>& vecHeld,
                      const std::vector<FOLDED_ENTRY>& vecListed,
                      std::vector<bool>* pvecListedKept) {
    std::unordered_set<std::wstring> setGone;
    size_t iListed = 0;
    for (size_t iFirst = 0, iEnd = 0; iFirst < vecHeld.size(); iFirst = iEnd) {
        const std::wstring& strFolded = vecHeld[iFirst].strFolded;
        while (iEnd < vecHeld.size() && vecHeld[iEnd].strFolded == strFolded) iEnd++;
        while (iListed < vecListed.size() && vecListed[iListed].strFolded < strFolded) iListed++;
        const bool bListed =
            iListed < vecListed.size() && vecListed[iListed].strFolded == strFolded;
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
// in that order.
void _ReportDifferences(WATCH_DIR* pWatchDir, const std::vector<DIRLIST_ENTRY>& vecListed) {
    const UINT uOwner = pWatchDir->uOwner;
    const std::vector<DIRLIST_ENTRY> vecHeld =
        pWatchDir->bSubtree ? DirListDescendants(s_pDirList, pWatchDir->szPath, uOwner)
                            : DirListChildren(s_pDirList, pWatchDir->szPath, uOwner);
    const std::vector<FOLDED_ENTRY> vecListedByFold = _SortedByFold(vecListed);
    std::vector<bool> vecListedKept(vecListedByFold.size(), false);
    _DropUnconfirmed(uOwner, _SortedByFold(vecHeld), vecListedByFold, &vecListedKept);
    for (size_t i = 0; i < vecListedByFold.size(); i++) {
        if (vecListedKept[i]) continue;
        const DIRLIST_ENTRY& entry = *vecListedByFold[i].pEntry;
        s_pDirList = AddItemToDirList(s_pDirList, entry.strPath.c_str(), entry.bIsDir, uOwner);
        _TraceNotification(static_cast<DWORD>(entry.bIsDir ? SHCNE_MKDIR : SHCNE_CREATE),
                           NOTIFY_TWO_ITEMS, entry.strPath.c_str());
    }
}

}  // namespace

// After lost changes of a non-recursive watch or a subtree: the directory
// (the subtree's whole tree) is listed afresh and what changed is reported. A directory that can no
// longer be listed was removed in the lost window: the watch ends as a removed one does. Without a
// read outstanding (it was refused), a directory listed all the same is still unwatched: after its
// lines, the watch ends as a refused read ends it.
WATCH_OUTCOME _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError) {
    TraceLine("_ResyncDirEntries");
    // One burst, like the records of one read.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
    // The watch's path is absolute already, as the inventory spells it.
    std::vector<DIRLIST_ENTRY> vecListed;
    if (!ListDirEntries(pWatchDir->szPath, &vecListed, pWatchDir->bSubtree)) {
        // What a listing of a removed directory fails with on Windows.
        outcome =
            _EndWatch(pWatchDir, _ReadEnded(pWatchDir, static_cast<DWORD>(ERROR_PATH_NOT_FOUND)));
    } else {
        _ReportDifferences(pWatchDir, vecListed);
        if (pWatchDir->state != WATCH_READING) {
            outcome = _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
        }
    }
    TraceHoldLines(bWasHeld);
    return outcome;
}
