#include "platform/inotify-records-posix.h"

#include <errno.h>
#include <string.h>
#include <sys/inotify.h>

#include "encoding/encoding.h"
#include "platform/errors-posix.h"

namespace {

constexpr DWORD s_dwContentFilters = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

std::string _Join(const std::string& strDir, const std::string& strName) {
    return strDir.empty() ? strName : strDir + "/" + strName;
}

// The directory is no longer where we looked: removed, or renamed before we
// came to it. Every other reason to leave a directory unwatched (no watch
// left, permission, a path too long) is worth a "skipped" line.
BOOL _IsMovedOnErrno(int iErrno) { return iErrno == ENOENT || iErrno == ENOTDIR; }

}  // namespace

void InotifyParseEvents(const void* pvBytes, size_t cbBytes,
                        const std::function<void(const INOTIFY_EVENT&)>& fnEvent) {
    const char* pb = static_cast<const char*>(pvBytes);
    size_t ib = 0;
    while (cbBytes - ib >= sizeof(struct inotify_event)) {
        struct inotify_event header;
        memcpy(&header, pb + ib, sizeof header);
        const size_t cbName = header.len;
        if (cbName > cbBytes - ib - sizeof header) return;
        const char* pszName = pb + ib + sizeof header;
        // The kernel pads each name with NULs so that the next event is aligned.
        INOTIFY_EVENT event{header.wd, header.mask, header.cookie,
                            std::string(pszName, strnlen(pszName, cbName))};
        fnEvent(event);
        ib += sizeof header + cbName;
    }
}

uint32_t InotifyMaskForFilter(DWORD dwFilter, BOOL bSubdirectory) {
    uint32_t dwMask =
        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
    if (dwFilter & s_dwContentFilters) dwMask |= IN_MODIFY;
    if (dwFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES) dwMask |= IN_ATTRIB;
    // The watched directory may be reached through a link; what lies below
    // it is watched only where it really is below. The root's own rename
    // moves the place its children's paths start from.
    if (bSubdirectory)
        dwMask |= IN_DONT_FOLLOW;
    else
        dwMask |= IN_MOVE_SELF;
    return dwMask;
}

int INOTIFY_RECORDS::Start(INOTIFY_TREE& tree) {
    int iError = 0;
    m_wdRoot = _AddRootWatch(tree, &iError);
    if (m_wdRoot >= 0 && m_bSubtree) iError = _WatchTree(std::string(), WALK_START, tree);
    if (iError == 0) return 0;
    for (const auto& entry : m_paths.ByWd()) tree.RemoveWatch(entry.first);
    m_paths.Clear();
    m_wdRoot = -1;
    return iError;
}

int INOTIFY_RECORDS::_AddRootWatch(INOTIFY_TREE& tree, int* piError) {
    int wd = tree.AddWatch(std::string(), InotifyMaskForFilter(m_dwFilter, FALSE), piError);
    if (wd >= 0) m_paths.Watch(wd, std::string());
    return wd;
}

// Watches strRel, a directory below the root, and everything below it. An
// errno that must fail the watch (WALK_START only), else 0. One that had
// moved on is remembered for the rename that names it next; one that cannot
// be watched otherwise is skipped with a word.
int INOTIFY_RECORDS::_WatchNew(const std::string& strRel, WALK eWalk, INOTIFY_TREE& tree) {
    int iError = 0;
    int wd = tree.AddWatch(strRel, InotifyMaskForFilter(m_dwFilter, TRUE), &iError);
    if (wd >= 0) {
        // The name may lead to a directory we watch under another: it was
        // renamed here, and the events of that rename are still to come.
        m_paths.Watch(wd, strRel);
        return _WatchTree(strRel, eWalk, tree);
    }
    if (_IsMovedOnErrno(iError)) {
        m_paths.NoteMovedOn(strRel, eWalk == WALK_REPORT);
        return 0;
    }
    DWORD dwError = PosixErrorFromWatchErrno(iError);
    if (dwError == ERROR_NO_SYSTEM_RESOURCES && eWalk == WALK_START) return iError;
    tree.Skipped(strRel, dwError);
    return 0;
}

// Watches every directory below strRel (not strRel itself) and, with
// WALK_REPORT, records each entry found as ADDED. Returns an errno that must
// fail the watch (the kernel ran out of watches while the watch starts), else
// 0. A directory that moved on before it could be listed is taken as one
// that moved on before its watch was added.
int INOTIFY_RECORDS::_WatchTree(const std::string& strRel, WALK eWalk, INOTIFY_TREE& tree) {
    std::vector<TREE_ENTRY> vecEntries;
    int iError = 0;
    if (!tree.List(strRel, &vecEntries, &iError)) {
        if (strRel.empty()) return 0;
        if (_IsMovedOnErrno(iError))
            m_paths.NoteMovedOn(strRel, eWalk == WALK_REPORT);
        else
            _Skip(strRel, PosixErrorFromErrno(iError), tree);
        return 0;
    }
    return _WatchEntries(strRel, vecEntries, eWalk, tree);
}

// _WatchTree's second half: strRel's entries, listed.
int INOTIFY_RECORDS::_WatchEntries(const std::string& strRel,
                                   const std::vector<TREE_ENTRY>& vecEntries, WALK eWalk,
                                   INOTIFY_TREE& tree) {
    std::vector<std::string> vecSubdirs;
    for (const TREE_ENTRY& entry : vecEntries) {
        std::string strChild = _Join(strRel, entry.strName);
        if (eWalk == WALK_REPORT) _Record(FILE_ACTION_ADDED, strChild, entry.bDirectory);
        if (entry.bDirectory) vecSubdirs.push_back(std::move(strChild));
    }
    for (const std::string& strSubdir : vecSubdirs) {
        const int iError = _WatchNew(strSubdir, eWalk, tree);
        if (iError != 0) return iError;
    }
    return 0;
}

// What we may not list we do not watch either: its changes would come under
// names we never reported.
void INOTIFY_RECORDS::_Skip(const std::string& strRel, DWORD dwError, INOTIFY_TREE& tree) {
    const int wd = m_paths.WdOf(strRel);
    if (wd >= 0) {
        tree.RemoveWatch(wd);
        m_paths.Unwatch(wd);
    }
    tree.Skipped(strRel, dwError);
}

void INOTIFY_RECORDS::Event(const INOTIFY_EVENT& event, INOTIFY_TREE& tree) {
    if (m_bGone) return;
    if (event.dwMask & IN_Q_OVERFLOW) {
        _Overflow(tree);
        return;
    }
    // Another process's rename of the root may come between the halves of
    // one inside it, so it settles nothing.
    if (event.wd == m_wdRoot && (event.dwMask & IN_MOVE_SELF)) {
        if (m_bSubtree) tree.RootMoved();
        return;
    }
    _SettleHeldBefore(event, tree);
    const std::string* pstrDir = m_paths.PathOf(event.wd);
    if (pstrDir == nullptr) return;  // a watch we already let go
    if (event.dwMask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        _DirectoryEnded(event.wd, event.dwMask, tree);
        return;
    }
    if (event.strName.empty()) return;  // about a watched directory itself
    // One component, as the kernel always gives: anything else would name
    // an item somewhere else.
    if (event.strName.find('/') != std::string::npos) return;
    _EntryEvent(event, _Join(*pstrDir, event.strName), tree);
}

// Only its own moved-in half may come between a moved-out half and its
// report, so any other event first reports the held half as moved out of
// what we watch; that also drops the watches of a directory that left, so
// this event is not credited to them. IN_IGNORED leaves the half held.
void INOTIFY_RECORDS::_SettleHeldBefore(const INOTIFY_EVENT& event, INOTIFY_TREE& tree) {
    if (m_bHeld && !(event.dwMask & IN_IGNORED) &&
        !((event.dwMask & IN_MOVED_TO) && event.dwCookie == m_dwHeldCookie))
        _FlushHeld(tree);
}

// The kernel dropped the watch wd (IN_IGNORED), or its directory itself was
// removed or unmounted. Either ends the handle when wd is the root's.
void INOTIFY_RECORDS::_DirectoryEnded(int wd, uint32_t dwMask, INOTIFY_TREE& tree) {
    const BOOL bRoot = wd == m_wdRoot;
    if (dwMask & IN_IGNORED) {
        if (bRoot) {
            _SetGone(tree);
        } else {
            m_paths.Unwatch(wd);
        }
        return;
    }
    // A subdirectory's own end is also reported by its parent, by name.
    if (bRoot) _SetGone(tree);
}

// An event about strRel, an entry of a watched directory, by its kind.
void INOTIFY_RECORDS::_EntryEvent(const INOTIFY_EVENT& event, const std::string& strRel,
                                  INOTIFY_TREE& tree) {
    const BOOL bDirectory = (event.dwMask & IN_ISDIR) != 0;
    if (event.dwMask & IN_MOVED_TO) {
        _MovedIn(event.dwCookie, strRel, bDirectory, tree);
    } else if (event.dwMask & IN_MOVED_FROM) {
        _Hold(event.dwCookie, strRel, bDirectory);
    } else if (event.dwMask & IN_CREATE) {
        _Arrived(strRel, bDirectory, WALK_REPORT, tree);
    } else if (event.dwMask & IN_DELETE) {
        _Record(FILE_ACTION_REMOVED, strRel, bDirectory);
        if (bDirectory) m_paths.DropMovedOn(strRel);
    } else if (((event.dwMask & IN_MODIFY) && (m_dwFilter & s_dwContentFilters)) ||
               ((event.dwMask & IN_ATTRIB) && (m_dwFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES))) {
        // The kernel's watch may carry another handle's mask too.
        _Record(FILE_ACTION_MODIFIED, strRel, bDirectory);
    }
}

// A moved-in half: with the held half's cookie it ends that rename inside
// what we watch; any other is an arrival from outside.
void INOTIFY_RECORDS::_MovedIn(uint32_t dwCookie, const std::string& strRel, BOOL bDirectory,
                               INOTIFY_TREE& tree) {
    if (!m_bHeld || dwCookie != m_dwHeldCookie) {
        _Arrived(strRel, bDirectory, WALK_QUIET, tree);
        return;
    }
    m_bHeld = FALSE;
    _Record(FILE_ACTION_RENAMED_OLD_NAME, m_strHeldRel, bDirectory);
    _Record(FILE_ACTION_RENAMED_NEW_NAME, strRel, bDirectory);
    if (!bDirectory || !m_bSubtree) return;
    m_paths.Rename(m_strHeldRel, strRel);
    m_paths.ClearAhead(m_strHeldRel);
    _WatchMovedOn(strRel, tree);
    // It had no watch to carry over: it was taken for one that left, as it
    // went through a directory whose watch came too late to see it arrive.
    if (m_paths.WdOf(strRel) < 0) _WatchNew(strRel, WALK_QUIET, tree);
}

// A moved-out half is held until its moved-in half comes (_MovedIn) or
// something else does first (_SettleHeldBefore, Quiet).
void INOTIFY_RECORDS::_Hold(uint32_t dwCookie, const std::string& strRel, BOOL bDirectory) {
    m_bHeld = TRUE;
    m_dwHeldCookie = dwCookie;
    m_strHeldRel = strRel;
    m_bHeldDirectory = bDirectory;
    m_bWaitedForPartner = FALSE;
}

void INOTIFY_RECORDS::Quiet(INOTIFY_TREE& tree) { _FlushHeld(tree); }

// Whatever was made in a new directory before its watch was in place would
// never be reported otherwise, so it is listed once the watch is
// (WALK_REPORT); a directory moved in brings its contents unannounced.
void INOTIFY_RECORDS::_Arrived(const std::string& strRel, BOOL bDirectory, WALK eWalk,
                               INOTIFY_TREE& tree) {
    _Record(FILE_ACTION_ADDED, strRel, bDirectory);
    if (bDirectory && m_bSubtree) _WatchNew(strRel, eWalk, tree);
}

// strTop was just renamed to what it is now called: the directories at or
// below it that had moved on before their watch was added are watched now.
void INOTIFY_RECORDS::_WatchMovedOn(const std::string& strTop, INOTIFY_TREE& tree) {
    for (const std::string& strDue : m_paths.MovedOnUnder(strTop)) {
        BOOL bReport = FALSE;
        // A parent's walk, earlier in this loop, may have taken it.
        if (m_paths.TakeMovedOn(strDue, &bReport))
            _WatchNew(strDue, bReport ? WALK_REPORT : WALK_QUIET, tree);
    }
}

void INOTIFY_RECORDS::_FlushHeld(INOTIFY_TREE& tree) {
    if (!m_bHeld) return;
    m_bHeld = FALSE;
    _Record(FILE_ACTION_REMOVED, m_strHeldRel, m_bHeldDirectory);
    if (!m_bHeldDirectory || !m_bSubtree) return;
    // A directory moved out lives on elsewhere, and so do its watches; they
    // would report changes there under names that are no longer ours.
    for (int wd : m_paths.Forget(m_strHeldRel, m_wdRoot)) tree.RemoveWatch(wd);
}

void INOTIFY_RECORDS::_Record(DWORD dwAction, const std::string& strRel, BOOL bDirectory) {
    // Name changes are sorted by the filter here; content and metadata
    // changes were sorted by the caller.
    if (dwAction != FILE_ACTION_MODIFIED &&
        !(m_dwFilter & (bDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
        return;
    NotifyQueuePush(m_queue, dwAction, bDirectory,
                    PosixWideFromBytes(strRel.data(), strRel.size()));
}

// A held half's partner, if any, is among what was lost; the half itself
// was kept, and is delivered before the loss.
void INOTIFY_RECORDS::_Overflow(INOTIFY_TREE& tree) {
    _FlushHeld(tree);
    NotifyQueueOverflow(m_queue);
    if (m_bSubtree) _Rebuild(tree);
}

// What was lost may have made, renamed or removed directories anywhere
// below: each directory is watched under the name it has now (the kernel
// gives a directory watched already its wd again), and the watches no walk
// came by are let go. The reader lists the tree afresh itself. A root that
// cannot be listed (its place unknown) keeps the watches it has: they follow
// their directories still.
void INOTIFY_RECORDS::_Rebuild(INOTIFY_TREE& tree) {
    std::vector<TREE_ENTRY> vecEntries;
    int iError = 0;
    if (!tree.List(std::string(), &vecEntries, &iError)) return;
    const std::unordered_map<int, std::string> mapBefore = m_paths.Restart(m_wdRoot);
    _WatchEntries(std::string(), vecEntries, WALK_QUIET, tree);
    for (const auto& entry : mapBefore)
        if (m_paths.PathOf(entry.first) == nullptr) tree.RemoveWatch(entry.first);
}

void INOTIFY_RECORDS::_SetGone(INOTIFY_TREE& tree) {
    _FlushHeld(tree);
    m_bGone = TRUE;
}
