// Windows error codes for errno values: the one place they are mapped, with
// the hints the layer adds where Windows has no words for a condition.
// Every function here may be called from any thread. Internal to src/platform.
#pragma once

#include "platform/platform.h"

// Where the layer hands an errno on to be mapped later (InotifyAddWatch),
// this stands for inotify_init1's EMFILE when it meant the
// per-user instance limit rather than the process's descriptor limit (a
// descriptor was still left), so the two stay apart until they are mapped. No system call sets it:
// errno values are positive.
constexpr int POSIX_ERRNO_INSTANCE_LIMIT = -1;

// The Windows error code for an errno value of a file or thread call. The
// limits on descriptors each have a code of their own, with its hint (see
// PlatformErrorHint): EMFILE, the process's descriptor limit, is
// ERROR_TOO_MANY_OPEN_FILES; ENFILE, the system's limit on open files,
// ERROR_SHARING_BUFFER_EXCEEDED; POSIX_ERRNO_INSTANCE_LIMIT, the inotify
// instance limit, ERROR_NOT_ENOUGH_QUOTA.
DWORD PosixErrorFromErrno(int iErrno);

// The Windows error code for an errno value of open() of pszPath as a
// directory: ERROR_DIRECTORY when the path names something else, the rest as
// PosixErrorFromErrno.
DWORD PosixErrorFromOpenDirectoryErrno(int iErrno, const char* pszPath);

// The Windows error code for an errno value of inotify_add_watch: a kernel
// out of watches (ENOSPC, the watch limit; ENOMEM) is
// ERROR_NO_SYSTEM_RESOURCES, the rest as PosixErrorFromErrno.
DWORD PosixErrorFromWatchErrno(int iErrno);

// SetLastError(PosixErrorFromErrno(iErrno)).
void PosixSetLastErrorFromErrno(int iErrno);
