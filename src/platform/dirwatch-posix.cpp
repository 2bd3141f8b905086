// Directory handles and their change reads, over inotify.
//
// The first read of a handle sets up its inotify instance; from then on the
// kernel keeps collecting changes between reads, as Windows does, and the
// records we made of them wait in the handle's queue for the next read. The
// filter and the subtree flag of that first read stay in force for the
// handle's life (later reads' values are not looked at), which is also how
// Windows treats them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stddef.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "encoding-posix.h"
#include "handles-posix.h"
#include "syscalls-posix.h"
#include "threads-posix.h"

namespace {

// One kernel read takes this much: a storm costs a few reads, not one per change.
constexpr size_t s_cbEventBuffer = 64 * 1024;
constexpr size_t s_cbLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
// Beyond this many records waiting for a read we give up, as the kernel does
// when its own queue is full, and report an overflow.
constexpr size_t s_cMaxPendingRecords = 64 * 1024;
// A rename arrives as two kernel events; when a read ends between them, the
// second half is this close behind.
constexpr int s_msPartnerWait = 10;

constexpr DWORD s_dwContentFilters = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

struct PENDING_RECORD {
    DWORD dwAction;
    BOOL bDirectory;  // as the kernel saw the item when the change happened
    std::wstring strName;
};

ssize_t _ReadRetrying(int fd, void* pBuffer, size_t cb) {
    ssize_t cbRead;
    do {
        cbRead = g_posixSyscalls.pfnRead(fd, pBuffer, cb);
    } while (cbRead < 0 && errno == EINTR);
    return cbRead;
}

// Records are laid out with their name right after the header and padded to
// the alignment of the header's widest field: DWORDs in the plain layout, the
// LARGE_INTEGERs in the extended one.
size_t _RecordSize(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass, size_t cchName) {
    const BOOL bExtended = eClass == ReadDirectoryNotifyExtendedInformation;
    const size_t cbHeader = bExtended ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)
                                      : offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const size_t cbAlign =
        bExtended ? alignof(FILE_NOTIFY_EXTENDED_INFORMATION) : alignof(FILE_NOTIFY_INFORMATION);
    size_t cb = cbHeader + cchName * sizeof(WCHAR);
    return (cb + cbAlign - 1) & ~(cbAlign - 1);
}

// Writes one record at pRecord (cbRecord bytes, zeroed first so that the
// fields inotify has nothing for read 0), with NextEntryOffset 0.
void _WriteRecord(BYTE* pRecord, size_t cbRecord, READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass,
                  const PENDING_RECORD& record) {
    const DWORD cbName = static_cast<DWORD>(record.strName.size() * sizeof(WCHAR));
    memset(pRecord, 0, cbRecord);
    if (eClass == ReadDirectoryNotifyExtendedInformation) {
        const DWORD dwAttributes =
            record.bDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, Action), &record.dwAction,
               sizeof(DWORD));
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes), &dwAttributes,
               sizeof dwAttributes);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength), &cbName,
               sizeof cbName);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName),
               record.strName.data(), cbName);
        return;
    }
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, Action), &record.dwAction, sizeof(DWORD));
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), &cbName, sizeof cbName);
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileName), record.strName.data(), cbName);
}

BOOL _IsUnder(const std::string& strPath, const std::string& strTop) {
    return strPath.size() > strTop.size() && strPath.compare(0, strTop.size(), strTop) == 0 &&
           strPath[strTop.size()] == '/';
}

std::string _Join(const std::string& strDir, const char* pszName) {
    return strDir.empty() ? std::string(pszName) : strDir + "/" + pszName;
}

DWORD _ErrorFromInotifyErrno(int iErrno) {
    // The watch limit shows as ENOSPC, which has no file-system meaning here.
    return iErrno == ENOSPC ? ERROR_NO_SYSTEM_RESOURCES : PosixErrorFromErrno(iErrno);
}

class DIR_WATCH final : public POSIX_ASYNC_IO, public std::enable_shared_from_this<DIR_WATCH> {
public:
    DIR_WATCH(int fdDirIn, std::string strPathIn) : fdDir(fdDirIn), strPath(std::move(strPathIn)) {}
    ~DIR_WATCH() override {
        if (fdNotify >= 0) close(fdNotify);
        if (fdDir >= 0) close(fdDir);
    }
    DIR_WATCH(const DIR_WATCH&) = delete;
    DIR_WATCH& operator=(const DIR_WATCH&) = delete;

    BOOL BeginRead(LPVOID pBuffer, DWORD cbBuffer, BOOL bSubtree, DWORD dwFilter,
                   LPOVERLAPPED pOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion,
                   READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass = ReadDirectoryNotifyInformation);
    void Cancel();
    void Close();

    int WaitFd() override;
    void NoteReadable() override;
    POSIX_IO_STATUS Collect() override;
    void Complete() override;
    void Abandon() override;

private:
    BOOL _Start(BOOL bSubtree, DWORD dwFilter);
    int _AddWatch(const std::string& strRel, BOOL bSubdirectory);
    int _WatchTree(const std::string& strRel, BOOL bReport);
    void _DrainKernel();
    void _HandleEvents(size_t cbRead);
    void _HandleEvent(const struct inotify_event& event);
    void _Arrived(const std::string& strRel, BOOL bDirectory);
    void _FlushHeld();
    void _ForgetTree(const std::string& strRel);
    void _RenameTree(const std::string& strOld, const std::string& strNew);
    void _Record(DWORD dwAction, const std::string& strRel, BOOL bDirectory);
    void _Overflow();
    void _SetGone();
    DWORD _FillBuffer(BYTE* pBuffer, DWORD cbBuffer);
    BOOL _IsDue() const { return bCancelled || bOverflow || !dequeRecords.empty() || bGone; }
    void _EndRead();

    // Open from CreateFileW until the watch is in place. The kernel tells of
    // a directory's removal only once nothing holds it, so the handle must
    // not go on holding it after that.
    int fdDir;
    const std::string strPath;  // as opened; watches are added and walked by this name

    std::mutex mutex;  // everything below
    BOOL bClosed = FALSE;

    // Set up by the first read.
    BOOL bStarted = FALSE;
    BOOL bSubtree = FALSE;
    DWORD dwFilter = 0;
    int fdNotify = -1;
    int wdRoot = -1;
    std::unordered_map<int, std::string> mapPathByWd;  // relative, "" for the root
    std::vector<char> vecEvents;
    // A poll said the kernel has something and no read has emptied its
    // queue since. Reading at any other time would only find it empty.
    BOOL bKernelReadable = FALSE;

    std::deque<PENDING_RECORD> dequeRecords;
    BOOL bOverflow = FALSE;  // changes were lost since the last completion
    BOOL bGone = FALSE;      // the directory itself was removed or unmounted

    // A moved-out half waiting to learn whether its moved-in half follows.
    BOOL bHeld = FALSE;
    uint32_t dwHeldCookie = 0;
    std::string strHeldRel;
    BOOL bHeldDirectory = FALSE;
    BOOL bWaitedForPartner = FALSE;

    // The outstanding read.
    BOOL bReading = FALSE;
    BOOL bCancelled = FALSE;
    BYTE* pReadBuffer = nullptr;
    DWORD cbReadBuffer = 0;
    READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eReadClass = ReadDirectoryNotifyInformation;
    LPOVERLAPPED pReadOverlapped = nullptr;
    LPOVERLAPPED_COMPLETION_ROUTINE pfnReadCompletion = nullptr;
    std::weak_ptr<POSIX_THREAD_STATE> wpOwner;
};

struct POSIX_DIRECTORY_OBJECT : POSIX_OBJECT {
    explicit POSIX_DIRECTORY_OBJECT(std::shared_ptr<DIR_WATCH> pWatchIn)
        : POSIX_OBJECT(POSIX_KIND_DIRECTORY), pWatch(std::move(pWatchIn)) {}
    const std::shared_ptr<DIR_WATCH> pWatch;
};

BOOL DIR_WATCH::BeginRead(LPVOID pBuffer, DWORD cbBuffer, BOOL bSubtreeIn, DWORD dwFilterIn,
                          LPOVERLAPPED pOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion,
                          READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    std::shared_ptr<POSIX_THREAD_STATE> pState = PosixCurrentThreadState();
    if (!pState) return FALSE;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (bReading) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!bStarted && !_Start(bSubtreeIn, dwFilterIn)) return FALSE;
        bReading = TRUE;
        bCancelled = FALSE;
        pReadBuffer = static_cast<BYTE*>(pBuffer);
        cbReadBuffer = cbBuffer;
        eReadClass = eClass;
        pReadOverlapped = pOverlapped;
        pfnReadCompletion = pfnCompletion;
        wpOwner = pState;
    }
    // Records already waiting are found in the thread's next alertable wait.
    PosixAddAsyncIo(shared_from_this());
    return TRUE;
}

void DIR_WATCH::Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (bReading && PosixIsCurrentThread(wpOwner.lock())) bCancelled = TRUE;
}

void DIR_WATCH::Close() {
    std::shared_ptr<POSIX_THREAD_STATE> pOwner;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bClosed = TRUE;
        if (!bReading) return;
        pOwner = wpOwner.lock();
    }
    // Another thread may be waiting on our inotify descriptor; it must let go
    // of it, which it does in its next look.
    if (!PosixRemoveAsyncIo(this)) PosixWakeThread(pOwner);
}

int DIR_WATCH::WaitFd() {
    std::lock_guard<std::mutex> lock(mutex);
    // Once gone, the kernel has nothing more to say that we would read.
    return bGone ? -1 : fdNotify;
}

void DIR_WATCH::NoteReadable() {
    std::lock_guard<std::mutex> lock(mutex);
    bKernelReadable = TRUE;
}

POSIX_IO_STATUS DIR_WATCH::Collect() {
    std::lock_guard<std::mutex> lock(mutex);
    if (bClosed || !bReading) {
        _EndRead();
        return POSIX_IO_DROPPED;
    }
    if (!bGone && bKernelReadable) _DrainKernel();
    return _IsDue() ? POSIX_IO_DUE : POSIX_IO_WAITING;
}

void DIR_WATCH::Complete() {
    DWORD dwError = ERROR_SUCCESS;
    DWORD cbDone = 0;
    LPOVERLAPPED pOverlapped;
    LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!bReading) return;
        pOverlapped = pReadOverlapped;
        pfnCompletion = pfnReadCompletion;
        if (bCancelled) {
            dwError = ERROR_OPERATION_ABORTED;
        } else if (bOverflow) {
            bOverflow = FALSE;
        } else if (!dequeRecords.empty()) {
            cbDone = _FillBuffer(pReadBuffer, cbReadBuffer);
            // A record that fits no buffer of this size would block every
            // read after it; Windows reports that as an overflow too.
            if (cbDone == 0) dequeRecords.pop_front();
        } else if (bGone) {
            dwError = ERROR_ACCESS_DENIED;
        }
        _EndRead();
    }
    if (pOverlapped != nullptr) pOverlapped->InternalHigh = cbDone;
    pfnCompletion(dwError, cbDone, pOverlapped);
}

void DIR_WATCH::Abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    _EndRead();
}

void DIR_WATCH::_EndRead() {
    bReading = FALSE;
    bCancelled = FALSE;
    pReadBuffer = nullptr;
    cbReadBuffer = 0;
    eReadClass = ReadDirectoryNotifyInformation;
    pReadOverlapped = nullptr;
    pfnReadCompletion = nullptr;
    wpOwner.reset();
}

BOOL DIR_WATCH::_Start(BOOL bSubtreeIn, DWORD dwFilterIn) {
    int fd = g_posixSyscalls.pfnInotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastError(_ErrorFromInotifyErrno(errno));
        return FALSE;
    }
    fdNotify = fd;
    bSubtree = bSubtreeIn;
    dwFilter = dwFilterIn;
    wdRoot = _AddWatch(std::string(), FALSE);
    int iError = wdRoot < 0 ? errno : 0;
    if (iError == 0 && bSubtree) iError = _WatchTree(std::string(), FALSE);
    if (iError != 0) {
        // Leave no half-made watch behind: a later read tries afresh.
        close(fdNotify);
        fdNotify = -1;
        wdRoot = -1;
        mapPathByWd.clear();
        SetLastError(_ErrorFromInotifyErrno(iError));
        return FALSE;
    }
    vecEvents.resize(s_cbEventBuffer);
    bStarted = TRUE;
    close(fdDir);
    fdDir = -1;
    return TRUE;
}

// The watch's wd, or -1 with errno.
int DIR_WATCH::_AddWatch(const std::string& strRel, BOOL bSubdirectory) {
    uint32_t dwMask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
    if (dwFilter & s_dwContentFilters) dwMask |= IN_MODIFY;
    if (dwFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES) dwMask |= IN_ATTRIB;
    // The watched directory may be reached through a link; what lies below
    // it is watched only where it really is below.
    if (bSubdirectory) dwMask |= IN_DONT_FOLLOW;
    std::string strFull = strRel.empty() ? strPath : strPath + "/" + strRel;
    int wd = g_posixSyscalls.pfnInotifyAddWatch(fdNotify, strFull.c_str(), dwMask);
    if (wd >= 0) mapPathByWd[wd] = strRel;
    return wd;
}

// Watches every directory below strRel (not strRel itself) and, with bReport,
// records each entry found as ADDED. Returns an errno that must fail the
// watch (the kernel refused for want of resources), else 0; entries that
// vanish or cannot be read while we walk are passed over.
int DIR_WATCH::_WatchTree(const std::string& strRel, BOOL bReport) {
    int fdList = strRel.empty() ? open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                : open((strPath + "/" + strRel).c_str(),
                                       O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fdList < 0) return 0;
    DIR* pDir = fdopendir(fdList);
    if (pDir == nullptr) {
        close(fdList);
        return 0;
    }
    std::vector<std::string> vecSubdirs;
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* pszName = pEntry->d_name;
        if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) continue;
        BOOL bDirectory = pEntry->d_type == DT_DIR;
        if (pEntry->d_type == DT_UNKNOWN) {
            struct stat st;
            bDirectory =
                fstatat(dirfd(pDir), pszName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        std::string strChild = _Join(strRel, pszName);
        if (bReport) _Record(FILE_ACTION_ADDED, strChild, bDirectory);
        if (bDirectory) vecSubdirs.push_back(std::move(strChild));
    }
    closedir(pDir);

    for (const std::string& strSubdir : vecSubdirs) {
        if (_AddWatch(strSubdir, TRUE) < 0) {
            if (errno == ENOSPC || errno == ENOMEM) return errno;
            continue;
        }
        int iError = _WatchTree(strSubdir, bReport);
        if (iError != 0) return iError;
    }
    return 0;
}

// Reads until a read comes back short: the kernel hands over as many whole
// events as fit, so a read that left room for the largest event found the
// queue empty, and the next look waits for a poll to say there is more.
void DIR_WATCH::_DrainKernel() {
    for (;;) {
        ssize_t cbRead = _ReadRetrying(fdNotify, vecEvents.data(), vecEvents.size());
        if (cbRead > 0) _HandleEvents(static_cast<size_t>(cbRead));
        if (bGone) return;
        if (cbRead > 0 && vecEvents.size() - static_cast<size_t>(cbRead) < s_cbLargestEvent)
            continue;
        if (bHeld && !bWaitedForPartner) {
            bWaitedForPartner = TRUE;
            struct pollfd pfd = {fdNotify, POLLIN, 0};
            if (g_posixSyscalls.pfnPoll(&pfd, 1, s_msPartnerWait) > 0) continue;
        }
        // Nothing more is coming now: a moved-out half left on its own
        // was a move out of what we watch.
        _FlushHeld();
        bKernelReadable = FALSE;
        return;
    }
}

void DIR_WATCH::_HandleEvents(size_t cbRead) {
    size_t ib = 0;
    while (ib + sizeof(struct inotify_event) <= cbRead) {
        // The kernel pads each event so that the next one is aligned.
        const auto* pEvent = reinterpret_cast<const struct inotify_event*>(vecEvents.data() + ib);
        _HandleEvent(*pEvent);
        ib += sizeof(struct inotify_event) + pEvent->len;
        if (bGone) return;
    }
}

void DIR_WATCH::_HandleEvent(const struct inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
        _Overflow();
        return;
    }
    // Only its own moved-in half may come between a moved-out half and its
    // report; settling it first also drops the watches of a directory that
    // left, so this event is not credited to them.
    if (bHeld && !(event.mask & IN_IGNORED) &&
        !((event.mask & IN_MOVED_TO) && event.cookie == dwHeldCookie))
        _FlushHeld();
    auto it = mapPathByWd.find(event.wd);
    if (it == mapPathByWd.end()) return;  // a watch we already let go
    const BOOL bRoot = event.wd == wdRoot;
    if (event.mask & IN_IGNORED) {
        if (bRoot)
            _SetGone();
        else
            mapPathByWd.erase(it);
        return;
    }
    if (event.mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
        // A subdirectory's own end is also reported by its parent, by name.
        if (bRoot) _SetGone();
        return;
    }
    if (event.len == 0 || event.name[0] == '\0') return;  // about a watched directory itself

    const std::string strRel = _Join(it->second, event.name);
    const BOOL bDirectory = (event.mask & IN_ISDIR) != 0;
    if (event.mask & IN_MOVED_TO) {
        if (bHeld && event.cookie == dwHeldCookie) {
            bHeld = FALSE;
            _Record(FILE_ACTION_RENAMED_OLD_NAME, strHeldRel, bDirectory);
            _Record(FILE_ACTION_RENAMED_NEW_NAME, strRel, bDirectory);
            if (bDirectory && bSubtree) _RenameTree(strHeldRel, strRel);
            return;
        }
        _Arrived(strRel, bDirectory);
        return;
    }
    if (event.mask & IN_MOVED_FROM) {
        bHeld = TRUE;
        dwHeldCookie = event.cookie;
        strHeldRel = strRel;
        bHeldDirectory = bDirectory;
        bWaitedForPartner = FALSE;
    } else if (event.mask & IN_CREATE) {
        _Arrived(strRel, bDirectory);
    } else if (event.mask & IN_DELETE) {
        _Record(FILE_ACTION_REMOVED, strRel, bDirectory);
    } else if (event.mask & (IN_MODIFY | IN_ATTRIB)) {
        _Record(FILE_ACTION_MODIFIED, strRel, bDirectory);
    }
}

void DIR_WATCH::_Arrived(const std::string& strRel, BOOL bDirectory) {
    _Record(FILE_ACTION_ADDED, strRel, bDirectory);
    if (!bDirectory || !bSubtree) return;
    // Whatever was made in the new directory before its watch was in place
    // would never be reported otherwise, so it is listed once the watch is.
    if (_AddWatch(strRel, TRUE) < 0) {
        if (errno == ENOSPC || errno == ENOMEM) _Overflow();
        return;
    }
    if (_WatchTree(strRel, TRUE) != 0) _Overflow();
}

void DIR_WATCH::_FlushHeld() {
    if (!bHeld) return;
    bHeld = FALSE;
    _Record(FILE_ACTION_REMOVED, strHeldRel, bHeldDirectory);
    if (bHeldDirectory && bSubtree) _ForgetTree(strHeldRel);
}

// A directory moved out lives on elsewhere, and so do its watches; they
// would report changes there under names that are no longer ours.
void DIR_WATCH::_ForgetTree(const std::string& strRel) {
    for (auto it = mapPathByWd.begin(); it != mapPathByWd.end();) {
        if (it->first != wdRoot && (it->second == strRel || _IsUnder(it->second, strRel))) {
            g_posixSyscalls.pfnInotifyRmWatch(fdNotify, it->first);
            it = mapPathByWd.erase(it);
        } else {
            ++it;
        }
    }
}

void DIR_WATCH::_RenameTree(const std::string& strOld, const std::string& strNew) {
    for (auto& entry : mapPathByWd) {
        std::string& strWatched = entry.second;
        if (strWatched == strOld)
            strWatched = strNew;
        else if (_IsUnder(strWatched, strOld))
            strWatched = strNew + strWatched.substr(strOld.size());
    }
}

void DIR_WATCH::_Record(DWORD dwAction, const std::string& strRel, BOOL bDirectory) {
    // Content and metadata changes reach us only when the filter asks for
    // them (the watch mask sees to that); name changes are sorted here.
    if (dwAction != FILE_ACTION_MODIFIED &&
        !(dwFilter & (bDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
        return;
    if (dequeRecords.size() >= s_cMaxPendingRecords) {
        _Overflow();
        return;
    }
    dequeRecords.push_back(
        PENDING_RECORD{dwAction, bDirectory, PosixWideFromBytes(strRel.data(), strRel.size())});
}

void DIR_WATCH::_Overflow() {
    // Windows throws away what it had buffered when it overflows; so do we,
    // and the reader starts afresh from its directory's present state.
    dequeRecords.clear();
    bHeld = FALSE;
    bOverflow = TRUE;
}

void DIR_WATCH::_SetGone() {
    _FlushHeld();
    bGone = TRUE;
}

DWORD DIR_WATCH::_FillBuffer(BYTE* pBuffer, DWORD cbBuffer) {
    size_t ibRecord = 0;
    size_t ibPrevious = 0;
    BOOL bFirst = TRUE;
    while (!dequeRecords.empty()) {
        const PENDING_RECORD& record = dequeRecords.front();
        size_t cbRecord = _RecordSize(eReadClass, record.strName.size());
        if (ibRecord + cbRecord > cbBuffer) break;
        _WriteRecord(pBuffer + ibRecord, cbRecord, eReadClass, record);
        // NextEntryOffset leads both layouts.
        if (!bFirst) {
            DWORD dwNext = static_cast<DWORD>(ibRecord - ibPrevious);
            memcpy(pBuffer + ibPrevious, &dwNext, sizeof dwNext);
        }
        bFirst = FALSE;
        ibPrevious = ibRecord;
        ibRecord += cbRecord;
        dequeRecords.pop_front();
    }
    return static_cast<DWORD>(ibRecord);
}

// Held by the caller for the call: a close from another thread meanwhile
// leaves the watch alive until the call is done with it.
std::shared_ptr<DIR_WATCH> _WatchFromHandle(HANDLE hDirectory) {
    auto pObject =
        PosixObjectFromHandleAs<POSIX_DIRECTORY_OBJECT>(hDirectory, POSIX_KIND_DIRECTORY);
    return pObject ? pObject->pWatch : nullptr;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD /*dwDesiredAccess*/, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Windows opens a directory only for backup semantics and refuses it so.
    if (!(dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::string strPath = PosixBytesFromWide(lpFileName);
    int fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int iError = errno;
        struct stat st;
        // ENOTDIR means either a file at the end (ERROR_DIRECTORY) or a file
        // in the middle of the path (the path is not found).
        if (iError == ENOTDIR && stat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            SetLastError(ERROR_DIRECTORY);
        else
            PosixSetLastErrorFromErrno(iError);
        return INVALID_HANDLE_VALUE;
    }
    auto pWatch = std::make_shared<DIR_WATCH>(fd, std::move(strPath));
    return PosixRegisterObject(new POSIX_DIRECTORY_OBJECT(std::move(pWatch)));
}

BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                           BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD /*lpBytesReturned*/,
                           LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    std::shared_ptr<DIR_WATCH> pWatch = _WatchFromHandle(hDirectory);
    if (!pWatch) return FALSE;
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr || dwNotifyFilter == 0 ||
        (lpBuffer == nullptr && nBufferLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pWatch->BeginRead(lpBuffer, nBufferLength, bWatchSubtree, dwNotifyFilter, lpOverlapped,
                             lpCompletionRoutine);
}

BOOL ReadDirectoryChangesExW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                             BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD /*lpBytesReturned*/,
                             LPOVERLAPPED lpOverlapped,
                             LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                             READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    std::shared_ptr<DIR_WATCH> pWatch = _WatchFromHandle(hDirectory);
    if (!pWatch) return FALSE;
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr || dwNotifyFilter == 0 ||
        (lpBuffer == nullptr && nBufferLength != 0) ||
        (eClass != ReadDirectoryNotifyInformation &&
         eClass != ReadDirectoryNotifyExtendedInformation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pWatch->BeginRead(lpBuffer, nBufferLength, bWatchSubtree, dwNotifyFilter, lpOverlapped,
                             lpCompletionRoutine, eClass);
}

BOOL CancelIo(HANDLE hFile) {
    std::shared_ptr<DIR_WATCH> pWatch = _WatchFromHandle(hFile);
    if (!pWatch) return FALSE;
    pWatch->Cancel();
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    // Asking for the wrong kind sets the last error; a close that succeeds
    // leaves it as it was.
    DWORD dwLastError = GetLastError();
    // Taking the object closes the handle; of two closes at once only one
    // gets it and ends the watch's read.
    if (auto pObject = std::static_pointer_cast<POSIX_DIRECTORY_OBJECT>(
            PosixTakeObject(hObject, POSIX_KIND_DIRECTORY))) {
        pObject->pWatch->Close();
        SetLastError(dwLastError);
        return TRUE;
    }
    if (PosixCloseObject(hObject, POSIX_KIND_THREAD)) {
        SetLastError(dwLastError);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
