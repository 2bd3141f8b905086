#include "platform/changes/watch-paths-posix.h"

#include <algorithm>

#include "platform/directory-posix.h"

namespace {

BOOL _IsAtOrUnder(const std::string& strPath, const std::string& strTop) {
    if (strPath.size() == strTop.size()) return strPath == strTop;
    return strPath.size() > strTop.size() && strPath.compare(0, strTop.size(), strTop) == 0 &&
           strPath[strTop.size()] == '/';
}

BOOL _IsAtOrUnderAny(const std::string& strPath, const std::vector<std::string>& vecTops) {
    for (const std::string& strTop : vecTops)
        if (_IsAtOrUnder(strPath, strTop)) return TRUE;
    return FALSE;
}

// The directory is no longer where we looked: removed, or renamed before we
// came to it. Every other reason to leave a directory unwatched (no watch
// left, permission, a path too long) is worth a "skipped" line.
BOOL _IsMovedOn(DWORD dwError) {
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

}  // namespace

DWORD WATCH_PATHS::Start(INOTIFY_TREE& tree) {
    DWORD dwError = ERROR_SUCCESS;
    m_wdRoot = tree.AddWatch(std::string(), m_dwRootMask, &dwError);
    if (m_wdRoot >= 0) {
        m_mapPathByWd[m_wdRoot] = std::string();
        std::vector<TREE_ENTRY> vecUnreported;
        if (m_bSubtree)
            dwError = _WatchTree(m_wdRoot, std::string(), WALK_START, vecUnreported, tree);
    }
    if (dwError == ERROR_SUCCESS) return ERROR_SUCCESS;
    for (const auto& entry : m_mapPathByWd) tree.RemoveWatch(entry.first);
    m_mapPathByWd.clear();
    m_mapMovedOn.clear();
    m_mapAheadFrom.clear();
    m_wdRoot = -1;
    return dwError;
}

void WATCH_PATHS::Follow(int wd, EVENT_KIND eKind, const char* pchName, size_t cchName,
                         BOOL bDirectory, const std::string& strRenamedFrom, INOTIFY_TREE& tree,
                         NAMED_EVENT& named) {
    named.bOurs = FALSE;
    named.pchRel = pchName;
    named.cchRel = 0;
    named.vecFound.clear();
    auto it = m_mapPathByWd.find(wd);
    if (it == m_mapPathByWd.end()) return;
    named.bOurs = TRUE;
    if (eKind == EVENT_IGNORED || eKind == EVENT_GONE) {
        // The root's end is the handle's, which the records tell.
        if (eKind == EVENT_IGNORED && wd != m_wdRoot) _Unwatch(wd);
        return;
    }
    const BOOL bWalked = bDirectory && m_bSubtree;
    if (it->second.empty() && !bWalked) {
        named.cchRel = cchName;
        return;
    }
    PosixJoinPathInto(&named.strRel, it->second, pchName, cchName);
    named.pchRel = named.strRel.data();
    named.cchRel = named.strRel.size();
    if (!bWalked) return;
    switch (eKind) {
        case EVENT_MADE:
            _WatchNew(named.strRel, WALK_REPORT, named.vecFound, tree);
            break;
        case EVENT_MOVED_IN:
            _WatchNew(named.strRel, WALK_QUIET, named.vecFound, tree);
            break;
        case EVENT_RENAMED:
            _Renamed(strRenamedFrom, named.strRel, named.vecFound, tree);
            break;
        case EVENT_REMOVED:
            _DropMovedOn(named.strRel);
            break;
        default:
            break;
    }
}

// strNew and all below it carry their watches over. The directories at or
// below it that had moved on before their watch was added are watched now,
// parents first.
void WATCH_PATHS::_Renamed(const std::string& strOld, const std::string& strNew,
                           std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree) {
    _Rename(strOld, strNew);
    _ClearAhead(strOld);
    std::vector<std::string> vecDue;
    for (const auto& entry : m_mapMovedOn)
        if (_IsAtOrUnder(entry.first, strNew)) vecDue.push_back(entry.first);
    std::sort(vecDue.begin(), vecDue.end());
    for (const std::string& strDue : vecDue) {
        // A parent's walk, earlier in this loop, may have taken it.
        auto it = m_mapMovedOn.find(strDue);
        if (it == m_mapMovedOn.end()) continue;
        const WALK eWalk = it->second ? WALK_REPORT : WALK_QUIET;
        m_mapMovedOn.erase(it);
        _WatchNew(strDue, eWalk, vecFound, tree);
    }
    // It had no watch to carry over: it was taken for one that left, as it
    // went through a directory whose watch came too late to see it arrive.
    if (_WdOf(strNew) < 0) _WatchNew(strNew, WALK_QUIET, vecFound, tree);
}

// A directory moved out lives on elsewhere, and so do its watches; they
// would report changes there under names that are no longer ours.
void WATCH_PATHS::MovedOut(const std::string& strRel, INOTIFY_TREE& tree) {
    if (!m_bSubtree) return;
    for (int wd : _Forget(strRel)) tree.RemoveWatch(wd);
}

void WATCH_PATHS::_Unwatch(int wd) {
    m_mapPathByWd.erase(wd);
    m_mapAheadFrom.erase(wd);
}

// A plain watch adds no watch by path and has no need to follow the root.
void WATCH_PATHS::RootMoved(INOTIFY_TREE& tree) {
    if (m_bSubtree) tree.RootMoved();
}

// The kernel gives a directory watched already its wd again, so a walk
// afresh finds each under the name it has now. A root that cannot be listed
// (its place unknown) keeps the watches it has: they follow their
// directories still.
void WATCH_PATHS::Rebuild(INOTIFY_TREE& tree) {
    if (!m_bSubtree) return;
    std::vector<TREE_ENTRY> vecEntries;
    DWORD dwError = ERROR_SUCCESS;
    if (!tree.List(std::string(), &vecEntries, &dwError)) return;
    std::unordered_map<int, std::string> mapBefore;
    mapBefore.swap(m_mapPathByWd);
    m_mapMovedOn.clear();
    m_mapAheadFrom.clear();
    m_mapPathByWd[m_wdRoot] = std::string();
    std::vector<TREE_ENTRY> vecUnreported;
    _WatchEntries(std::string(), vecEntries, WALK_QUIET, vecUnreported, tree);
    for (const auto& entry : mapBefore)
        if (m_mapPathByWd.count(entry.first) == 0) tree.RemoveWatch(entry.first);
}

// Watches strRel, a directory below the root, and everything below it. A
// code that must fail the watch (WALK_START only), else ERROR_SUCCESS. One
// that had moved on is remembered for the rename that names it next; one
// that cannot be watched otherwise is skipped with a word.
DWORD WATCH_PATHS::_WatchNew(const std::string& strRel, WALK eWalk,
                             std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree) {
    DWORD dwError = ERROR_SUCCESS;
    const int wd = tree.AddWatch(strRel, m_dwMask, &dwError);
    if (wd >= 0) {
        _Watch(wd, strRel);
        return _WatchTree(wd, strRel, eWalk, vecFound, tree);
    }
    if (_IsMovedOn(dwError)) {
        m_mapMovedOn[strRel] = eWalk == WALK_REPORT;
        return ERROR_SUCCESS;
    }
    if (dwError == ERROR_NO_SYSTEM_RESOURCES && eWalk == WALK_START) return dwError;
    tree.Skipped(strRel, dwError);
    return ERROR_SUCCESS;
}

// Watches every directory below strRel, watched as wd (not strRel itself)
// and, with WALK_REPORT, finds each entry for the caller to report. A
// directory that moved on before it could be listed is taken as one that
// moved on before its watch was added; what we may not list we do not watch
// either, as its changes would come under names we never reported.
DWORD WATCH_PATHS::_WatchTree(int wd, const std::string& strRel, WALK eWalk,
                              std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree) {
    std::vector<TREE_ENTRY> vecEntries;
    DWORD dwError = ERROR_SUCCESS;
    // Only a walk that reports needs what is no directory.
    const BOOL bListed = eWalk == WALK_REPORT ? tree.List(strRel, &vecEntries, &dwError)
                                              : tree.ListDirectories(strRel, &vecEntries, &dwError);
    if (bListed) return _WatchEntries(strRel, vecEntries, eWalk, vecFound, tree);
    if (strRel.empty()) return ERROR_SUCCESS;
    if (_IsMovedOn(dwError)) {
        m_mapMovedOn[strRel] = eWalk == WALK_REPORT;
    } else {
        tree.RemoveWatch(wd);
        _Unwatch(wd);
        tree.Skipped(strRel, dwError);
    }
    return ERROR_SUCCESS;
}

// _WatchTree's second half: strRel's entries, listed.
DWORD WATCH_PATHS::_WatchEntries(const std::string& strRel,
                                 const std::vector<TREE_ENTRY>& vecEntries, WALK eWalk,
                                 std::vector<TREE_ENTRY>& vecFound, INOTIFY_TREE& tree) {
    std::vector<std::string> vecSubdirs;
    for (const TREE_ENTRY& entry : vecEntries) {
        if (!entry.bDirectory && eWalk != WALK_REPORT) continue;
        std::string strChild = PosixJoinPath(strRel, entry.strName);
        if (eWalk == WALK_REPORT) vecFound.push_back(TREE_ENTRY{strChild, entry.bDirectory});
        if (entry.bDirectory) vecSubdirs.push_back(std::move(strChild));
    }
    for (const std::string& strSubdir : vecSubdirs) {
        const DWORD dwError = _WatchNew(strSubdir, eWalk, vecFound, tree);
        if (dwError != ERROR_SUCCESS) return dwError;
    }
    return ERROR_SUCCESS;
}

// wd watches strRel now. A wd known by another name was renamed to strRel,
// with all below it, and the events of that rename are still to come: until
// they do, what leaves by the name strRel is another directory (see
// _Forget).
void WATCH_PATHS::_Watch(int wd, const std::string& strRel) {
    auto it = m_mapPathByWd.find(wd);
    if (it != m_mapPathByWd.end() && it->second != strRel) {
        const std::string strOld = it->second;
        _Rename(strOld, strRel);
        m_mapAheadFrom.emplace(wd, strOld);
    }
    m_mapPathByWd[wd] = strRel;
    m_mapMovedOn.erase(strRel);
}

// The directories at or below strTop that were found there ahead of their
// own rename's events came after whatever an event about strTop tells of:
// it is not about them or what is below them.
std::vector<std::string> WATCH_PATHS::_CameLater(const std::string& strTop) const {
    std::vector<std::string> vecLater;
    for (const auto& ahead : m_mapAheadFrom) {
        auto it = m_mapPathByWd.find(ahead.first);
        if (it != m_mapPathByWd.end() && _IsAtOrUnder(it->second, strTop))
            vecLater.push_back(it->second);
    }
    return vecLater;
}

// The events of strOld's rename have come: what was found under its new
// name ahead of them is known by that name from now on.
void WATCH_PATHS::_ClearAhead(const std::string& strOld) {
    for (auto it = m_mapAheadFrom.begin(); it != m_mapAheadFrom.end();) {
        if (_IsAtOrUnder(it->second, strOld))
            it = m_mapAheadFrom.erase(it);
        else
            ++it;
    }
}

// strOld and all below it are called strNew now, but for what was found
// under strOld ahead of its own rename.
void WATCH_PATHS::_Rename(const std::string& strOld, const std::string& strNew) {
    const std::vector<std::string> vecLater = _CameLater(strOld);
    auto fnMoves = [&](const std::string& strPath) {
        return _IsAtOrUnder(strPath, strOld) && !_IsAtOrUnderAny(strPath, vecLater);
    };
    auto fnRenamed = [&](const std::string& strPath) {
        return strNew + strPath.substr(strOld.size());
    };
    for (auto& entry : m_mapPathByWd)
        if (fnMoves(entry.second)) entry.second = fnRenamed(entry.second);
    if (m_mapMovedOn.empty()) return;
    std::unordered_map<std::string, BOOL> mapMovedOn;
    for (const auto& entry : m_mapMovedOn)
        mapMovedOn[fnMoves(entry.first) ? fnRenamed(entry.first) : entry.first] = entry.second;
    m_mapMovedOn.swap(mapMovedOn);
}

// strRel and all below it left (the root never does), but for what was
// found there ahead of its own rename: their wds, for the caller to let go
// of.
std::vector<int> WATCH_PATHS::_Forget(const std::string& strRel) {
    _DropMovedOn(strRel);
    const std::vector<std::string> vecLater = _CameLater(strRel);
    std::vector<int> vecGone;
    for (auto it = m_mapPathByWd.begin(); it != m_mapPathByWd.end();) {
        if (it->first != m_wdRoot && _IsAtOrUnder(it->second, strRel) &&
            !_IsAtOrUnderAny(it->second, vecLater)) {
            vecGone.push_back(it->first);
            m_mapAheadFrom.erase(it->first);
            it = m_mapPathByWd.erase(it);
        } else {
            ++it;
        }
    }
    _ClearAhead(strRel);
    return vecGone;
}

// strTop and all below it were removed or left.
void WATCH_PATHS::_DropMovedOn(const std::string& strTop) {
    for (auto it = m_mapMovedOn.begin(); it != m_mapMovedOn.end();) {
        if (_IsAtOrUnder(it->first, strTop))
            it = m_mapMovedOn.erase(it);
        else
            ++it;
    }
}

int WATCH_PATHS::_WdOf(const std::string& strRel) const {
    for (const auto& entry : m_mapPathByWd)
        if (entry.second == strRel) return entry.first;
    return -1;
}
