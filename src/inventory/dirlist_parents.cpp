// The parent index: every slot filed under its owner and the directory that
// holds its path (see dirlist_internal.h). A parent is the directory as the
// join of a directory and a name leaves it to be taken off again, so that
// what a listing joined is found under the directory it listed.
#include <wchar.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "inventory/dirlist_internal.h"

namespace {

// The key of the directory whose children are spelt with pszParent.
DIRLIST_PARENT_KEY _FoldedKey(LPCWSTR pszParent, UINT uOwner) {
    return DIRLIST_PARENT_KEY{uOwner, DirListFoldedPath(pszParent)};
}

// Non-zero when pszPath's folded units are exactly strFolded.
BOOL _FoldsTo(LPCWSTR pszPath, const std::wstring& strFolded) {
    for (WCHAR wchFolded : strFolded) {
        if (_NextFoldedUnit(&pszPath) != wchFolded) return FALSE;
    }
    return *pszPath == L'\0';
}

// A name's units that could change how the platform's path calls take a
// path apart: with none of them, the part before the name decides alone.
BOOL _IsPlainName(LPCWSTR pszName) {
    if (*pszName == L'\0') return FALSE;
    for (; *pszName; pszName++) {
        if (*pszName == L'/' || *pszName == L'\\' || *pszName == L':') return FALSE;
    }
    return TRUE;
}

// The units of pszPath before its name, given its parent as the platform
// spells it: the parent and the separator after it (a root's own separator
// serves). Empty when the path does not read so, or its name is not plain.
std::wstring _LeadOf(LPCWSTR pszPath, LPCWSTR pszParent) {
    size_t cchParent = wcslen(pszParent);
    if (cchParent == 0 || wcsncmp(pszPath, pszParent, cchParent) != 0) return std::wstring();
    size_t cchLead = cchParent;
    if (pszParent[cchParent - 1] != L'/' && pszParent[cchParent - 1] != L'\\') {
        if (pszPath[cchLead] != L'/' && pszPath[cchLead] != L'\\') return std::wstring();
        cchLead++;
    }
    if (!_IsPlainName(pszPath + cchLead)) return std::wstring();
    return std::wstring(pszPath, cchLead);
}

// Non-zero when pszPath is the lead of the path a parent was found for,
// exactly, and a plain name: its parent is that one, with no path call.
BOOL _HasLead(LPCWSTR pszPath, const std::wstring& strLead) {
    return !strLead.empty() && wcsncmp(pszPath, strLead.c_str(), strLead.size()) == 0 &&
           _IsPlainName(pszPath + strLead.size());
}

// The parent's number for an entry of uOwner at pszPath. Entries come in
// runs of one directory (a listing, a batch of records), so the last parent
// found is tried before the map, without a key being built.
UINT _ParentOf(DIRLIST_PARENTS* pParents, LPCWSTR pszPath, UINT uOwner) {
    const BOOL bSameOwner = pParents->bLastParent && pParents->lastParent.uOwner == uOwner;
    if (bSameOwner && _HasLead(pszPath, pParents->strLastLead)) return pParents->iLastParent;
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszPath, MAX_PATH);
    PathRemoveFileSpecW(szParent);
    pParents->strLastLead = _LeadOf(pszPath, szParent);
    if (bSameOwner && _FoldsTo(szParent, pParents->lastParent.strFolded)) {
        return pParents->iLastParent;
    }
    DIRLIST_PARENT_KEY key = _FoldedKey(szParent, uOwner);
    auto inserted =
        pParents->mapParents.emplace(key, static_cast<UINT>(pParents->vecParents.size()));
    if (inserted.second) pParents->vecParents.push_back({uOwner, std::vector<UINT>()});
    pParents->lastParent = std::move(key);
    pParents->iLastParent = inserted.first->second;
    pParents->bLastParent = TRUE;
    return pParents->iLastParent;
}

// Non-zero when the path reads as the join of a directory and a name would
// spell it: no trailing separator.
BOOL _IsSpeltAsJoined(LPCWSTR pszPath) {
    WCHAR szJoined[MAX_PATH];
    lstrcpynW(szJoined, pszPath, MAX_PATH);
    if (!PathAppendW(szJoined, L"x") || !PathRemoveFileSpecW(szJoined)) return FALSE;
    return lstrcmpW(szJoined, pszPath) == 0;
}

// Room for many more than are held: given back then, never for a handful.
// A shrink that cannot have the smaller room keeps the room there is.
template <typename T>
BOOL _IsMostlyUnused(const std::vector<T>& vec) {
    return vec.capacity() > 64 && vec.size() <= vec.capacity() / 4;
}

}  // namespace

UINT _ParentFor(DIRLIST_PARENTS* pParents, LPCWSTR pszPath, UINT uOwner) {
    return _ParentOf(pParents, pszPath, uOwner);
}

void _LinkSlot(DIRLIST_PARENTS* pParents, UINT iSlot, LPCWSTR pszPath, UINT uOwner) {
    _LinkSlotTo(pParents, iSlot, _ParentOf(pParents, pszPath, uOwner));
}

void _LinkSlotTo(DIRLIST_PARENTS* pParents, UINT iSlot, UINT iParent) {
    std::vector<UINT>& vecSiblings = pParents->vecParents[iParent].vecSlots;
    const DIRLIST_SLOT slot = {iParent, static_cast<UINT>(vecSiblings.size())};
    // Slots are nearly always filed as they are appended, one past the last.
    if (pParents->vecSlots.size() == iSlot) {
        pParents->vecSlots.push_back(slot);
    } else {
        if (pParents->vecSlots.size() < iSlot) pParents->vecSlots.resize(iSlot + 1);
        pParents->vecSlots[iSlot] = slot;
    }
    vecSiblings.push_back(iSlot);
}

// The last of the parent's slots fills the gap. A directory that empties
// gives back its room (amortised: only once three quarters of it stand
// unused), or every watched directory would keep room for the most it ever
// held.
void _UnlinkSlot(DIRLIST_PARENTS* pParents, UINT iSlot) {
    const DIRLIST_SLOT slot = pParents->vecSlots[iSlot];
    std::vector<UINT>& vecSiblings = pParents->vecParents[slot.iParent].vecSlots;
    const UINT iLast = vecSiblings.back();
    vecSiblings[slot.iSibling] = iLast;
    pParents->vecSlots[iLast].iSibling = slot.iSibling;
    vecSiblings.pop_back();
    if (_IsMostlyUnused(vecSiblings)) vecSiblings.shrink_to_fit();
}

void _MoveSlot(DIRLIST_PARENTS* pParents, UINT iFrom, UINT iTo) {
    const DIRLIST_SLOT slot = pParents->vecSlots[iFrom];
    pParents->vecParents[slot.iParent].vecSlots[slot.iSibling] = iTo;
    pParents->vecSlots[iTo] = slot;
}

void _KeepSlots(DIRLIST_PARENTS* pParents, UINT cSlots) {
    pParents->vecSlots.resize(cSlots);
    if (_IsMostlyUnused(pParents->vecSlots)) pParents->vecSlots.shrink_to_fit();
}

// A listing has one owner, so only its parents change hands; entries of
// several owners are filed anew, as parents of theirs may become one.
void _RetagAll(DIRLIST_PARENTS* pParents, char* const* apszItems, UINT cSlots, UINT uOwner) {
    pParents->bLastParent = FALSE;
    BOOL bOneOwner = TRUE;
    for (const DIRLIST_PARENT& parent : pParents->vecParents) {
        bOneOwner = bOneOwner && parent.uOwner == pParents->vecParents[0].uOwner;
    }
    if (bOneOwner) {
        std::unordered_map<DIRLIST_PARENT_KEY, UINT, DIRLIST_PARENT_HASH> mapRetagged;
        for (auto& entry : pParents->mapParents) {
            mapRetagged.emplace(DIRLIST_PARENT_KEY{uOwner, entry.first.strFolded}, entry.second);
        }
        pParents->mapParents.swap(mapRetagged);
        for (DIRLIST_PARENT& parent : pParents->vecParents) parent.uOwner = uOwner;
        return;
    }
    pParents->mapParents.clear();
    pParents->vecParents.clear();
    WCHAR szPath[MAX_PATH];
    for (UINT i = 0; i < cSlots; i++) {
        if (!apszItems[i]) continue;
        _UnpackPath(_EntryPath(apszItems[i]), szPath);
        _LinkSlot(pParents, i, szPath, uOwner);
    }
}

std::vector<UINT> _ChildSlots(const DIRLIST_PARENTS* pParents, char* const* apszItems,
                              LPCWSTR pszDir, UINT uOwner,
                              std::vector<DIRLIST_ENTRY>* pvecEntries) {
    std::vector<UINT> vecChildren;
    // Children are spelt as the join of the directory and a name spells
    // them, which keeps a root's separator and drops a trailing one.
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszDir, MAX_PATH);
    if (!PathAppendW(szParent, L"x")) return vecChildren;  // no child would fit
    PathRemoveFileSpecW(szParent);
    auto it = pParents->mapParents.find(_FoldedKey(szParent, uOwner));
    if (it == pParents->mapParents.end()) return vecChildren;
    std::vector<UINT> vecSlots = pParents->vecParents[it->second].vecSlots;
    std::sort(vecSlots.begin(), vecSlots.end());
    WCHAR szPath[MAX_PATH];
    for (UINT iSlot : vecSlots) {
        const size_t cchPath = _UnpackPath(_EntryPath(apszItems[iSlot]), szPath);
        LPCWSTR pszPath = szPath;
        // A path with a trailing separator spells a directory the way only a
        // watched one is spelt, and is filed with what that holds: it is the
        // directory's own entry (or a root), no child.
        if (!_IsSpeltAsJoined(pszPath) || DirListPathsEqual(pszPath, szParent)) continue;
        vecChildren.push_back(iSlot);
        if (pvecEntries) {
            pvecEntries->push_back({std::wstring(szPath, cchPath), _IsDirEntry(apszItems[iSlot])});
        }
    }
    return vecChildren;
}
