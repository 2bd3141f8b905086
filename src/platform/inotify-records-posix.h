// The turning of one directory handle's inotify events into change records.
//
// Free of descriptors and threads: what it needs of the file system (putting
// a watch on a directory, letting one go, listing a directory) it asks of an
// INOTIFY_TREE, which the directory layer gives over the kernel and a test or
// fuzzer gives over a map. The caller serialises every call. Internal to
// src/platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/notify-queue-posix.h"
#include "platform/platform.h"
#include "platform/watch-paths-posix.h"

struct TREE_ENTRY {
    std::string strName;
    BOOL bDirectory;
};

class INOTIFY_TREE {
public:
    virtual ~INOTIFY_TREE() = default;
    // Puts a watch with dwMask on the directory strRel below the root ("" is
    // the root itself). Its wd, or -1 with the errno in *piError.
    virtual int AddWatch(const std::string& strRel, uint32_t dwMask, int* piError) = 0;
    virtual void RemoveWatch(int wd) = 0;
    // The entries of the directory strRel, without "." and "..". FALSE with
    // the errno in *piError when it cannot be read.
    virtual BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
                      int* piError) = 0;
    // A directory below the root is left unwatched (dwError: the Windows
    // code of why); the rest of the subtree is watched on.
    virtual void Skipped(const std::string& strRel, DWORD dwError) = 0;
    // The root itself was renamed or moved (its watch follows it). The paths
    // of the calls after this one are taken from its new place; where that
    // place cannot be found, AddWatch (which says Skipped itself) and List
    // fail with ENOENT, so that no watch is put on whatever now has the old
    // name.
    virtual void RootMoved() = 0;
};

// One event as the kernel gave it; strName is empty for an event about a
// watched directory itself.
struct INOTIFY_EVENT {
    int wd;
    uint32_t dwMask;
    uint32_t dwCookie;
    std::string strName;
};

// Calls fnEvent for each whole event in the bytes of one read, in order; a
// name is taken up to its first NUL. Bytes that do not make a whole event
// (as a read never gives) are passed over.
void InotifyParseEvents(const void* pvBytes, size_t cbBytes,
                        const std::function<void(const INOTIFY_EVENT&)>& fnEvent);

// The watch mask a handle with this filter asks for; bSubdirectory for the
// directories below its root (the root alone hears of its own move).
uint32_t InotifyMaskForFilter(DWORD dwFilter, BOOL bSubdirectory);

class INOTIFY_RECORDS {
public:
    INOTIFY_RECORDS(BOOL bSubtree, DWORD dwFilter) : m_bSubtree(bSubtree), m_dwFilter(dwFilter) {}

    // Watches the root and, with bSubtree, every directory below. 0, or the
    // errno that fails the watch: the root could not be watched, or the
    // kernel ran out of watches on the way (nothing made is left behind).
    // Directories below that cannot be opened or watched, for whatever reason
    // but that they are gone, are skipped (INOTIFY_TREE::Skipped).
    int Start(INOTIFY_TREE& tree);

    // One event for a wd of ours. IN_Q_OVERFLOW (any wd) marks a loss after
    // what is queued (NotifyQueueOverflow) and, with bSubtree, walks the
    // tree afresh: every directory in it is watched under the name it has
    // now, and the watches of what left are let go.
    void Event(const INOTIFY_EVENT& event, INOTIFY_TREE& tree);
    // The kernel has nothing more for now: a moved-out half still held is a
    // move out of what we watch.
    void Quiet(INOTIFY_TREE& tree);
    // A moved-out half waits for its partner, and the kernel has not yet been
    // given a moment to send it.
    BOOL WantsPartner() const { return m_bHeld && !m_bWaitedForPartner; }
    void PartnerWaited() { m_bWaitedForPartner = TRUE; }

    NOTIFY_QUEUE& Queue() { return m_queue; }
    BOOL IsGone() const { return m_bGone; }  // the root was removed or unmounted
    BOOL IsHolding() const { return m_bHeld; }
    // Every wd this handle has, with its directory relative to the root.
    const std::unordered_map<int, std::string>& Watches() const { return m_paths.ByWd(); }

private:
    // How a walk of a directory new to us goes: at the start (the kernel's
    // running out of watches fails it; nothing is reported), for one made
    // since (what it holds is reported, as its watch came too late for it), or
    // quietly (one moved in brings its contents unannounced, as on Windows;
    // after a loss the reader looks afresh itself).
    enum WALK { WALK_START, WALK_REPORT, WALK_QUIET };

    int _AddRootWatch(INOTIFY_TREE& tree, int* piError);
    int _WatchNew(const std::string& strRel, WALK eWalk, INOTIFY_TREE& tree);
    int _WatchTree(const std::string& strRel, WALK eWalk, INOTIFY_TREE& tree);
    int _WatchEntries(const std::string& strRel, const std::vector<TREE_ENTRY>& vecEntries,
                      WALK eWalk, INOTIFY_TREE& tree);
    void _Skip(const std::string& strRel, DWORD dwError, INOTIFY_TREE& tree);
    void _SettleHeldBefore(const INOTIFY_EVENT& event, INOTIFY_TREE& tree);
    void _DirectoryEnded(int wd, uint32_t dwMask, INOTIFY_TREE& tree);
    void _EntryEvent(const INOTIFY_EVENT& event, const std::string& strRel, INOTIFY_TREE& tree);
    void _MovedIn(uint32_t dwCookie, const std::string& strRel, BOOL bDirectory,
                  INOTIFY_TREE& tree);
    void _Hold(uint32_t dwCookie, const std::string& strRel, BOOL bDirectory);
    void _Arrived(const std::string& strRel, BOOL bDirectory, WALK eWalk, INOTIFY_TREE& tree);
    void _WatchMovedOn(const std::string& strTop, INOTIFY_TREE& tree);
    void _FlushHeld(INOTIFY_TREE& tree);
    void _Record(DWORD dwAction, const std::string& strRel, BOOL bDirectory);
    void _Overflow(INOTIFY_TREE& tree);
    void _Rebuild(INOTIFY_TREE& tree);
    void _SetGone(INOTIFY_TREE& tree);

    const BOOL m_bSubtree;
    const DWORD m_dwFilter;
    int m_wdRoot = -1;
    WATCH_PATHS m_paths;  // the wds with their names; with bSubtree, their tree's
    NOTIFY_QUEUE m_queue;
    BOOL m_bGone = FALSE;

    // A moved-out half waiting to learn whether its moved-in half follows.
    BOOL m_bHeld = FALSE;
    uint32_t m_dwHeldCookie = 0;
    std::string m_strHeldRel;
    BOOL m_bHeldDirectory = FALSE;
    BOOL m_bWaitedForPartner = FALSE;
};
