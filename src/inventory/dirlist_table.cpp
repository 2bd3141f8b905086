// The path table: from each path to the slots that hold it (see
// dirlist_internal.h). Hand-built rather than a standard map, as it names its
// paths through the entries and so keeps no second copy of them, and takes
// eight bytes a path where a node of a map takes several times that. The
// load stays below one half, so that probes stay short (and above an eighth
// once past the first buckets, so that a peak's buckets go back), and a
// deletion closes its gap, so that no probe ever stops short at a hole.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "inventory/dirlist_internal.h"

namespace {

// The free bucket where a group of this hash goes; the buckets must have one.
DIRLIST_GROUP* _FreeBucket(DIRLIST_GROUP* aBuckets, UINT cBuckets, DWORD dwHash) {
    UINT uMask = cBuckets - 1;
    UINT i = dwHash & uMask;
    while (aBuckets[i].iFirst != c_iNoSlot) i = (i + 1) & uMask;
    return &aBuckets[i];
}

void _ClearBuckets(DIRLIST_GROUP* aBuckets, UINT cBuckets) {
    for (UINT i = 0; i < cBuckets; i++) aBuckets[i] = DIRLIST_GROUP{0, c_iNoSlot};
}

// Moves every group into cNew buckets (a power of two with room for them
// all); the slots' links stay, as they name slots, not buckets. FALSE when
// memory runs out (table unchanged).
BOOL _Rehash(DIRLIST_TABLE* pTable, UINT cNew) {
    DIRLIST_GROUP* aNew = static_cast<DIRLIST_GROUP*>(malloc(cNew * sizeof(DIRLIST_GROUP)));
    if (!aNew) return FALSE;
    _ClearBuckets(aNew, cNew);
    for (UINT i = 0; i < pTable->cBuckets; i++) {
        if (pTable->aBuckets[i].iFirst != c_iNoSlot) {
            *_FreeBucket(aNew, cNew, pTable->aBuckets[i].dwHash) = pTable->aBuckets[i];
        }
    }
    free(pTable->aBuckets);
    pTable->aBuckets = aNew;
    pTable->cBuckets = cNew;
    return TRUE;
}

// Once the groups fill less than an eighth, the buckets left from a peak go
// back, down to a quarter full: far from the half that grows them again, and
// with room still for the group a reservation promised. Without the memory
// the buckets stay as they are.
void _ShrinkIfSparse(DIRLIST_TABLE* pTable) {
    if (pTable->cBuckets <= 64 || 8 * pTable->cGroups >= pTable->cBuckets) return;
    UINT cNew = pTable->cBuckets;
    while (cNew > 16 && 4 * pTable->cGroups <= cNew / 2) cNew /= 2;
    _Rehash(pTable, cNew);
}

// Frees a group's bucket and closes the gap it leaves (backward shift), then
// gives back the buckets of a peak. Other groups may move.
void _TableDelete(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup) {
    pGroup->iFirst = c_iNoSlot;
    pTable->cGroups--;
    UINT uMask = pTable->cBuckets - 1;
    UINT iHole = static_cast<UINT>(pGroup - pTable->aBuckets);
    for (UINT i = (iHole + 1) & uMask; pTable->aBuckets[i].iFirst != c_iNoSlot;
         i = (i + 1) & uMask) {
        UINT iHome = pTable->aBuckets[i].dwHash & uMask;
        // The group at i may fill the hole unless its home lies cyclically
        // in (hole, i], where a probe for it would never pass the hole.
        BOOL bStays = (iHole <= i) ? (iHole < iHome && iHome <= i) : (iHole < iHome || iHome <= i);
        if (bStays) continue;
        pTable->aBuckets[iHole] = pTable->aBuckets[i];
        pTable->aBuckets[i].iFirst = c_iNoSlot;
        iHole = i;
    }
    _ShrinkIfSparse(pTable);
}

template <typename CH>
DWORD _HashOf(const CH* pszPath) {
    uint64_t qwHash = _HashStart();
    while (WCHAR wch = _NextFoldedUnit(&pszPath)) qwHash = _HashStep(qwHash, wch);
    return _HashFinish(qwHash);
}

// Whether the kept path names the path looked up. Two packed paths of the
// same bytes are the same units, so strcmp's answer serves whenever it is
// yes; only texts that differ (a path spelt in another case, or a hash that
// collides) are read unit by unit.
BOOL _KeptIs(const char* pszKept, LPCWSTR pszPath) { return _PathsEqual(pszKept, pszPath); }
BOOL _KeptIs(const char* pszKept, const char* pszPath) {
    return strcmp(pszKept, pszPath) == 0 || _PathsEqual(pszKept, pszPath);
}

template <typename CH>
DIRLIST_GROUP* _FindOf(const DIRLIST_TABLE* pTable, char* const* apszItems, const CH* pszPath,
                       DWORD dwHash) {
    if (pTable->cBuckets == 0) return nullptr;
    UINT uMask = pTable->cBuckets - 1;
    for (UINT i = dwHash & uMask;; i = (i + 1) & uMask) {
        DIRLIST_GROUP* pGroup = &pTable->aBuckets[i];
        if (pGroup->iFirst == c_iNoSlot) return nullptr;
        if (pGroup->dwHash == dwHash && _KeptIs(_EntryPath(apszItems[pGroup->iFirst]), pszPath)) {
            return pGroup;
        }
    }
}

}  // namespace

DWORD _PathHash(LPCWSTR pszPath) { return _HashOf(pszPath); }
DWORD _PathHash(const char* pszPath) { return _HashOf(pszPath); }

DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, char* const* apszItems, LPCWSTR pszPath,
                          DWORD dwHash) {
    return _FindOf(pTable, apszItems, pszPath, dwHash);
}

DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, char* const* apszItems, const char* pszPath,
                          DWORD dwHash) {
    return _FindOf(pTable, apszItems, pszPath, dwHash);
}

BOOL _TableGrow(DIRLIST_TABLE* pTable) {
    UINT cNew = pTable->cBuckets ? 2 * pTable->cBuckets : 16;
    if (cNew < pTable->cBuckets || cNew > 0x7FFFFFFFu / sizeof(DIRLIST_GROUP)) return FALSE;
    return _Rehash(pTable, cNew);
}

BOOL _TableReserveFor(DIRLIST_TABLE* pTable, UINT cMore) {
    const uint64_t cNeeded = 2 * (static_cast<uint64_t>(pTable->cGroups) + cMore);
    if (cNeeded <= pTable->cBuckets) return TRUE;
    uint64_t cNew = pTable->cBuckets ? pTable->cBuckets : 16;
    while (cNew < cNeeded) cNew *= 2;
    if (cNew > 0x7FFFFFFFu / sizeof(DIRLIST_GROUP)) return FALSE;
    return _Rehash(pTable, static_cast<UINT>(cNew));
}

void _TableFileHeld(DIRLIST_TABLE* pTable, char* const* apszItems, UINT iFirst, UINT cSlots) {
    const UINT uMask = pTable->cBuckets - 1;
    // Regions of 64 buckets (eight cache lines): the held slots are put in
    // the order of their homes' regions by a counting pass, and filed so, a
    // run of them at a time, so that what orders them stays small (it would
    // otherwise be a slot number per entry, which the heap would keep).
    const UINT cRegionBits = 6;
    const UINT cRegions = (pTable->cBuckets >> cRegionBits) + 1;
    const UINT cRunMost = 65536;
    const UINT cRunRoom = cSlots - iFirst < cRunMost ? cSlots - iFirst : cRunMost;
    UINT* aiStart = static_cast<UINT*>(malloc((static_cast<size_t>(cRegions) + 1) * sizeof(UINT)));
    UINT* aiOrder = static_cast<UINT*>(malloc(static_cast<size_t>(cRunRoom) * sizeof(UINT)));
    const auto fnFile = [&](UINT iSlot) {
        _TableAdd(pTable, apszItems, nullptr, _EntryPath(apszItems[iSlot]), pTable->aiNext[iSlot],
                  iSlot);
    };
    const auto fnRegion = [&](UINT iSlot) {
        return (pTable->aiNext[iSlot] & uMask) >> cRegionBits;
    };
    if (!aiStart || !aiOrder) {
        // Without the room to order them, in slot order: the same filing.
        free(aiStart);
        free(aiOrder);
        for (UINT iSlot = iFirst; iSlot < cSlots; iSlot++) fnFile(iSlot);
        return;
    }
    // Runs in slot order, each in order of regions and stable within one:
    // the slots of one path are filed in their order, as their group keeps
    // them.
    for (UINT iRun = iFirst; iRun < cSlots;) {
        const UINT iEnd = cSlots - iRun < cRunRoom ? cSlots : iRun + cRunRoom;
        memset(aiStart, 0, (static_cast<size_t>(cRegions) + 1) * sizeof(UINT));
        for (UINT iSlot = iRun; iSlot < iEnd; iSlot++) aiStart[fnRegion(iSlot) + 1]++;
        for (UINT i = 1; i <= cRegions; i++) aiStart[i] += aiStart[i - 1];
        for (UINT iSlot = iRun; iSlot < iEnd; iSlot++) aiOrder[aiStart[fnRegion(iSlot)]++] = iSlot;
        for (UINT k = 0; k < iEnd - iRun; k++) fnFile(aiOrder[k]);
        iRun = iEnd;
    }
    free(aiStart);
    free(aiOrder);
}

BOOL _TableGrowSlots(DIRLIST_TABLE* pTable, UINT cSlots) {
    UINT cNew = pTable->cSlotRoom ? pTable->cSlotRoom : 16;
    while (cNew < cSlots && cNew <= 0x7FFFFFFFu / sizeof(UINT) / 2) cNew *= 2;
    if (cNew < cSlots) return FALSE;
    UINT* aiNew = static_cast<UINT*>(realloc(pTable->aiNext, cNew * sizeof(UINT)));
    if (!aiNew) return FALSE;
    pTable->aiNext = aiNew;
    pTable->cSlotRoom = cNew;
    return TRUE;
}

void _TableKeepSlots(DIRLIST_TABLE* pTable, UINT cSlots) {
    if (pTable->cSlotRoom <= 64 || cSlots > pTable->cSlotRoom / 4) return;
    const UINT cNew = cSlots < 8 ? 16 : 2 * cSlots;
    UINT* aiNew = static_cast<UINT*>(realloc(pTable->aiNext, cNew * sizeof(UINT)));
    if (!aiNew) return;
    pTable->aiNext = aiNew;
    pTable->cSlotRoom = cNew;
}

void _TableAddGroup(DIRLIST_TABLE* pTable, DWORD dwHash, UINT iSlot) {
    DIRLIST_GROUP* pGroup = _FreeBucket(pTable->aBuckets, pTable->cBuckets, dwHash);
    pGroup->dwHash = dwHash;
    pGroup->iFirst = iSlot;
    pTable->aiNext[iSlot] = c_iNoSlot;
    pTable->cGroups++;
}

void _TableAdd(DIRLIST_TABLE* pTable, char* const* apszItems, DIRLIST_GROUP* pGroup,
               const char* pszPath, DWORD dwHash, UINT iSlot) {
    if (!pGroup) pGroup = _TableFind(pTable, apszItems, pszPath, dwHash);
    if (!pGroup) {
        _TableAddGroup(pTable, dwHash, iSlot);
        return;
    }
    if (iSlot < pGroup->iFirst) {
        pTable->aiNext[iSlot] = pGroup->iFirst;
        pGroup->iFirst = iSlot;
        return;
    }
    UINT iBefore = pGroup->iFirst;
    while (pTable->aiNext[iBefore] != c_iNoSlot && pTable->aiNext[iBefore] < iSlot) {
        iBefore = pTable->aiNext[iBefore];
    }
    pTable->aiNext[iSlot] = pTable->aiNext[iBefore];
    pTable->aiNext[iBefore] = iSlot;
}

void _GroupRemove(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup, UINT iSlot) {
    if (pGroup->iFirst == iSlot) {
        pGroup->iFirst = pTable->aiNext[iSlot];
        if (pGroup->iFirst == c_iNoSlot) _TableDelete(pTable, pGroup);
        return;
    }
    UINT iBefore = pGroup->iFirst;
    while (pTable->aiNext[iBefore] != iSlot) iBefore = pTable->aiNext[iBefore];
    pTable->aiNext[iBefore] = pTable->aiNext[iSlot];
}

void _TableRenumber(DIRLIST_TABLE* pTable, const UINT* aiNewSlot, UINT cSlots) {
    for (UINT i = 0; i < pTable->cBuckets; i++) {
        DIRLIST_GROUP* pGroup = &pTable->aBuckets[i];
        if (pGroup->iFirst != c_iNoSlot) pGroup->iFirst = aiNewSlot[pGroup->iFirst];
    }
    // Ascending, a slot's new number is never above its old one, so each
    // link is read before its place is written over.
    for (UINT i = 0; i < cSlots; i++) {
        if (aiNewSlot[i] == c_iNoSlot) continue;
        const UINT iNext = pTable->aiNext[i];
        pTable->aiNext[aiNewSlot[i]] = iNext == c_iNoSlot ? c_iNoSlot : aiNewSlot[iNext];
    }
}

void _TableFree(DIRLIST_TABLE* pTable) {
    free(pTable->aBuckets);
    free(pTable->aiNext);
    *pTable = DIRLIST_TABLE();
}
