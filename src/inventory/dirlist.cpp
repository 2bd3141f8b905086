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
#include "inventory/dirlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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

struct DIRLIST_INDEX {
    UINT cGroups;
    UINT cBuckets;  // a power of two, or 0 before the first entry
    DIRLIST_GROUP* aBuckets;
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
DIRLIST_GROUP* _IndexFreeBucket(DIRLIST_INDEX* pIndex, DWORD dwHash) {
    UINT uMask = pIndex->cBuckets - 1;
    UINT i = dwHash & uMask;
    while (pIndex->aBuckets[i].cSlots != 0) i = (i + 1) & uMask;
    return &pIndex->aBuckets[i];
}

// Makes sure one more group fits below the load limit of one half, so that
// probes stay short and an insertion never has to grow the table. Growing
// moves every group. FALSE when memory runs out (table unchanged).
BOOL _IndexReserve(DIRLIST* pList) {
    if (!pList->pIndex) {
        pList->pIndex = static_cast<DIRLIST_INDEX*>(calloc(1, sizeof(DIRLIST_INDEX)));
        if (!pList->pIndex) return FALSE;
    }
    DIRLIST_INDEX* pIndex = pList->pIndex;
    if (2 * (pIndex->cGroups + 1) <= pIndex->cBuckets) return TRUE;
    UINT cNew = pIndex->cBuckets ? 2 * pIndex->cBuckets : 16;
    if (cNew < pIndex->cBuckets || cNew > 0x7FFFFFFFu / sizeof(DIRLIST_GROUP)) return FALSE;
    DIRLIST_GROUP* aNew = static_cast<DIRLIST_GROUP*>(calloc(cNew, sizeof(DIRLIST_GROUP)));
    if (!aNew) return FALSE;
    DIRLIST_INDEX grown = {pIndex->cGroups, cNew, aNew};
    for (UINT i = 0; i < pIndex->cBuckets; i++) {
        if (pIndex->aBuckets[i].cSlots != 0) {
            *_IndexFreeBucket(&grown, pIndex->aBuckets[i].dwHash) = pIndex->aBuckets[i];
        }
    }
    free(pIndex->aBuckets);
    *pIndex = grown;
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

// Appends an entry the caller made; the list owns it when this returns TRUE.
// FALSE when memory runs out: the list is as it was and the caller still
// owns the entry. *ppList may be null (the empty list).
BOOL _AppendEntry(DIRLIST** ppList, WCHAR* pszEntry) {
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
            pList->apszItems[cLive++] = pList->apszItems[i];
        } else {
            aiNewSlot[i] = c_iNoSlot;
        }
    }
    pList->cSlots = cLive;
    DIRLIST_INDEX* pIndex = pList->pIndex;
    for (UINT i = 0; pIndex && i < pIndex->cBuckets; i++) {
        DIRLIST_GROUP* pGroup = &pIndex->aBuckets[i];
        UINT* aiSlots = _GroupSlots(pGroup);
        for (UINT j = 0; j < pGroup->cSlots; j++) aiSlots[j] = aiNewSlot[aiSlots[j]];
    }
    free(aiNewSlot);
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

BOOL DIRLIST::Contains(LPCWSTR pszPath, BOOL bIsDir) const {
    DIRLIST_GROUP* pGroup = _IndexFind(this, pszPath, _PathHash(pszPath));
    if (!pGroup) return FALSE;
    return bIsDir ? pGroup->cDirs > 0 : pGroup->cSlots > pGroup->cDirs;
}

DIRLIST* AddItemToDirList(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir) {
    WCHAR* pszEntry = _MakeEntry(pszPath, bIsDir);
    if (!pszEntry) return pList;
    if (!_AppendEntry(&pList, pszEntry)) free(pszEntry);
    return pList;
}

void DirListRename(DIRLIST* pList, LPCWSTR pszOldPath, LPCWSTR pszNewPath, BOOL bIsDir) {
    if (!pList) return;
    DWORD dwOldHash = _PathHash(pszOldPath);
    if (!_IndexFind(pList, pszOldPath, dwOldHash)) return;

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
    DIRLIST_GROUP* pOld = _IndexFind(pList, pszOldPath, dwOldHash);
    DIRLIST_GROUP* pNew = _IndexFind(pList, pszStored, dwNewHash);
    UINT iSlot = _GroupSlots(pOld)[0];
    BOOL bWasDir = _IsDirEntry(pList->apszItems[iSlot]);

    if (pNew == pOld) {
        // Same item under the equality rule: only the text and mark change.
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
    if (pOld->cSlots == 1) {
        _IndexDelete(pList->pIndex, pOld);
    } else {
        UINT* aiSlots = _GroupSlots(pOld);
        memmove(aiSlots, aiSlots + 1, (pOld->cSlots - 1) * sizeof(UINT));
        pOld->cSlots--;
        if (bWasDir) pOld->cDirs--;
    }
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = pszEntry;
    _IndexAdd(pList, nullptr, pszStored, dwNewHash, iSlot, bIsDir);
}

void RemoveItemFromDirList(DIRLIST* pList, LPCWSTR pszPath) {
    if (!pList) return;
    DIRLIST_GROUP* pGroup = _IndexFind(pList, pszPath, _PathHash(pszPath));
    if (!pGroup) return;
    UINT* aiSlots = _GroupSlots(pGroup);
    for (UINT j = 0; j < pGroup->cSlots; j++) {
        free(pList->apszItems[aiSlots[j]]);
        pList->apszItems[aiSlots[j]] = nullptr;
    }
    pList->cItems -= pGroup->cSlots;
    _IndexDelete(pList->pIndex, pGroup);
    _CompactIfSparse(pList);
}

BOOL DirListRemoveOne(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir) {
    if (!pList) return FALSE;
    DIRLIST_GROUP* pGroup = _IndexFind(pList, pszPath, _PathHash(pszPath));
    if (!pGroup) return FALSE;
    UINT* aiSlots = _GroupSlots(pGroup);
    // Slots ascend, so the first of the wanted mark is the first added; when
    // the counts say there is none, the group's first slot is of the other.
    UINT cWanted = bIsDir ? pGroup->cDirs : pGroup->cSlots - pGroup->cDirs;
    UINT j = 0;
    if (cWanted > 0) {
        while ((_IsDirEntry(pList->apszItems[aiSlots[j]]) != 0) != (bIsDir != 0)) j++;
    }
    UINT iSlot = aiSlots[j];
    BOOL bWasDir = _IsDirEntry(pList->apszItems[iSlot]);
    if (pGroup->cSlots == 1) {
        _IndexDelete(pList->pIndex, pGroup);
    } else {
        memmove(aiSlots + j, aiSlots + j + 1, (pGroup->cSlots - j - 1) * sizeof(UINT));
        pGroup->cSlots--;
        if (bWasDir) pGroup->cDirs--;
    }
    free(pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = nullptr;
    pList->cItems--;
    _CompactIfSparse(pList);
    return TRUE;
}

DIRLIST* MergeDirList(DIRLIST* pList, DIRLIST* pFrom) {
    if (!pFrom) return pList;
    if (!pList) return pFrom;
    for (UINT i = 0; i < pFrom->cSlots; i++) {
        WCHAR* pszEntry = pFrom->apszItems[i];
        if (!pszEntry) continue;
        // The entry changes hands; one that finds no room is dropped, as an
        // append that runs out of memory drops its path.
        if (!_AppendEntry(&pList, pszEntry)) free(pszEntry);
        pFrom->apszItems[i] = nullptr;
    }
    DestroyDirList(pFrom);
    return pList;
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
        free(pList->pIndex);
    }
    free(pList);
}

namespace {

// Appends the entries of the directory szDir (absolute, as listed) and, when
// bRecursive, those of its subdirectories depth first. Links are listed but
// never entered, so a link to an ancestor cannot make the walk loop. What is
// left out for length is said with the line the change processing writes for
// a path that does not fit, "over", so that nothing goes missing unsaid.
DIRLIST* _AppendEntries(DIRLIST* pList, const WCHAR* pszDir, BOOL bRecursive) {
    WCHAR szPattern[MAX_PATH];
    lstrcpynW(szPattern, pszDir, MAX_PATH);
    if (!PathAppendW(szPattern, L"*")) {
        // Not even the pattern fits, so no entry's path would: the directory
        // cannot be looked into, and its entries, if any, are left out.
        TraceLine("over");
        return pList;
    }

    WIN32_FIND_DATAW findData;
    HANDLE hFind = FindFirstFileW(szPattern, &findData);
    if (hFind == INVALID_HANDLE_VALUE) return pList;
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

        BOOL bIsDir = (findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        BOOL bIsLink = (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        pList = AddItemToDirList(pList, szPath, bIsDir);
        if (bRecursive && bIsDir && !bIsLink) pList = _AppendEntries(pList, szPath, bRecursive);
    } while (FindNextFileW(hFind, &findData));
    FindClose(hFind);
    return pList;
}

}  // namespace

DIRLIST* GetDirList(DIRLIST* pList, LPCWSTR pszDir, BOOL bRecursive) {
    WCHAR szDir[MAX_PATH];
    DWORD cchDir = GetFullPathNameW(pszDir, MAX_PATH, szDir, nullptr);
    // 0 is a failure and MAX_PATH or more the size it would have needed; in
    // neither case was the buffer written.
    if (cchDir == 0 || cchDir >= MAX_PATH || !PathIsDirectoryW(szDir)) {
        DestroyDirList(pList);
        return nullptr;
    }
    pList = AddItemToDirList(pList, szDir, TRUE);
    return _AppendEntries(pList, szDir, bRecursive);
}
