// The layer's handles: each HANDLE it gives out is a live POSIX_OBJECT.
//
// A registry knows every live object, so a handle that was closed or never
// given out is refused instead of being followed. Internal to src/platform.
#pragma once

#include "platform.h"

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

    const POSIX_KIND eKind;
};

// Registers a new object and returns its handle; the registry owns it.
HANDLE PosixRegisterObject(POSIX_OBJECT* pObject);

// The live object behind the handle when it is of that kind, else null (with
// ERROR_INVALID_HANDLE). The pointer stays valid until the handle is closed.
POSIX_OBJECT* PosixObjectFromHandle(HANDLE hObject, POSIX_KIND eKind);

// Unregisters and deletes; FALSE with ERROR_INVALID_HANDLE when the handle is
// not a live object of that kind.
BOOL PosixCloseObject(HANDLE hObject, POSIX_KIND eKind);

// The Windows error code for an errno value; the one place they are mapped.
DWORD PosixErrorFromErrno(int iErrno);

// SetLastError(PosixErrorFromErrno(iErrno)).
void PosixSetLastErrorFromErrno(int iErrno);
