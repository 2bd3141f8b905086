#include "handles-posix.h"

#include <errno.h>

#include <mutex>
#include <unordered_set>

namespace {

std::mutex s_registryMutex;
std::unordered_set<POSIX_OBJECT*>& Registry() {
    static auto* s_pObjects = new std::unordered_set<POSIX_OBJECT*>;  // lives to the end
    return *s_pObjects;
}

thread_local DWORD t_dwLastError = ERROR_SUCCESS;

}  // namespace

DWORD GetLastError(void) { return t_dwLastError; }
void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

HANDLE PosixRegisterObject(POSIX_OBJECT* pObject) {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    Registry().insert(pObject);
    return static_cast<HANDLE>(pObject);
}

POSIX_OBJECT* PosixObjectFromHandle(HANDLE hObject, POSIX_KIND eKind) {
    std::lock_guard<std::mutex> lock(s_registryMutex);
    auto* pObject = static_cast<POSIX_OBJECT*>(hObject);
    if (Registry().count(pObject) == 0 || pObject->eKind != eKind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return pObject;
}

BOOL PosixCloseObject(HANDLE hObject, POSIX_KIND eKind) {
    auto* pObject = static_cast<POSIX_OBJECT*>(hObject);
    {
        std::lock_guard<std::mutex> lock(s_registryMutex);
        if (Registry().count(pObject) == 0 || pObject->eKind != eKind) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        Registry().erase(pObject);
    }
    delete pObject;
    return TRUE;
}

DWORD PosixErrorFromErrno(int iErrno) {
    switch (iErrno) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EILSEQ: return ERROR_INVALID_NAME;
        case ENODEV:
        case ENXIO: return ERROR_NOT_READY;
        case EINTR: return ERROR_OPERATION_ABORTED;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        default: return ERROR_INVALID_FUNCTION;
    }
}

void PosixSetLastErrorFromErrno(int iErrno) { SetLastError(PosixErrorFromErrno(iErrno)); }
