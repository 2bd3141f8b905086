// The resync after lost changes: the directory listed afresh against the
// watch's own entries, and each difference reported as a change.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "inventory/dirlist.h"
#include "shell_events/shell_events.h"
#include "trace/trace.h"
#include "watch/watch_dir_internal.h"
#include "watch/watch_shared_internal.h"

namespace {

// Folded path: whether the listing shows a directory there.
using LISTED_KINDS = std::unordered_map<std::wstring, BOOL>;

// The folded path of the directory that holds pszPath.
std::wstring _FoldedParent(LPCWSTR pszPath) {
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszPath, MAX_PATH);
    PathRemoveFileSpecW(szParent);
    return DirListFoldedPath(szParent);
}

// Of the watch's entries (sorted, so that a directory comes before what it
// holds), the first of each path whose kind the listing confirms stays;
// every other one goes, and a path none of whose entries stays is reported
// gone, once, unless it went with the directory that held it, whose line
// says so for all it held. Returns the folded paths that stay.
std::unordered_set<std::wstring> _DropUnconfirmed(UINT uOwner,
                                                  const std::vector<DIRLIST_ENTRY>& vecHeld,
                                                  const LISTED_KINDS& mapListed) {
    std::vector<std::wstring> vecFolded;
    std::vector<bool> vecStays;
    std::unordered_set<std::wstring> setKept;
    for (const DIRLIST_ENTRY& entry : vecHeld) {
        vecFolded.push_back(DirListFoldedPath(entry.strPath.c_str()));
        auto itListed = mapListed.find(vecFolded.back());
        const bool bConfirmed =
            itListed != mapListed.end() && (itListed->second != 0) == (entry.bIsDir != 0);
        vecStays.push_back(bConfirmed && setKept.insert(vecFolded.back()).second);
    }
    std::unordered_set<std::wstring> setGone;
    for (size_t i = 0; i < vecHeld.size(); i++) {
        if (vecStays[i]) continue;
        LPCWSTR pszPath = vecHeld[i].strPath.c_str();
        const BOOL bWasDir = vecHeld[i].bIsDir;
        DirListRemoveOne(s_pDirList, pszPath, bWasDir, uOwner);
        if (setKept.count(vecFolded[i]) != 0 || !setGone.insert(vecFolded[i]).second) continue;
        if (setGone.count(_FoldedParent(pszPath)) == 0) {
            _TraceNotification(static_cast<DWORD>(bWasDir ? SHCNE_RMDIR : SHCNE_DELETE),
                               NOTIFY_TWO_ITEMS, pszPath);
        }
    }
    return setKept;
}

// The entries the watch holds directly inside its directory (in a subtree,
// beneath it) against what the directory holds now; each difference is reported as the lost record
// would have been, and the watch's entries follow. What only the watch
// holds went away (its removal), what only the listing has came (its
// creation), and an item whose kind changed did both, in that order.
void _ReportDifferences(WATCH_DIR* pWatchDir, std::vector<DIRLIST_ENTRY> vecListed) {
    const UINT uOwner = pWatchDir->uOwner;
    // By path, so that a resync reads the same whatever order the system
    // lists in.
    const auto byPath = [](const DIRLIST_ENTRY& entry1, const DIRLIST_ENTRY& entry2) {
        return entry1.strPath < entry2.strPath;
    };
    std::sort(vecListed.begin(), vecListed.end(), byPath);
    std::vector<DIRLIST_ENTRY> vecHeld =
        pWatchDir->bSubtree ? DirListDescendants(s_pDirList, pWatchDir->szPath, uOwner)
                            : DirListChildren(s_pDirList, pWatchDir->szPath, uOwner);
    std::sort(vecHeld.begin(), vecHeld.end(), byPath);
    LISTED_KINDS mapListed;
    for (const DIRLIST_ENTRY& entry : vecListed) {
        mapListed.emplace(DirListFoldedPath(entry.strPath.c_str()), entry.bIsDir);
    }

    const std::unordered_set<std::wstring> setKept = _DropUnconfirmed(uOwner, vecHeld, mapListed);
    for (const DIRLIST_ENTRY& entry : vecListed) {
        if (setKept.count(DirListFoldedPath(entry.strPath.c_str())) != 0) continue;
        const BOOL bIsDir = entry.bIsDir;
        s_pDirList = AddItemToDirList(s_pDirList, entry.strPath.c_str(), bIsDir, uOwner);
        _TraceNotification(static_cast<DWORD>(bIsDir ? SHCNE_MKDIR : SHCNE_CREATE),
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
        _ReportDifferences(pWatchDir, std::move(vecListed));
        if (pWatchDir->state != WATCH_READING) {
            outcome = _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
        }
    }
    TraceHoldLines(bWasHeld);
    return outcome;
}
