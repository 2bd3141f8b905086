#include "watch/watch_dir.h"

#include <string.h>

#include <string>
#include <vector>

#include "shell_events/shell_events.h"
#include "trace/fatal-assert.h"
#include "trace/trace.h"
#include "watch/change_records.h"
#include "watch/watch_dir_internal.h"

namespace {

// Set once the process is ending; worker thread only.
BOOL s_bStopAllReads = FALSE;

// A test's stand-in for the system's extended read, when s_bReadExReplaced.
BOOL s_bReadExReplaced = FALSE;
PLATFORM_READ_CHANGES_EX s_pfnReadExReplacement = nullptr;

PLATFORM_READ_CHANGES_EX _ReadChangesEx() {
    return s_bReadExReplaced ? s_pfnReadExReplacement : PlatformReadDirectoryChangesEx();
}

// Each read starts with a clean block that leads its completion back here.
void _ResetOverlapped(WATCH_DIR* pWatchDir) {
    memset(&pWatchDir->overlapped, 0, sizeof(pWatchDir->overlapped));
    pWatchDir->overlapped.hEvent = pWatchDir;
}

// The directory as its children's paths spell their parent. A path given
// with a trailing separator ("/R/", or "C:\R\" as the full-path call keeps
// it) names children "/R/x", whose parent is "/R"; a root ("/", "C:\") keeps
// its separator. pszParent holds MAX_PATH units.
void _ParentOfChildren(LPCWSTR pszDir, WCHAR* pszParent) {
    lstrcpynW(pszParent, pszDir, MAX_PATH);
    WCHAR szChild[MAX_PATH];
    lstrcpynW(szChild, pszDir, MAX_PATH);
    // When no child would fit, the directory can have none in the inventory.
    if (PathAppendW(szChild, L"x") && PathRemoveFileSpecW(szChild)) {
        lstrcpynW(pszParent, szChild, MAX_PATH);
    }
}

// _IsDirectChild with the directory's parent-of-children spelling made.
BOOL _IsChildOf(LPCWSTR pszPath, LPCWSTR pszDir, LPCWSTR pszParent) {
    // The directory's own entry, however spelt, is no child of it; nor is
    // any path with a trailing separator, which spells a directory the way
    // only a watched one is spelt.
    if (DirListPathsEqual(pszPath, pszDir) || DirListPathsEqual(pszPath, pszParent)) return FALSE;
    WCHAR szOwn[MAX_PATH];
    _ParentOfChildren(pszPath, szOwn);
    if (!DirListPathsEqual(szOwn, pszPath)) return FALSE;
    return PathRemoveFileSpecW(szOwn) && DirListPathsEqual(szOwn, pszParent);
}

}  // namespace

BOOL _IsDirectChild(LPCWSTR pszPath, LPCWSTR pszDir) {
    WCHAR szParent[MAX_PATH];
    _ParentOfChildren(pszDir, szParent);
    return _IsChildOf(pszPath, pszDir, szParent);
}

namespace {

// After lost changes nothing is known about what happened in the directory,
// so its direct children in the inventory are replaced by what it holds now.
// Entries below its subdirectories and of other directories stay: the lost
// changes of a non-recursive watch cannot have touched them.
void _RefreshDirEntries(const WATCH_DIR* pWatchDir) {
    DIRLIST* pFresh = GetDirList(nullptr, pWatchDir->szPath, FALSE);

    // The listing's own first entry is the directory as the inventory spells
    // it (made absolute); match children against that spelling.
    WCHAR szDir[MAX_PATH];
    LPCWSTR pszDir = pWatchDir->szPath;
    if (pFresh != nullptr && pFresh->cSlots > 0 && pFresh->apszItems[0] != nullptr) {
        pszDir = pFresh->apszItems[0] + 1;
    }
    lstrcpynW(szDir, pszDir, MAX_PATH);
    WCHAR szParent[MAX_PATH];
    _ParentOfChildren(szDir, szParent);

    if (s_pDirList != nullptr) {
        // Copied out first: removing an entry frees its string.
        std::vector<std::wstring> vecChildren;
        for (UINT i = 0; i < s_pDirList->cSlots; ++i) {
            const WCHAR* pszEntry = s_pDirList->apszItems[i];
            if (pszEntry != nullptr && _IsChildOf(pszEntry + 1, szDir, szParent)) {
                vecChildren.emplace_back(pszEntry + 1);
            }
        }
        for (const std::wstring& strChild : vecChildren) {
            RemoveItemFromDirList(s_pDirList, strChild.c_str());
        }
    }

    if (pFresh != nullptr) {
        // The directory's own entry is already in the inventory.
        RemoveItemFromDirList(pFresh, szDir);
        s_pDirList = MergeDirList(s_pDirList, pFresh);
    }
}

void _ReleaseWatch(WATCH_DIR* pWatchDir) {
    TraceLine("ABORT");
    delete pWatchDir;
}

// A read's completion has ended the watch: which one, and with what error
// (a stop, the directory gone, ...), is said before it goes.
void _EndWatch(WATCH_DIR* pWatchDir, DWORD dwErrorCode) {
    TraceFailure(
        {"ReadDirectoryChangesW", "ended", dwErrorCode, pWatchDir->szPath, nullptr, nullptr});
    _ReleaseWatch(pWatchDir);
}

// The inventory follows the changes that make or rename entries; removed
// entries go so that a later item of the same name starts afresh. A removal
// takes one entry, the one of the kind reported: a directory watched twice
// has an entry for each watch, and the other watch's report must find its
// own.
void _UpdateInventory(DWORD dwEvent, LPCWSTR pszPath, LPCWSTR pszOldPath) {
    switch (dwEvent) {
        case static_cast<DWORD>(SHCNE_CREATE):
            s_pDirList = AddItemToDirList(s_pDirList, pszPath, FALSE);
            break;
        case static_cast<DWORD>(SHCNE_MKDIR):
            s_pDirList = AddItemToDirList(s_pDirList, pszPath, TRUE);
            break;
        case static_cast<DWORD>(SHCNE_RENAMEITEM):
            DirListRename(s_pDirList, pszOldPath, pszPath, FALSE);
            break;
        case static_cast<DWORD>(SHCNE_RENAMEFOLDER):
            DirListRename(s_pDirList, pszOldPath, pszPath, TRUE);
            break;
        case static_cast<DWORD>(SHCNE_DELETE):
            DirListRemoveOne(s_pDirList, pszPath, FALSE);
            break;
        case static_cast<DWORD>(SHCNE_RMDIR):
            DirListRemoveOne(s_pDirList, pszPath, TRUE);
            break;
        default:
            break;
    }
}

// The event for a record of the item, and its action's line. The record
// says whether the item was a directory when it changed, where it carries
// the item's attributes; otherwise the item is looked at as it is now,
// which for a removed one only the inventory can answer.
DWORD _EventOf(const CHANGE_RECORD& record, LPCWSTR pszItem) {
    if (record.bHasAttributes) {
        return TranslateActionToEvent(record.dwAction,
                                      (record.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    }
    BOOL bIsDir = PathIsRootW(pszItem) || PathIsDirectoryW(pszItem);
    DWORD dwEvent = TranslateActionToEvent(record.dwAction, bIsDir);
    if (!bIsDir && dwEvent == static_cast<DWORD>(SHCNE_DELETE) && s_pDirList != nullptr &&
        s_pDirList->Contains(pszItem, TRUE)) {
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

    DWORD dwEvent = _EventOf(record, szItem);
    _UpdateInventory(dwEvent, szItem, pWatchDir->szOldName);

    if (dwEvent != 0) {
        LPCWSTR pszFirst = szItem;
        LPCWSTR pszSecond = L"(null)";
        if (dwAction == FILE_ACTION_RENAMED_NEW_NAME) {
            pszFirst = pWatchDir->szOldName;
            pszSecond = szItem;
        }
        TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", EventString(dwEvent), pszFirst,
                    pszSecond);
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
        TraceFormat("SHChangeNotify: %s, '%ls'\n", EventString(static_cast<DWORD>(SHCNE_UPDATEDIR)),
                    pWatchDir->szPath);
        return;
    }
    _ProcessRecord(pWatchDir, record, szName);
}

// Where a system or file system does not have the extended class: the call
// is missing, or the read refuses the class.
BOOL _RefusesExtendedRecords(DWORD dwError) {
    switch (dwError) {
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
        case ERROR_INVALID_LEVEL:
            return TRUE;
        default:
            return FALSE;
    }
}

// Issues the read in the watch's layout. An extended read that the system
// does not have or refuses turns the watch to plain reads for good, and one
// is tried at once. FALSE, with the last error, when no read is outstanding.
BOOL _IssueRead(WATCH_DIR* pWatchDir) {
    const DWORD dwFilter = GetFilterFromEvents(static_cast<DWORD>(SHCNE_ALLEVENTS));
    if (pWatchDir->layout == CHANGE_LAYOUT_EXTENDED) {
        PLATFORM_READ_CHANGES_EX pfnReadEx = _ReadChangesEx();
        _ResetOverlapped(pWatchDir);
        if (pfnReadEx != nullptr &&
            pfnReadEx(pWatchDir->hDir, pWatchDir->abBuffer, g_cbBuffer, pWatchDir->bRecursive,
                      dwFilter, nullptr, &pWatchDir->overlapped, _NotificationCompletion,
                      ReadDirectoryNotifyExtendedInformation)) {
            return TRUE;
        }
        if (pfnReadEx != nullptr && !_RefusesExtendedRecords(GetLastError())) return FALSE;
        pWatchDir->layout = CHANGE_LAYOUT_PLAIN;
    }
    _ResetOverlapped(pWatchDir);
    return ReadDirectoryChangesW(pWatchDir->hDir, pWatchDir->abBuffer, g_cbBuffer,
                                 pWatchDir->bRecursive, dwFilter, nullptr, &pWatchDir->overlapped,
                                 _NotificationCompletion);
}

}  // namespace

WATCH_DIR* WATCH_DIR::Create(LPCWSTR pszPath, BOOL bRecursive) {
    WATCH_DIR* pWatchDir = new WATCH_DIR(pszPath, bRecursive);
    if (pWatchDir->hDir == INVALID_HANDLE_VALUE) {
        delete pWatchDir;
        return nullptr;
    }
    return pWatchDir;
}

WATCH_DIR::WATCH_DIR(LPCWSTR pszPath, BOOL bRecursiveIn)
    : hDir(INVALID_HANDLE_VALUE),
      bTerminate(FALSE),
      bRecursive(bRecursiveIn),
      layout(CHANGE_LAYOUT_EXTENDED),
      pStartList(nullptr) {
    lstrcpynW(szPath, pszPath, MAX_PATH);
    memset(&overlapped, 0, sizeof(overlapped));
    szOldName[0] = L'\0';
    // abBuffer is left as it is: a walk reads only what a read delivered.
    hDir = CreateFileW(pszPath, FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    // Windows opens a plain file this way too, and only its first read would
    // fail; a watch is made for directories only.
    if (hDir != INVALID_HANDLE_VALUE && !PathIsDirectoryW(pszPath)) {
        CloseHandle(hDir);
        hDir = INVALID_HANDLE_VALUE;
        // What the caller reports as the reason.
        SetLastError(ERROR_DIRECTORY);
    }
}

WATCH_DIR::~WATCH_DIR() {
    if (hDir != INVALID_HANDLE_VALUE) CloseHandle(hDir);
    if (pStartList != nullptr) DestroyDirList(pStartList);
}

DWORD GetFilterFromEvents(DWORD dwEvents) {
    (void)dwEvents;  // every wanted event rests on these three kinds of change
    return FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_CREATION;
}

void StopAllWatchReads(void) { s_bStopAllReads = TRUE; }

void _ResumeAllWatchReads(void) { s_bStopAllReads = FALSE; }

void _ReplaceReadChangesEx(PLATFORM_READ_CHANGES_EX pfnReadEx) {
    s_bReadExReplaced = TRUE;
    s_pfnReadExReplacement = pfnReadEx;
}

void _RestoreReadChangesEx(void) {
    s_bReadExReplaced = FALSE;
    s_pfnReadExReplacement = nullptr;
}

BOOL _BeginRead(WATCH_DIR* pWatchDir) {
    if (s_bStopAllReads) return FALSE;
    TraceLine("_BeginRead");
    SW_ASSERT(pWatchDir != NULL);

    if (pWatchDir->bTerminate) return FALSE;

    if (!_IssueRead(pWatchDir)) {
        // No completion will ever come for this watch, so nothing else would
        // release it; the user must learn which directory is no longer
        // watched, and why.
        DWORD dwError = GetLastError();
        TraceFailure({"ReadDirectoryChangesW", "failed", dwError, pWatchDir->szPath, nullptr,
                      PlatformErrorHint(dwError)});
        _ReleaseWatch(pWatchDir);
        return FALSE;
    }
    return TRUE;
}

void WINAPI _NotificationCompletion(DWORD dwErrorCode, DWORD cbTransferred,
                                    LPOVERLAPPED pOverlapped) {
    WATCH_DIR* pWatchDir =
        pOverlapped != nullptr ? static_cast<WATCH_DIR*>(pOverlapped->hEvent) : nullptr;
    SW_ASSERT(pWatchDir != NULL);

    // The process is ending: what this read brought is not reported, and no
    // further read is issued, so the worker's sleep can run dry and return.
    if (s_bStopAllReads) return;

    if (cbTransferred == 0 && pWatchDir->layout == CHANGE_LAYOUT_EXTENDED &&
        !pWatchDir->bTerminate && _RefusesExtendedRecords(dwErrorCode)) {
        // The read was taken but its class refused by the file system: the
        // watch asks for plain records from now on.
        pWatchDir->layout = CHANGE_LAYOUT_PLAIN;
        _BeginRead(pWatchDir);
        return;
    }

    if (dwErrorCode == ERROR_INVALID_FUNCTION) {
        // The file system cannot report changes here; asking again would
        // fail the same way.
        TraceLine("ERROR_INVALID_FUNCTION");
        return;
    }

    if (dwErrorCode == ERROR_OPERATION_ABORTED || pWatchDir->bTerminate) {
        _EndWatch(pWatchDir, dwErrorCode);
        return;
    }

    if (cbTransferred == 0) {
        if (dwErrorCode != ERROR_SUCCESS && dwErrorCode != ERROR_NOTIFY_ENUM_DIR) {
            _EndWatch(pWatchDir, dwErrorCode);
            return;
        }
        // More changes came than could be kept. The directory itself is all
        // that can be reported; the watch goes on.
        TraceFormat("SHChangeNotify: %s, '%ls'\n", EventString(static_cast<DWORD>(SHCNE_UPDATEDIR)),
                    pWatchDir->szPath);
        if (!pWatchDir->bRecursive) _RefreshDirEntries(pWatchDir);
        // The old half of a rename may have been among the lost changes.
        pWatchDir->szOldName[0] = L'\0';
        _BeginRead(pWatchDir);
        return;
    }

    _ProcessNotification(pWatchDir, cbTransferred);
    _BeginRead(pWatchDir);
}

void _ProcessNotification(WATCH_DIR* pWatchDir, DWORD cbDelivered) {
    TraceLine("_ProcessNotification");
    SW_ASSERT(pWatchDir != NULL);

    CHANGE_RECORD_WALK walk;
    ChangeRecordsBegin(&walk, pWatchDir->abBuffer,
                       cbDelivered < g_cbBuffer ? cbDelivered : g_cbBuffer, pWatchDir->layout);
    CHANGE_RECORD record;
    while (ChangeRecordsNext(&walk, &record)) _ProcessChange(pWatchDir, record);
}
