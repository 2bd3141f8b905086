// One watched directory and its cycle of asynchronous change reads.
//
// The main thread creates a watch with WATCH_DIR::Create; from the moment the
// request that carries it is queued to the worker thread, the worker owns it,
// and only the completion routine releases it. Every other routine here runs
// on the worker thread: reads are issued from it, and their completion
// routines run there during its alertable sleep, so a watch needs no lock.
#pragma once

#include "inventory/dirlist.h"
#include "platform/platform.h"
#include "watch/change_records.h"

// Bytes of each watch's change buffer, passed as the length of every read:
// 64 KiB, the most a read may ask for on a network share, and the fewer
// records the system must drop when changes come faster than they are read.
// A watch so takes about 65 KiB (the buffer, two MAX_PATH paths and the
// rest), allocated with it.
constexpr DWORD g_cbBuffer = 64 * 1024;

class WATCH_DIR {
public:
    // A new watch on the directory, opened for change reads, or null when the
    // path is no directory or cannot be opened (nothing stays allocated then;
    // GetLastError says why, ERROR_DIRECTORY for a path that is no directory).
    static WATCH_DIR* Create(LPCWSTR pszPath, BOOL bRecursive);

    WATCH_DIR(LPCWSTR pszPath, BOOL bRecursive);
    ~WATCH_DIR();  // closes hDir unless it is INVALID_HANDLE_VALUE
    WATCH_DIR(const WATCH_DIR&) = delete;
    WATCH_DIR& operator=(const WATCH_DIR&) = delete;

    WCHAR szPath[MAX_PATH];  // full path of the watched directory
    HANDLE hDir;             // INVALID_HANDLE_VALUE when opening failed
    BOOL bTerminate;         // stop requested
    BOOL bRecursive;         // watch the subtree; report it as one directory
    // The records the reads ask for: extended, which say what each item was
    // when it changed, until the system or the file system refuses them;
    // plain from then on.
    CHANGE_RECORD_LAYOUT layout;
    OVERLAPPED overlapped;  // the outstanding read; hEvent points back here
    // The key of the watch's own entries in s_pDirList: 0 unless the caller
    // gives each watch its own before the worker takes it.
    UINT uOwner;
    // The watch has ended, its line and "ABORT" written; the completion of
    // its cancelled read only releases it.
    BOOL bEnded;

    // The full path of a rename's first half whose second half has not been
    // seen yet; empty otherwise. Carried from one read to the next.
    WCHAR szOldName[MAX_PATH];

    // The start-up listing of this directory, handed with the watch to the
    // worker, which merges it into s_pDirList. Owned by the watch until then.
    DIRLIST* pStartList;

    // Written by the system while a read is outstanding; one per watch so
    // that no other read can write into records being processed. Aligned for
    // the 8-byte fields of the extended records.
    alignas(8) BYTE abBuffer[g_cbBuffer];
};

// The change filter for the wanted shell events: file names, directory names
// and creation, whatever is asked.
DWORD GetFilterFromEvents(DWORD dwEvents);

// Issues the watch's next read, in its layout (see layout); writes
// "_BeginRead". Non-zero when a read is
// outstanding. A read that cannot be issued is reported with its error and
// the watched path, then "ABORT", and the watch is released: the caller must
// not touch it after a 0 unless bTerminate was set (then no read is tried and
// the watch stays as it was), or once StopAllWatchReads was called (then
// nothing is tried or written).
BOOL _BeginRead(WATCH_DIR* pWatchDir);

// Ends every watch's read cycle, for the end of the process: no read is
// issued from now on, and completions still to come are dropped without a
// line. Without it a watch whose directory keeps changing re-arms after each
// batch, its next batch is due at once, and the worker's alertable sleep,
// which runs everything due before it returns, might never return to see
// that it should end. Watches are not released: the end of the process
// closes them. Worker thread only.
void StopAllWatchReads(void);
