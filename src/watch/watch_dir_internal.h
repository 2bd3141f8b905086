// The watch module's private routines, declared for its own tests.
//
// Production code outside src/watch reaches a watch only through
// watch_dir.h. Both routines run on the worker thread, the thread that issued
// the watch's read, and take a watch that the worker owns.
#pragma once

#include "watch/watch_dir.h"

// The completion routine handed to every read. The watch is the one stored
// in pOverlapped->hEvent (asserted present). Depending on the outcome it
// processes the delivered records and issues the next read, reports lost
// changes and issues the next read, leaves the watch idle, or releases it
// (destructor and delete; the caller must not touch it afterwards) after
// "ReadDirectoryChangesW ended: error N, 'PATH'" and "ABORT".
void WINAPI _NotificationCompletion(DWORD dwErrorCode, DWORD cbTransferred,
                                    LPOVERLAPPED pOverlapped);

// Walks the change records in the first cbDelivered bytes of the watch's
// buffer, writes one notification line per record that has an event and
// keeps s_pDirList in step. Never reads past cbDelivered bytes (nor past the
// buffer): a record that would reach beyond them ends the walk. The pending
// old name of a rename is kept in pWatchDir->szOldName across calls.
void _ProcessNotification(WATCH_DIR* pWatchDir, DWORD cbDelivered);

// Non-zero when pszPath names an entry directly inside the directory pszDir,
// which may be spelt with a trailing separator or be a root. Any thread.
BOOL _IsDirectChild(LPCWSTR pszPath, LPCWSTR pszDir);

// Puts pfnReadEx (null: the system has none) in place of the system's
// extended read for every read from now on, until _RestoreReadChangesEx, so
// that a refusal can be shown without a system that refuses.
void _ReplaceReadChangesEx(PLATFORM_READ_CHANGES_EX pfnReadEx);
void _RestoreReadChangesEx(void);

// Undoes StopAllWatchReads, so that tests after one that ended the worker
// can watch again.
void _ResumeAllWatchReads(void);
