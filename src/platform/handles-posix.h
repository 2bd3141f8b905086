// The layer's handles: each HANDLE it gives out names a live POSIX_OBJECT.
//
// A registry maps every open handle to its object, so a handle that was
// closed or never given out is refused instead of being followed. A handle's
// value is never given out again, so a stale one cannot reach a newer object.
// Lookups hand out shared references: an object a call is using lives until
// that call lets go, even when another thread closes its handle meanwhile.
// CloseHandle (win32-posix.h) is this module's too: it closes a directory or
// thread handle and leaves the rest of the close to the object's kind.
// Every function here may be called from any thread. Internal to src/platform.
#pragma once

#include <memory>

#include "platform/errors-posix.h"
#include "platform/platform.h"

enum POSIX_KIND : DWORD {
    POSIX_KIND_DIRECTORY = 1,  // CreateFileW
    POSIX_KIND_THREAD = 2,     // _beginthreadex
    POSIX_KIND_FIND = 3,       // FindFirstFileW
};

struct POSIX_OBJECT {
    explicit POSIX_OBJECT(POSIX_KIND eKindIn) : eKind(eKindIn) {}
    virtual ~POSIX_OBJECT() = default;
    POSIX_OBJECT(const POSIX_OBJECT&) = delete;
    POSIX_OBJECT& operator=(const POSIX_OBJECT&) = delete;

    // The kind's own work of a CloseHandle: runs once, on the thread whose
    // CloseHandle took the object, outside the registry's lock and after the
    // handle is closed to every lookup. By default nothing (a thread runs on).
    virtual void OnCloseHandle() {}

    const POSIX_KIND eKind;
};

// Registers a new object (made with new; the registry takes it over) and
// returns its handle, which is neither null nor INVALID_HANDLE_VALUE.
HANDLE PosixRegisterObject(POSIX_OBJECT* pObject);

// The live object behind the handle when it is of that kind, else null (with
// ERROR_INVALID_HANDLE). The reference keeps the object alive however long it
// is held, but holding it does not keep the handle open.
std::shared_ptr<POSIX_OBJECT> PosixObjectFromHandle(HANDLE hObject, POSIX_KIND eKind);

// PosixObjectFromHandle for the object type that eKind stands for.
template <typename OBJECT>
std::shared_ptr<OBJECT> PosixObjectFromHandleAs(HANDLE hObject, POSIX_KIND eKind) {
    return std::static_pointer_cast<OBJECT>(PosixObjectFromHandle(hObject, eKind));
}

// PosixObjectFromHandle for a handle that one thread uses call after call (a
// find handle through its enumeration), without the registry's lock while no
// handle at all has been closed since the thread last asked for this one.
// The object is held for the calling thread (not for the call) until the
// thread asks for another handle this way, closes this one, or ends: so the
// pointer stays valid through the caller's use even when another thread
// closes the handle meanwhile, but such a close lets the object go only at
// one of those three. Null with ERROR_INVALID_HANDLE as
// PosixObjectFromHandle.
POSIX_OBJECT* PosixObjectInUse(HANDLE hObject, POSIX_KIND eKind);

// Closes the handle and gives the caller the registry's reference to its
// object, so that it can finish the object's work (the object is deleted once
// the last reference is let go). Of any number of threads taking one handle
// at once, exactly one gets the object; the others, and any later lookup, get
// null with ERROR_INVALID_HANDLE, as does a handle that is not a live object
// of that kind.
std::shared_ptr<POSIX_OBJECT> PosixTakeObject(HANDLE hObject, POSIX_KIND eKind);

// PosixTakeObject, letting go of the object at once: TRUE, or FALSE with
// ERROR_INVALID_HANDLE.
BOOL PosixCloseObject(HANDLE hObject, POSIX_KIND eKind);
