// The watch module's private routines, declared for its own tests.
//
// Production code outside src/watch reaches a watch only through
// watch_dir.h. Both routines run on the worker thread, the thread that issued
// the watch's read, and take a watch that the worker owns.
#pragma once

#include "watch/watch_dir.h"

// The completion routine handed to every read. The watch is the one stored
// in pOverlapped->hEvent (asserted present). Depending on the outcome it
// processes the delivered records and issues the next read; reports lost
// changes, issues the next read and (not recursive) reports what the
// directory's fresh listing shows changed, under the line
// "_ResyncDirEntries", ending the watch when it can no longer be listed
// ("ReadDirectoryChangesW ended: error 3, 'PATH'", "ABORT"; the cancelled
// read's completion then only deletes it); leaves the watch idle; or releases it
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

// After lost changes of a non-recursive watch, its next read outstanding
// (dwReadError ERROR_SUCCESS) or refused with dwReadError: writes "_ResyncDirEntries", lists the
// directory and writes one notification line per difference between the listing and the watch's own
// entries directly inside it (removals, then creations, each by path; a changed kind is both),
// which are brought in line with it. When the directory can no longer be listed the watch ends
// instead: the "ended" line with error 3 (ERROR_PATH_NOT_FOUND) and "ABORT"; with a read
// outstanding, bEnded is set and the read cancelled, whose completion deletes the watch; without
// one, the watch is deleted at once. Without a read, a directory listed all the same ends after its
// lines with the "failed" line (that error) and "ABORT". The caller must not touch the watch after
// a call without a read. The lines go out together.
void _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError);

// Puts pfnReadEx (null: the system has none) in place of the system's
// extended read for every read from now on, until _RestoreReadChangesEx, so
// that a refusal can be shown without a system that refuses.
void _ReplaceReadChangesEx(PLATFORM_READ_CHANGES_EX pfnReadEx);
void _RestoreReadChangesEx(void);

// Undoes StopAllWatchReads, so that tests after one that ended the worker
// can watch again.
void _ResumeAllWatchReads(void);
