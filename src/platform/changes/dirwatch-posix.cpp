// Directory handles and their change reads, over inotify.
//
// The first read of a handle puts its watches on the process's one inotify
// instance (inotify-kernel-posix.h); from then on the kernel keeps collecting
// changes between reads, as Windows does, and the records we made of them
// (inotify-records-posix.h) wait in the handle's queue for the next read.
// The filter and the subtree flag of that first read stay in force for the
// handle's life (later reads' values are not looked at), which is also how
// Windows treats them.
//
// After a loss the records stop until the handle's next read is issued
// (notify-queue-posix.h says why): its caller lists the directory once that
// read is out, so the read first hears everything the kernel has queued, and
// what that brings is left to the listing, as the records since the loss
// are.
//
// All handles' state is guarded by the one InotifyMutex(): the thread that
// reads the instance routes events to every handle.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/encoding.h"
#include "platform/changes/inotify-kernel-posix.h"
#include "platform/changes/inotify-records-posix.h"
#include "platform/directory-posix.h"
#include "platform/errors-posix.h"
#include "platform/handles-posix.h"
#include "platform/threads-posix.h"
#include "trace/trace.h"

namespace {

// The inotify read of one directory handle: its watches, its records, and
// the ReadDirectoryChangesW call outstanding on it. Every handle's read names
// the one inotify instance as its poll source (InotifyPollSource), so a
// thread polls it once however many reads it has on it; what its drain
// brings marks due the reads it made due (INOTIFY_READ::OnEvent), on
// whichever thread.
class INOTIFY_READ final : public POSIX_ASYNC_IO, public INOTIFY_CLIENT, public INOTIFY_TREE {
public:
    INOTIFY_READ(int fdDirIn, std::string strPathIn, const struct stat& stRoot)
        : fdDir(fdDirIn),
          strPath(std::move(strPathIn)),
          strRootNow(strPath),
          devRoot(stRoot.st_dev),
          inoRoot(stRoot.st_ino) {}
    ~INOTIFY_READ() override {
        {
            std::lock_guard<std::mutex> lock(InotifyMutex());
            InotifyForget(this);
        }
        if (fdDir >= 0) close(fdDir);
    }
    INOTIFY_READ(const INOTIFY_READ&) = delete;
    INOTIFY_READ& operator=(const INOTIFY_READ&) = delete;

    // pSelf is the reference to this read that its handle keeps.
    BOOL BeginRead(const std::shared_ptr<INOTIFY_READ>& pSelf, LPVOID pBuffer, DWORD cbBuffer,
                   BOOL bSubtree, DWORD dwFilter, LPOVERLAPPED pOverlapped,
                   LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion,
                   READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);
    void Cancel();
    void Close();
    BOOL PathConfirmed() {
        std::lock_guard<std::mutex> lock(InotifyMutex());
        return bPathConfirmed;
    }

    // POSIX_ASYNC_IO
    const std::shared_ptr<POSIX_POLL_SOURCE>& PollSource() override { return InotifyPollSource(); }
    POSIX_IO_STATUS Collect() override;
    void Complete() override;
    void Abandon() override;

    // INOTIFY_CLIENT
    void OnEvent(const INOTIFY_EVENT& event) override;
    void OnQuiet() override;
    BOOL WantsPartner() override { return pRecords && pRecords->WantsPartner(); }
    void PartnerWaited() override { pRecords->PartnerWaited(); }

    // INOTIFY_TREE
    int AddWatch(const std::string& strRel, uint32_t dwMask, DWORD* pdwError) override;
    void RemoveWatch(int wd) override { InotifyRemoveWatch(this, wd); }
    BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
              DWORD* pdwError) override {
        return _List(strRel, FALSE, pvecEntries, pdwError);
    }
    BOOL ListDirectories(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
                         DWORD* pdwError) override;
    void Skipped(const std::string& strRel, DWORD dwError) override;
    void RootMoved() override;
    DWORD FindRoot(int wdRoot, uint32_t dwRootMask) override;

private:
    BOOL _Start(BOOL bSubtree, DWORD dwFilter);
    BOOL _List(const std::string& strRel, BOOL bDirectoriesOnly,
               std::vector<TREE_ENTRY>* pvecEntries, DWORD* pdwError);
    // Where strRel is now, for adding its watch or listing it.
    std::string _Full(const std::string& strRel) const { return PosixJoinPath(strRootNow, strRel); }
    BOOL _IsDue() const {
        return bCancelled || NotifyQueueIsDue(pRecords->Queue()) || pRecords->IsGone();
    }
    void _MarkDueIfSo();
    void _EndRead();

    // Open from CreateFileW until the watch is in place. The kernel tells of
    // a directory's removal only once nothing holds it, so the handle must
    // not go on holding it after that.
    int fdDir;
    const std::string strPath;  // as opened, for the lines that name the root

    // Under InotifyMutex(). Where the root is now, which watches are added
    // and walked by (see RootMoved).
    std::string strRootNow;
    BOOL bRootLost = FALSE;  // moved we do not know where
    // Under InotifyMutex(). The last read issued was the first after a loss,
    // and its look for the root found it by its wd at the path it was
    // opened by (PlatformReadConfirmedPath).
    BOOL bPathConfirmed = FALSE;
    // What the root is, taken when it was opened: the descriptor goes, and
    // this is all that tells it from what takes its name later.
    const dev_t devRoot;
    const ino_t inoRoot;

    // Everything below is under InotifyMutex().
    BOOL bClosed = FALSE;
    std::unique_ptr<INOTIFY_RECORDS> pRecords;  // made by the first read

    // The outstanding read.
    BOOL bReading = FALSE;
    BOOL bCancelled = FALSE;
    BYTE* pReadBuffer = nullptr;
    DWORD cbReadBuffer = 0;
    READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eReadClass = ReadDirectoryNotifyInformation;
    LPOVERLAPPED pReadOverlapped = nullptr;
    LPOVERLAPPED_COMPLETION_ROUTINE pfnReadCompletion = nullptr;
    // The thread that issued the read, and its state's address, to tell it
    // by without a reference. Kept after the read ends, so that a thread's
    // next read takes no new one: the weak reference keeps the state's
    // memory (it was made together with its count), so no other state can
    // have that address while pOwner names it.
    std::weak_ptr<POSIX_THREAD_STATE> wpOwner;
    POSIX_THREAD_STATE* pOwner = nullptr;
    // Marked due on its thread since its last Collect: one mark is enough,
    // however many events come before that thread looks.
    BOOL bMarkedDue = FALSE;
    // Under InotifyMutex(): what the walks have learnt of link counts.
    POSIX_LINK_COUNTS linkCounts;

    // What a Collect that found the read due took in for its Complete,
    // which follows at once on the same thread: the owning thread's alone.
    DWORD dwDoneError = ERROR_SUCCESS;
    DWORD cbDone = 0;
    LPOVERLAPPED pDoneOverlapped = nullptr;
    LPOVERLAPPED_COMPLETION_ROUTINE pfnDone = nullptr;
};

struct POSIX_DIRECTORY_OBJECT : POSIX_OBJECT {
    POSIX_DIRECTORY_OBJECT(std::shared_ptr<INOTIFY_READ> pReadIn, const struct stat& st)
        : POSIX_OBJECT(POSIX_KIND_DIRECTORY),
          pRead(std::move(pReadIn)),
          devDir(st.st_dev),
          inoDir(st.st_ino) {}
    // The handle's close ends the watch and drops its outstanding read.
    void OnCloseHandle() override {
        if (pRead) pRead->Close();
    }
    // Null for a handle opened for the directory's attributes only, which
    // cannot read changes (as on Windows, where it lacks the right to).
    const std::shared_ptr<INOTIFY_READ> pRead;
    // Which directory was opened, for GetFileInformationByHandle.
    const dev_t devDir;
    const ino_t inoDir;
};

BOOL INOTIFY_READ::BeginRead(const std::shared_ptr<INOTIFY_READ>& pSelf, LPVOID pBuffer,
                             DWORD cbBuffer, BOOL bSubtreeIn, DWORD dwFilterIn,
                             LPOVERLAPPED pOverlapped,
                             LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion,
                             READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    POSIX_THREAD_STATE* pState = PosixOwnThreadState();
    if (!pState) return FALSE;
    std::lock_guard<std::mutex> lock(InotifyMutex());
    if (bReading) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bPathConfirmed = FALSE;
    if (!pRecords && !_Start(bSubtreeIn, dwFilterIn)) return FALSE;
    if (pRecords->AwaitsResync()) {
        // Before this read is marked outstanding, so that what the drain
        // brings for it makes nothing due.
        InotifyDrainNow();
        pRecords->Resync(*this);
        bPathConfirmed =
            pRecords->RootLost() == ERROR_SUCCESS && !bRootLost && strRootNow == strPath;
    }
    // A root lost in a loss cannot be read on: no event of it would say
    // so, as they were lost, or went to a directory that is none of ours.
    if (pRecords->RootLost() != ERROR_SUCCESS) {
        SetLastError(pRecords->RootLost());
        return FALSE;
    }
    bReading = TRUE;
    bCancelled = FALSE;
    pReadBuffer = static_cast<BYTE*>(pBuffer);
    cbReadBuffer = cbBuffer;
    eReadClass = eClass;
    pReadOverlapped = pOverlapped;
    pfnReadCompletion = pfnCompletion;
    if (pOwner != pState) {
        wpOwner = PosixCurrentThreadState();
        pOwner = pState;
    }
    // On the thread's list before the lock lets a drain of another thread
    // mark it; and marked now only when records are already waiting, so a
    // read issued again after its completion costs its thread no look.
    PosixListAsyncIo(pSelf);
    _MarkDueIfSo();
    return TRUE;
}

void INOTIFY_READ::Cancel() {
    std::lock_guard<std::mutex> lock(InotifyMutex());
    if (bReading && PosixIsOwnThreadState(pOwner)) {
        bCancelled = TRUE;
        _MarkDueIfSo();
    }
}

void INOTIFY_READ::Close() {
    std::shared_ptr<POSIX_THREAD_STATE> pReader;
    {
        std::lock_guard<std::mutex> lock(InotifyMutex());
        bClosed = TRUE;
        // Only this handle's watches go; a directory another handle watches
        // too stays watched for it.
        InotifyForget(this);
        if (!bReading) return;
        pReader = wpOwner.lock();
    }
    // Another thread may be waiting on the inotify descriptor for us; it
    // must let go of this read, which it does once it looks at it.
    if (!PosixRemoveAsyncIo(this)) PosixMarkDue(pReader, this);
}

// The instance's drain has brought whatever there was (InotifyPollSource).
// A read found due is completed under the same lock: its Complete, which
// follows at once, only runs the routine.
POSIX_IO_STATUS INOTIFY_READ::Collect() {
    std::lock_guard<std::mutex> lock(InotifyMutex());
    bMarkedDue = FALSE;
    if (bClosed || !bReading) {
        _EndRead();
        return POSIX_IO_DROPPED;
    }
    if (!_IsDue()) return POSIX_IO_WAITING;
    dwDoneError = ERROR_SUCCESS;
    cbDone = 0;
    pDoneOverlapped = pReadOverlapped;
    pfnDone = pfnReadCompletion;
    NOTIFY_QUEUE& queue = pRecords->Queue();
    if (bCancelled) {
        dwDoneError = ERROR_OPERATION_ABORTED;
    } else if (NotifyQueueIsDue(queue)) {
        // What the kernel kept comes before the loss, which is 0 bytes.
        cbDone = NotifyQueueComplete(queue, pReadBuffer, cbReadBuffer, eReadClass);
    } else if (pRecords->IsGone()) {
        dwDoneError = ERROR_ACCESS_DENIED;
    }
    _EndRead();
    return POSIX_IO_DUE;
}

void INOTIFY_READ::Complete() {
    LPOVERLAPPED_COMPLETION_ROUTINE pfnCompletion = pfnDone;
    if (pfnCompletion == nullptr) return;
    pfnDone = nullptr;
    if (pDoneOverlapped != nullptr) pDoneOverlapped->InternalHigh = cbDone;
    pfnCompletion(dwDoneError, cbDone, pDoneOverlapped);
}

void INOTIFY_READ::Abandon() {
    std::lock_guard<std::mutex> lock(InotifyMutex());
    _EndRead();
}

// The read's thread looks at it only when told: each change that may have
// made it due tells it, once until it looks.
void INOTIFY_READ::_MarkDueIfSo() {
    if (!bReading || bMarkedDue || !_IsDue()) return;
    bMarkedDue = TRUE;
    // Mostly the owner's own drain: its mark needs no reference to it.
    if (PosixIsOwnThreadState(pOwner))
        PosixMarkOwnDue(this);
    else
        PosixMarkDue(wpOwner.lock(), this);
}

void INOTIFY_READ::_EndRead() {
    bMarkedDue = FALSE;
    bReading = FALSE;
    bCancelled = FALSE;
    pReadBuffer = nullptr;
    cbReadBuffer = 0;
    eReadClass = ReadDirectoryNotifyInformation;
    pReadOverlapped = nullptr;
    pfnReadCompletion = nullptr;
}

BOOL INOTIFY_READ::_Start(BOOL bSubtreeIn, DWORD dwFilterIn) {
    auto pNew = std::make_unique<INOTIFY_RECORDS>(bSubtreeIn, dwFilterIn);
    InotifyRegister(this);
    pRecords = std::move(pNew);
    const DWORD dwError = pRecords->Start(*this);
    if (dwError != ERROR_SUCCESS) {
        // Leave no half-made watch behind: a later read tries afresh.
        pRecords.reset();
        InotifyForget(this);
        SetLastError(dwError);
        return FALSE;
    }
    close(fdDir);
    fdDir = -1;
    return TRUE;
}

void INOTIFY_READ::OnEvent(const INOTIFY_EVENT& event) {
    if (!pRecords) return;
    pRecords->Event(event, *this);
    _MarkDueIfSo();
}

// A moved-out half let go of at the quiet is a record too.
void INOTIFY_READ::OnQuiet() {
    if (!pRecords) return;
    pRecords->Quiet(*this);
    _MarkDueIfSo();
}

int INOTIFY_READ::AddWatch(const std::string& strRel, uint32_t dwMask, DWORD* pdwError) {
    if (bRootLost) {
        // Said here, as the watches take ERROR_FILE_NOT_FOUND for a
        // directory that moved on and wait for its rename.
        Skipped(strRel, ERROR_PATH_NOT_FOUND);
        *pdwError = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    int iError = 0;
    const int wd = InotifyAddWatch(this, _Full(strRel).c_str(), dwMask, &iError);
    if (wd < 0) *pdwError = PosixErrorFromWatchErrno(iError);
    return wd;
}

// Most directories of a tree hold none: their link count says so without
// an open and two reads of each. The count is read after the directory's
// watch is on, as a listing would be, so a directory made after it is an
// event's.
BOOL INOTIFY_READ::ListDirectories(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
                                   DWORD* pdwError) {
    if (!bRootLost && !strRel.empty() && PosixHoldsNoDirectory(_Full(strRel).c_str(), &linkCounts))
        return TRUE;
    return _List(strRel, TRUE, pvecEntries, pdwError);
}

BOOL INOTIFY_READ::_List(const std::string& strRel, BOOL bDirectoriesOnly,
                         std::vector<TREE_ENTRY>* pvecEntries, DWORD* pdwError) {
    if (bRootLost) {
        *pdwError = ERROR_FILE_NOT_FOUND;
        return FALSE;
    }
    // Below the root, a link is never followed out of the tree.
    const int fdList = strRel.empty() ? open(strRootNow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : open(_Full(strRel).c_str(),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int iErrno =
        fdList < 0 ? errno : PosixForEachDirectoryEntry(fdList, [&](const POSIX_DIR_ENTRY& entry) {
            const BOOL bDirectory = entry.eKind == POSIX_ENTRY_DIRECTORY;
            if (bDirectory || !bDirectoriesOnly)
                pvecEntries->push_back(TREE_ENTRY{entry.pszName, bDirectory});
            return true;
        });
    if (iErrno == 0) return TRUE;
    pvecEntries->clear();
    *pdwError = PosixErrorFromErrno(iErrno);
    return FALSE;
}

// Only the layer knows that a directory went unwatched, so it says so itself,
// naming the root as it was given, as every line does.
void INOTIFY_READ::Skipped(const std::string& strRel, DWORD dwError) {
    std::string strFull = PosixJoinPath(strPath, strRel);
    std::wstring wstrFull = PosixWideFromBytes(strFull.data(), strFull.size());
    TraceFailure({"ReadDirectoryChangesW", "skipped", dwError, wstrFull.c_str(), nullptr,
                  PlatformErrorHint(dwError)});
}

// No descriptor of the root may be kept to follow it by (the kernel would
// not tell of its removal while one is held), so the root is looked for by
// its inode in the directory it was in, where a rename leaves it. Moved
// anywhere else it is lost: a path that led to it may lead to another
// directory by now, and none is followed from then on. Another move may
// bring it back.
void INOTIFY_READ::RootMoved() {
    size_t ibEnd = strRootNow.find_last_not_of('/');
    if (ibEnd == std::string::npos) return;  // "/" is never renamed
    size_t ibSlash = strRootNow.rfind('/', ibEnd);
    std::string strParent = ibSlash == std::string::npos ? std::string(".")
                            : ibSlash == 0               ? std::string("/")
                                                         : strRootNow.substr(0, ibSlash);
    bRootLost = TRUE;
    PosixForEachDirectoryEntry(strParent.c_str(), [&](const POSIX_DIR_ENTRY& entry) {
        if (entry.eKind != POSIX_ENTRY_DIRECTORY) return true;
        // d_ino is not st_ino on every file system (overlayfs), so each
        // directory is asked.
        struct stat st;
        if (fstatat(entry.iDirFd, entry.pszName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != devRoot || st.st_ino != inoRoot)
            return true;
        strRootNow = PosixJoinPath(strParent, entry.pszName);
        bRootLost = FALSE;
        return false;
    });
}

// The path may lead elsewhere by now, or nowhere; and an inode number freed
// by a removal may have been given to a directory made since, which only the
// kernel's watch tells apart: it is the root's only on the root.
DWORD INOTIFY_READ::FindRoot(int wdRoot, uint32_t dwRootMask) {
    // The kernel's watch where the root was: the one question, most times.
    int iError = 0;
    int wd = InotifyWdOf(strRootNow.c_str(), dwRootMask, &iError);
    if (wd == wdRoot) return ERROR_SUCCESS;
    struct stat st;
    const BOOL bThere = stat(strRootNow.c_str(), &st) == 0;
    if (!bThere || st.st_dev != devRoot || st.st_ino != inoRoot) {
        RootMoved();
        if (bRootLost)
            return bThere && S_ISDIR(st.st_mode) ? ERROR_FILE_INVALID : ERROR_PATH_NOT_FOUND;
        wd = InotifyWdOf(strRootNow.c_str(), dwRootMask, &iError);
        if (wd == wdRoot) return ERROR_SUCCESS;
    }
    if (wd >= 0 || iError == ENOSPC) return ERROR_FILE_INVALID;  // it would need a watch of its own
    if (iError == ENOENT || iError == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    // Not to be asked (no permission to read it now): its inode says it is ours.
    return ERROR_SUCCESS;
}

// Held by the caller for the call: a close from another thread meanwhile
// leaves the read alive until the call is done with it.
std::shared_ptr<INOTIFY_READ> _ReadFromHandle(HANDLE hDirectory) {
    auto pObject =
        PosixObjectFromHandleAs<POSIX_DIRECTORY_OBJECT>(hDirectory, POSIX_KIND_DIRECTORY);
    if (pObject && !pObject->pRead) SetLastError(ERROR_ACCESS_DENIED);
    return pObject ? pObject->pRead : nullptr;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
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
    struct stat st;
    if (!(dwDesiredAccess & FILE_LIST_DIRECTORY) && (dwDesiredAccess & FILE_READ_ATTRIBUTES)) {
        // Its attributes alone ask for no right to read it, and for nothing
        // to be held: what it is is all such a handle tells.
        const bool bThere = stat(strPath.c_str(), &st) == 0;
        if (!bThere || !S_ISDIR(st.st_mode)) {
            SetLastError(
                PosixErrorFromOpenDirectoryErrno(bThere ? ENOTDIR : errno, strPath.c_str()));
            return INVALID_HANDLE_VALUE;
        }
        return PosixRegisterObject(new POSIX_DIRECTORY_OBJECT(nullptr, st));
    }
    int fd = open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &st) != 0) {
        const int iErrno = errno;
        close(fd);
        fd = -1;
        errno = iErrno;
    }
    if (fd < 0) {
        SetLastError(PosixErrorFromOpenDirectoryErrno(errno, strPath.c_str()));
        return INVALID_HANDLE_VALUE;
    }
    auto pRead = std::make_shared<INOTIFY_READ>(fd, std::move(strPath), st);
    return PosixRegisterObject(new POSIX_DIRECTORY_OBJECT(std::move(pRead), st));
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    auto pObject = PosixObjectFromHandleAs<POSIX_DIRECTORY_OBJECT>(hFile, POSIX_KIND_DIRECTORY);
    if (!pObject) return FALSE;
    if (lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    memset(lpFileInformation, 0, sizeof(*lpFileInformation));
    lpFileInformation->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(pObject->devDir);
    const uint64_t qwInode = static_cast<uint64_t>(pObject->inoDir);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(qwInode >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(qwInode & 0xFFFFFFFFu);
    return TRUE;
}

BOOL PlatformReadConfirmedPath(HANDLE hDirectory) {
    const DWORD dwLastError = GetLastError();
    auto pObject =
        PosixObjectFromHandleAs<POSIX_DIRECTORY_OBJECT>(hDirectory, POSIX_KIND_DIRECTORY);
    SetLastError(dwLastError);
    return pObject && pObject->pRead && pObject->pRead->PathConfirmed();
}

BOOL ReadDirectoryChangesExW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                             BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD /*lpBytesReturned*/,
                             LPOVERLAPPED lpOverlapped,
                             LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                             READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    // The worker re-arms the same handle wake-up after wake-up: it is looked
    // up without the registry's lock, and its read used without a copy of
    // the reference (the object keeps it while the thread holds the object).
    auto* pObject =
        static_cast<POSIX_DIRECTORY_OBJECT*>(PosixObjectInUse(hDirectory, POSIX_KIND_DIRECTORY));
    if (!pObject) return FALSE;
    INOTIFY_READ* pRead = pObject->pRead.get();
    if (!pRead) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (lpOverlapped == nullptr || lpCompletionRoutine == nullptr || dwNotifyFilter == 0 ||
        (lpBuffer == nullptr && nBufferLength != 0) ||
        (eClass != ReadDirectoryNotifyInformation &&
         eClass != ReadDirectoryNotifyExtendedInformation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pRead->BeginRead(pObject->pRead, lpBuffer, nBufferLength, bWatchSubtree, dwNotifyFilter,
                            lpOverlapped, lpCompletionRoutine, eClass);
}

BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                           BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return ReadDirectoryChangesExW(hDirectory, lpBuffer, nBufferLength, bWatchSubtree,
                                   dwNotifyFilter, lpBytesReturned, lpOverlapped,
                                   lpCompletionRoutine, ReadDirectoryNotifyInformation);
}

BOOL CancelIo(HANDLE hFile) {
    std::shared_ptr<INOTIFY_READ> pRead = _ReadFromHandle(hFile);
    if (!pRead) return FALSE;
    pRead->Cancel();
    return TRUE;
}
