#include "platform/handles-posix.h"

#include <mutex>
#include <unordered_map>

namespace {

struct REGISTRY {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<POSIX_OBJECT>> mapObjects;  // under mutex
    // Handle values go up by 4, as Windows's do, and are never used twice.
    uintptr_t uNextHandle = 4;  // under mutex
};

REGISTRY& _Registry() {
    static auto* s_pRegistry = new REGISTRY;  // lives to the end: detached threads use it
    return *s_pRegistry;
}

}  // namespace

HANDLE PosixRegisterObject(POSIX_OBJECT* pObject) {
    std::shared_ptr<POSIX_OBJECT> pShared(pObject);
    REGISTRY& registry = _Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    uintptr_t uHandle = registry.uNextHandle;
    registry.uNextHandle += 4;
    registry.mapObjects.emplace(uHandle, std::move(pShared));
    return reinterpret_cast<HANDLE>(uHandle);
}

std::shared_ptr<POSIX_OBJECT> PosixObjectFromHandle(HANDLE hObject, POSIX_KIND eKind) {
    REGISTRY& registry = _Registry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.mapObjects.find(reinterpret_cast<uintptr_t>(hObject));
        if (it != registry.mapObjects.end() && it->second->eKind == eKind) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<POSIX_OBJECT> PosixTakeObject(HANDLE hObject, POSIX_KIND eKind) {
    REGISTRY& registry = _Registry();
    std::shared_ptr<POSIX_OBJECT> pObject;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.mapObjects.find(reinterpret_cast<uintptr_t>(hObject));
        if (it != registry.mapObjects.end() && it->second->eKind == eKind) {
            pObject = std::move(it->second);
            registry.mapObjects.erase(it);
        }
    }
    // Deleted, when this was the last reference, by the caller and outside
    // the lock: a destructor may take locks of its own.
    if (!pObject) SetLastError(ERROR_INVALID_HANDLE);
    return pObject;
}

BOOL PosixCloseObject(HANDLE hObject, POSIX_KIND eKind) {
    return PosixTakeObject(hObject, eKind) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE hObject) {
    // Asking for the wrong kind sets the last error; a close that succeeds
    // leaves it as it was.
    DWORD dwLastError = GetLastError();
    // A find handle is closed by FindClose alone.
    for (POSIX_KIND eKind : {POSIX_KIND_DIRECTORY, POSIX_KIND_THREAD}) {
        // Taking the object closes the handle; of closes at once only one
        // gets it and does the kind's work of the close.
        std::shared_ptr<POSIX_OBJECT> pObject = PosixTakeObject(hObject, eKind);
        if (!pObject) continue;
        pObject->OnCloseHandle();
        SetLastError(dwLastError);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
