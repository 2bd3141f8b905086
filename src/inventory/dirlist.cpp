// The list operations: the entries in the order added, and the two parts of
// the index (dirlist_internal.h) kept in step with them. Each operation does
// everything that can fail before it touches the list, so that running out
// of memory leaves the list as it was. Removed entries leave a null slot
// until they are more than half of the slots; then the slots are squeezed.
#include "inventory/dirlist.h"

#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "inventory/dirlist_internal.h"

DIRLIST* s_pDirList = nullptr;

namespace {

const UINT c_iNoSlot = 0xFFFFFFFFu;

DIRLIST_TABLE* _Table(const DIRLIST* pList) { return &pList->pIndex->table; }
DIRLIST_PARENTS* _Parents(const DIRLIST* pList) { return &pList->pIndex->parents; }

// The group of the path, or null (also for a list without an index yet).
DIRLIST_GROUP* _Find(const DIRLIST* pList, LPCWSTR pszPath, DWORD dwHash) {
    if (!pList->pIndex) return nullptr;
    return _TableFind(_Table(pList), pList->apszItems, pszPath, dwHash);
}

// The entry for a path: the mark, then at most MAX_PATH - 1 units of it.
WCHAR* _MakeEntry(LPCWSTR pszPath, BOOL bIsDir) {
    WCHAR szEntry[MAX_PATH + 1];
    szEntry[0] = bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM;
    lstrcpynW(szEntry + 1, pszPath, MAX_PATH);
    return _wcsdup(szEntry);
}

// The place in the group of the first slot (in the order added) that uOwner
// holds with the mark bIsDir chooses, or with either when bAnyMark; the
// group's count when there is none.
UINT _GroupFindOwned(const DIRLIST* pList, DIRLIST_GROUP* pGroup, UINT uOwner, BOOL bIsDir,
                     BOOL bAnyMark) {
    const UINT* aiSlots = _GroupSlots(pGroup);
    for (UINT j = 0; j < pGroup->cSlots; j++) {
        if (_OwnerOf(_Parents(pList), aiSlots[j]) != uOwner) continue;
        if (bAnyMark || (_IsDirEntry(pList->apszItems[aiSlots[j]]) != 0) == (bIsDir != 0)) return j;
    }
    return pGroup->cSlots;
}

// Appends an entry the caller made; the list owns it when this returns TRUE.
// FALSE when memory runs out: the list is as it was and the caller still
// owns the entry. *ppList may be null (the empty list).
BOOL _AppendEntry(DIRLIST** ppList, WCHAR* pszEntry, UINT uOwner) {
    DIRLIST* pList = *ppList;
    BOOL bFresh = FALSE;
    if (!pList) {
        pList = static_cast<DIRLIST*>(calloc(1, sizeof(DIRLIST)));
        if (!pList) return FALSE;
        bFresh = TRUE;
    }
    BOOL bOk = TRUE;
    if (pList->cSlots == pList->cCapacity) {
        UINT cNew = pList->cCapacity ? 2 * pList->cCapacity : 16;
        if (cNew < pList->cCapacity || cNew > 0x7FFFFFFFu / sizeof(WCHAR*)) {
            bOk = FALSE;
        } else {
            WCHAR** apszNew =
                static_cast<WCHAR**>(realloc(pList->apszItems, cNew * sizeof(WCHAR*)));
            if (apszNew) {
                pList->apszItems = apszNew;
                pList->cCapacity = cNew;
            } else {
                bOk = FALSE;
            }
        }
    }
    LPCWSTR pszPath = _EntryPath(pszEntry);
    DWORD dwHash = _PathHash(pszPath);
    DIRLIST_GROUP* pGroup = nullptr;
    if (bOk) {
        if (!pList->pIndex) pList->pIndex = new DIRLIST_INDEX;
        bOk = _TableReserve(_Table(pList));
    }
    if (bOk) {
        pGroup = _Find(pList, pszPath, dwHash);
        if (pGroup) bOk = _GroupReserve(pGroup);
    }
    if (!bOk) {
        if (bFresh) DestroyDirList(pList);
        return FALSE;
    }
    UINT iSlot = pList->cSlots++;
    pList->apszItems[iSlot] = pszEntry;
    pList->cItems++;
    _TableAdd(_Table(pList), pList->apszItems, pGroup, pszPath, dwHash, iSlot);
    _LinkSlot(_Parents(pList), iSlot, pszPath, uOwner);
    *ppList = pList;
    return TRUE;
}

// Squeezes the removed slots out once they are more than half of all slots,
// so that removals cost amortised constant time and the slots stay dense.
// Slot numbers fall monotonically, so every group stays ascending.
void _CompactIfSparse(DIRLIST* pList) {
    UINT cRemoved = pList->cSlots - pList->cItems;
    if (cRemoved == 0 || 2 * cRemoved <= pList->cSlots) return;
    UINT* aiNewSlot = static_cast<UINT*>(malloc(pList->cSlots * sizeof(UINT)));
    if (!aiNewSlot) return;  // stays sparse; a later removal tries again
    UINT cLive = 0;
    for (UINT i = 0; i < pList->cSlots; i++) {
        if (pList->apszItems[i]) {
            aiNewSlot[i] = cLive;
            pList->apszItems[cLive] = pList->apszItems[i];
            _MoveSlot(_Parents(pList), i, cLive++);
        } else {
            aiNewSlot[i] = c_iNoSlot;
        }
    }
    pList->cSlots = cLive;
    _KeepSlots(_Parents(pList), cLive);
    _TableRenumber(_Table(pList), aiNewSlot);
    free(aiNewSlot);
}

// Takes the j-th slot of the group (the path's) out of the list, without
// squeezing the slots: the slot numbers a caller holds stay valid until it
// calls _CompactIfSparse.
void _DropSlotAt(DIRLIST* pList, DIRLIST_GROUP* pGroup, UINT j) {
    const UINT iSlot = _GroupSlots(pGroup)[j];
    _UnlinkSlot(_Parents(pList), iSlot);
    _GroupRemoveAt(_Table(pList), pGroup, j);
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = nullptr;
    pList->cItems--;
}

// The group that holds the live slot iSlot, and the slot's place in it.
DIRLIST_GROUP* _GroupOfSlot(const DIRLIST* pList, UINT iSlot, UINT* pj) {
    LPCWSTR pszPath = _EntryPath(pList->apszItems[iSlot]);
    DIRLIST_GROUP* pGroup = _Find(pList, pszPath, _PathHash(pszPath));
    const UINT* aiSlots = _GroupSlots(pGroup);
    *pj = 0;
    while (aiSlots[*pj] != iSlot) ++*pj;
    return pGroup;
}

// Puts pszEntry (made by the caller, owned by the list from now on) in the
// live slot iSlot in place of its entry, filed under its new path and parent.
// FALSE, the slot as it was and pszEntry freed, when memory runs out.
BOOL _RewriteSlot(DIRLIST* pList, UINT iSlot, WCHAR* pszEntry) {
    LPCWSTR pszStored = _EntryPath(pszEntry);  // what is compared: the path as stored
    const DWORD dwNewHash = _PathHash(pszStored);
    if (!_TableReserve(_Table(pList))) {
        free(pszEntry);
        return FALSE;
    }
    UINT j = 0;
    DIRLIST_GROUP* pOld = _GroupOfSlot(pList, iSlot, &j);
    DIRLIST_GROUP* pNew = _Find(pList, pszStored, dwNewHash);
    if (pNew == pOld) {
        // Same item under the equality rule: only the text and mark change
        // (the parent, compared the same way, stays).
        free(pList->apszItems[iSlot]);
        pList->apszItems[iSlot] = pszEntry;
        return TRUE;
    }
    if (pNew && !_GroupReserve(pNew)) {
        free(pszEntry);
        return FALSE;
    }
    const UINT uOwner = _OwnerOf(_Parents(pList), iSlot);
    // Take the slot out of its old group while the old entry still names
    // that group; deleting an emptied group may move pNew, so it is looked
    // up again once the slot holds its new entry.
    _UnlinkSlot(_Parents(pList), iSlot);
    _GroupRemoveAt(_Table(pList), pOld, j);
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = pszEntry;
    _TableAdd(_Table(pList), pList->apszItems, nullptr, pszStored, dwNewHash, iSlot);
    _LinkSlot(_Parents(pList), iSlot, pszStored, uOwner);
    return TRUE;
}

// The slots of what uOwner holds beneath pszDir, each directory's children
// after it and before its next sibling. Every entry is looked into, of
// either mark: what lies beneath a path goes with it whatever the path was
// last known as.
std::vector<UINT> _DescendantSlots(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<UINT> vecSlots;
    if (!pList || !pList->pIndex) return vecSlots;
    std::vector<UINT> vecPending = _ChildSlots(_Parents(pList), pList->apszItems, pszDir, uOwner);
    std::reverse(vecPending.begin(), vecPending.end());
    while (!vecPending.empty()) {
        const UINT iSlot = vecPending.back();
        vecPending.pop_back();
        vecSlots.push_back(iSlot);
        std::vector<UINT> vecChildren = _ChildSlots(_Parents(pList), pList->apszItems,
                                                    _EntryPath(pList->apszItems[iSlot]), uOwner);
        vecPending.insert(vecPending.end(), vecChildren.rbegin(), vecChildren.rend());
    }
    return vecSlots;
}

// The units of pszPath (beneath pszDir, as _ChildSlots found it) after the
// directory as a join spells it, its separator included.
LPCWSTR _TailBeneath(LPCWSTR pszPath, LPCWSTR pszDir) {
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszDir, MAX_PATH);
    if (PathAppendW(szParent, L"x")) PathRemoveFileSpecW(szParent);
    return pszPath + wcslen(szParent);
}

}  // namespace

// The one place that decides whether two paths name the same item: unit
// for unit, as the platform folds them (not at all on POSIX), which is the
// file system's own ordinal rule and not the locale's linguistic one.
BOOL DirListPathsEqual(LPCWSTR psz1, LPCWSTR psz2) {
    for (;;) {
        const WCHAR wch1 = _NextFoldedUnit(&psz1);
        if (wch1 != _NextFoldedUnit(&psz2)) return FALSE;
        if (wch1 == L'\0') return TRUE;
    }
}

std::wstring DirListFoldedPath(LPCWSTR pszPath) {
    std::wstring strFolded;
    strFolded.reserve(wcslen(pszPath));
    while (WCHAR wch = _NextFoldedUnit(&pszPath)) strFolded.push_back(wch);
    return strFolded;
}

BOOL DIRLIST::Contains(LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) const {
    DIRLIST_GROUP* pGroup = _Find(this, pszPath, _PathHash(pszPath));
    if (!pGroup) return FALSE;
    return _GroupFindOwned(this, pGroup, uOwner, bIsDir, FALSE) < pGroup->cSlots;
}

DIRLIST* AddItemToDirList(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    WCHAR* pszEntry = _MakeEntry(pszPath, bIsDir);
    if (!pszEntry) return pList;
    if (!_AppendEntry(&pList, pszEntry, uOwner)) free(pszEntry);
    return pList;
}

void DirListRename(DIRLIST* pList, LPCWSTR pszOldPath, LPCWSTR pszNewPath, BOOL bIsDir,
                   UINT uOwner) {
    if (!pList) return;
    DIRLIST_GROUP* pOld = _Find(pList, pszOldPath, _PathHash(pszOldPath));
    if (!pOld) return;
    const UINT j = _GroupFindOwned(pList, pOld, uOwner, FALSE, TRUE);
    if (j == pOld->cSlots) return;
    WCHAR* pszEntry = _MakeEntry(pszNewPath, bIsDir);
    if (pszEntry) _RewriteSlot(pList, _GroupSlots(pOld)[j], pszEntry);
}

BOOL DirListRemoveOne(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    if (!pList) return FALSE;
    DIRLIST_GROUP* pGroup = _Find(pList, pszPath, _PathHash(pszPath));
    if (!pGroup) return FALSE;
    // Slots ascend, so the first found is the first added.
    UINT j = _GroupFindOwned(pList, pGroup, uOwner, bIsDir, FALSE);
    if (j == pGroup->cSlots) j = _GroupFindOwned(pList, pGroup, uOwner, FALSE, TRUE);
    if (j == pGroup->cSlots) return FALSE;
    _DropSlotAt(pList, pGroup, j);
    _CompactIfSparse(pList);
    return TRUE;
}

DIRLIST* MergeDirList(DIRLIST* pList, DIRLIST* pFrom, UINT uOwner) {
    if (!pFrom) return pList;
    if (!pList) {
        // The list itself changes hands, its entries filed anew under their
        // owner: no second copy of a large listing is built, on a thread
        // whose heap would then keep both.
        if (pFrom->pIndex) _RetagAll(_Parents(pFrom), pFrom->apszItems, pFrom->cSlots, uOwner);
        return pFrom;
    }
    for (UINT i = 0; i < pFrom->cSlots; i++) {
        WCHAR* pszEntry = pFrom->apszItems[i];
        if (!pszEntry) continue;
        // The entry changes hands; one that finds no room is dropped, as an
        // append that runs out of memory drops its path.
        if (!_AppendEntry(&pList, pszEntry, uOwner)) free(pszEntry);
        pFrom->apszItems[i] = nullptr;
    }
    DestroyDirList(pFrom);
    return pList;
}

std::vector<DIRLIST_ENTRY> DirListChildren(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<DIRLIST_ENTRY> vecChildren;
    if (!pList || !pList->pIndex) return vecChildren;
    for (UINT iSlot : _ChildSlots(_Parents(pList), pList->apszItems, pszDir, uOwner)) {
        LPCWSTR pszEntry = pList->apszItems[iSlot];
        vecChildren.push_back({_EntryPath(pszEntry), _IsDirEntry(pszEntry)});
    }
    return vecChildren;
}

std::vector<DIRLIST_ENTRY> DirListDescendants(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<DIRLIST_ENTRY> vecEntries;
    for (UINT iSlot : _DescendantSlots(pList, pszDir, uOwner)) {
        LPCWSTR pszEntry = pList->apszItems[iSlot];
        vecEntries.push_back({_EntryPath(pszEntry), _IsDirEntry(pszEntry)});
    }
    return vecEntries;
}

UINT DirListMoveTree(DIRLIST* pList, LPCWSTR pszOldDir, LPCWSTR pszNewDir, UINT uOwner) {
    UINT cDropped = 0;
    for (UINT iSlot : _DescendantSlots(pList, pszOldDir, uOwner)) {
        LPCWSTR pszEntry = pList->apszItems[iSlot];
        WCHAR szNew[MAX_PATH];
        lstrcpynW(szNew, pszNewDir, MAX_PATH);
        WCHAR* pszNewEntry = nullptr;
        if (PathAppendW(szNew, _TailBeneath(_EntryPath(pszEntry), pszOldDir)))
            pszNewEntry = _MakeEntry(szNew, _IsDirEntry(pszEntry));
        if (pszNewEntry && _RewriteSlot(pList, iSlot, pszNewEntry)) continue;
        // A path cut short would name another item: the entry goes.
        UINT j = 0;
        DIRLIST_GROUP* pGroup = _GroupOfSlot(pList, iSlot, &j);
        _DropSlotAt(pList, pGroup, j);
        cDropped++;
    }
    if (cDropped != 0) _CompactIfSparse(pList);
    return cDropped;
}

UINT DirListRemoveTree(DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    const std::vector<UINT> vecSlots = _DescendantSlots(pList, pszDir, uOwner);
    for (UINT iSlot : vecSlots) {
        UINT j = 0;
        DIRLIST_GROUP* pGroup = _GroupOfSlot(pList, iSlot, &j);
        _DropSlotAt(pList, pGroup, j);
    }
    if (!vecSlots.empty()) _CompactIfSparse(pList);
    return static_cast<UINT>(vecSlots.size());
}

void DestroyDirList(DIRLIST* pList) {
    if (!pList) return;
    for (UINT i = 0; i < pList->cSlots; i++) free(pList->apszItems[i]);
    free(pList->apszItems);
    if (pList->pIndex) {
        _TableFree(_Table(pList));
        delete pList->pIndex;
    }
    free(pList);
}
