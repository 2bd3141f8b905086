// Windows error codes for errno values: the one place they are mapped, with
// the hints the layer adds where Windows has no words for a condition.
// Every function here may be called from any thread. Internal to src/platform.
#pragma once

#include "platform/platform.h"

// The Windows error code for an errno value of a file or thread call.
DWORD PosixErrorFromErrno(int iErrno);

// The Windows error code for an errno value of inotify_add_watch: a kernel
// out of watches (ENOSPC, the watch limit; ENOMEM) is
// ERROR_NO_SYSTEM_RESOURCES, the rest as PosixErrorFromErrno.
DWORD PosixErrorFromWatchErrno(int iErrno);

// SetLastError(PosixErrorFromErrno(iErrno)).
void PosixSetLastErrorFromErrno(int iErrno);
