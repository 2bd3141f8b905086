/*
 * Maps each watch descriptor to its directory's relative name, and rewrites or drops whole
 * subtrees of names as directories move or leave. Watch spots a known descriptor under a new name,
 * carries its subtree over through Rename and records the old name. While that record stands,
 * Rename and Forget spare the directory, because the events still arriving for its present name
 * concern an earlier holder of it. ClearAhead ends this. Nothing here locks.
 */
#include "platform/watch-paths-posix.h"

#include <algorithm>

namespace {

// The separator test keeps siblings apart: "a/bc" is not under "a/b", while "a/b/c" is.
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

}  // namespace

const std::string* WATCH_PATHS::PathOf(int wd) const {
    auto it = m_mapPathByWd.find(wd);
    return it == m_mapPathByWd.end() ? nullptr : &it->second;
}

int WATCH_PATHS::WdOf(const std::string& strRel) const {
    for (const auto& entry : m_mapPathByWd)
        if (entry.second == strRel) return entry.first;
    return -1;
}

void WATCH_PATHS::Watch(int wd, const std::string& strRel) {
    auto it = m_mapPathByWd.find(wd);
    if (it != m_mapPathByWd.end() && it->second != strRel) {
        // A copy, since Rename overwrites the string it->second refers to while still comparing
        // against the old name.
        const std::string strOld = it->second;
        Rename(strOld, strRel);
        // Recorded after Rename: any earlier, _CameLater would list this very directory and its
        // subtree would stay behind. emplace keeps a name already recorded, so after a to b to c
        // it is still a.
        m_mapAheadFrom.emplace(wd, strOld);
    }
    m_mapPathByWd[wd] = strRel;
    m_mapMovedOn.erase(strRel);
}

void WATCH_PATHS::Unwatch(int wd) {
    m_mapPathByWd.erase(wd);
    m_mapAheadFrom.erase(wd);
}

// The directories at or below strTop that were found there ahead of their
// own rename's events came after whatever an event about strTop tells of:
// it is not about them or what is below them.
std::vector<std::string> WATCH_PATHS::_CameLater(const std::string& strTop) const {
    std::vector<std::string> vecLater;
    for (const auto& ahead : m_mapAheadFrom) {
        // Matched by the present name; ClearAhead matches by the recorded old one.
        const std::string* pstrPath = PathOf(ahead.first);
        if (pstrPath != nullptr && _IsAtOrUnder(*pstrPath, strTop)) vecLater.push_back(*pstrPath);
    }
    return vecLater;
}

void WATCH_PATHS::ClearAhead(const std::string& strOld) {
    for (auto it = m_mapAheadFrom.begin(); it != m_mapAheadFrom.end();) {
        if (_IsAtOrUnder(it->second, strOld))
            it = m_mapAheadFrom.erase(it);
        else
            ++it;
    }
}

void WATCH_PATHS::Rename(const std::string& strOld, const std::string& strNew) {
    // Gathered before the loop, because _CameLater reads the names that the loop rewrites.
    const std::vector<std::string> vecLater = _CameLater(strOld);
    auto fnMoves = [&](const std::string& strPath) {
        return _IsAtOrUnder(strPath, strOld) && !_IsAtOrUnderAny(strPath, vecLater);
    };
    auto fnRenamed = [&](const std::string& strPath) {
        // With strOld "a/b" and strNew "c", "a/b/x" becomes "c/x", and "a/b" itself becomes "c".
        return strNew + strPath.substr(strOld.size());
    };
    for (auto& entry : m_mapPathByWd)
        if (fnMoves(entry.second)) entry.second = fnRenamed(entry.second);
    if (m_mapMovedOn.empty()) return;
    // Map keys cannot be changed in place, so the table is rebuilt.
    std::unordered_map<std::string, BOOL> mapMovedOn;
    for (const auto& entry : m_mapMovedOn)
        mapMovedOn[fnMoves(entry.first) ? fnRenamed(entry.first) : entry.first] = entry.second;
    m_mapMovedOn.swap(mapMovedOn);
}

// If wd 5 is known as "a" and wd 7 was found at "a" ahead of its rename from "b", Forget("a")
// returns 5 and leaves 7 watched.
std::vector<int> WATCH_PATHS::Forget(const std::string& strRel, int wdKeep) {
    DropMovedOn(strRel);
    const std::vector<std::string> vecLater = _CameLater(strRel);
    std::vector<int> vecGone;
    for (auto it = m_mapPathByWd.begin(); it != m_mapPathByWd.end();) {
        if (it->first != wdKeep && _IsAtOrUnder(it->second, strRel) &&
            !_IsAtOrUnderAny(it->second, vecLater)) {
            vecGone.push_back(it->first);
            m_mapAheadFrom.erase(it->first);
            it = m_mapPathByWd.erase(it);
        } else {
            ++it;
        }
    }
    ClearAhead(strRel);
    return vecGone;
}

std::unordered_map<int, std::string> WATCH_PATHS::Restart(int wdRoot) {
    std::unordered_map<int, std::string> mapBefore;
    // The swap hands the old names over uncopied and leaves an empty table for the root.
    mapBefore.swap(m_mapPathByWd);
    m_mapMovedOn.clear();
    m_mapAheadFrom.clear();
    m_mapPathByWd[wdRoot] = std::string();
    return mapBefore;
}

void WATCH_PATHS::Clear() {
    m_mapPathByWd.clear();
    m_mapMovedOn.clear();
    m_mapAheadFrom.clear();
}

void WATCH_PATHS::NoteMovedOn(const std::string& strRel, BOOL bReport) {
    m_mapMovedOn[strRel] = bReport;
}

std::vector<std::string> WATCH_PATHS::MovedOnUnder(const std::string& strTop) const {
    std::vector<std::string> vecUnder;
    for (const auto& entry : m_mapMovedOn)
        if (_IsAtOrUnder(entry.first, strTop)) vecUnder.push_back(entry.first);
    // The table has no order; sorting puts a parent first because a prefix compares less than any
    // longer name.
    std::sort(vecUnder.begin(), vecUnder.end());
    return vecUnder;
}

BOOL WATCH_PATHS::TakeMovedOn(const std::string& strRel, BOOL* pbReport) {
    auto it = m_mapMovedOn.find(strRel);
    // *pbReport is left untouched here.
    if (it == m_mapMovedOn.end()) return FALSE;
    *pbReport = it->second;
    m_mapMovedOn.erase(it);
    return TRUE;
}

void WATCH_PATHS::DropMovedOn(const std::string& strTop) {
    for (auto it = m_mapMovedOn.begin(); it != m_mapMovedOn.end();) {
        if (_IsAtOrUnder(it->first, strTop))
            it = m_mapMovedOn.erase(it);
        else
            ++it;
    }
}
