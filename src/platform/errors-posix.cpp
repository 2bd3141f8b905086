#include "platform/errors-posix.h"

#include <errno.h>
#include <sys/stat.h>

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
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENFILE:
            return ERROR_SHARING_BUFFER_EXCEEDED;
        case POSIX_ERRNO_INSTANCE_LIMIT:
            return ERROR_NOT_ENOUGH_QUOTA;
        case ENOMEM:
        case EAGAIN:  // a thread the system has no room for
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

DWORD PosixErrorFromOpenDirectoryErrno(int iErrno, const char* pszPath) {
    // ENOTDIR is either a file at the end of the path (ERROR_DIRECTORY, as
    // Windows says when a directory was asked for) or one in the middle of
    // it (the path is not found).
    struct stat st;
    if (iErrno == ENOTDIR && stat(pszPath, &st) == 0 && !S_ISDIR(st.st_mode))
        return ERROR_DIRECTORY;
    return PosixErrorFromErrno(iErrno);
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
        case ERROR_NOT_ENOUGH_QUOTA:
            return "the inotify instance limit is reached (raise fs.inotify.max_user_instances)";
        case ERROR_TOO_MANY_OPEN_FILES:
            return "the process's descriptor limit is reached (raise ulimit -n)";
        case ERROR_SHARING_BUFFER_EXCEEDED:
            return "the system's limit on open files is reached (raise fs.file-max)";
        default:
            return nullptr;
    }
}
