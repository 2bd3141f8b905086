#include "watch/watch_dir.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

void _ReleaseWatch(WATCH_DIR* pWatchDir) {
    TraceLine("ABORT");
    delete pWatchDir;
}

// No completion will ever come for this watch, so nothing else would
// release it; the user must learn which directory is no longer watched, and
// why.
void _FailRead(WATCH_DIR* pWatchDir, DWORD dwError) {
    TraceFailure({"ReadDirectoryChangesW", "failed", dwError, pWatchDir->szPath, nullptr,
                  PlatformErrorHint(dwError)});
    _ReleaseWatch(pWatchDir);
}

// A read's completion has ended the watch: which one, and with what error
// (a stop, the directory gone, ...), is said before it goes.
void _EndWatch(WATCH_DIR* pWatchDir, DWORD dwErrorCode) {
    TraceFailure(
        {"ReadDirectoryChangesW", "ended", dwErrorCode, pWatchDir->szPath, nullptr, nullptr});
    _ReleaseWatch(pWatchDir);
}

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

void _TraceChange(DWORD dwEvent, LPCWSTR pszPath) {
    TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", EventString(dwEvent), pszPath, L"(null)");
}

// Folded path: whether the listing shows a directory there.
using LISTED_KINDS = std::unordered_map<std::wstring, BOOL>;

// Of the watch's entries (sorted), the first of each path whose kind the
// listing confirms stays; every other one goes, and a path none of whose
// entries stays is reported gone, once. Returns the folded paths that stay.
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
        if (setKept.count(vecFolded[i]) == 0 && setGone.insert(vecFolded[i]).second) {
            _TraceChange(static_cast<DWORD>(bWasDir ? SHCNE_RMDIR : SHCNE_DELETE), pszPath);
        }
    }
    return setKept;
}

// The entries the watch holds directly inside its directory against what
// the directory holds now; each difference is reported as the lost record
// would have been, and the watch's entries follow. What only the watch
// holds went away (its removal), what only the listing has came (its
// creation), and an item whose kind changed did both, in that order.
void _ReportDifferences(WATCH_DIR* pWatchDir, DIRLIST* pFresh, LPCWSTR pszDir) {
    const UINT uOwner = pWatchDir->uOwner;
    // By path, so that a resync reads the same whatever order the system
    // lists in.
    const auto byPath = [](const DIRLIST_ENTRY& entry1, const DIRLIST_ENTRY& entry2) {
        return entry1.strPath < entry2.strPath;
    };
    std::vector<DIRLIST_ENTRY> vecListed = DirListChildren(pFresh, pszDir, 0);
    std::sort(vecListed.begin(), vecListed.end(), byPath);
    std::vector<DIRLIST_ENTRY> vecHeld = DirListChildren(s_pDirList, pszDir, uOwner);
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
        _TraceChange(static_cast<DWORD>(bIsDir ? SHCNE_MKDIR : SHCNE_CREATE),
                     entry.strPath.c_str());
    }
}

}  // namespace

// After lost changes of a non-recursive watch: the directory is listed
// afresh and what changed is reported. A directory that can no longer be
// listed was removed in the lost window: the watch ends as a removed one
// does; a read outstanding is cancelled and its completion releases the
// watch without a word (bEnded).
void _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError) {
    const BOOL bReading = dwReadError == ERROR_SUCCESS;
    TraceLine("_ResyncDirEntries");
    // One burst, like the records of one read.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    DIRLIST* pFresh = GetDirList(nullptr, pWatchDir->szPath, FALSE);
    if (pFresh == nullptr) {
        // What a listing of a removed directory fails with on Windows.
        TraceFailure({"ReadDirectoryChangesW", "ended", static_cast<DWORD>(ERROR_PATH_NOT_FOUND),
                      pWatchDir->szPath, nullptr, nullptr});
        TraceLine("ABORT");
        if (bReading) {
            pWatchDir->bEnded = TRUE;
            CancelIo(pWatchDir->hDir);
        } else {
            delete pWatchDir;
        }
    } else {
        // The listing's first entry is the directory as the inventory
        // spells it (made absolute).
        WCHAR szDir[MAX_PATH];
        lstrcpynW(szDir,
                  pFresh->cSlots > 0 && pFresh->apszItems[0] != nullptr ? pFresh->apszItems[0] + 1
                                                                        : pWatchDir->szPath,
                  MAX_PATH);
        _ReportDifferences(pWatchDir, pFresh, szDir);
        DestroyDirList(pFresh);
        // Back between the refused read and the listing: still unwatched.
        if (!bReading) _FailRead(pWatchDir, dwReadError);
    }
    TraceHoldLines(bWasHeld);
}

namespace {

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
      uOwner(0),
      bEnded(FALSE),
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
        _FailRead(pWatchDir, GetLastError());
        return FALSE;
    }
    return TRUE;
}

namespace {

// _BeginRead, then the resync. A read refused because the directory is gone
// (on Linux the kernel can no longer watch a removed directory) ends the
// watch as the resync's listing finds it gone; one refused otherwise is
// reported as _BeginRead reports it.
void _BeginReadAndResync(WATCH_DIR* pWatchDir) {
    if (s_bStopAllReads) return;
    TraceLine("_BeginRead");
    if (pWatchDir->bTerminate) return;
    DWORD dwReadError = ERROR_SUCCESS;
    if (!_IssueRead(pWatchDir)) {
        dwReadError = GetLastError();
        // A refusal that says nothing is still one.
        if (dwReadError == ERROR_SUCCESS) dwReadError = ERROR_PATH_NOT_FOUND;
        if (PathIsDirectoryW(pWatchDir->szPath)) {
            _FailRead(pWatchDir, dwReadError);
            return;
        }
    }
    _ResyncDirEntries(pWatchDir, dwReadError);
}

}  // namespace

void WINAPI _NotificationCompletion(DWORD dwErrorCode, DWORD cbTransferred,
                                    LPOVERLAPPED pOverlapped) {
    WATCH_DIR* pWatchDir =
        pOverlapped != nullptr ? static_cast<WATCH_DIR*>(pOverlapped->hEvent) : nullptr;
    SW_ASSERT(pWatchDir != NULL);

    // The process is ending: what this read brought is not reported, and no
    // further read is issued, so the worker's sleep can run dry and return.
    if (s_bStopAllReads) return;

    // The watch was ended when its directory was found gone, and said so;
    // this is the read cancelled then.
    if (pWatchDir->bEnded) {
        delete pWatchDir;
        return;
    }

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
        // More changes came than could be kept. The directory is reported
        // as a whole; the watch goes on.
        TraceFormat("SHChangeNotify: %s, '%ls'\n", EventString(static_cast<DWORD>(SHCNE_UPDATEDIR)),
                    pWatchDir->szPath);
        // The old half of a rename may have been among the lost changes.
        pWatchDir->szOldName[0] = L'\0';
        // The read goes first, so that no change falls between the listing
        // and it: one made meanwhile is then in both, and its report may
        // come twice, but none is lost. A recursive watch's one line
        // already says all it ever says.
        if (pWatchDir->bRecursive) {
            _BeginRead(pWatchDir);
        } else {
            _BeginReadAndResync(pWatchDir);
        }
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
