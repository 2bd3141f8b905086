#include "watch/watch_dir.h"

#include <string.h>

#include "shell_events/shell_events.h"
#include "trace/fatal-assert.h"
#include "trace/trace.h"
#include "watch/change_records.h"
#include "watch/watch_dir_internal.h"
#include "watch/watch_shared_internal.h"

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

}  // namespace

void _ReleaseWatch(WATCH_DIR* pWatchDir) { delete pWatchDir; }

WATCH_IDENTITY _IdentityOf(HANDLE hDir) {
    WATCH_IDENTITY identity = {FALSE, 0, 0, 0};
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(hDir, &info)) return identity;
    identity.dwVolume = info.dwVolumeSerialNumber;
    identity.dwIndexHigh = info.nFileIndexHigh;
    identity.dwIndexLow = info.nFileIndexLow;
    // Where a file system keeps no index (FAT on some systems) it is 0 for
    // every file, and would tell nothing apart.
    identity.bKnown = info.nFileIndexHigh != 0 || info.nFileIndexLow != 0;
    return identity;
}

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

WATCH_DIR* WATCH_DIR::Create(LPCWSTR pszPath, BOOL bRecursive, BOOL bSubtree) {
    WATCH_DIR* pWatchDir = new WATCH_DIR(pszPath, bRecursive, bSubtree);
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
    pWatchDir->identity = _IdentityOf(pWatchDir->hDir);
    return pWatchDir;
}

WATCH_DIR::WATCH_DIR(LPCWSTR pszPath, BOOL bRecursiveIn, BOOL bSubtreeIn)
    : hDir(INVALID_HANDLE_VALUE),
      bTerminate(FALSE),
      bRecursive(bRecursiveIn || bSubtreeIn),
      bSubtree(bSubtreeIn),
      layout(CHANGE_LAYOUT_EXTENDED),
      uOwner(0),
      state(WATCH_CREATED),
      identity{FALSE, 0, 0, 0},
      pStartList(nullptr) {
    lstrcpynW(szPath, pszPath, MAX_PATH);
    memset(&overlapped, 0, sizeof(overlapped));
    szOldName[0] = L'\0';
    // abBuffer is left as it is: a walk reads only what a read delivered.
    // Its attributes, for the identity that Create takes.
    hDir = CreateFileW(pszPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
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
// or is no longer the one watched (on Linux the layer looks for it after a
// loss, see _IsRootLost) ends the watch as the resync finds it so; one
// refused otherwise is reported as _BeginRead reports it.
WATCH_OUTCOME _BeginReadAndResync(WATCH_DIR* pWatchDir) {
    if (!_MayRead(pWatchDir)) return WATCH_OUTCOME_IDLE;
    DWORD dwReadError = ERROR_SUCCESS;
    if (!_IssueRead(pWatchDir)) {
        dwReadError = GetLastError();
        // A refusal that says nothing is still one.
        if (dwReadError == ERROR_SUCCESS) dwReadError = ERROR_PATH_NOT_FOUND;
        if (!_IsRootLost(dwReadError) && PathIsDirectoryW(pWatchDir->szPath)) {
            return _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
        }
    }
    return _ResyncDirEntries(pWatchDir, dwReadError);
}

// A recursive watch lists nothing after a loss, but its root may have been
// removed or replaced meanwhile, which no record will tell now: the read is
// refused then (on Linux the layer looks for the root by its identity, and
// follows it renamed in place), and the watch ends as a removed root's does
// rather than go on deaf. Any other refusal is _BeginRead's.
WATCH_OUTCOME _BeginReadAfterLoss(WATCH_DIR* pWatchDir) {
    if (!_MayRead(pWatchDir)) return WATCH_OUTCOME_IDLE;
    if (_IssueRead(pWatchDir)) return WATCH_OUTCOME_READING;
    const DWORD dwReadError = GetLastError();
    if (_IsRootLost(dwReadError)) return _EndWatch(pWatchDir, _ReadEnded(pWatchDir, dwReadError));
    return _EndWatch(pWatchDir, _ReadRefused(pWatchDir, dwReadError));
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
    // ever says; a subtree's resync goes over the whole tree.
    if (pWatchDir->bRecursive && !pWatchDir->bSubtree) return _BeginReadAfterLoss(pWatchDir);
    return _BeginReadAndResync(pWatchDir);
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
