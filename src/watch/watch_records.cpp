// The walk over a read's records: each record turned into its action line
// and notification line, and the inventory kept in step.

#include "inventory/dirlist.h"
#include "shell_events/shell_events.h"
#include "trace/fatal-assert.h"
#include "trace/trace.h"
#include "watch/change_records.h"
#include "watch/watch_dir_internal.h"
#include "watch/watch_shared_internal.h"

void _TraceNotification(DWORD dwEvent, NOTIFY_ITEMS items, LPCWSTR pszFirst, LPCWSTR pszSecond) {
    if (items == NOTIFY_ONE_ITEM) {
        TraceFormat("SHChangeNotify: %s, '%ls'\n", EventString(dwEvent), pszFirst);
        return;
    }
    TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", EventString(dwEvent), pszFirst,
                pszSecond != nullptr ? pszSecond : L"(null)");
}

void _TraceDirectoryChanged(const WATCH_DIR* pWatchDir) {
    _TraceNotification(static_cast<DWORD>(SHCNE_UPDATEDIR), NOTIFY_ONE_ITEM, pWatchDir->szPath);
}

namespace {

// The inventory follows the changes that make or rename entries, each
// watch in its own entries; removed entries go so that a later item of the
// same name starts afresh. An item made or renamed onto a name the watch
// holds replaces what it held there: a name stands for one item, and a
// report that comes again (after a resync told of it first) must not leave
// a second entry behind.
void _UpdateInventory(DWORD dwEvent, LPCWSTR pszPath, LPCWSTR pszOldPath, UINT uOwner) {
    const BOOL bIsDir = dwEvent == static_cast<DWORD>(SHCNE_MKDIR) ||
                        dwEvent == static_cast<DWORD>(SHCNE_RENAMEFOLDER) ||
                        dwEvent == static_cast<DWORD>(SHCNE_RMDIR);
    switch (dwEvent) {
        case static_cast<DWORD>(SHCNE_CREATE):
        case static_cast<DWORD>(SHCNE_MKDIR):
            while (DirListRemoveOne(s_pDirList, pszPath, bIsDir, uOwner)) {
            }
            s_pDirList = AddItemToDirList(s_pDirList, pszPath, bIsDir, uOwner);
            break;
        case static_cast<DWORD>(SHCNE_RENAMEITEM):
        case static_cast<DWORD>(SHCNE_RENAMEFOLDER):
            if (!DirListPathsEqual(pszOldPath, pszPath)) {
                while (DirListRemoveOne(s_pDirList, pszPath, bIsDir, uOwner)) {
                }
            }
            if (s_pDirList != nullptr && (s_pDirList->Contains(pszOldPath, TRUE, uOwner) ||
                                          s_pDirList->Contains(pszOldPath, FALSE, uOwner))) {
                DirListRename(s_pDirList, pszOldPath, pszPath, bIsDir, uOwner);
            } else {
                // The old name was never held (its half was lost, or it came
                // from outside): the new one is an item from now on all the same.
                s_pDirList = AddItemToDirList(s_pDirList, pszPath, bIsDir, uOwner);
            }
            break;
        case static_cast<DWORD>(SHCNE_DELETE):
        case static_cast<DWORD>(SHCNE_RMDIR):
            DirListRemoveOne(s_pDirList, pszPath, bIsDir, uOwner);
            break;
        default:
            break;
    }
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

// One record of a non-recursive watch whose name fits.
void _ProcessRecord(WATCH_DIR* pWatchDir, const CHANGE_RECORD& record, LPCWSTR pszName) {
    const DWORD dwAction = record.dwAction;
    WCHAR szItem[MAX_PATH];
    lstrcpynW(szItem, pWatchDir->szPath, MAX_PATH);
    if (!PathAppendW(szItem, pszName)) {
        // The full path would not fit; reporting a cut path would name the
        // wrong item.
        TraceLine("over");
        if (dwAction == FILE_ACTION_RENAMED_OLD_NAME) pWatchDir->szOldName[0] = L'\0';
        return;
    }

    DWORD dwEvent = _EventOf(record, szItem, pWatchDir->uOwner);
    _UpdateInventory(dwEvent, szItem, pWatchDir->szOldName, pWatchDir->uOwner);

    if (dwEvent != 0) {
        if (dwAction == FILE_ACTION_RENAMED_NEW_NAME) {
            _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, pWatchDir->szOldName, szItem);
        } else {
            _TraceNotification(dwEvent, NOTIFY_TWO_ITEMS, szItem);
        }
    } else if (dwAction == FILE_ACTION_RENAMED_OLD_NAME) {
        lstrcpynW(pWatchDir->szOldName, szItem, MAX_PATH);
    }

    // The second half of a rename has used the old name up.
    if (dwAction == FILE_ACTION_RENAMED_NEW_NAME) pWatchDir->szOldName[0] = L'\0';
}

// One delivered record: its name must fit before anything is reported.
void _ProcessChange(WATCH_DIR* pWatchDir, const CHANGE_RECORD& record) {
    WCHAR szName[MAX_PATH];
    if (!ChangeRecordCopyName(&record, szName, MAX_PATH)) {
        // One record is lost, not the batch: its name cannot be held, the
        // records after it still can.
        TraceLine("over");
        if (record.dwAction == FILE_ACTION_RENAMED_OLD_NAME) pWatchDir->szOldName[0] = L'\0';
        return;
    }
    if (pWatchDir->bRecursive) {
        // A subtree is reported as its one directory: which entry changed,
        // and how, is not passed on.
        _TraceDirectoryChanged(pWatchDir);
        return;
    }
    _ProcessRecord(pWatchDir, record, szName);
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
