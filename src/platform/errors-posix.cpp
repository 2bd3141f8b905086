#include "platform/errors-posix.h"

#include <errno.h>

namespace {

thread_local DWORD t_dwLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void) { return t_dwLastError; }
void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

DWORD PosixErrorFromErrno(int iErrno) {
    switch (iErrno) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EILSEQ:
            return ERROR_INVALID_NAME;
        case ENODEV:
        case ENXIO:
            return ERROR_NOT_READY;
        case EINTR:
            return ERROR_OPERATION_ABORTED;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

DWORD PosixErrorFromWatchErrno(int iErrno) {
    // ENOSPC has no file-system meaning for a watch: the kernel has no watch
    // left to give, as with ENOMEM.
    if (iErrno == ENOSPC || iErrno == ENOMEM) return ERROR_NO_SYSTEM_RESOURCES;
    return PosixErrorFromErrno(iErrno);
}

void PosixSetLastErrorFromErrno(int iErrno) { SetLastError(PosixErrorFromErrno(iErrno)); }

const char* PlatformErrorHint(DWORD dwError) {
    switch (dwError) {
        case ERROR_NO_SYSTEM_RESOURCES:
            return "the inotify watch limit is reached (raise fs.inotify.max_user_watches)";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "the inotify instance limit is reached (raise fs.inotify.max_user_instances)";
        default:
            return nullptr;
    }
}
