#include "platform/syscalls-posix.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// inotify_add_watch is declared with a const char* and uint32_t on glibc but
// other libcs differ slightly; wrappers keep the table's types fixed.
int _InotifyInit1(int iFlags) { return inotify_init1(iFlags); }
int _InotifyAddWatch(int fd, const char* pszPath, uint32_t dwMask) {
    return inotify_add_watch(fd, pszPath, dwMask);
}
int _InotifyRmWatch(int fd, int wd) { return inotify_rm_watch(fd, wd); }
ssize_t _Read(int fd, void* pBuffer, size_t cb) { return read(fd, pBuffer, cb); }
int _Poll(struct pollfd* pFds, nfds_t cFds, int iTimeoutMs) { return poll(pFds, cFds, iTimeoutMs); }

}  // namespace

const POSIX_SYSCALLS g_posixRealSyscalls = {_InotifyInit1, _InotifyAddWatch, _InotifyRmWatch, _Read,
                                            _Poll};

POSIX_SYSCALLS g_posixSyscalls = g_posixRealSyscalls;
