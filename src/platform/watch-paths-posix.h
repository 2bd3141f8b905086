// The directories one handle watches, by the wd the kernel gave each, with
// the names they go by relative to the root ("" for the root), kept current
// from rename records and from walks of the tree. Beside them, the
// directories known of but not watched because they had moved on before
// their watch was added, and those a walk found under a new name before the
// events of their rename came.
//
// Free of the kernel: the caller lets go of the watches it is told to. The
// caller serialises every call. Internal to src/platform.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

class WATCH_PATHS {
public:
    const std::unordered_map<int, std::string>& ByWd() const { return m_mapPathByWd; }
    // The name of wd, or nullptr when wd is none of ours.
    const std::string* PathOf(int wd) const;
    // The wd watching strRel, or -1.
    int WdOf(const std::string& strRel) const;

    // wd watches strRel now. A wd known by another name was renamed to
    // strRel, with all below it, and the events of that rename are still to
    // come: until they do, what leaves by the name strRel is another
    // directory (see Forget).
    void Watch(int wd, const std::string& strRel);
    // The kernel let go of wd.
    void Unwatch(int wd);
    // strOld and all below it are called strNew now, but for what was found
    // under strOld ahead of its own rename.
    void Rename(const std::string& strOld, const std::string& strNew);
    // The events of strOld's rename have come: what was found under its new
    // name ahead of them is known by that name from now on.
    void ClearAhead(const std::string& strOld);
    // strRel and all below it left (wdKeep, the root, never does), but for
    // what was found there ahead of its own rename: their wds, for the
    // caller to let go of.
    std::vector<int> Forget(const std::string& strRel, int wdKeep);
    // Forgets every directory but wdRoot, for a walk afresh; what was known.
    std::unordered_map<int, std::string> Restart(int wdRoot);
    void Clear();

    // A directory that had moved on before its watch was added, by the name
    // it was last known by; bReport: its walk reports what it holds.
    void NoteMovedOn(const std::string& strRel, BOOL bReport);
    // Those noted at or below strTop, parents first.
    std::vector<std::string> MovedOnUnder(const std::string& strTop) const;
    // Takes strRel off the list: FALSE when it is not on it (any more).
    BOOL TakeMovedOn(const std::string& strRel, BOOL* pbReport);
    // strTop and all below it were removed or left.
    void DropMovedOn(const std::string& strTop);

private:
    std::vector<std::string> _CameLater(const std::string& strTop) const;

    std::unordered_map<int, std::string> m_mapPathByWd;
    std::unordered_map<std::string, BOOL> m_mapMovedOn;
    // Watched directories found under a new name ahead of their rename's
    // events, by wd, with the name they had.
    std::unordered_map<int, std::string> m_mapAheadFrom;
};
