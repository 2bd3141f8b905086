// The walk over a read's records: each record turned into its action line
// and notification line, and the inventory kept in step.

#include <string.h>
#include <wchar.h>

#include <vector>

#include "inventory/dirlist.h"
#include "shell_events/shell_events.h"
#include "trace/fatal-assert.h"
#include "trace/trace.h"
#include "watch/change_records.h"
#include "watch/watch_dir_internal.h"
#include "watch/watch_shared_internal.h"

namespace {

template <size_t N>
TRACE_ITEM _LiteralPart(const char (&szText)[N]) {
    return TRACE_ITEM{szText, nullptr, N - 1};
}

TRACE_ITEM _WidePart(LPCWSTR psz) {
    return TRACE_ITEM{nullptr, psz, psz != nullptr ? wcslen(psz) : 0};
}

}  // namespace

// Put together from its pieces rather than formatted: this line is written
// for every change reported, and its shape never varies.
void _TraceNotification(DWORD dwEvent, NOTIFY_ITEMS items, LPCWSTR pszFirst, LPCWSTR pszSecond) {
    const char* pszEvent = EventString(dwEvent);
    TRACE_ITEM aParts[] = {
        _LiteralPart("SHChangeNotify: "),
        TRACE_ITEM{pszEvent, nullptr, strlen(pszEvent)},
        _LiteralPart(", '"),
        _WidePart(pszFirst),
        _LiteralPart("', '"),
        _WidePart(pszSecond != nullptr ? pszSecond : L"(null)"),
        _LiteralPart("'"),
    };
    size_t cParts = sizeof(aParts) / sizeof(aParts[0]);
    if (items == NOTIFY_ONE_ITEM) {
        aParts[4] = aParts[6];
        cParts = 5;
    }
    TraceParts(aParts, cParts);
}

void _TraceDirectoryChanged(const WATCH_DIR* pWatchDir) {
    _TraceNotification(static_cast<DWORD>(SHCNE_UPDATEDIR), NOTIFY_ONE_ITEM, pWatchDir->szPath);
}

namespace {

BOOL _IsDirEvent(DWORD dwEvent) {
    return dwEvent == static_cast<DWORD>(SHCNE_MKDIR) ||
           dwEvent == static_cast<DWORD>(SHCNE_RENAMEFOLDER) ||
           dwEvent == static_cast<DWORD>(SHCNE_RMDIR);
}

// Only a subtree watch holds entries beneath the ones it reports on; a
// watch of one directory holds its children alone, so the look beneath an
// entry (a lookup in the parent index per record) is spared it.

// Every entry the watch holds at the path, of either mark, and beneath it:
// what stood there is gone.
void _DropPathAndTree(const WATCH_DIR* pWatchDir, LPCWSTR pszPath) {
    while (DirListRemoveOne(s_pDirList, pszPath, FALSE, pWatchDir->uOwner)) {
    }
    if (pWatchDir->bSubtree) DirListRemoveTree(s_pDirList, pszPath, pWatchDir->uOwner);
}

// A renamed directory takes what lies beneath it along; what cannot be
// named in its new place any more is said to be over, as a listing says it.
void _MoveTree(const WATCH_DIR* pWatchDir, LPCWSTR pszOldPath, LPCWSTR pszPath) {
    if (!pWatchDir->bSubtree) return;
    for (UINT c = DirListMoveTree(s_pDirList, pszOldPath, pszPath, pWatchDir->uOwner); c != 0;
         c--) {
        TraceLine("over");
    }
}

// The inventory follows the changes that make or rename entries, each
// watch in its own entries; removed entries go, with what lay beneath them,
// so that a later item of the same name starts afresh. An item made or
// renamed onto a name the watch holds replaces what it held there: a name
// stands for one item, and a report that comes again (after a resync told
// of it first) must not leave a second entry behind.
void _UpdateInventory(const WATCH_DIR* pWatchDir, DWORD dwEvent, LPCWSTR pszPath,
                      LPCWSTR pszOldPath) {
    const UINT uOwner = pWatchDir->uOwner;
    const BOOL bIsDir = _IsDirEvent(dwEvent);
    switch (dwEvent) {
        case static_cast<DWORD>(SHCNE_CREATE):
        case static_cast<DWORD>(SHCNE_MKDIR):
            if (pWatchDir->bSubtree) DirListRemoveTree(s_pDirList, pszPath, uOwner);
            s_pDirList = DirListReplaceItem(s_pDirList, pszPath, bIsDir, uOwner);
            break;
        case static_cast<DWORD>(SHCNE_RENAMEITEM):
        case static_cast<DWORD>(SHCNE_RENAMEFOLDER):
            if (!DirListPathsEqual(pszOldPath, pszPath)) _DropPathAndTree(pWatchDir, pszPath);
            if (s_pDirList != nullptr && (s_pDirList->Contains(pszOldPath, TRUE, uOwner) ||
                                          s_pDirList->Contains(pszOldPath, FALSE, uOwner))) {
                DirListRename(s_pDirList, pszOldPath, pszPath, bIsDir, uOwner);
            } else {
                // The old name was never held (it came from outside): the
                // new one is an item from now on all the same.
                s_pDirList = AddItemToDirList(s_pDirList, pszPath, bIsDir, uOwner);
            }
            _MoveTree(pWatchDir, pszOldPath, pszPath);
            break;
        case static_cast<DWORD>(SHCNE_DELETE):
        case static_cast<DWORD>(SHCNE_RMDIR):
            DirListRemoveOne(s_pDirList, pszPath, bIsDir, uOwner);
            if (pWatchDir->bSubtree) DirListRemoveTree(s_pDirList, pszPath, uOwner);
            break;
        default:
            break;
    }
}

// Whether the item was a directory, for a removed one: the record says so
// where it carries the item's attributes; otherwise only the inventory can.
BOOL _WasDirectory(const CHANGE_RECORD& record, LPCWSTR pszItem, UINT uOwner) {
    if (record.bHasAttributes) return (record.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return s_pDirList != nullptr && s_pDirList->Contains(pszItem, TRUE, uOwner);
}

// The event for a record of the item, and its action's line. The record
// says whether the item was a directory when it changed, where it carries
// the item's attributes; otherwise the item is looked at as it is now,
// which for a removed one only the inventory can answer.
DWORD _EventOf(const CHANGE_RECORD& record, LPCWSTR pszItem, UINT uOwner) {
    if (record.bHasAttributes) {
        return TranslateActionToEvent(record.dwAction,
                                      (record.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    }
    BOOL bIsDir = PathIsRootW(pszItem) || PathIsDirectoryW(pszItem);
    DWORD dwEvent = TranslateActionToEvent(record.dwAction, bIsDir);
    if (!bIsDir && dwEvent == static_cast<DWORD>(SHCNE_DELETE) && s_pDirList != nullptr &&
        s_pDirList->Contains(pszItem, TRUE, uOwner)) {
        dwEvent = static_cast<DWORD>(SHCNE_RMDIR);
    }
    return dwEvent;
}

// A rename's second half without its first (lost with changes, or too long
// to be held): all a reader can be told is that the item is there now.
DWORD _AsCreation(DWORD dwEvent) {
    if (dwEvent == static_cast<DWORD>(SHCNE_RENAMEFOLDER)) return static_cast<DWORD>(SHCNE_MKDIR);
    if (dwEvent == static_cast<DWORD>(SHCNE_RENAMEITEM)) return static_cast<DWORD>(SHCNE_CREATE);
    return dwEvent;
}

// A subtree's records may tell again of what a listing of an arrived
// directory told first (on Linux the walk that watches a new directory
// reports what it found, and on Windows the records of what was made in it
// come after): an item the watch holds already, of the same kind, is not
// made twice.
BOOL _IsToldAlready(const WATCH_DIR* pWatchDir, DWORD dwEvent, LPCWSTR pszItem) {
    if (!pWatchDir->bSubtree || s_pDirList == nullptr) return FALSE;
    if (dwEvent != static_cast<DWORD>(SHCNE_CREATE) && dwEvent != static_cast<DWORD>(SHCNE_MKDIR))
        return FALSE;
    return s_pDirList->Contains(pszItem, _IsDirEvent(dwEvent), pWatchDir->uOwner);
}

// A directory that arrived in a subtree may hold what no record will tell
// of: one moved in, or made and filled before its watch was on. Its
// contents are listed and reported as made, after its own line and under a
// line of their own. One that cannot be read (it, or a directory in it) is
// said so, as a resync says it.
void _ListArrivedDir(WATCH_DIR* pWatchDir, LPCWSTR pszDir) {
    TraceLine("_ListArrivedDir");
    std::vector<DIRLIST_ENTRY> vecListed;
    std::vector<DIRLIST_FAILURE> vecFailed;
    // Gone again already: its removal's record is still to come.
    ListDirEntries(pszDir, &vecListed, TRUE, &vecFailed);
    _TraceUnread(vecFailed);
    for (const DIRLIST_ENTRY& entry : vecListed) {
        const DWORD dwEvent = static_cast<DWORD>(entry.bIsDir ? SHCNE_MKDIR : SHCNE_CREATE);
        if (_IsToldAlready(pWatchDir, dwEvent, entry.strPath.c_str())) continue;
        _UpdateInventory(pWatchDir, dwEvent, entry.strPath.c_str(), nullptr);
        _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, entry.strPath.c_str());
    }
}

// The notification line of a record's event.
void _TraceRecordEvent(const WATCH_DIR* pWatchDir, DWORD dwEvent, DWORD dwAction, LPCWSTR pszItem) {
    if (dwAction == FILE_ACTION_RENAMED_NEW_NAME && pWatchDir->szOldName[0] != L'\0') {
        _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, pWatchDir->szOldName, pszItem);
    } else {
        _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, pszItem);
    }
}

// One record whose full path (the watched directory joined with its name,
// below the root in a subtree) fits.
void _ProcessRecord(WATCH_DIR* pWatchDir, const CHANGE_RECORD& record, LPCWSTR pszItem) {
    const DWORD dwAction = record.dwAction;
    DWORD dwEvent = _EventOf(record, pszItem, pWatchDir->uOwner);
    if (dwAction == FILE_ACTION_RENAMED_NEW_NAME && pWatchDir->szOldName[0] == L'\0') {
        dwEvent = _AsCreation(dwEvent);
    }
    if (_IsToldAlready(pWatchDir, dwEvent, pszItem)) return;
    _UpdateInventory(pWatchDir, dwEvent, pszItem, pWatchDir->szOldName);

    if (dwEvent != 0) {
        _TraceRecordEvent(pWatchDir, dwEvent, dwAction, pszItem);
    } else if (dwAction == FILE_ACTION_RENAMED_OLD_NAME) {
        lstrcpynW(pWatchDir->szOldName, pszItem, MAX_PATH);
    }

    // The second half of a rename has used the old name up.
    if (dwAction == FILE_ACTION_RENAMED_NEW_NAME) pWatchDir->szOldName[0] = L'\0';
    if (pWatchDir->bSubtree && dwEvent == static_cast<DWORD>(SHCNE_MKDIR)) {
        _ListArrivedDir(pWatchDir, pszItem);
    }
}

// A record whose path cannot be held, after its "over": a rename's first
// half leaves its second to stand alone (a creation); a second half whose
// first was held leaves the first's removal, so that what the lines say
// still adds up to what the directory holds.
void _ProcessRecordOver(WATCH_DIR* pWatchDir, const CHANGE_RECORD& record) {
    if (record.dwAction == FILE_ACTION_RENAMED_NEW_NAME && pWatchDir->szOldName[0] != L'\0') {
        LPCWSTR pszOld = pWatchDir->szOldName;
        const BOOL bWasDir = _WasDirectory(record, pszOld, pWatchDir->uOwner);
        const DWORD dwEvent = static_cast<DWORD>(bWasDir ? SHCNE_RMDIR : SHCNE_DELETE);
        _UpdateInventory(pWatchDir, dwEvent, pszOld, nullptr);
        _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, pszOld);
    }
    if (record.dwAction == FILE_ACTION_RENAMED_OLD_NAME ||
        record.dwAction == FILE_ACTION_RENAMED_NEW_NAME) {
        pWatchDir->szOldName[0] = L'\0';
    }
}

// One delivered record: its full path must fit before anything is
// reported, as a cut path would name the wrong item. One record is lost,
// not the batch: the records after it still fit.
void _ProcessChange(WATCH_DIR* pWatchDir, const CHANGE_RECORD& record) {
    if (pWatchDir->bRecursive && !pWatchDir->bSubtree) {
        // A subtree told as its one directory: which entry changed, and how,
        // is not passed on, so no name is too long for it.
        _TraceDirectoryChanged(pWatchDir);
        return;
    }
    WCHAR szName[MAX_PATH];
    WCHAR szItem[MAX_PATH];
    lstrcpynW(szItem, pWatchDir->szPath, MAX_PATH);
    if (!ChangeRecordCopyName(&record, szName, MAX_PATH) || !PathAppendW(szItem, szName)) {
        TraceLine("over");
        _ProcessRecordOver(pWatchDir, record);
        return;
    }
    _ProcessRecord(pWatchDir, record, szItem);
}

}  // namespace

void _ProcessNotification(WATCH_DIR* pWatchDir, DWORD cbDelivered) {
    TraceLine("_ProcessNotification");
    SW_ASSERT(pWatchDir != NULL);

    CHANGE_RECORD_WALK walk;
    ChangeRecordsBegin(&walk, pWatchDir->abBuffer,
                       cbDelivered < g_cbBuffer ? cbDelivered : g_cbBuffer, pWatchDir->layout);
    CHANGE_RECORD record;
    while (ChangeRecordsNext(&walk, &record)) _ProcessChange(pWatchDir, record);
}
