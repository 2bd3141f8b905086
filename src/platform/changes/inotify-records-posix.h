// The turning of one directory handle's inotify events into change records:
// which halves make a rename, what the filter lets through, when a loss is
// delivered. What an event does to the directories watched, and what a
// directory new to us holds, WATCH_PATHS answers, over the INOTIFY_TREE
// passed to every call.
//
// Free of descriptors and threads. The caller serialises every call.
// Internal to src/platform.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

#include "platform/changes/notify-queue-posix.h"
#include "platform/changes/watch-paths-posix.h"
#include "platform/platform.h"

// One event as the kernel gave it. Its name is the cchName bytes at pchName
// (no NUL after them), none for an event about a watched directory itself;
// they belong to whoever made the event and last only for the call that is
// given it.
struct INOTIFY_EVENT {
    int wd;
    uint32_t dwMask;
    uint32_t dwCookie;
    const char* pchName;
    size_t cchName;
};

// Calls fnEvent for each whole event in the bytes of one read, in order; a
// name is taken up to its first NUL. Bytes that do not make a whole event
// (as a read never gives) are passed over. fnEvent is called directly, with
// the name where it lies in pvBytes: the drain calls this for every change.
template <typename FN_EVENT>
void InotifyParseEvents(const void* pvBytes, size_t cbBytes, FN_EVENT&& fnEvent) {
    const char* pb = static_cast<const char*>(pvBytes);
    INOTIFY_EVENT event{0, 0, 0, nullptr, 0};
    size_t ib = 0;
    while (cbBytes - ib >= sizeof(struct inotify_event)) {
        struct inotify_event header;
        memcpy(&header, pb + ib, sizeof header);
        const size_t cbName = header.len;
        if (cbName > cbBytes - ib - sizeof header) return;
        const char* pszName = pb + ib + sizeof header;
        event.wd = header.wd;
        event.dwMask = header.mask;
        event.dwCookie = header.cookie;
        // The kernel pads each name with NULs so that the next event is aligned.
        event.pchName = pszName;
        event.cchName = strnlen(pszName, cbName);
        fnEvent(static_cast<const INOTIFY_EVENT&>(event));
        ib += sizeof header + cbName;
    }
}

// The watch mask a handle with this filter asks for; bSubdirectory for the
// directories below its root (the root alone hears of its own move).
uint32_t InotifyMaskForFilter(DWORD dwFilter, BOOL bSubdirectory);

class INOTIFY_RECORDS {
public:
    INOTIFY_RECORDS(BOOL bSubtree, DWORD dwFilter)
        : m_dwFilter(dwFilter),
          m_paths(bSubtree, InotifyMaskForFilter(dwFilter, FALSE),
                  InotifyMaskForFilter(dwFilter, TRUE)) {}

    // Watches the root and, with bSubtree, every directory below (see
    // WATCH_PATHS::Start): ERROR_SUCCESS, or the code that fails the watch.
    DWORD Start(INOTIFY_TREE& tree) { return m_paths.Start(tree); }

    // One event for a wd of ours. IN_Q_OVERFLOW (any wd) marks a loss after
    // what is queued (NotifyQueueOverflow). Until Resync the events make no
    // records, but a subtree's watches still follow them: a directory made
    // is watched, a move is followed.
    void Event(const INOTIFY_EVENT& event, INOTIFY_TREE& tree);
    // The reader's read after a loss it was told of is being issued, every
    // event the kernel had queued till now already heard: a moved-out half
    // still held goes unrecorded, with bSubtree the tree is walked afresh
    // (every directory in it watched under the name it has now, the watches
    // of what left let go; nothing reported, as the reader looks afresh
    // itself), and from now on events make records again. Nothing unless
    // AwaitsResync(). The root is looked for first (WATCH_PATHS::FindRoot):
    // one not found is gone for good, its code in RootLost().
    void Resync(INOTIFY_TREE& tree);
    BOOL AwaitsResync() const { return m_queue.eLoss == NOTIFY_LOSS_TOLD; }
    // The kernel has nothing more for now: a moved-out half still held is a
    // move out of what we watch.
    void Quiet(INOTIFY_TREE& tree);
    // A moved-out half waits for its partner, and the kernel has not yet been
    // given a moment to send it.
    BOOL WantsPartner() const { return m_bHeld && !m_bWaitedForPartner; }
    void PartnerWaited() { m_bWaitedForPartner = TRUE; }

    NOTIFY_QUEUE& Queue() { return m_queue; }
    BOOL IsGone() const { return m_bGone; }  // the root was removed or unmounted
    // Why no read may be issued any more: the root was not found after a
    // loss (see INOTIFY_TREE::FindRoot). ERROR_SUCCESS while it may.
    DWORD RootLost() const { return m_dwRootLost; }

private:
    friend struct INOTIFY_RECORDS_PROBE;

    void _SettleHeldBefore(const INOTIFY_EVENT& event, INOTIFY_TREE& tree);
    BOOL _EndsHeld(const INOTIFY_EVENT& event) const;
    EVENT_KIND _KindOf(const INOTIFY_EVENT& event) const;
    void _Hold(uint32_t dwCookie, const NAMED_EVENT& named, BOOL bDirectory);
    void _FlushHeld(INOTIFY_TREE& tree);
    void _Record(DWORD dwAction, const char* pchRel, size_t cchRel, BOOL bDirectory);
    void _Report(const std::vector<TREE_ENTRY>& vecFound);
    void _Overflow(INOTIFY_TREE& tree);
    void _SetGone(INOTIFY_TREE& tree);

    const DWORD m_dwFilter;
    WATCH_PATHS m_paths;  // the wds with their names; with bSubtree, their tree's
    // What the event in hand tells of the names: one for every event, kept
    // with its room.
    NAMED_EVENT m_named;
    NOTIFY_QUEUE m_queue;
    BOOL m_bGone = FALSE;
    DWORD m_dwRootLost = ERROR_SUCCESS;

    // A moved-out half waiting to learn whether its moved-in half follows.
    BOOL m_bHeld = FALSE;
    uint32_t m_dwHeldCookie = 0;
    std::string m_strHeldRel;
    BOOL m_bHeldDirectory = FALSE;
    BOOL m_bWaitedForPartner = FALSE;
};
