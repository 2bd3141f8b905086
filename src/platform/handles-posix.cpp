#include "platform/handles-posix.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace {

struct REGISTRY {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<POSIX_OBJECT>> mapObjects;  // under mutex
    // Handle values go up by 4, as Windows's do, and are never used twice.
    uintptr_t uNextHandle = 4;  // under mutex
    // How many objects were ever taken (written under mutex): while it stays,
    // every handle found open is still open.
    std::atomic<uint64_t> cTaken{0};
};

// The handle a thread last asked for with PosixObjectInUse, its object, and
// the count of takes when it was found open: plain values, which a thread
// reads without the guard a variable with a destructor has. The reference
// that keeps the object is beside it, and only changed by a lookup.
struct IN_USE {
    uintptr_t uHandle;
    uint64_t cTaken;
    POSIX_OBJECT* pObject;
};
thread_local IN_USE t_inUse;
thread_local std::shared_ptr<POSIX_OBJECT> t_pInUseHeld;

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

POSIX_OBJECT* PosixObjectInUse(HANDLE hObject, POSIX_KIND eKind) {
    REGISTRY& registry = _Registry();
    const uintptr_t uHandle = reinterpret_cast<uintptr_t>(hObject);
    if (t_inUse.uHandle == uHandle && t_inUse.pObject && t_inUse.pObject->eKind == eKind &&
        registry.cTaken.load(std::memory_order_acquire) == t_inUse.cTaken) {
        return t_inUse.pObject;
    }
    std::shared_ptr<POSIX_OBJECT> pObject;
    uint64_t cTaken;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        cTaken = registry.cTaken.load(std::memory_order_relaxed);
        auto it = registry.mapObjects.find(uHandle);
        if (it != registry.mapObjects.end() && it->second->eKind == eKind) pObject = it->second;
    }
    // The object held before is let go here, outside the lock: it may be the
    // last reference, and a destructor may take locks of its own.
    t_inUse = IN_USE{pObject ? uHandle : 0, cTaken, pObject.get()};
    t_pInUseHeld = std::move(pObject);
    if (!t_inUse.pObject) SetLastError(ERROR_INVALID_HANDLE);
    return t_inUse.pObject;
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
            registry.cTaken.fetch_add(1, std::memory_order_release);
        }
    }
    // A thread that closes the handle it was using holds it no more: the
    // object goes with the caller's reference, as it would without the hold.
    if (pObject && t_inUse.uHandle == reinterpret_cast<uintptr_t>(hObject)) {
        t_inUse = IN_USE{0, 0, nullptr};
        t_pInUseHeld.reset();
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
