// The watch module's private routines, declared for its own tests.
//
// Production code outside src/watch reaches a watch only through
// watch_dir.h. These routines run on the worker thread, the thread that issued
// the watch's read, and take a watch that the worker owns.
#pragma once

#include "watch/watch_dir.h"

// The completion routine handed to every read. The watch is the one stored
// in pOverlapped->hEvent (asserted present, and with its read outstanding:
// WATCH_READING or WATCH_ENDING). It decides from the watch and the read
// what to do, then does it:
// - the watch had ended (WATCH_ENDING): it is released, without a line;
// - the process is ending (StopAllWatchReads): nothing, the watch idles;
// - records came: they are processed and the next read issued;
// - changes were lost: the directory is reported, the next read issued and
//   (not recursive, or a subtree) the directory resynced (_ResyncDirEntries);
// - the extended class was refused: the next read is issued as plain;
// - the file system cannot report changes here: "ERROR_INVALID_FUNCTION",
//   and the watch idles;
// - anything else (a cancelled read, a stop, an error): "ReadDirectoryChangesW
//   ended: error N, 'PATH'" and "ABORT", and the watch is released.
// A read issued here that is refused ends the watch as _BeginRead says.
void WINAPI _NotificationCompletion(DWORD dwErrorCode, DWORD cbTransferred,
                                    LPOVERLAPPED pOverlapped);

// Walks the change records in the first cbDelivered bytes of the watch's
// buffer, writes one notification line per record that has an event and
// keeps s_pDirList in step. Never reads past cbDelivered bytes (nor past the
// buffer): a record that would reach beyond them ends the walk. The pending
// old name of a rename is kept in pWatchDir->szOldName across calls.
// - A recursive watch (not a subtree) writes SHCNE_UPDATEDIR of its
//   directory for every record, whatever its name, and nothing else.
// - A record whose full path does not fit MAX_PATH units gives "over"; a
//   rename's second half whose first was held then gives the first's
//   removal, and a second half without its first is reported as the
//   creation of the new name.
// - A subtree (bSubtree): a creation of what the watch already holds with
//   the same kind is not reported again; a directory made (or a lone second
//   half's) is followed by "_ListArrivedDir" and a creation line for each
//   entry beneath it, found by a descending listing, that the watch did not
//   hold. A removed directory drops every entry beneath it, a renamed one
//   moves them (one "over" for each that no longer fits).
void _ProcessNotification(WATCH_DIR* pWatchDir, DWORD cbDelivered);

// After lost changes of a non-recursive watch or a subtree, its next read
// outstanding (WATCH_READING) or refused with dwReadError (the watch in any
// other state; dwReadError is read only then): writes "_ResyncDirEntries",
// lists the directory and writes one notification line per difference
// between the listing and the watch's own entries directly inside it
// (removals, then creations, each by path; a changed kind is both), which are
// brought in line with it. A subtree's listing descends and is compared with
// every entry the watch holds beneath its directory; a removed directory's
// line stands for all it held, which goes without lines of its own. The
// lines go out together. Before the listing the path is opened and its
// identity set against the watch's (WATCH_DIR::identity). A directory that
// could not be read (its listing could not start or stopped with an error)
// gets "FindFirstFileW failed: error N, 'DIR'" (or FindNextFileW), and no
// entry beneath it is reported or dropped. Returns what became of the watch:
// - listed, a read outstanding: WATCH_OUTCOME_READING, also when a
//   directory could not be read;
// - no directory at the path: the "ended" line with error 3
//   (ERROR_PATH_NOT_FOUND) and "ABORT"; another directory there (the root
//   replaced or moved away): the same with error 1006 (ERROR_FILE_INVALID),
//   nothing listed; so too when the read was refused with one of them. With
//   a read outstanding the read is cancelled (WATCH_OUTCOME_ENDING: its
//   completion releases the watch), without one the watch is released
//   (WATCH_OUTCOME_RELEASED);
// - listed without a read: after its lines the "failed" line (dwReadError)
//   and "ABORT", and the watch is released (WATCH_OUTCOME_RELEASED).
WATCH_OUTCOME _ResyncDirEntries(WATCH_DIR* pWatchDir, DWORD dwReadError);

// Puts pfnReadEx (null: the system has none) in place of the system's
// extended read for every read from now on, until _RestoreReadChangesEx, so
// that a refusal can be shown without a system that refuses.
void _ReplaceReadChangesEx(PLATFORM_READ_CHANGES_EX pfnReadEx);
void _RestoreReadChangesEx(void);

// Undoes StopAllWatchReads, so that tests after one that ended the worker
// can watch again.
void _ResumeAllWatchReads(void);
