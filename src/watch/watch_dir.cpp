#include "watch/watch_dir.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// The one release of a watch; the handle goes with it (the destructor).
void _ReleaseWatch(WATCH_DIR* pWatchDir) { delete pWatchDir; }

// The line that ends a watch: a read the system would not take ("failed",
// with what to do about it), or one that completed and ended the watch
// ("ended": a stop, the directory gone, ...).
TRACE_FAILURE _ReadEnded(const WATCH_DIR* pWatchDir, DWORD dwError) {
    return {"ReadDirectoryChangesW", "ended", dwError, pWatchDir->szPath, nullptr, nullptr};
}

TRACE_FAILURE _ReadRefused(const WATCH_DIR* pWatchDir, DWORD dwError) {
    TRACE_FAILURE failure = _ReadEnded(pWatchDir, dwError);
    failure.pszOutcome = "failed";
    failure.pszHint = PlatformErrorHint(dwError);
    return failure;
}

// The user must learn which directory is no longer watched, and why, before
// it goes. A read still outstanding is cancelled, and its completion, which
// is still to come, releases the watch; with none outstanding nothing else
// would release it, so it goes now.
WATCH_OUTCOME _EndWatch(WATCH_DIR* pWatchDir, const TRACE_FAILURE& why) {
    TraceFailure(why);
    TraceLine("ABORT");
    if (pWatchDir->state == WATCH_READING) {
        pWatchDir->state = WATCH_ENDING;
        CancelIo(pWatchDir->hDir);
        return WATCH_OUTCOME_ENDING;
    }
    _ReleaseWatch(pWatchDir);
    return WATCH_OUTCOME_RELEASED;
}

// Every notification line: the event and its two items, the second absent
// (null, written "(null)") but for a rename's new name; or, with one item, a
// directory reported as a whole.
enum NOTIFY_ITEMS { NOTIFY_TWO_ITEMS, NOTIFY_ONE_ITEM };

void _TraceNotification(DWORD dwEvent, NOTIFY_ITEMS items, LPCWSTR pszFirst,
                        LPCWSTR pszSecond = nullptr) {
    if (items == NOTIFY_ONE_ITEM) {
        TraceFormat("SHChangeNotify: %s, '%ls'\n", EventString(dwEvent), pszFirst);
        return;
    }
    TraceFormat("SHChangeNotify: %s, '%ls', '%ls'\n", EventString(dwEvent), pszFirst,
                pszSecond != nullptr ? pszSecond : L"(null)");
}

// A directory whose changes are not told one by one (a subtree, or changes
// lost) is reported as a whole.
void _TraceDirectoryChanged(const WATCH_DIR* pWatchDir) {
    _TraceNotification(static_cast<DWORD>(SHCNE_UPDATEDIR), NOTIFY_ONE_ITEM, pWatchDir->szPath);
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
            _TraceNotification(static_cast<DWORD>(bWasDir ? SHCNE_RMDIR : SHCNE_DELETE),
                               NOTIFY_TWO_ITEMS, pszPath);
        }
    }
    return setKept;
}

// The entries the watch holds directly inside its directory against what
// the directory holds now; each difference is reported as the lost record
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
    std::vector<DIRLIST_ENTRY> vecHeld = DirListChildren(s_pDirList, pWatchDir->szPath, uOwner);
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

// After lost changes of a non-recursive watch: the directory is listed
// afresh and what changed is reported. A directory that can no longer be
// listed was removed in the lost window: the watch ends as a removed one
// does. Without a read outstanding (it was refused), a directory listed all
// the same is still unwatched: after its lines, the watch ends as a refused
// read ends it.
WATCH_OUTCOME _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError) {
    TraceLine("_ResyncDirEntries");
    // One burst, like the records of one read.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    WATCH_OUTCOME outcome = WATCH_OUTCOME_READING;
    // The watch's path is absolute already, as the inventory spells it.
    std::vector<DIRLIST_ENTRY> vecListed;
    if (!ListDirEntries(pWatchDir->szPath, &vecListed)) {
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
BOOL _IssueReadInLayout(WATCH_DIR* pWatchDir) {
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

// _IssueReadInLayout, and the state that says whether it is outstanding.
BOOL _IssueRead(WATCH_DIR* pWatchDir) {
    if (!_IssueReadInLayout(pWatchDir)) return FALSE;
    pWatchDir->state = WATCH_READING;
    return TRUE;
}

// What every read begins with: nothing at all once the process is ending,
// else "_BeginRead", and then no read when a stop was asked. FALSE when no
// read may be issued: the watch idles.
BOOL _MayRead(WATCH_DIR* pWatchDir) {
    if (!s_bStopAllReads) TraceLine("_BeginRead");
    SW_ASSERT(pWatchDir != NULL);
    SW_ASSERT(pWatchDir->state != WATCH_READING && pWatchDir->state != WATCH_ENDING);
    if (s_bStopAllReads || pWatchDir->bTerminate) {
        pWatchDir->state = WATCH_IDLE;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

WATCH_DIR* WATCH_DIR::Create(LPCWSTR pszPath, BOOL bRecursive) {
    WATCH_DIR* pWatchDir = new WATCH_DIR(pszPath, bRecursive);
    if (pWatchDir->hDir == INVALID_HANDLE_VALUE) {
        _ReleaseWatch(pWatchDir);
        return nullptr;
    }
    // Windows opens a plain file this way too, and only its first read would
    // fail; a watch is made for directories only.
    if (!PathIsDirectoryW(pszPath)) {
        _ReleaseWatch(pWatchDir);
        // What the caller reports as the reason.
        SetLastError(ERROR_DIRECTORY);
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
      state(WATCH_CREATED),
      pStartList(nullptr) {
    lstrcpynW(szPath, pszPath, MAX_PATH);
    memset(&overlapped, 0, sizeof(overlapped));
    szOldName[0] = L'\0';
    // abBuffer is left as it is: a walk reads only what a read delivered.
    hDir = CreateFileW(pszPath, FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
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

WATCH_OUTCOME _BeginRead(WATCH_DIR* pWatchDir) {
    if (!_MayRead(pWatchDir)) return WATCH_OUTCOME_IDLE;
    if (!_IssueRead(pWatchDir))
        return _EndWatch(pWatchDir, _ReadRefused(pWatchDir, GetLastError()));
    return WATCH_OUTCOME_READING;
}

namespace {

// _BeginRead, then the resync. A read refused because the directory is gone
// (on Linux the kernel can no longer watch a removed directory) ends the
// watch as the resync's listing finds it gone; one refused otherwise is
// reported as _BeginRead reports it.
WATCH_OUTCOME _BeginReadAndResync(WATCH_DIR* pWatchDir) {
    if (!_MayRead(pWatchDir)) return WATCH_OUTCOME_IDLE;
    DWORD dwReadError = ERROR_SUCCESS;
    if (!_IssueRead(pWatchDir)) {
        dwReadError = GetLastError();
        // A refusal that says nothing is still one.
        if (dwReadError == ERROR_SUCCESS) dwReadError = ERROR_PATH_NOT_FOUND;
        if (PathIsDirectoryW(pWatchDir->szPath)) {
            return _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
        }
    }
    return _ResyncDirEntries(pWatchDir, dwReadError);
}

// What a completed read brought, from its error and byte count alone; every
// pair is exactly one of these.
enum READ_RESULT {
    READ_CANCELLED,    // ERROR_OPERATION_ABORTED, whatever came with it
    READ_UNSUPPORTED,  // ERROR_INVALID_FUNCTION with records
    // Nothing, with an error that a refused extended class comes with
    // (ERROR_INVALID_FUNCTION among them).
    READ_REFUSED,
    READ_FAILED,     // nothing, with any other error: the directory cannot be read on
    READ_LOST,       // nothing, without an error or ERROR_NOTIFY_ENUM_DIR: changes were lost
    READ_DELIVERED,  // records, with any other error or none
};

READ_RESULT _ResultOf(DWORD dwErrorCode, DWORD cbTransferred) {
    if (dwErrorCode == ERROR_OPERATION_ABORTED) return READ_CANCELLED;
    if (cbTransferred != 0) {
        return dwErrorCode == ERROR_INVALID_FUNCTION ? READ_UNSUPPORTED : READ_DELIVERED;
    }
    if (dwErrorCode == ERROR_SUCCESS || dwErrorCode == ERROR_NOTIFY_ENUM_DIR) return READ_LOST;
    return _RefusesExtendedRecords(dwErrorCode) ? READ_REFUSED : READ_FAILED;
}

// What the completion routine does with the watch.
enum COMPLETION_VERDICT {
    VERDICT_RELEASE,      // the cancelled read of a watch that ended already: release it
    VERDICT_DROP,         // the process is ending: nothing reported, nothing issued
    VERDICT_READ_PLAIN,   // the extended class refused: plain records from now on
    VERDICT_UNSUPPORTED,  // the file system cannot report changes here: the watch idles
    VERDICT_END,          // the watch ends with the completion's error
    VERDICT_LOST,         // report the directory, read again and (not recursive) resync
    VERDICT_DELIVERED,    // walk the records and read again
};

// The watch's own state decides first, then the process's end, then what the
// read brought with the watch's stop and layout; each case of the switch
// stands alone.
COMPLETION_VERDICT _VerdictOf(const WATCH_DIR* pWatchDir, DWORD dwErrorCode, DWORD cbTransferred) {
    if (pWatchDir->state == WATCH_ENDING) return VERDICT_RELEASE;
    if (s_bStopAllReads) return VERDICT_DROP;
    const BOOL bStop = pWatchDir->bTerminate;
    switch (_ResultOf(dwErrorCode, cbTransferred)) {
        case READ_CANCELLED:
        case READ_FAILED:
            return VERDICT_END;
        case READ_UNSUPPORTED:
            // Asking again would fail the same way.
            return VERDICT_UNSUPPORTED;
        case READ_REFUSED:
            // The read was taken but its class refused by the file system;
            // a plain one refused so is a file system that cannot report
            // changes, which a stop does not change either.
            if (pWatchDir->layout == CHANGE_LAYOUT_EXTENDED && !bStop) return VERDICT_READ_PLAIN;
            return dwErrorCode == ERROR_INVALID_FUNCTION ? VERDICT_UNSUPPORTED : VERDICT_END;
        case READ_LOST:
            return bStop ? VERDICT_END : VERDICT_LOST;
        case READ_DELIVERED:
            return bStop ? VERDICT_END : VERDICT_DELIVERED;
    }
    return VERDICT_END;
}

// More changes came than could be kept. The directory is reported as a
// whole; the watch goes on.
WATCH_OUTCOME _ReportLostChanges(WATCH_DIR* pWatchDir) {
    _TraceDirectoryChanged(pWatchDir);
    // The old half of a rename may have been among the lost changes.
    pWatchDir->szOldName[0] = L'\0';
    // The read goes first, so that no change falls between the listing and
    // it: one made meanwhile is then in both, and its report may come twice,
    // but none is lost. A recursive watch's one line already says all it
    // ever says.
    return pWatchDir->bRecursive ? _BeginRead(pWatchDir) : _BeginReadAndResync(pWatchDir);
}

}  // namespace

void WINAPI _NotificationCompletion(DWORD dwErrorCode, DWORD cbTransferred,
                                    LPOVERLAPPED pOverlapped) {
    WATCH_DIR* pWatchDir =
        pOverlapped != nullptr ? static_cast<WATCH_DIR*>(pOverlapped->hEvent) : nullptr;
    SW_ASSERT(pWatchDir != NULL);
    SW_ASSERT(pWatchDir->state == WATCH_READING || pWatchDir->state == WATCH_ENDING);

    const COMPLETION_VERDICT verdict = _VerdictOf(pWatchDir, dwErrorCode, cbTransferred);
    // The read is over: none is outstanding until one is issued again.
    pWatchDir->state = WATCH_PROCESSING;
    switch (verdict) {
        case VERDICT_RELEASE:
            // Its end was said when it was ended.
            _ReleaseWatch(pWatchDir);
            break;
        case VERDICT_DROP:
            // Left for the end of the process, so the worker's sleep can run
            // dry and return.
            pWatchDir->state = WATCH_IDLE;
            break;
        case VERDICT_READ_PLAIN:
            pWatchDir->layout = CHANGE_LAYOUT_PLAIN;
            _BeginRead(pWatchDir);
            break;
        case VERDICT_UNSUPPORTED:
            TraceLine("ERROR_INVALID_FUNCTION");
            pWatchDir->state = WATCH_IDLE;
            break;
        case VERDICT_END:
            _EndWatch(pWatchDir, _ReadEnded(pWatchDir, dwErrorCode));
            break;
        case VERDICT_LOST:
            _ReportLostChanges(pWatchDir);
            break;
        case VERDICT_DELIVERED:
            _ProcessNotification(pWatchDir, cbTransferred);
            _BeginRead(pWatchDir);
            break;
    }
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
