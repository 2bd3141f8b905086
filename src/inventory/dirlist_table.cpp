// The path table: from each path to the slots that hold it (see
// dirlist_internal.h). Hand-built rather than a standard map, as it names its
// paths through the entries and so keeps no second copy of them. The load
// stays below one half, so that probes stay short, and a deletion closes its
// gap, so that no probe ever stops short at a hole.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "inventory/dirlist_internal.h"

namespace {

void _GroupFree(DIRLIST_GROUP* pGroup) {
    if (pGroup->cHeap) free(pGroup->u.aiHeap);
    memset(pGroup, 0, sizeof(*pGroup));
}

// Inserts iSlot keeping the slots ascending; room must have been reserved.
void _GroupInsert(DIRLIST_GROUP* pGroup, UINT iSlot) {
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
}

// The free bucket where a group of this hash goes; the buckets must have one.
DIRLIST_GROUP* _FreeBucket(DIRLIST_GROUP* aBuckets, UINT cBuckets, DWORD dwHash) {
    UINT uMask = cBuckets - 1;
    UINT i = dwHash & uMask;
    while (aBuckets[i].cSlots != 0) i = (i + 1) & uMask;
    return &aBuckets[i];
}

// Releases a group and closes the gap it leaves (backward shift). Other
// groups may move.
void _TableDelete(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup) {
    _GroupFree(pGroup);
    pTable->cGroups--;
    UINT uMask = pTable->cBuckets - 1;
    UINT iHole = static_cast<UINT>(pGroup - pTable->aBuckets);
    for (UINT i = (iHole + 1) & uMask; pTable->aBuckets[i].cSlots != 0; i = (i + 1) & uMask) {
        UINT iHome = pTable->aBuckets[i].dwHash & uMask;
        // The group at i may fill the hole unless its home lies cyclically
        // in (hole, i], where a probe for it would never pass the hole.
        BOOL bStays = (iHole <= i) ? (iHole < iHome && iHome <= i) : (iHole < iHome || iHome <= i);
        if (bStays) continue;
        pTable->aBuckets[iHole] = pTable->aBuckets[i];
        memset(&pTable->aBuckets[i], 0, sizeof(DIRLIST_GROUP));
        iHole = i;
    }
}

}  // namespace

// FNV-1a over whole units in 64 bits (a unit, at most 21 bits, reaches every
// low bit of the product), then folded and mixed so that the low bits the
// table uses depend on all of it. The units hashed are the ones
// DirListPathsEqual compares, so equal paths hash alike by construction.
DWORD _PathHash(LPCWSTR pszPath) {
    uint64_t qwHash = 14695981039346656037ull;
    while (WCHAR wch = _NextFoldedUnit(&pszPath)) {
        qwHash = (qwHash ^ static_cast<uint32_t>(wch)) * 1099511628211ull;
    }
    DWORD dwHash = static_cast<DWORD>(qwHash ^ (qwHash >> 32));
    dwHash ^= dwHash >> 16;
    dwHash *= 0x85EBCA6Bu;
    dwHash ^= dwHash >> 13;
    dwHash *= 0xC2B2AE35u;
    dwHash ^= dwHash >> 16;
    return dwHash;
}

DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, WCHAR* const* apszItems, LPCWSTR pszPath,
                          DWORD dwHash) {
    if (pTable->cBuckets == 0) return nullptr;
    UINT uMask = pTable->cBuckets - 1;
    for (UINT i = dwHash & uMask;; i = (i + 1) & uMask) {
        DIRLIST_GROUP* pGroup = &pTable->aBuckets[i];
        if (pGroup->cSlots == 0) return nullptr;
        if (pGroup->dwHash == dwHash &&
            DirListPathsEqual(_EntryPath(apszItems[_GroupSlots(pGroup)[0]]), pszPath)) {
            return pGroup;
        }
    }
}

BOOL _TableReserve(DIRLIST_TABLE* pTable) {
    if (2 * (pTable->cGroups + 1) <= pTable->cBuckets) return TRUE;
    UINT cNew = pTable->cBuckets ? 2 * pTable->cBuckets : 16;
    if (cNew < pTable->cBuckets || cNew > 0x7FFFFFFFu / sizeof(DIRLIST_GROUP)) return FALSE;
    DIRLIST_GROUP* aNew = static_cast<DIRLIST_GROUP*>(calloc(cNew, sizeof(DIRLIST_GROUP)));
    if (!aNew) return FALSE;
    for (UINT i = 0; i < pTable->cBuckets; i++) {
        if (pTable->aBuckets[i].cSlots != 0) {
            *_FreeBucket(aNew, cNew, pTable->aBuckets[i].dwHash) = pTable->aBuckets[i];
        }
    }
    free(pTable->aBuckets);
    pTable->aBuckets = aNew;
    pTable->cBuckets = cNew;
    return TRUE;
}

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

void _TableAdd(DIRLIST_TABLE* pTable, WCHAR* const* apszItems, DIRLIST_GROUP* pGroup,
               LPCWSTR pszPath, DWORD dwHash, UINT iSlot) {
    if (!pGroup) pGroup = _TableFind(pTable, apszItems, pszPath, dwHash);
    if (pGroup) {
        _GroupInsert(pGroup, iSlot);
        return;
    }
    pGroup = _FreeBucket(pTable->aBuckets, pTable->cBuckets, dwHash);
    pGroup->dwHash = dwHash;
    pGroup->cSlots = 1;
    pGroup->cHeap = 0;
    pGroup->u.iOnly = iSlot;
    pTable->cGroups++;
}

void _GroupRemoveAt(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup, UINT j) {
    if (pGroup->cSlots == 1) {
        _TableDelete(pTable, pGroup);
        return;
    }
    UINT* aiSlots = _GroupSlots(pGroup);
    memmove(aiSlots + j, aiSlots + j + 1, (pGroup->cSlots - j - 1) * sizeof(UINT));
    pGroup->cSlots--;
}

void _TableRenumber(DIRLIST_TABLE* pTable, const UINT* aiNewSlot) {
    for (UINT i = 0; i < pTable->cBuckets; i++) {
        DIRLIST_GROUP* pGroup = &pTable->aBuckets[i];
        UINT* aiSlots = _GroupSlots(pGroup);
        for (UINT j = 0; j < pGroup->cSlots; j++) aiSlots[j] = aiNewSlot[aiSlots[j]];
    }
}

void _TableFree(DIRLIST_TABLE* pTable) {
    for (UINT i = 0; i < pTable->cBuckets; i++) _GroupFree(&pTable->aBuckets[i]);
    free(pTable->aBuckets);
    pTable->aBuckets = nullptr;
    pTable->cBuckets = 0;
    pTable->cGroups = 0;
}
