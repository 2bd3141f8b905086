// The inventory: entries in the order added, plus an index from each path
// (under the platform's equality rule) to the slots that hold it.
//
// The index is an open-addressing table of groups, one group per distinct
// path, each holding the slot numbers of its live entries in ascending order
// and how many of them carry the directory mark. So Contains is one probe
// however many duplicates a path has, the first match of a rename is the
// group's first slot, and a removal drops the whole group at once. Groups
// name their path through their first slot's entry, so a group's slots must
// never point at a freed or rewritten entry while it is still looked up.
// Contains costs a walk of the path's duplicates besides, for their owners:
// one per watch of the directory.
//
// Beside it, every slot is filed under its parent: the owner and the
// directory that holds its path (folded by the equality rule). A parent
// keeps its live slots in no order, each slot knowing its place there, so
// that filing and unfiling cost constant time and a resync reads one
// directory's entries without a walk of the rest. This part is built of the
// standard containers; the path table stays hand-built, as it names its
// paths through the entries and so keeps no second copy of them.
#include "inventory/dirlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "trace/trace.h"

DIRLIST* s_pDirList = nullptr;

namespace {

struct DIRLIST_GROUP {
    DWORD dwHash;
    UINT cSlots;  // live entries of this path; 0 marks a free bucket
    UINT cDirs;   // those of them with the directory mark
    UINT cHeap;   // capacity of aiHeap; 0 while the one slot is kept inline
    union {
        UINT iOnly;
        UINT* aiHeap;
    } u;
};

const UINT c_iNoSlot = 0xFFFFFFFFu;

UINT* _GroupSlots(DIRLIST_GROUP* pGroup) {
    return pGroup->cHeap ? pGroup->u.aiHeap : &pGroup->u.iOnly;
}

void _GroupFree(DIRLIST_GROUP* pGroup) {
    if (pGroup->cHeap) free(pGroup->u.aiHeap);
    memset(pGroup, 0, sizeof(*pGroup));
}

// Room for one more slot number. FALSE when memory runs out (group unchanged).
BOOL _GroupReserve(DIRLIST_GROUP* pGroup) {
    if (pGroup->cSlots == 0) return TRUE;
    if (pGroup->cHeap == 0) {
        UINT* aiNew = static_cast<UINT*>(malloc(4 * sizeof(UINT)));
        if (!aiNew) return FALSE;
        aiNew[0] = pGroup->u.iOnly;
        pGroup->u.aiHeap = aiNew;
        pGroup->cHeap = 4;
        return TRUE;
    }
    if (pGroup->cSlots < pGroup->cHeap) return TRUE;
    if (pGroup->cHeap > 0x7FFFFFFFu / sizeof(UINT)) return FALSE;
    UINT* aiNew = static_cast<UINT*>(realloc(pGroup->u.aiHeap, 2 * pGroup->cHeap * sizeof(UINT)));
    if (!aiNew) return FALSE;
    pGroup->u.aiHeap = aiNew;
    pGroup->cHeap *= 2;
    return TRUE;
}

// Inserts iSlot keeping the slots ascending; room must have been reserved.
void _GroupInsert(DIRLIST_GROUP* pGroup, UINT iSlot, BOOL bIsDir) {
    UINT* aiSlots = _GroupSlots(pGroup);
    UINT iLow = 0;
    UINT iHigh = pGroup->cSlots;
    while (iLow < iHigh) {
        UINT iMid = iLow + (iHigh - iLow) / 2;
        if (aiSlots[iMid] < iSlot) {
            iLow = iMid + 1;
        } else {
            iHigh = iMid;
        }
    }
    memmove(aiSlots + iLow + 1, aiSlots + iLow, (pGroup->cSlots - iLow) * sizeof(UINT));
    aiSlots[iLow] = iSlot;
    pGroup->cSlots++;
    if (bIsDir) pGroup->cDirs++;
}

}  // namespace

namespace {

// Where a slot stands among the entries of the same owner and parent
// directory: which of them, and its place there.
struct DIRLIST_SLOT {
    UINT iParent;   // in vecParents
    UINT iSibling;  // in that parent's vecSlots
};

// One owner's entries directly inside one directory, in no order.
struct DIRLIST_PARENT {
    UINT uOwner;
    std::vector<UINT> vecSlots;
};

struct DIRLIST_PARENT_KEY {
    UINT uOwner;
    std::wstring strFolded;
    bool operator==(const DIRLIST_PARENT_KEY& other) const {
        return uOwner == other.uOwner && strFolded == other.strFolded;
    }
};

struct DIRLIST_PARENT_HASH {
    size_t operator()(const DIRLIST_PARENT_KEY& key) const {
        return std::hash<std::wstring>()(key.strFolded) ^
               (static_cast<size_t>(key.uOwner) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

struct DIRLIST_INDEX {
    UINT cGroups = 0;
    UINT cBuckets = 0;  // a power of two, or 0 before the first entry
    DIRLIST_GROUP* aBuckets = nullptr;
    // One per slot of apszItems, removed ones included.
    std::vector<DIRLIST_SLOT> vecSlots;
    // The live slots under each owner and parent directory, and where each
    // parent is kept. A parent stays when its last entry goes: there are
    // about as many as watched directories.
    std::vector<DIRLIST_PARENT> vecParents;
    std::unordered_map<DIRLIST_PARENT_KEY, UINT, DIRLIST_PARENT_HASH> mapParents;
    // The parent found last (see _ParentOf), and the units that lead to the
    // name in the path it was found for (empty when that path was spelt so
    // that they could not be told).
    BOOL bLastParent = FALSE;
    DIRLIST_PARENT_KEY lastParent;
    UINT iLastParent = 0;
    std::wstring strLastLead;
};

namespace {

// FNV-1a over whole units in 64 bits (a unit, at most 21 bits, reaches every
// low bit of the product), then folded and mixed so that the low bits the
// table uses depend on all of it. The units hashed are the ones
// DirListPathsEqual compares, so equal paths hash alike by construction.
DWORD _PathHash(LPCWSTR pszPath) {
    uint64_t qwHash = 14695981039346656037ull;
    for (; *pszPath; pszPath++) {
        uint64_t qwUnit = static_cast<uint32_t>(PlatformFoldNameUnit(*pszPath));
        qwHash = (qwHash ^ qwUnit) * 1099511628211ull;
    }
    DWORD dwHash = static_cast<DWORD>(qwHash ^ (qwHash >> 32));
    dwHash ^= dwHash >> 16;
    dwHash *= 0x85EBCA6Bu;
    dwHash ^= dwHash >> 13;
    dwHash *= 0xC2B2AE35u;
    dwHash ^= dwHash >> 16;
    return dwHash;
}

BOOL _IsDirEntry(const WCHAR* pszEntry) { return pszEntry[0] == DIRLIST_MARK_DIR; }

LPCWSTR _GroupPath(const DIRLIST* pList, DIRLIST_GROUP* pGroup) {
    return pList->apszItems[_GroupSlots(pGroup)[0]] + 1;
}

// The group of the path, or null. The pointer stays valid until the next
// change of the table (an insertion that grows it, or a deletion).
DIRLIST_GROUP* _IndexFind(const DIRLIST* pList, LPCWSTR pszPath, DWORD dwHash) {
    DIRLIST_INDEX* pIndex = pList->pIndex;
    if (!pIndex || pIndex->cBuckets == 0) return nullptr;
    UINT uMask = pIndex->cBuckets - 1;
    for (UINT i = dwHash & uMask;; i = (i + 1) & uMask) {
        DIRLIST_GROUP* pGroup = &pIndex->aBuckets[i];
        if (pGroup->cSlots == 0) return nullptr;
        if (pGroup->dwHash == dwHash && DirListPathsEqual(_GroupPath(pList, pGroup), pszPath)) {
            return pGroup;
        }
    }
}

// The free bucket where a group of this hash goes; the table must have one.
DIRLIST_GROUP* _FreeBucket(DIRLIST_GROUP* aBuckets, UINT cBuckets, DWORD dwHash) {
    UINT uMask = cBuckets - 1;
    UINT i = dwHash & uMask;
    while (aBuckets[i].cSlots != 0) i = (i + 1) & uMask;
    return &aBuckets[i];
}

DIRLIST_GROUP* _IndexFreeBucket(DIRLIST_INDEX* pIndex, DWORD dwHash) {
    return _FreeBucket(pIndex->aBuckets, pIndex->cBuckets, dwHash);
}

// Makes sure one more group fits below the load limit of one half, so that
// probes stay short and an insertion never has to grow the table. Growing
// moves every group. FALSE when memory runs out (table unchanged).
BOOL _IndexReserve(DIRLIST* pList) {
    if (!pList->pIndex) pList->pIndex = new DIRLIST_INDEX;
    DIRLIST_INDEX* pIndex = pList->pIndex;
    if (2 * (pIndex->cGroups + 1) <= pIndex->cBuckets) return TRUE;
    UINT cNew = pIndex->cBuckets ? 2 * pIndex->cBuckets : 16;
    if (cNew < pIndex->cBuckets || cNew > 0x7FFFFFFFu / sizeof(DIRLIST_GROUP)) return FALSE;
    DIRLIST_GROUP* aNew = static_cast<DIRLIST_GROUP*>(calloc(cNew, sizeof(DIRLIST_GROUP)));
    if (!aNew) return FALSE;
    for (UINT i = 0; i < pIndex->cBuckets; i++) {
        if (pIndex->aBuckets[i].cSlots != 0) {
            *_FreeBucket(aNew, cNew, pIndex->aBuckets[i].dwHash) = pIndex->aBuckets[i];
        }
    }
    free(pIndex->aBuckets);
    pIndex->aBuckets = aNew;
    pIndex->cBuckets = cNew;
    return TRUE;
}

// Releases a group and closes the gap it leaves (backward shift), so that no
// probe ever stops short at a hole. Other groups may move.
void _IndexDelete(DIRLIST_INDEX* pIndex, DIRLIST_GROUP* pGroup) {
    _GroupFree(pGroup);
    pIndex->cGroups--;
    UINT uMask = pIndex->cBuckets - 1;
    UINT iHole = static_cast<UINT>(pGroup - pIndex->aBuckets);
    for (UINT i = (iHole + 1) & uMask; pIndex->aBuckets[i].cSlots != 0; i = (i + 1) & uMask) {
        UINT iHome = pIndex->aBuckets[i].dwHash & uMask;
        // The group at i may fill the hole unless its home lies cyclically
        // in (hole, i], where a probe for it would never pass the hole.
        BOOL bStays = (iHole <= i) ? (iHole < iHome && iHome <= i) : (iHole < iHome || iHome <= i);
        if (bStays) continue;
        pIndex->aBuckets[iHole] = pIndex->aBuckets[i];
        memset(&pIndex->aBuckets[i], 0, sizeof(DIRLIST_GROUP));
        iHole = i;
    }
}

// Files a new slot (the highest so far, or one whose entry already holds
// pszPath) under its path. Room must have been made: _IndexReserve and, for
// an existing group, _GroupReserve.
void _IndexAdd(DIRLIST* pList, DIRLIST_GROUP* pGroup, LPCWSTR pszPath, DWORD dwHash, UINT iSlot,
               BOOL bIsDir) {
    if (!pGroup) pGroup = _IndexFind(pList, pszPath, dwHash);
    if (pGroup) {
        _GroupInsert(pGroup, iSlot, bIsDir);
        return;
    }
    pGroup = _IndexFreeBucket(pList->pIndex, dwHash);
    pGroup->dwHash = dwHash;
    pGroup->cSlots = 1;
    pGroup->cDirs = bIsDir ? 1 : 0;
    pGroup->cHeap = 0;
    pGroup->u.iOnly = iSlot;
    pList->pIndex->cGroups++;
}

// The entry for a path: the mark, then at most MAX_PATH - 1 units of it.
WCHAR* _MakeEntry(LPCWSTR pszPath, BOOL bIsDir) {
    WCHAR szEntry[MAX_PATH + 1];
    szEntry[0] = bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM;
    lstrcpynW(szEntry + 1, pszPath, MAX_PATH);
    return _wcsdup(szEntry);
}

// The key of the directory whose children are spelt with pszParent.
DIRLIST_PARENT_KEY _FoldedKey(LPCWSTR pszParent, UINT uOwner) {
    return DIRLIST_PARENT_KEY{uOwner, DirListFoldedPath(pszParent)};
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
// exactly, and a plain name: its parent is that one, with no path call. A
// listing adds entries of one directory one after another.
BOOL _HasLead(LPCWSTR pszPath, const std::wstring& strLead) {
    return !strLead.empty() && wcsncmp(pszPath, strLead.c_str(), strLead.size()) == 0 &&
           _IsPlainName(pszPath + strLead.size());
}

// The parent's number for an entry of uOwner at pszPath: the directory that
// holds the path, as the join of a directory and a name leaves it to be
// taken off again. Entries come in runs of one directory (a listing, a
// batch of records), so the last parent found is tried before the map,
// without a key being built.
UINT _ParentOf(DIRLIST_INDEX* pIndex, LPCWSTR pszPath, UINT uOwner) {
    if (pIndex->bLastParent && pIndex->lastParent.uOwner == uOwner &&
        _HasLead(pszPath, pIndex->strLastLead))
        return pIndex->iLastParent;
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszPath, MAX_PATH);
    PathRemoveFileSpecW(szParent);
    pIndex->strLastLead = _LeadOf(pszPath, szParent);
    if (pIndex->bLastParent && pIndex->lastParent.uOwner == uOwner) {
        const std::wstring& strLast = pIndex->lastParent.strFolded;
        size_t i = 0;
        while (i < strLast.size() && szParent[i] != L'\0' &&
               PlatformFoldNameUnit(szParent[i]) == strLast[i])
            i++;
        if (i == strLast.size() && szParent[i] == L'\0') return pIndex->iLastParent;
    }
    DIRLIST_PARENT_KEY key = _FoldedKey(szParent, uOwner);
    auto inserted = pIndex->mapParents.emplace(key, static_cast<UINT>(pIndex->vecParents.size()));
    if (inserted.second) pIndex->vecParents.push_back({uOwner, std::vector<UINT>()});
    pIndex->lastParent = std::move(key);
    pIndex->iLastParent = inserted.first->second;
    pIndex->bLastParent = TRUE;
    return pIndex->iLastParent;
}

// Non-zero when the path reads as the join of a directory and a name would
// spell it: no trailing separator.
BOOL _IsSpeltAsJoined(LPCWSTR pszPath) {
    WCHAR szJoined[MAX_PATH];
    lstrcpynW(szJoined, pszPath, MAX_PATH);
    if (!PathAppendW(szJoined, L"x") || !PathRemoveFileSpecW(szJoined)) return FALSE;
    return lstrcmpW(szJoined, pszPath) == 0;
}

// Files the slot, whose entry is in place, under its owner and parent.
void _LinkSlot(DIRLIST* pList, UINT iSlot, UINT uOwner) {
    DIRLIST_INDEX* pIndex = pList->pIndex;
    if (pIndex->vecSlots.size() <= iSlot) pIndex->vecSlots.resize(iSlot + 1);
    const UINT iParent = _ParentOf(pIndex, pList->apszItems[iSlot] + 1, uOwner);
    std::vector<UINT>& vecSiblings = pIndex->vecParents[iParent].vecSlots;
    pIndex->vecSlots[iSlot] = {iParent, static_cast<UINT>(vecSiblings.size())};
    vecSiblings.push_back(iSlot);
}

// Takes the slot out of its parent's entries; the last of them fills the gap.
void _UnlinkSlot(DIRLIST* pList, UINT iSlot) {
    DIRLIST_INDEX* pIndex = pList->pIndex;
    const DIRLIST_SLOT slot = pIndex->vecSlots[iSlot];
    std::vector<UINT>& vecSiblings = pIndex->vecParents[slot.iParent].vecSlots;
    const UINT iLast = vecSiblings.back();
    vecSiblings[slot.iSibling] = iLast;
    pIndex->vecSlots[iLast].iSibling = slot.iSibling;
    vecSiblings.pop_back();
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
    LPCWSTR pszPath = pszEntry + 1;
    DWORD dwHash = _PathHash(pszPath);
    DIRLIST_GROUP* pGroup = nullptr;
    if (bOk) bOk = _IndexReserve(pList);
    if (bOk) {
        pGroup = _IndexFind(pList, pszPath, dwHash);
        if (pGroup) bOk = _GroupReserve(pGroup);
    }
    if (!bOk) {
        if (bFresh) DestroyDirList(pList);
        return FALSE;
    }
    UINT iSlot = pList->cSlots++;
    pList->apszItems[iSlot] = pszEntry;
    pList->cItems++;
    _IndexAdd(pList, pGroup, pszPath, dwHash, iSlot, _IsDirEntry(pszEntry));
    _LinkSlot(pList, iSlot, uOwner);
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
    DIRLIST_INDEX* pIndex = pList->pIndex;
    UINT cLive = 0;
    for (UINT i = 0; i < pList->cSlots; i++) {
        if (pList->apszItems[i]) {
            aiNewSlot[i] = cLive;
            pList->apszItems[cLive] = pList->apszItems[i];
            const DIRLIST_SLOT slot = pIndex->vecSlots[i];
            pIndex->vecParents[slot.iParent].vecSlots[slot.iSibling] = cLive;
            pIndex->vecSlots[cLive++] = slot;
        } else {
            aiNewSlot[i] = c_iNoSlot;
        }
    }
    pList->cSlots = cLive;
    pIndex->vecSlots.resize(cLive);
    for (UINT i = 0; i < pIndex->cBuckets; i++) {
        DIRLIST_GROUP* pGroup = &pIndex->aBuckets[i];
        UINT* aiSlots = _GroupSlots(pGroup);
        for (UINT j = 0; j < pGroup->cSlots; j++) aiSlots[j] = aiNewSlot[aiSlots[j]];
    }
    free(aiNewSlot);
}

UINT _OwnerOf(const DIRLIST* pList, UINT iSlot) {
    const DIRLIST_INDEX* pIndex = pList->pIndex;
    return pIndex->vecParents[pIndex->vecSlots[iSlot].iParent].uOwner;
}

// The place in the group of the first slot (in the order added) that uOwner
// holds with the mark bIsDir chooses, or with either when bAnyMark; the
// group's count when there is none.
UINT _GroupFindOwned(const DIRLIST* pList, DIRLIST_GROUP* pGroup, UINT uOwner, BOOL bIsDir,
                     BOOL bAnyMark) {
    const UINT* aiSlots = _GroupSlots(pGroup);
    for (UINT j = 0; j < pGroup->cSlots; j++) {
        if (_OwnerOf(pList, aiSlots[j]) != uOwner) continue;
        if (bAnyMark || (_IsDirEntry(pList->apszItems[aiSlots[j]]) != 0) == (bIsDir != 0)) return j;
    }
    return pGroup->cSlots;
}

// Takes the j-th slot out of its group, deleting a group left empty (other
// groups may move then).
void _GroupRemoveAt(DIRLIST* pList, DIRLIST_GROUP* pGroup, UINT j) {
    UINT* aiSlots = _GroupSlots(pGroup);
    BOOL bWasDir = _IsDirEntry(pList->apszItems[aiSlots[j]]);
    if (pGroup->cSlots == 1) {
        _IndexDelete(pList->pIndex, pGroup);
        return;
    }
    memmove(aiSlots + j, aiSlots + j + 1, (pGroup->cSlots - j - 1) * sizeof(UINT));
    pGroup->cSlots--;
    if (bWasDir) pGroup->cDirs--;
}

// Gives every entry the owner uOwner. A listing has one owner, so only its
// parents change hands; entries of several owners are filed anew, as
// parents of theirs may become one.
void _RetagAll(DIRLIST* pList, UINT uOwner) {
    DIRLIST_INDEX* pIndex = pList->pIndex;
    pIndex->bLastParent = FALSE;
    BOOL bOneOwner = TRUE;
    for (const DIRLIST_PARENT& parent : pIndex->vecParents) {
        bOneOwner = bOneOwner && parent.uOwner == pIndex->vecParents[0].uOwner;
    }
    if (bOneOwner) {
        std::unordered_map<DIRLIST_PARENT_KEY, UINT, DIRLIST_PARENT_HASH> mapRetagged;
        for (auto& entry : pIndex->mapParents) {
            mapRetagged.emplace(DIRLIST_PARENT_KEY{uOwner, entry.first.strFolded}, entry.second);
        }
        pIndex->mapParents.swap(mapRetagged);
        for (DIRLIST_PARENT& parent : pIndex->vecParents) parent.uOwner = uOwner;
        return;
    }
    pIndex->mapParents.clear();
    pIndex->vecParents.clear();
    for (UINT i = 0; i < pList->cSlots; i++) {
        if (pList->apszItems[i]) _LinkSlot(pList, i, uOwner);
    }
}

}  // namespace

// The one place that decides whether two paths name the same item: unit
// for unit, as the platform folds them (not at all on POSIX), which is the
// file system's own ordinal rule and not the locale's linguistic one.
BOOL DirListPathsEqual(LPCWSTR psz1, LPCWSTR psz2) {
    for (;; psz1++, psz2++) {
        if (PlatformFoldNameUnit(*psz1) != PlatformFoldNameUnit(*psz2)) return FALSE;
        if (*psz1 == L'\0') return TRUE;
    }
}

std::wstring DirListFoldedPath(LPCWSTR pszPath) {
    std::wstring strFolded;
    strFolded.reserve(wcslen(pszPath));
    for (; *pszPath; pszPath++) strFolded.push_back(PlatformFoldNameUnit(*pszPath));
    return strFolded;
}

BOOL DIRLIST::Contains(LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) const {
    DIRLIST_GROUP* pGroup = _IndexFind(this, pszPath, _PathHash(pszPath));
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
    DWORD dwOldHash = _PathHash(pszOldPath);
    DIRLIST_GROUP* pOld = _IndexFind(pList, pszOldPath, dwOldHash);
    if (!pOld || _GroupFindOwned(pList, pOld, uOwner, FALSE, TRUE) == pOld->cSlots) return;

    // Everything that can fail is done before the list is touched, so that
    // running out of memory leaves the list as it was.
    WCHAR* pszEntry = _MakeEntry(pszNewPath, bIsDir);
    if (!pszEntry) return;
    LPCWSTR pszStored = pszEntry + 1;  // what is compared: the path as stored
    DWORD dwNewHash = _PathHash(pszStored);
    if (!_IndexReserve(pList)) {
        free(pszEntry);
        return;
    }
    pOld = _IndexFind(pList, pszOldPath, dwOldHash);
    DIRLIST_GROUP* pNew = _IndexFind(pList, pszStored, dwNewHash);
    const UINT j = _GroupFindOwned(pList, pOld, uOwner, FALSE, TRUE);
    const UINT iSlot = _GroupSlots(pOld)[j];
    BOOL bWasDir = _IsDirEntry(pList->apszItems[iSlot]);

    if (pNew == pOld) {
        // Same item under the equality rule: only the text and mark change
        // (the parent, compared the same way, stays).
        free(pList->apszItems[iSlot]);
        pList->apszItems[iSlot] = pszEntry;
        pOld->cDirs = pOld->cDirs - (bWasDir ? 1 : 0) + (bIsDir ? 1 : 0);
        return;
    }
    if (pNew && !_GroupReserve(pNew)) {
        free(pszEntry);
        return;
    }

    // Take the slot out of its old group while the old entry still names
    // that group; deleting an emptied group may move pNew, so it is looked
    // up again once the slot holds its new entry.
    _UnlinkSlot(pList, iSlot);
    _GroupRemoveAt(pList, pOld, j);
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = pszEntry;
    _IndexAdd(pList, nullptr, pszStored, dwNewHash, iSlot, bIsDir);
    _LinkSlot(pList, iSlot, uOwner);
}

void RemoveItemFromDirList(DIRLIST* pList, LPCWSTR pszPath) {
    if (!pList) return;
    DIRLIST_GROUP* pGroup = _IndexFind(pList, pszPath, _PathHash(pszPath));
    if (!pGroup) return;
    UINT* aiSlots = _GroupSlots(pGroup);
    for (UINT j = 0; j < pGroup->cSlots; j++) {
        _UnlinkSlot(pList, aiSlots[j]);
        free(pList->apszItems[aiSlots[j]]);
        pList->apszItems[aiSlots[j]] = nullptr;
    }
    pList->cItems -= pGroup->cSlots;
    _IndexDelete(pList->pIndex, pGroup);
    _CompactIfSparse(pList);
}

BOOL DirListRemoveOne(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    if (!pList) return FALSE;
    DIRLIST_GROUP* pGroup = _IndexFind(pList, pszPath, _PathHash(pszPath));
    if (!pGroup) return FALSE;
    // Slots ascend, so the first found is the first added.
    UINT j = _GroupFindOwned(pList, pGroup, uOwner, bIsDir, FALSE);
    if (j == pGroup->cSlots) j = _GroupFindOwned(pList, pGroup, uOwner, FALSE, TRUE);
    if (j == pGroup->cSlots) return FALSE;
    const UINT iSlot = _GroupSlots(pGroup)[j];
    _UnlinkSlot(pList, iSlot);
    _GroupRemoveAt(pList, pGroup, j);
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = nullptr;
    pList->cItems--;
    _CompactIfSparse(pList);
    return TRUE;
}

DIRLIST* MergeDirList(DIRLIST* pList, DIRLIST* pFrom, UINT uOwner) {
    if (!pFrom) return pList;
    if (!pList) {
        // The list itself changes hands, its entries filed anew under their
        // owner: no second copy of a large listing is built, on a thread
        // whose heap would then keep both.
        if (pFrom->pIndex) _RetagAll(pFrom, uOwner);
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
    // Children are spelt as the join of the directory and a name spells
    // them, which keeps a root's separator and drops a trailing one.
    WCHAR szParent[MAX_PATH];
    lstrcpynW(szParent, pszDir, MAX_PATH);
    if (!PathAppendW(szParent, L"x")) return vecChildren;  // no child would fit
    PathRemoveFileSpecW(szParent);
    auto it = pList->pIndex->mapParents.find(_FoldedKey(szParent, uOwner));
    if (it == pList->pIndex->mapParents.end()) return vecChildren;
    std::vector<UINT> vecSlots = pList->pIndex->vecParents[it->second].vecSlots;
    std::sort(vecSlots.begin(), vecSlots.end());
    for (UINT iSlot : vecSlots) {
        LPCWSTR pszEntry = pList->apszItems[iSlot];
        // A path with a trailing separator spells a directory the way only a
        // watched one is spelt, and is filed with what that holds: it is the
        // directory's own entry (or a root), no child.
        if (!_IsSpeltAsJoined(pszEntry + 1) || DirListPathsEqual(pszEntry + 1, szParent)) continue;
        vecChildren.push_back({pszEntry + 1, _IsDirEntry(pszEntry)});
    }
    return vecChildren;
}

void DumpDirList(const DIRLIST* pList) {
    // A listing is one burst: its lines go out together rather than one
    // write each, which for a large directory was most of the start-up.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    TraceFormat("count: %u\n", pList ? pList->cItems : 0u);
    UINT iShown = 0;
    for (UINT i = 0; pList && i < pList->cSlots; i++) {
        if (pList->apszItems[i]) TraceFormat("items[%u]: %ls\n", iShown++, pList->apszItems[i]);
    }
    // Written now, unless the caller was holding lines of its own.
    TraceHoldLines(bWasHeld);
}

void DestroyDirList(DIRLIST* pList) {
    if (!pList) return;
    for (UINT i = 0; i < pList->cSlots; i++) free(pList->apszItems[i]);
    free(pList->apszItems);
    if (pList->pIndex) {
        for (UINT i = 0; i < pList->pIndex->cBuckets; i++) _GroupFree(&pList->pIndex->aBuckets[i]);
        free(pList->pIndex->aBuckets);
        delete pList->pIndex;
    }
    free(pList);
}

namespace {

// Calls fnEntry(pszPath, bIsDir, bIsLink) for each entry of the directory
// pszDir (absolute, as listed), in the order the system yields them. What is
// left out for length is said with the line the change processing writes for
// a path that does not fit, "over", so that nothing goes missing unsaid.
// The error the enumeration could not start with, else ERROR_SUCCESS.
template <typename FN_ENTRY>
DWORD _ForEachEntry(LPCWSTR pszDir, FN_ENTRY&& fnEntry) {
    WCHAR szPattern[MAX_PATH];
    lstrcpynW(szPattern, pszDir, MAX_PATH);
    if (!PathAppendW(szPattern, L"*")) {
        // Not even the pattern fits, so no entry's path would: the directory
        // cannot be looked into, and its entries, if any, are left out.
        TraceLine("over");
        return ERROR_SUCCESS;
    }

    WIN32_FIND_DATAW findData;
    HANDLE hFind = FindFirstFileW(szPattern, &findData);
    if (hFind == INVALID_HANDLE_VALUE) return GetLastError();
    const int cchDir = lstrlenW(pszDir);
    do {
        LPCWSTR pszName = findData.cFileName;
        if (lstrcmpW(pszName, L".") == 0 || lstrcmpW(pszName, L"..") == 0) continue;
        // Built afresh for every entry: a join that refuses may leave the
        // buffer in any state, and the next entry must not inherit it.
        WCHAR szPath[MAX_PATH];
        lstrcpynW(szPath, pszDir, MAX_PATH);
        if (cchDir + lstrlenW(pszName) + 1 > MAX_PATH || !PathAppendW(szPath, pszName)) {
            TraceLine("over");
            continue;
        }
        fnEntry(static_cast<LPCWSTR>(szPath),
                static_cast<BOOL>((findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0),
                static_cast<BOOL>((findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0));
    } while (FindNextFileW(hFind, &findData));
    FindClose(hFind);
    return ERROR_SUCCESS;
}

// Non-zero when an enumeration of pszDir that could not start with dwError
// says the directory is gone (or is no directory now). Two errors say more
// than that and are asked again: an empty root directory, which has no "."
// to give, fails with ERROR_FILE_NOT_FOUND, and a pattern below a file with
// ERROR_INVALID_NAME on some systems (Wine's) where others say
// ERROR_DIRECTORY.
BOOL _IsGoneError(DWORD dwError, LPCWSTR pszDir) {
    switch (dwError) {
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
            return TRUE;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return !PathIsDirectoryW(pszDir);
        default:
            return FALSE;
    }
}

// Appends the entries of the directory pszDir and, when bRecursive, those of
// its subdirectories depth first. Links are listed but never entered, so a
// link to an ancestor cannot make the walk loop. The error pszDir's own
// enumeration could not start with, or ERROR_SUCCESS.
DWORD _AppendEntries(DIRLIST** ppList, LPCWSTR pszDir, BOOL bRecursive) {
    return _ForEachEntry(pszDir, [&](LPCWSTR pszPath, BOOL bIsDir, BOOL bIsLink) {
        *ppList = AddItemToDirList(*ppList, pszPath, bIsDir);
        if (bRecursive && bIsDir && !bIsLink) _AppendEntries(ppList, pszPath, bRecursive);
    });
}

}  // namespace

DIRLIST* AppendDirListing(DIRLIST* pList, LPCWSTR pszFullDir, BOOL bRecursive) {
    pList = AddItemToDirList(pList, pszFullDir, TRUE);
    if (_IsGoneError(_AppendEntries(&pList, pszFullDir, bRecursive), pszFullDir)) {
        DestroyDirList(pList);
        return nullptr;
    }
    return pList;
}

BOOL ListDirEntries(LPCWSTR pszFullDir, std::vector<DIRLIST_ENTRY>* pvecEntries) {
    pvecEntries->clear();
    const DWORD dwError = _ForEachEntry(pszFullDir, [&](LPCWSTR pszPath, BOOL bIsDir, BOOL) {
        pvecEntries->push_back({pszPath, bIsDir});
    });
    if (!_IsGoneError(dwError, pszFullDir)) return TRUE;
    pvecEntries->clear();
    return FALSE;
}

DIRLIST* GetDirList(DIRLIST* pList, LPCWSTR pszDir, BOOL bRecursive) {
    WCHAR szDir[MAX_PATH];
    DWORD cchDir = GetFullPathNameW(pszDir, MAX_PATH, szDir, nullptr);
    // 0 is a failure and MAX_PATH or more the size it would have needed; in
    // neither case was the buffer written.
    if (cchDir == 0 || cchDir >= MAX_PATH || !PathIsDirectoryW(szDir)) {
        DestroyDirList(pList);
        return nullptr;
    }
    return AppendDirListing(pList, szDir, bRecursive);
}
