// The Win32 services the program uses, provided over POSIX and inotify.
//
// Include platform.h, not this file. Types and constants carry the published
// Windows values; each call below provides what the program relies on and no
// more. Where a call departs from Windows, its comment says so.
//
// Text: WCHAR is wchar_t (32 bits here). File names on POSIX are bytes; the
// layer turns them into wide text with the locale's multibyte conversion and
// maps each byte that does not begin a valid sequence to U+DC00 + byte, and
// back, so every name survives the round trip and can still be opened.
//
// Threads: a thread may call any function here. Completion routines and
// queued calls run only on the thread that issued the read or was named by
// QueueUserAPC, only while that thread waits in SleepEx(..., TRUE), one after
// another, never at the same time.
#pragma once

#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// ---------------------------------------------------------------- basic types

#define WINAPI
#define CALLBACK
#define APIENTRY
#define __stdcall

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef void* HANDLE;
typedef void* HWND;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

typedef void(WINAPI* LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwErrorCode,
                                                      DWORD dwNumberOfBytesTransfered,
                                                      LPOVERLAPPED lpOverlapped);
typedef void(WINAPI* PAPCFUNC)(ULONG_PTR dwParam);
typedef BOOL(WINAPI* PHANDLER_ROUTINE)(DWORD dwCtrlType);

// ------------------------------------------------------------- error codes

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_NOT_READY 21u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_SHARING_BUFFER_EXCEEDED 36u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_INVALID_LEVEL 124u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_DIRECTORY 267u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_PENDING 997u
#define ERROR_FILE_INVALID 1006u
#define ERROR_NOTIFY_ENUM_DIR 1022u
#define ERROR_NO_SYSTEM_RESOURCES 1450u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

// GetLastError: the last error set by a call of this layer on the calling
// thread. SetLastError sets it.
DWORD GetLastError(void);
void SetLastError(DWORD dwErrCode);

// A short English hint for the layer's own error conditions that Windows has
// no words for, or null. The text names the limit that was met and the
// setting to raise: ERROR_NO_SYSTEM_RESOURCES the inotify watch limit,
// ERROR_NOT_ENOUGH_QUOTA the inotify instance limit, ERROR_TOO_MANY_OPEN_FILES
// the process's descriptor limit (ulimit -n), ERROR_SHARING_BUFFER_EXCEEDED
// the system's limit on open files.
const char* PlatformErrorHint(DWORD dwError);

// ------------------------------------------------------------ strings

// lstrcmpW: exact comparison by code unit; <0, 0 or >0.
int lstrcmpW(LPCWSTR psz1, LPCWSTR psz2);
// lstrcmpiA: comparison without regard to case of narrow text in the locale.
int lstrcmpiA(LPCSTR psz1, LPCSTR psz2);
// lstrcpynW: copies at most iMaxLength - 1 units and always terminates
// (when iMaxLength > 0); returns pszDest.
LPWSTR lstrcpynW(LPWSTR pszDest, LPCWSTR pszSrc, int iMaxLength);
// lstrlenW: length in units; 0 for null.
int lstrlenW(LPCWSTR psz);
// _wcsdup: a malloc'ed copy, to be released with free; null when out of memory.
WCHAR* _wcsdup(const WCHAR* psz);

#define CP_ACP 0u
// MultiByteToWideChar: only CP_ACP (the locale's multibyte conversion) with
// dwFlags 0. cbMultiByte -1 converts through the terminator, which is counted.
// cchWideChar 0 asks for the size. Bytes that are not valid in the locale
// become U+DC00 + byte. Returns the units written (or needed), 0 on failure
// with ERROR_INSUFFICIENT_BUFFER or ERROR_INVALID_PARAMETER.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// ------------------------------------------------------------ paths

// GetFullPathNameW: the absolute form of pszFileName (relative names are taken
// from the current directory), with ".", ".." and repeated separators resolved
// lexically as Windows does; links are not followed. Returns the length
// written without the terminator; when nBufferLength is too small, writes
// nothing and returns the size needed including the terminator; 0 on failure.
// lpFilePart is set to null (the program does not use it).
DWORD GetFullPathNameW(LPCWSTR pszFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                       LPWSTR* lpFilePart);

// PathIsDirectoryW: non-zero when the path names an existing directory (a
// link to a directory counts, as it does on Windows).
BOOL PathIsDirectoryW(LPCWSTR pszPath);
// PathIsRootW: non-zero for "/" alone (and any run of slashes).
BOOL PathIsRootW(LPCWSTR pszPath);
// PathAppendW: joins pszMore to pszPath (a MAX_PATH buffer) with one "/".
// Returns FALSE and leaves pszPath unchanged when the result would not fit
// MAX_PATH units with its terminator.
BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
// PathRemoveFileSpecW: strips the last component and its separator; the root
// stays "/". Returns non-zero when something was removed.
BOOL PathRemoveFileSpecW(LPWSTR pszPath);

// ------------------------------------------------------------ enumeration

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// FindFirstFileW: only the pattern "<directory>/*" (every entry) is
// supported. Yields "." and ".." first, as Windows does, then the entries in
// the directory's order. dwFileAttributes has FILE_ATTRIBUTE_DIRECTORY for a
// directory; a symbolic link has FILE_ATTRIBUTE_REPARSE_POINT only, whatever
// it points at. Departure: Windows marks a link to a directory as a
// directory too, but inotify reports a link's changes as an item's, and the
// listing must agree with the changes. Other entries have
// FILE_ATTRIBUTE_NORMAL. The kind comes from the directory listing itself
// where the file system gives it; only entries of file systems that do not
// say are looked at one by one. An entry that is gone by the
// time it is looked at is still given, as a plain item. Departure: sizes and
// times are not filled in (they stay 0). Returns INVALID_HANDLE_VALUE with a
// last error when the directory cannot be read.
HANDLE FindFirstFileW(LPCWSTR pszPattern, LPWIN32_FIND_DATAW pFindData);
// FindNextFileW: FALSE with ERROR_NO_MORE_FILES after the last entry. One
// thread at a time per handle, as on Windows.
BOOL FindNextFileW(HANDLE hFind, LPWIN32_FIND_DATAW pFindData);
// FindClose: any thread, even while another is in FindNextFileW on the
// handle: that call ends as if the handle were still open, and later ones
// fail with ERROR_INVALID_HANDLE.
BOOL FindClose(HANDLE hFind);

// ------------------------------------------------------------ handles

// CloseHandle: closes a directory handle (an outstanding read on it is
// dropped without its completion routine) or a thread handle (the thread
// runs on). FALSE with ERROR_INVALID_HANDLE for anything else.
// Any thread may close a handle while others use it: a call already under
// way finishes with the object, and every call after the close fails with
// ERROR_INVALID_HANDLE (a WaitForSingleObject already waiting goes on waiting
// for the thread). Of closes of one handle at once, exactly one succeeds.
// Handle values are not given out again.
BOOL CloseHandle(HANDLE hObject);

// ------------------------------------------------------------ directory changes

#define FILE_LIST_DIRECTORY 0x00000001u
#define FILE_READ_ATTRIBUTES 0x00000080u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define OPEN_EXISTING 3u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020u
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040u
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100u

#define FILE_ACTION_ADDED 0x00000001u
#define FILE_ACTION_REMOVED 0x00000002u
#define FILE_ACTION_MODIFIED 0x00000003u
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004u
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005u

typedef struct _FILE_NOTIFY_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    DWORD FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;

// The unnamed member is a compiler extension in C++, as it is in the
// system's own declaration.
typedef union _LARGE_INTEGER {
    __extension__ struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef enum _READ_DIRECTORY_NOTIFY_INFORMATION_CLASS {
    ReadDirectoryNotifyInformation = 1,
    ReadDirectoryNotifyExtendedInformation = 2,
} READ_DIRECTORY_NOTIFY_INFORMATION_CLASS,
    *PREAD_DIRECTORY_NOTIFY_INFORMATION_CLASS;

// FILE_NOTIFY_EXTENDED_INFORMATION, the extended record, is declared in
// platform.h for both platforms.

// CreateFileW: only opening an existing directory for change reads, with
// FILE_LIST_DIRECTORY, OPEN_EXISTING and FILE_FLAG_BACKUP_SEMANTICS (the
// sharing mode and FILE_FLAG_OVERLAPPED are accepted; reads are always
// asynchronous). Returns INVALID_HANDLE_VALUE with a last error when the path
// does not name a directory that can be read (ERROR_PATH_NOT_FOUND,
// ERROR_DIRECTORY, ERROR_ACCESS_DENIED, ...) or no descriptor is left for it
// (ERROR_TOO_MANY_OPEN_FILES, the process's limit; ERROR_SHARING_BUFFER_EXCEEDED,
// the system's). Asked for FILE_READ_ATTRIBUTES without FILE_LIST_DIRECTORY,
// it opens a directory that may not be read too, as Windows does for one
// whose parent may be listed, for GetFileInformationByHandle only: it holds
// no descriptor, and ReadDirectoryChangesW and CancelIo refuse it with
// ERROR_ACCESS_DENIED.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// ReadDirectoryChangesW: only the asynchronous form with a completion routine
// (lpOverlapped and lpCompletionRoutine required; lpBytesReturned ignored).
// Returns at once; one read may be outstanding per handle. The completion
// routine runs on the issuing thread during its alertable wait with:
//  - ERROR_SUCCESS and the bytes written: FILE_NOTIFY_INFORMATION records,
//    aligned to 4 bytes, NextEntryOffset 0 on the last, FileName relative to
//    the watched directory ("/" between components), not terminated,
//    FileNameLength in bytes. Records that do not fit wait for the next read.
//  - ERROR_SUCCESS and 0 bytes: the kernel's queue overflowed; changes were
//    lost.
//  - ERROR_ACCESS_DENIED and 0 bytes: the watched directory was removed or
//    its file system unmounted.
//  - ERROR_OPERATION_ABORTED and 0 bytes: CancelIo on the issuing thread.
// Actions: created -> ADDED; deleted -> REMOVED; renamed within what is
// watched -> RENAMED_OLD_NAME then RENAMED_NEW_NAME at once; moved out ->
// REMOVED; moved in -> ADDED; content or attributes -> MODIFIED when the
// filter asks for them (FILE_NAME: names of non-directories; DIR_NAME: names
// of directories; LAST_WRITE, SIZE: content; ATTRIBUTES: metadata).
// FILE_NOTIFY_CHANGE_CREATION, LAST_ACCESS and SECURITY have no POSIX
// counterpart and report nothing.
// bWatchSubtree: every directory below is watched, including those created or
// moved in later; entries made in a new directory before its watch was in
// place are reported as ADDED. Departure: a directory below that cannot be
// watched once the watch runs (the kernel's watch limit is reached, or it may
// not be opened or watched) is left out with one trace line,
// "ReadDirectoryChangesW skipped: error N, 'FULL PATH'" followed by ": HINT"
// when PlatformErrorHint has one (1450, the watch limit); nothing inside it is
// reported, the rest is, and no overflow is reported for it.
// Every handle's watches are on the process's one inotify instance, so the
// number of handles is not bounded by fs.inotify.max_user_instances or the
// descriptor limit; the kernel's queue of fs.inotify.max_queued_events is
// shared by all of them, and an overflow of it is reported to every handle.
// Fails (FALSE, last error) when the handle is not a directory handle, a read
// is already outstanding, or the kernel refuses a watch: the inotify instance
// limit (met only when the process has no instance yet) gives
// ERROR_NOT_ENOUGH_QUOTA, the watch limit ERROR_NO_SYSTEM_RESOURCES, no
// descriptor left for the instance ERROR_TOO_MANY_OPEN_FILES (see
// PlatformErrorHint); the first read of a subtree fails so too when the watch
// limit is met below the root. The first read after a loss first looks for the
// root, whose own rename or removal may have been among what was lost: where
// it was, else by its device and inode in the directory it was in (renamed in
// place, it is followed there from then on). Found nowhere, that read and
// every later one fail with ERROR_PATH_NOT_FOUND when nothing is at its old
// place, ERROR_FILE_INVALID when another directory is (also one that was given
// the removed root's inode number: the kernel's watch tells them apart).
// Departure, CloseHandle with a read outstanding: the read is dropped and its
// completion routine never runs, whereas Windows completes it (with an error
// and 0 bytes, at the issuing thread's next alertable wait). A caller that
// releases what a read uses only in that read's completion must release it
// itself after the close here; one that relies on the completion being
// dropped (it frees at the end, after closing) must not count on it there.
BOOL ReadDirectoryChangesW(HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength,
                           BOOL bWatchSubtree, DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                           LPOVERLAPPED lpOverlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// ReadDirectoryChangesExW: ReadDirectoryChangesW with a choice of record.
// ReadDirectoryNotifyInformation gives the records above.
// ReadDirectoryNotifyExtendedInformation gives FILE_NOTIFY_EXTENDED_INFORMATION
// records, aligned to 8 bytes, with the same actions and names, and what the
// kernel said of the item when the change happened: FileAttributes is
// FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_NORMAL for anything
// else. Departure: inotify tells nothing more, so the times, sizes, file ids,
// ReparsePointTag/EaSize stay 0. Any other class fails with
// ERROR_INVALID_PARAMETER. Unlike the filter (the first read's stays), the
// class is each read's own; a handle may switch between reads.
BOOL ReadDirectoryChangesExW(
    HANDLE hDirectory, LPVOID lpBuffer, DWORD nBufferLength, BOOL bWatchSubtree,
    DWORD dwNotifyFilter, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped,
    LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
    READ_DIRECTORY_NOTIFY_INFORMATION_CLASS ReadDirectoryNotifyInformationClass);

// CancelIo: the calling thread's outstanding read on the handle completes
// with ERROR_OPERATION_ABORTED at the thread's next alertable wait.
BOOL CancelIo(HANDLE hFile);

// Not Win32 (Windows has it as FALSE, platform.h): TRUE when the read last
// issued on the directory handle was the first after a loss and found, as
// it was issued, that the path the handle was opened by still leads to the
// directory it reads (the look for the root above, answered by the kernel's
// wd there). Whoever would ask the same of the path (CreateFileW for its
// attributes, GetFileInformationByHandle) need not: the kernel's answer
// also tells apart a directory given the removed root's inode number, which
// the device and inode cannot. FALSE for any other read, a root followed to
// another name, and a handle that reads nothing; the last error is left as
// it was. The thread that issued the read.
BOOL PlatformReadConfirmedPath(HANDLE hDirectory);

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

// GetFileInformationByHandle: of a directory handle only (else FALSE with
// ERROR_INVALID_HANDLE). Which directory it is: dwVolumeSerialNumber is the
// low 32 bits of its device, nFileIndexHigh and nFileIndexLow the halves of
// its inode, dwFileAttributes FILE_ATTRIBUTE_DIRECTORY. Departure: taken when
// the handle was opened (its descriptor is let go of once its watch is in
// place, so that the kernel may tell of the directory's removal), so the
// identity stays that of the directory opened wherever it has gone since;
// the times, size and link count are 0.
BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);

// ------------------------------------------------------------ threads

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// _beginthreadex: starts a thread with the default stack that runs at once
// (initflag must be 0; security and stack size are ignored). Returns its
// handle (accepted by QueueUserAPC, WaitForSingleObject and CloseHandle), or
// 0 on failure. *thrdaddr, when given, receives a thread number.
uintptr_t _beginthreadex(void* security, unsigned stack_size,
                         unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr);

// WaitForSingleObject: only thread handles; INFINITE waits for the thread to
// end, 0 only asks. WAIT_OBJECT_0 when it has ended.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// QueueUserAPC: from any thread, to a thread started by _beginthreadex. The
// call runs at that thread's next alertable wait (waking it when it waits).
// Zero when the handle is not such a thread.
DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);

// SleepEx: with bAlertable, waits until queued calls or completions are due
// for the calling thread, runs every one that is due, and returns
// WAIT_IO_COMPLETION; otherwise sleeps the time. dwMilliseconds INFINITE or a
// number. The wait blocks in the kernel; an idle thread uses no CPU.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);

// ------------------------------------------------------------ console control

#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define CTRL_CLOSE_EVENT 2u
#define CTRL_LOGOFF_EVENT 5u
#define CTRL_SHUTDOWN_EVENT 6u

// SetConsoleCtrlHandler: installs (bAdd) one handler; call it before any
// other thread is started, since it blocks the signals below in the calling
// thread and they must stay blocked in every thread. SIGINT -> CTRL_C_EVENT,
// SIGQUIT -> CTRL_BREAK_EVENT, SIGHUP -> CTRL_CLOSE_EVENT, SIGTERM ->
// CTRL_SHUTDOWN_EVENT. The handler runs on a thread of its own, never inside
// a signal handler. When it returns FALSE the process ends at once, as
// killed by that signal. A signal of the four whose disposition is SIG_IGN
// when the first handler is installed (nohup, a background job of a shell
// without job control) is neither blocked nor taken: it stays ignored and no
// handler hears of it, as Windows keeps Ctrl+C disabled for a process
// started with it disabled. Removing a handler is not provided.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL bAdd);

// ------------------------------------------------------------ shell folders

#define CSIDL_DESKTOPDIRECTORY 0x0010

// SHGetSpecialFolderPathW: only CSIDL_DESKTOPDIRECTORY, never created: the
// user's desktop directory as the desktop standard on POSIX gives it
// (XDG_DESKTOP_DIR in $XDG_CONFIG_HOME/user-dirs.dirs, by default
// $HOME/Desktop), written to a MAX_PATH buffer. FALSE when none can be
// determined or it does not fit; the buffer is then not written.
BOOL SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);

// ------------------------------------------------------------ shell events

#define SHCNE_RENAMEITEM 0x00000001L
#define SHCNE_CREATE 0x00000002L
#define SHCNE_DELETE 0x00000004L
#define SHCNE_MKDIR 0x00000008L
#define SHCNE_RMDIR 0x00000010L
#define SHCNE_MEDIAINSERTED 0x00000020L
#define SHCNE_MEDIAREMOVED 0x00000040L
#define SHCNE_DRIVEREMOVED 0x00000080L
#define SHCNE_DRIVEADD 0x00000100L
#define SHCNE_NETSHARE 0x00000200L
#define SHCNE_NETUNSHARE 0x00000400L
#define SHCNE_ATTRIBUTES 0x00000800L
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_SERVERDISCONNECT 0x00004000L
#define SHCNE_UPDATEIMAGE 0x00008000L
#define SHCNE_DRIVEADDGUI 0x00010000L
#define SHCNE_RENAMEFOLDER 0x00020000L
#define SHCNE_FREESPACE 0x00040000L
#define SHCNE_EXTENDED_EVENT 0x04000000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNE_ALLEVENTS 0x7FFFFFFFL
#define SHCNE_INTERRUPT 0x80000000L
