#include "platform/changes/inotify-records-posix.h"

#include <string.h>
#include <sys/inotify.h>

namespace {

constexpr DWORD s_dwContentFilters = FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

}  // namespace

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

void INOTIFY_RECORDS::Event(const INOTIFY_EVENT& event, INOTIFY_TREE& tree) {
    if (m_bGone) return;
    if (event.dwMask & IN_Q_OVERFLOW) {
        _Overflow(tree);
        return;
    }
    // Another process's rename of the root may come between the halves of
    // one inside it, so it settles nothing.
    if (event.wd == m_paths.RootWd() && (event.dwMask & IN_MOVE_SELF)) {
        m_paths.RootMoved(tree);
        return;
    }
    _SettleHeldBefore(event, tree);
    const EVENT_KIND eKind = _KindOf(event);
    if (eKind == EVENT_NONE) return;
    const BOOL bDirectory = (event.dwMask & IN_ISDIR) != 0;
    NAMED_EVENT& named = m_named;
    m_paths.Follow(event.wd, eKind, event.pchName, event.cchName, bDirectory, m_strHeldRel, tree,
                   named);
    if (!named.bOurs) return;  // a watch we already let go
    switch (eKind) {
        case EVENT_IGNORED:
        case EVENT_GONE:
            // A subdirectory's own end is also reported by its parent, by
            // name; the root's ends the handle.
            if (event.wd == m_paths.RootWd()) _SetGone(tree);
            break;
        case EVENT_MADE:
            _Record(FILE_ACTION_ADDED, named.pchRel, named.cchRel, bDirectory);
            _Report(named.vecFound);
            break;
        case EVENT_MOVED_IN:
            _Record(FILE_ACTION_ADDED, named.pchRel, named.cchRel, bDirectory);
            break;
        case EVENT_RENAMED:
            m_bHeld = FALSE;
            _Record(FILE_ACTION_RENAMED_OLD_NAME, m_strHeldRel.data(), m_strHeldRel.size(),
                    bDirectory);
            _Record(FILE_ACTION_RENAMED_NEW_NAME, named.pchRel, named.cchRel, bDirectory);
            _Report(named.vecFound);
            break;
        case EVENT_MOVED_OUT:
            _Hold(event.dwCookie, named, bDirectory);
            break;
        case EVENT_REMOVED:
            _Record(FILE_ACTION_REMOVED, named.pchRel, named.cchRel, bDirectory);
            break;
        case EVENT_MODIFIED:
            // The kernel's watch may carry another handle's mask too.
            if (((event.dwMask & IN_MODIFY) && (m_dwFilter & s_dwContentFilters)) ||
                ((event.dwMask & IN_ATTRIB) && (m_dwFilter & FILE_NOTIFY_CHANGE_ATTRIBUTES)))
                _Record(FILE_ACTION_MODIFIED, named.pchRel, named.cchRel, bDirectory);
            break;
        case EVENT_NONE:
            break;
    }
}

// Only its own moved-in half may come between a moved-out half and its
// report, so any other event first reports the held half as moved out of
// what we watch; that also drops the watches of a directory that left, so
// this event is not credited to them. IN_IGNORED leaves the half held.
void INOTIFY_RECORDS::_SettleHeldBefore(const INOTIFY_EVENT& event, INOTIFY_TREE& tree) {
    if (m_bHeld && !(event.dwMask & IN_IGNORED) && !_EndsHeld(event)) _FlushHeld(tree);
}

BOOL INOTIFY_RECORDS::_EndsHeld(const INOTIFY_EVENT& event) const {
    return m_bHeld && (event.dwMask & IN_MOVED_TO) && event.dwCookie == m_dwHeldCookie;
}

// The kernel dropped the watch (IN_IGNORED), or its directory itself was
// removed or unmounted; or the event is about an entry of it, by its kind.
// A moved-in half with the held half's cookie ends that rename inside what
// we watch; any other is an arrival from outside.
EVENT_KIND INOTIFY_RECORDS::_KindOf(const INOTIFY_EVENT& event) const {
    const uint32_t dwMask = event.dwMask;
    if (dwMask & IN_IGNORED) return EVENT_IGNORED;
    if (dwMask & (IN_DELETE_SELF | IN_UNMOUNT)) return EVENT_GONE;
    // Empty: about the watched directory itself. One component, as the
    // kernel always gives: anything else would name an item somewhere else.
    if (event.cchName == 0 || memchr(event.pchName, '/', event.cchName) != nullptr)
        return EVENT_NONE;
    if (dwMask & IN_MOVED_TO) return _EndsHeld(event) ? EVENT_RENAMED : EVENT_MOVED_IN;
    if (dwMask & IN_MOVED_FROM) return EVENT_MOVED_OUT;
    if (dwMask & IN_CREATE) return EVENT_MADE;
    if (dwMask & IN_DELETE) return EVENT_REMOVED;
    if (dwMask & (IN_MODIFY | IN_ATTRIB)) return EVENT_MODIFIED;
    return EVENT_NONE;
}

// A moved-out half is held until its moved-in half comes (EVENT_RENAMED) or
// something else does first (_SettleHeldBefore, Quiet).
void INOTIFY_RECORDS::_Hold(uint32_t dwCookie, const NAMED_EVENT& named, BOOL bDirectory) {
    m_bHeld = TRUE;
    m_dwHeldCookie = dwCookie;
    m_strHeldRel.assign(named.pchRel, named.cchRel);
    m_bHeldDirectory = bDirectory;
    m_bWaitedForPartner = FALSE;
}

void INOTIFY_RECORDS::Quiet(INOTIFY_TREE& tree) { _FlushHeld(tree); }

void INOTIFY_RECORDS::_FlushHeld(INOTIFY_TREE& tree) {
    if (!m_bHeld) return;
    m_bHeld = FALSE;
    _Record(FILE_ACTION_REMOVED, m_strHeldRel.data(), m_strHeldRel.size(), m_bHeldDirectory);
    if (m_bHeldDirectory) m_paths.MovedOut(m_strHeldRel, tree);
}

void INOTIFY_RECORDS::_Record(DWORD dwAction, const char* pchRel, size_t cchRel, BOOL bDirectory) {
    // Name changes are sorted by the filter here; content and metadata
    // changes were sorted by the caller.
    if (dwAction != FILE_ACTION_MODIFIED &&
        !(m_dwFilter & (bDirectory ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME)))
        return;
    NotifyQueuePush(m_queue, dwAction, bDirectory, pchRel, cchRel);
}

void INOTIFY_RECORDS::_Report(const std::vector<TREE_ENTRY>& vecFound) {
    for (const TREE_ENTRY& entry : vecFound)
        _Record(FILE_ACTION_ADDED, entry.strName.data(), entry.strName.size(), entry.bDirectory);
}

// A held half's partner, if any, is among what was lost; the half itself
// was kept, and is delivered before the loss. The tree is walked afresh only
// at the resync: what the kernel kept after its marker may move directories
// on, and only a walk after it finds them where they are.
void INOTIFY_RECORDS::_Overflow(INOTIFY_TREE& tree) {
    _FlushHeld(tree);
    NotifyQueueOverflow(m_queue);
}

void INOTIFY_RECORDS::Resync(INOTIFY_TREE& tree) {
    if (!AwaitsResync()) return;
    _FlushHeld(tree);
    // A walk from a place that holds another directory now would watch
    // what is none of ours.
    m_dwRootLost = m_paths.FindRoot(tree);
    if (m_dwRootLost == ERROR_SUCCESS)
        m_paths.Rebuild(tree);
    else
        m_bGone = TRUE;
    NotifyQueueResume(m_queue);
}

void INOTIFY_RECORDS::_SetGone(INOTIFY_TREE& tree) {
    _FlushHeld(tree);
    m_bGone = TRUE;
}
