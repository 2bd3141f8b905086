// The one place that decides the platform.
//
// Every file of the program that calls the Win32 services includes this
// header and calls them by their own names. On Windows they are the
// system's; elsewhere win32-posix.h declares our own layer over POSIX and
// inotify, which provides exactly as much of each service as the program
// relies on (the contract of each call is stated there). No other file may
// test _WIN32. The trace (src/trace) sits below the layer and does not
// include this header: the layer writes its own lines through it.
#pragma once

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the headers after it build on what it declares (the
// checked-in .clang-format sorts it so).
#include <windows.h>
#include <process.h>
#include <shlobj.h>
#include <shlwapi.h>
// The same C headers as the POSIX layer brings, so no file compiles on one
// platform only because of what the other happens to include.
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// NTFS and FAT compare names without regard to case.
#define PLATFORM_PATHS_IGNORE_CASE 1

// The unit a name's unit is compared as when case is ignored: its upper case
// by the file system's rule (the system's invariant table, not a locale's
// linguistic one, so "A" is "a" but "ß" is not "ss"), one UTF-16 unit for
// another as NTFS compares them. Any thread.
WCHAR PlatformFoldNameUnit(WCHAR wch);

// Windows's own messages say enough; the layer adds no hints there.
inline const char* PlatformErrorHint(DWORD) { return nullptr; }

// Windows reads a directory by its handle, wherever it has gone, and never
// looks at its path: the caller asks what the path leads to itself.
inline BOOL PlatformReadConfirmedPath(HANDLE) { return FALSE; }

// What a console control handler returns to leave Ctrl+C to the system's
// default, which ends the process at once. Windows's default ends it with
// STATUS_CONTROL_C_EXIT, but Wine's with 0, which a caller cannot tell from
// an orderly end: so the process ends here, in this call, with that status,
// as Windows's default would (ExitProcess). Call it holding no lock.
inline BOOL PlatformDefaultCtrlC(void) {
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return FALSE;
}

// mingw-w64 declares the read's information class only for Windows 10 1709
// and later targets; the program targets earlier ones too and resolves the
// call at run time (read-changes-ex-lookup.cpp).
#if NTDDI_VERSION < 0x0A000004
typedef enum _READ_DIRECTORY_NOTIFY_INFORMATION_CLASS {
    ReadDirectoryNotifyInformation = 1,
    ReadDirectoryNotifyExtendedInformation = 2
} READ_DIRECTORY_NOTIFY_INFORMATION_CLASS,
    *PREAD_DIRECTORY_NOTIFY_INFORMATION_CLASS;
#endif

#else

#include "platform/win32-posix.h"

// POSIX file systems compare names byte for byte: "a" and "A" are two items.
#define PLATFORM_PATHS_IGNORE_CASE 0

// Names are compared exactly: every unit stands for itself.
inline WCHAR PlatformFoldNameUnit(WCHAR wch) { return wch; }

// What a console control handler returns to leave Ctrl+C to the system's
// default: FALSE, on which the layer ends the process as killed by SIGINT.
inline BOOL PlatformDefaultCtrlC(void) { return FALSE; }

#endif

// The extended change record (Windows 10 1709 and later), with its published
// layout: mingw-w64's headers do not declare it, and the POSIX layer fills
// it, so both platforms take it from here.
typedef struct _FILE_NOTIFY_EXTENDED_INFORMATION {
    DWORD NextEntryOffset;
    DWORD Action;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastModificationTime;
    LARGE_INTEGER LastChangeTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER AllocatedLength;
    LARGE_INTEGER FileSize;
    DWORD FileAttributes;
    union {
        DWORD ReparsePointTag;
        DWORD EaSize;
    };
    LARGE_INTEGER FileId;
    LARGE_INTEGER ParentFileId;
    DWORD FileNameLength;
    WCHAR FileName[1];
} FILE_NOTIFY_EXTENDED_INFORMATION, *PFILE_NOTIFY_EXTENDED_INFORMATION;

// ReadDirectoryChangesExW, as a pointer the watch can be handed.
typedef BOOL(WINAPI* PLATFORM_READ_CHANGES_EX)(HANDLE hDirectory, LPVOID lpBuffer,
                                               DWORD nBufferLength, BOOL bWatchSubtree,
                                               DWORD dwNotifyFilter, LPDWORD lpBytesReturned,
                                               LPOVERLAPPED lpOverlapped,
                                               LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine,
                                               READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// The system's ReadDirectoryChangesExW, or null where it has none (Windows
// before 10 1709, Wine 8): found in kernel32 at run time on Windows, our own
// on POSIX. Having the call does not mean every file system takes the
// extended class; a read may still refuse it. Any thread.
#ifdef _WIN32
PLATFORM_READ_CHANGES_EX PlatformReadDirectoryChangesEx(void);
#else
inline PLATFORM_READ_CHANGES_EX PlatformReadDirectoryChangesEx(void) {
    return ReadDirectoryChangesExW;
}
#endif
