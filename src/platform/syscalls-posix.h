// The kernel calls behind the layer's asynchronous services.
//
// Directory reads and alertable waits reach inotify, read and poll only
// through g_posixSyscalls, so a test can put in a call of its own that fails
// the way the kernel does under pressure (a queue overflow, a refused watch,
// an interrupted read). The table starts out holding the real calls.
//
// Swap entries only while no other thread of the layer runs (before starting
// the threads under test and after they ended): the table has no lock.
// Internal to src/platform.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/types.h>

struct POSIX_SYSCALLS {
    int (*pfnInotifyInit1)(int iFlags);
    int (*pfnInotifyAddWatch)(int fd, const char* pszPath, uint32_t dwMask);
    int (*pfnInotifyRmWatch)(int fd, int wd);
    // Reads of inotify descriptors only (the threads' wake-up counters are
    // read directly, so a fake need not tell the two apart).
    ssize_t (*pfnRead)(int fd, void* pBuffer, size_t cb);
    int (*pfnPoll)(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs);
};

extern POSIX_SYSCALLS g_posixSyscalls;

// The real calls, for a fake to fall back on and to restore the table from.
extern const POSIX_SYSCALLS g_posixRealSyscalls;
