// The routines the watch's files share: the release and end of a watch,
// the notification lines, and the lines of what a listing could not read.
// Private to src/watch; its files run on the worker thread, which owns every
// watch they are given.
#pragma once

#include <vector>

#include "inventory/dirlist.h"
#include "trace/trace.h"
#include "watch/watch_dir.h"

// The one release of a watch; the handle goes with it (the destructor).
void _ReleaseWatch(WATCH_DIR* pWatchDir);

// The identity of the directory hDir is open on (bKnown FALSE when the
// system gives none).
WATCH_IDENTITY _IdentityOf(HANDLE hDir);

// The codes a watch's root no longer being the one watched ends it with:
// ERROR_PATH_NOT_FOUND when no directory is at its path, ERROR_FILE_INVALID
// when another one is. A read after a loss is refused with them too (Linux:
// the layer looks for the root then).
inline BOOL _IsRootLost(DWORD dwError) {
    return dwError == ERROR_PATH_NOT_FOUND || dwError == ERROR_FILE_INVALID;
}

// The line that ends a watch: a read the system would not take ("failed",
// with what to do about it), or one that completed and ended the watch
// ("ended": a stop, the directory gone, ...).
TRACE_FAILURE _ReadEnded(const WATCH_DIR* pWatchDir, DWORD dwError);
TRACE_FAILURE _ReadRefused(const WATCH_DIR* pWatchDir, DWORD dwError);

// Writes why, then "ABORT". A read still outstanding (WATCH_READING) is
// cancelled and its completion releases the watch (WATCH_OUTCOME_ENDING);
// otherwise the watch is released now (WATCH_OUTCOME_RELEASED).
WATCH_OUTCOME _EndWatch(WATCH_DIR* pWatchDir, const TRACE_FAILURE& why);

// Every notification line: the event and its two items, the second absent
// (null, written "(null)") but for a rename's new name; or, with one item, a
// directory reported as a whole.
enum NOTIFY_ITEMS { NOTIFY_TWO_ITEMS, NOTIFY_ONE_ITEM };

void _TraceNotification(DWORD dwEvent, NOTIFY_ITEMS items, LPCWSTR pszFirst,
                        LPCWSTR pszSecond = nullptr);

// A directory whose changes are not told one by one (a subtree, or changes
// lost) is reported as a whole: SHCNE_UPDATEDIR of the watched directory.
void _TraceDirectoryChanged(const WATCH_DIR* pWatchDir);

// The directories a listing could not read, each as the call that failed
// says it, naming the directory: what they hold is not known, so nothing
// beneath them is reported.
void _TraceUnread(const std::vector<DIRLIST_FAILURE>& vecFailed);
