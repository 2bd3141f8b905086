// The directories one handle watches, by the wd the kernel gave each, with
// the names they go by relative to the root ("" for the root), and what each
// event does to them: the name of what it is about, and, with a subtree, the
// directories it brings or takes away. Beside
// them, the directories known of but not watched because they had moved on
// before their watch was added, and those a walk found under a new name
// before the events of their rename came.
//
// Free of descriptors and threads: what it needs of the file system (putting
// a watch on a directory, letting one go, listing a directory) it asks of an
// INOTIFY_TREE, which the directory layer gives over the kernel and a test or
// fuzzer gives over a map. The caller serialises every call. Internal to
// src/platform.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

struct TREE_ENTRY {
    std::string strName;
    BOOL bDirectory;
};

// Every failure here is a Windows error code: the tree maps the errno of
// the call that failed (as only it knows which call that was), so that its
// callers compare and report codes alone and never map anything.
class INOTIFY_TREE {
public:
    virtual ~INOTIFY_TREE() = default;
    // Puts a watch with dwMask on the directory strRel below the root ("" is
    // the root itself). Its wd, or -1 with the code in *pdwError
    // (ERROR_NO_SYSTEM_RESOURCES: the kernel has no watch left).
    virtual int AddWatch(const std::string& strRel, uint32_t dwMask, DWORD* pdwError) = 0;
    virtual void RemoveWatch(int wd) = 0;
    // The entries of the directory strRel, without "." and "..". FALSE with
    // the code in *pdwError when it cannot be read.
    virtual BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
                      DWORD* pdwError) = 0;
    // As List, for a walk that wants only the directories: what is no
    // directory may be left out, and a tree that can tell a directory holds
    // none without reading it gives it as empty (fails no otherwise than
    // List would have).
    virtual BOOL ListDirectories(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
                                 DWORD* pdwError) {
        return List(strRel, pvecEntries, pdwError);
    }
    // A directory below the root is left unwatched (dwError: why); the rest
    // of the subtree is watched on.
    virtual void Skipped(const std::string& strRel, DWORD dwError) = 0;
    // The root itself was renamed or moved (its watch follows it). The paths
    // of the calls after this one are taken from its new place; where that
    // place cannot be found, AddWatch (which says Skipped itself) and List
    // fail with ERROR_FILE_NOT_FOUND, so that no watch is put on whatever
    // now has the old name.
    virtual void RootMoved() = 0;
    // After a loss, which may have hidden the root's own rename or removal:
    // ERROR_SUCCESS when the root is found, where it was or renamed in the
    // directory it was in (as RootMoved finds it; the calls after this one
    // take its paths from there), and the kernel's watch there is still
    // wdRoot (dwRootMask is the mask it was asked with). Otherwise the root
    // is lost: ERROR_PATH_NOT_FOUND when nothing is at its old place,
    // ERROR_FILE_INVALID when another directory is.
    virtual DWORD FindRoot(int wdRoot, uint32_t dwRootMask) = 0;
};

// What an event of a watched directory is, once the halves of a rename are
// paired (INOTIFY_RECORDS pairs them): the one reading of the kernel's mask
// that the records and the names both go by.
enum EVENT_KIND {
    EVENT_NONE,       // nothing either follows
    EVENT_IGNORED,    // the kernel let go of the watch
    EVENT_GONE,       // the watched directory itself was removed or unmounted
    EVENT_MADE,       // an entry of it was made,
    EVENT_REMOVED,    // removed,
    EVENT_MODIFIED,   // changed in content or metadata,
    EVENT_MOVED_IN,   // moved in from outside what we watch,
    EVENT_MOVED_OUT,  // moved out (as far as we know yet),
    EVENT_RENAMED,    // or renamed from another name inside what we watch
};

// What one event tells of the names.
struct NAMED_EVENT {
    BOOL bOurs = FALSE;  // FALSE: of a watch we already let go, nothing to follow
    // The entry it is about, below the root (none for the directory's own
    // end): the cchRel bytes at pchRel, which are the event's own name for an
    // entry of the root (an entry of a flat watch costs no copy) and strRel's
    // otherwise. strRel holds the name too whenever the entry is a directory
    // of a subtree, whose walks go by it.
    const char* pchRel = nullptr;
    size_t cchRel = 0;
    std::string strRel;
    // What a walk of a directory new to us found that is to be reported, by
    // path below the root, in the order found: a directory made since its
    // parent's watch has what it already holds reported, as its own watch
    // came too late for it; one moved in or renamed brings its contents
    // unannounced, as on Windows, but for what had moved on before the walk
    // of a directory made could watch it.
    std::vector<TREE_ENTRY> vecFound;
};

class WATCH_PATHS {
public:
    // The root is watched with dwRootMask and, with bSubtree, every
    // directory below it with dwMask; without, there is nothing below it to
    // follow, and the names of entries are all an event gives.
    WATCH_PATHS(BOOL bSubtree, uint32_t dwRootMask, uint32_t dwMask)
        : m_bSubtree(bSubtree), m_dwRootMask(dwRootMask), m_dwMask(dwMask) {}

    // Watches the root and, with bSubtree, every directory below.
    // ERROR_SUCCESS, or the code that fails the watch: the root could not be
    // watched, or the kernel ran out of watches on the way (nothing made is
    // left behind). Directories below that cannot be opened or watched, for
    // whatever reason but that they are gone, are skipped
    // (INOTIFY_TREE::Skipped).
    DWORD Start(INOTIFY_TREE& tree);
    int RootWd() const { return m_wdRoot; }

    // One event of wd about its entry, the cchName bytes at pchName (eKind
    // neither EVENT_NONE nor, but for EVENT_RENAMED, about strRenamedFrom):
    // into named, its name below the root, and what it does to the
    // directories watched. A directory made or moved in is watched with all
    // below it, one renamed is known by its new name with all below it, one
    // removed is forgotten, and a watch the kernel let go of (not the root's)
    // is let go of here too. All of named is written, into the room it has
    // (the caller gives the same one for every event); pchRel may point into
    // pchName.
    void Follow(int wd, EVENT_KIND eKind, const char* pchName, size_t cchName, BOOL bDirectory,
                const std::string& strRenamedFrom, INOTIFY_TREE& tree, NAMED_EVENT& named);
    // strRel, a directory below the root, moved out of what we watch: its
    // watches and those of all below it are let go.
    void MovedOut(const std::string& strRel, INOTIFY_TREE& tree);
    // The root itself was renamed or moved (see INOTIFY_TREE::RootMoved).
    void RootMoved(INOTIFY_TREE& tree);
    // Where the root is after a loss (see INOTIFY_TREE::FindRoot).
    DWORD FindRoot(INOTIFY_TREE& tree) { return tree.FindRoot(m_wdRoot, m_dwRootMask); }
    // What was lost may have made, renamed or removed directories anywhere
    // below: each directory is watched under the name it has now, and the
    // watches no walk came by are let go. Nothing is reported.
    void Rebuild(INOTIFY_TREE& tree);

private:
    friend struct INOTIFY_RECORDS_PROBE;

    // How a walk of a directory new to us goes: at the start (the kernel's
    // running out of watches fails it; nothing is reported), for one made
    // since (what it holds is reported), or quietly.
    enum WALK { WALK_START, WALK_REPORT, WALK_QUIET };

    void _Renamed(const std::string& strOld, const std::string& strNew,
                  std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree);
    DWORD _WatchNew(const std::string& strRel, WALK eWalk, std::vector<TREE_ENTRY>& vecFound,
                    INOTIFY_TREE& tree);
    DWORD _WatchTree(int wd, const std::string& strRel, WALK eWalk,
                     std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree);
    DWORD _WatchEntries(const std::string& strRel, const std::vector<TREE_ENTRY>& vecEntries,
                        WALK eWalk, std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree);
    void _Watch(int wd, const std::string& strRel);
    void _Unwatch(int wd);
    void _Rename(const std::string& strOld, const std::string& strNew);
    void _ClearAhead(const std::string& strOld);
    std::vector<int> _Forget(const std::string& strRel);
    void _DropMovedOn(const std::string& strTop);
    std::vector<std::string> _CameLater(const std::string& strTop) const;
    int _WdOf(const std::string& strRel) const;

    const BOOL m_bSubtree;
    const uint32_t m_dwRootMask;
    const uint32_t m_dwMask;
    int m_wdRoot = -1;
    std::unordered_map<int, std::string> m_mapPathByWd;
    // Directories that had moved on before their watch was added, by the
    // name they were last known by; TRUE: their walk reports what they hold.
    std::unordered_map<std::string, BOOL> m_mapMovedOn;
    // Watched directories found under a new name ahead of their rename's
    // events, by wd, with the name they had.
    std::unordered_map<int, std::string> m_mapAheadFrom;
};
