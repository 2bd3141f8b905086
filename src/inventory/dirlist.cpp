// The list operations: the entries in the order added, and the two parts of
// the index (dirlist_internal.h) kept in step with them. Each operation does
// everything that can fail before it touches the list, so that running out
// of memory leaves the list as it was. Removed entries leave a null slot
// until they are more than half of the slots; then the slots are squeezed
// (and the store's room is had again as dirlist_internal.h says), and the
// room that a peak left behind is given back.
#include "inventory/dirlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <utility>
#include <vector>

#include "inventory/dirlist_internal.h"

DIRLIST* s_pDirList = nullptr;

namespace {

DIRLIST_TABLE* _Table(const DIRLIST* pList) { return &pList->pIndex->table; }
DIRLIST_PARENTS* _Parents(const DIRLIST* pList) { return &pList->pIndex->parents; }
DIRLIST_STORE* _Store(const DIRLIST* pList) { return &pList->pIndex->store; }

// The group of the path, wide or packed, or null (also for a list without
// an index yet).
template <typename CH>
DIRLIST_GROUP* _Find(const DIRLIST* pList, const CH* pszPath, DWORD dwHash) {
    if (!pList->pIndex) return nullptr;
    return _TableFind(_Table(pList), pList->apszItems, pszPath, dwHash);
}

void _MakeEntry(LPCWSTR pszPath, BOOL bIsDir, DIRLIST_PACKED* pNew) {
    size_t cchPath = 0;
    pNew->cbEntry = _PackEntry(pszPath, bIsDir, pNew->szEntry, &cchPath, &pNew->dwHash);
    pNew->pszPath = pszPath;
    if (pszPath[cchPath] != L'\0') {
        memcpy(pNew->szKept, pszPath, cchPath * sizeof(WCHAR));
        pNew->szKept[cchPath] = L'\0';
        pNew->pszPath = pNew->szKept;
    }
}

// The path packed as a lookup takes it, from the two asked after last when
// it is one of them: a change asks after its path several times, in calls
// of its own (is it held, as which mark, then the rename or removal), and
// a rename after two. Null when the path is longer than an entry keeps,
// which no entry then holds. The mark is the caller's to set. The one asked
// after before stays as it was, so that a call may hold two.
DIRLIST_PACKED* _Recent(DIRLIST_INDEX* pIndex, LPCWSTR pszPath) {
    const size_t cchPath = wcsnlen(pszPath, MAX_PATH - 1);
    if (pszPath[cchPath] != L'\0') return nullptr;
    const UINT iLast = pIndex->iRecent;
    for (UINT k = 0; k < 2; k++) {
        DIRLIST_PACKED* pRecent = &pIndex->aRecent[iLast ^ k];
        // Names mostly differ at their end: the last unit is compared first.
        if (pRecent->cbEntry != 0 && pRecent->cchKept == cchPath &&
            (cchPath == 0 || pRecent->szKept[cchPath - 1] == pszPath[cchPath - 1]) &&
            wmemcmp(pRecent->szKept, pszPath, cchPath) == 0) {
            pIndex->iRecent = iLast ^ k;
            return pRecent;
        }
    }
    DIRLIST_PACKED* pNew = &pIndex->aRecent[iLast ^ 1];
    pNew->cbEntry = _PackUnits(pszPath, cchPath, FALSE, pNew->szEntry, &pNew->dwHash);
    pNew->cchKept = cchPath;
    memcpy(pNew->szKept, pszPath, (cchPath + 1) * sizeof(WCHAR));
    pNew->pszPath = pNew->szKept;
    pIndex->iRecent = iLast ^ 1;
    return pNew;
}

// The group of a path packed as _Recent packs it (null for one too long),
// or null.
DIRLIST_GROUP* _FindPacked(const DIRLIST* pList, const DIRLIST_PACKED* pPacked) {
    if (!pPacked) return nullptr;
    return _Find(pList, _EntryPath(pPacked->szEntry), pPacked->dwHash);
}

// The first slot of the group (in the order added) that uOwner holds with
// the mark bIsDir chooses, or with either when bAnyMark; c_iNoSlot when
// there is none.
UINT _GroupFindOwned(const DIRLIST* pList, const DIRLIST_GROUP* pGroup, UINT uOwner, BOOL bIsDir,
                     BOOL bAnyMark) {
    for (UINT iSlot = pGroup->iFirst; iSlot != c_iNoSlot; iSlot = _NextSlot(_Table(pList), iSlot)) {
        if (_OwnerOf(_Parents(pList), iSlot) != uOwner) continue;
        if (bAnyMark || (_IsDirEntry(pList->apszItems[iSlot]) != 0) == (bIsDir != 0)) return iSlot;
    }
    return c_iNoSlot;
}

// Appends a copy of the packed entry, of cbEntry bytes. FALSE when memory
// runs out: the list is as it was. *ppList may be null (the empty list).
// pszPath is the entry's path as wide units, for its parent to be filed by,
// and dwHash its hash.
// piParent, when given, is the number of the parent the entry is filed under,
// known beforehand (_ParentFor), and pszPath is not looked at. bAbsent says
// that the caller has just found the path in no group, so that it is not
// looked up again.
BOOL _AppendEntry(DIRLIST** ppList, const char* pszEntry, size_t cbEntry, LPCWSTR pszPath,
                  DWORD dwHash, UINT uOwner, const UINT* piParent = nullptr, BOOL bAbsent = FALSE) {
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
        if (cNew < pList->cCapacity || cNew > 0x7FFFFFFFu / sizeof(char*)) {
            bOk = FALSE;
        } else {
            char** apszNew = static_cast<char**>(realloc(pList->apszItems, cNew * sizeof(char*)));
            if (apszNew) {
                pList->apszItems = apszNew;
                pList->cCapacity = cNew;
            } else {
                bOk = FALSE;
            }
        }
    }
    const char* pszStored = _EntryPath(pszEntry);
    DIRLIST_GROUP* pGroup = nullptr;
    BOOL bHeld = FALSE;
    if (bOk) {
        if (!pList->pIndex) pList->pIndex = new DIRLIST_INDEX;
        bHeld = pList->pIndex->bHoldFiling;
        bOk = (bHeld || _TableReserve(_Table(pList))) &&
              _TableReserveSlots(_Table(pList), pList->cSlots + 1) &&
              _StoreReserve(_Store(pList), cbEntry);
    }
    if (bOk && !bHeld && !bAbsent) pGroup = _Find(pList, pszStored, dwHash);
    if (!bOk) {
        if (bFresh) DestroyDirList(pList);
        return FALSE;
    }
    UINT iSlot = pList->cSlots++;
    pList->apszItems[iSlot] = _StorePut(_Store(pList), pszEntry, cbEntry);
    pList->cItems++;
    if (bHeld) {
        _TableHoldHash(_Table(pList), iSlot, dwHash);
    } else if (pGroup) {
        _TableAdd(_Table(pList), pList->apszItems, pGroup, pszStored, dwHash, iSlot);
    } else {
        _TableAddGroup(_Table(pList), dwHash, iSlot);
    }
    if (piParent) {
        _LinkSlotTo(_Parents(pList), iSlot, *piParent);
    } else {
        _LinkSlot(_Parents(pList), iSlot, pszPath, uOwner);
    }
    *ppList = pList;
    return TRUE;
}

// Squeezes the removed slots out once they are more than half of all slots,
// so that removals cost amortised constant time and the slots stay dense,
// and the store's waste once it is more than what is live. Slot numbers
// fall monotonically, so every group stays ascending.
void _CompactIfSparse(DIRLIST* pList) {
    if (!pList->pIndex) return;
    _StoreSqueezeIfWasteful(_Store(pList), pList->apszItems, pList->cSlots);
    UINT cRemoved = pList->cSlots - pList->cItems;
    if (cRemoved == 0 || 2 * cRemoved <= pList->cSlots) return;
    UINT* aiNewSlot = static_cast<UINT*>(malloc(pList->cSlots * sizeof(UINT)));
    if (!aiNewSlot) return;  // stays sparse; a later removal tries again
    const UINT cSlots = pList->cSlots;
    UINT cLive = 0;
    for (UINT i = 0; i < cSlots; i++) {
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
    _TableRenumber(_Table(pList), aiNewSlot, cSlots);
    free(aiNewSlot);
    // Room left from a peak goes back too, keeping twice what is held; a
    // shrink that cannot be had keeps the room there is.
    if (pList->cCapacity > 64 && cLive <= pList->cCapacity / 4) {
        const UINT cNew = cLive < 8 ? 16 : 2 * cLive;
        char** apszNew = static_cast<char**>(realloc(pList->apszItems, cNew * sizeof(char*)));
        if (apszNew) {
            pList->apszItems = apszNew;
            pList->cCapacity = cNew;
        }
    }
    _TableKeepSlots(_Table(pList), cLive);
}

// Takes the slot, one of the group's (the path's), out of the list, without
// squeezing the slots: the slot numbers a caller holds stay valid until it
// calls _CompactIfSparse.
void _DropSlot(DIRLIST* pList, DIRLIST_GROUP* pGroup, UINT iSlot) {
    _UnlinkSlot(_Parents(pList), iSlot);
    _GroupRemove(_Table(pList), pGroup, iSlot);
    _StoreForget(_Store(pList), pList->apszItems[iSlot]);
    pList->apszItems[iSlot] = nullptr;
    pList->cItems--;
}

// The group that holds the live slot iSlot, whose path hashes to dwHash.
DIRLIST_GROUP* _GroupOfSlot(const DIRLIST* pList, UINT iSlot, DWORD dwHash) {
    return _Find(pList, _EntryPath(pList->apszItems[iSlot]), dwHash);
}

// Puts a copy of the new entry in the live slot iSlot (whose path hashes
// to dwOldHash, and whose group is pOld when the caller has it, else null)
// in place of its entry, filed under its new path and parent. FALSE, the
// slot as it was, when memory runs out. The old entry's room is waste until
// the store is squeezed (_CompactIfSparse).
BOOL _RewriteSlot(DIRLIST* pList, UINT iSlot, DWORD dwOldHash, DIRLIST_GROUP* pOld,
                  const DIRLIST_PACKED* pNewEntry) {
    // What is compared: the path as it is kept.
    const char* pszStored = _EntryPath(pNewEntry->szEntry);
    const DWORD dwNewHash = pNewEntry->dwHash;
    const UINT cBuckets = _Table(pList)->cBuckets;
    if (!_TableReserve(_Table(pList)) || !_StoreReserve(_Store(pList), pNewEntry->cbEntry)) {
        return FALSE;
    }
    // Buckets grown for the reservation hold every group elsewhere.
    if (!pOld || _Table(pList)->cBuckets != cBuckets) pOld = _GroupOfSlot(pList, iSlot, dwOldHash);
    DIRLIST_GROUP* pNew = _Find(pList, pszStored, dwNewHash);
    _StoreForget(_Store(pList), pList->apszItems[iSlot]);
    if (pNew == pOld) {
        // Same item under the equality rule: only the text and mark change
        // (the parent, compared the same way, stays).
        pList->apszItems[iSlot] = _StorePut(_Store(pList), pNewEntry->szEntry, pNewEntry->cbEntry);
        return TRUE;
    }
    DIRLIST_PARENTS* pParents = _Parents(pList);
    const UINT iOldParent = pParents->vecSlots[iSlot].iParent;
    const UINT iNewParent =
        _ParentFor(pParents, pNewEntry->pszPath, pParents->vecParents[iOldParent].uOwner);
    // Take the slot out of its old group while the old entry still names
    // that group. Deleting the group, when the slot was its last, may move
    // pNew: then it is looked up again once the slot holds its new entry.
    const BOOL bOldGoes = pOld->iFirst == iSlot && _NextSlot(_Table(pList), iSlot) == c_iNoSlot;
    _GroupRemove(_Table(pList), pOld, iSlot);
    pList->apszItems[iSlot] = _StorePut(_Store(pList), pNewEntry->szEntry, pNewEntry->cbEntry);
    if (!pNew) {
        _TableAddGroup(_Table(pList), dwNewHash, iSlot);
    } else {
        _TableAdd(_Table(pList), pList->apszItems, bOldGoes ? nullptr : pNew, pszStored, dwNewHash,
                  iSlot);
    }
    // A rename within its directory keeps its place among the parent's.
    if (iNewParent != iOldParent) {
        _UnlinkSlot(pParents, iSlot);
        _LinkSlotTo(pParents, iSlot, iNewParent);
    }
    return TRUE;
}

// The slots of what uOwner holds beneath pszDir, each directory's children
// after it and before its next sibling. Every entry is looked into, of
// either mark: what lies beneath a path goes with it whatever the path was
// last known as.
// *pvecEntries is replaced with their entries, in the same order: each
// path is unpacked once, as a child, and serves to look into it too.
std::vector<UINT> _DescendantSlots(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner,
                                   std::vector<DIRLIST_ENTRY>* pvecEntries) {
    std::vector<UINT> vecSlots;
    pvecEntries->clear();
    if (!pList || !pList->pIndex) return vecSlots;
    struct PENDING {
        UINT iSlot;
        DIRLIST_ENTRY entry;
    };
    std::vector<PENDING> vecPending;
    std::vector<DIRLIST_ENTRY> vecChildEntries;
    const auto pushChildren = [&](LPCWSTR pszParent) {
        vecChildEntries.clear();
        const std::vector<UINT> vecChildren =
            _ChildSlots(_Parents(pList), pList->apszItems, pszParent, uOwner, &vecChildEntries);
        for (size_t k = vecChildren.size(); k-- > 0;) {
            vecPending.push_back({vecChildren[k], std::move(vecChildEntries[k])});
        }
    };
    pushChildren(pszDir);
    while (!vecPending.empty()) {
        PENDING pending = std::move(vecPending.back());
        vecPending.pop_back();
        vecSlots.push_back(pending.iSlot);
        pushChildren(pending.entry.strPath.c_str());
        pvecEntries->push_back(std::move(pending.entry));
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
BOOL DirListPathsEqual(LPCWSTR psz1, LPCWSTR psz2) { return _PathsEqual(psz1, psz2); }

std::wstring DirListFoldedPath(LPCWSTR pszPath) {
    std::wstring strFolded;
    strFolded.reserve(wcslen(pszPath));
    while (WCHAR wch = _NextFoldedUnit(&pszPath)) strFolded.push_back(wch);
    return strFolded;
}

namespace {

// Packs units cch to cchEnd - 1 of pszPath (none of them 0) after the cb
// bytes at pszEntry, and hashes them on from *pqwHash; the bytes then
// written. Four at a time while they are ASCII, each still folded and
// hashed on its own, and packed as its own byte.
size_t _PackRun(LPCWSTR pszPath, size_t cch, size_t cchEnd, char* pszEntry, size_t cb,
                uint64_t* pqwHash) {
    uint64_t qwHash = *pqwHash;
    for (; cch + 4 <= cchEnd; cch += 4) {
        const UINT u0 = pszPath[cch], u1 = pszPath[cch + 1], u2 = pszPath[cch + 2],
                   u3 = pszPath[cch + 3];
        if ((u0 | u1 | u2 | u3) >= 0x80u) break;
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(static_cast<WCHAR>(u0)));
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(static_cast<WCHAR>(u1)));
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(static_cast<WCHAR>(u2)));
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(static_cast<WCHAR>(u3)));
        pszEntry[cb] = static_cast<char>(u0);
        pszEntry[cb + 1] = static_cast<char>(u1);
        pszEntry[cb + 2] = static_cast<char>(u2);
        pszEntry[cb + 3] = static_cast<char>(u3);
        cb += 4;
    }
    for (; cch < cchEnd; cch++) {
        const WCHAR wch = pszPath[cch];
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(wch));
        cb += _PackUnit(wch, pszEntry + cb);
    }
    *pqwHash = qwHash;
    return cb;
}

}  // namespace

size_t _PackEntry(LPCWSTR pszPath, BOOL bIsDir, char* pszEntry, size_t* pcchPath, DWORD* pdwHash) {
    // The units kept are found first, so that they can be read ahead of
    // the terminator.
    *pcchPath = wcsnlen(pszPath, MAX_PATH - 1);
    return _PackUnits(pszPath, *pcchPath, bIsDir, pszEntry, pdwHash);
}

size_t _PackUnits(LPCWSTR pszPath, size_t cchKept, BOOL bIsDir, char* pszEntry, DWORD* pdwHash) {
    pszEntry[0] = static_cast<char>(bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM);
    uint64_t qwHash = _HashStart();
    size_t cb = _PackRun(pszPath, 0, cchKept, pszEntry, 1, &qwHash);
    pszEntry[cb++] = '\0';
    *pdwHash = _HashFinish(qwHash);
    return cb;
}

BOOL _HoldFiling(DIRLIST* pList) {
    if (!pList || !pList->pIndex || pList->pIndex->bHoldFiling) return FALSE;
    pList->pIndex->bHoldFiling = TRUE;
    pList->pIndex->iFirstHeld = pList->cSlots;
    return TRUE;
}

void _FileHeld(DIRLIST* pList) {
    DIRLIST_INDEX* pIndex = pList ? pList->pIndex : nullptr;
    if (!pIndex || !pIndex->bHoldFiling) return;
    pIndex->bHoldFiling = FALSE;
    const UINT iFirst = pIndex->iFirstHeld;
    const UINT cSlots = pList->cSlots;
    if (iFirst >= cSlots) return;
    DIRLIST_TABLE* pTable = _Table(pList);
    if (_TableReserveFor(pTable, cSlots - iFirst)) {
        _TableFileHeld(pTable, pList->apszItems, iFirst, cSlots);
        return;
    }
    // No room for them all at once: one at a time, as they were appended.
    for (UINT iSlot = iFirst; iSlot < cSlots; iSlot++) {
        if (_TableReserve(pTable)) {
            _TableAdd(pTable, pList->apszItems, nullptr, _EntryPath(pList->apszItems[iSlot]),
                      pTable->aiNext[iSlot], iSlot);
            continue;
        }
        _UnlinkSlot(_Parents(pList), iSlot);
        _StoreForget(_Store(pList), pList->apszItems[iSlot]);
        pList->apszItems[iSlot] = nullptr;
        pList->cItems--;
    }
}

void _StartLead(DIRLIST_LEAD* pLead, LPCWSTR pszLead, size_t cchLead) {
    size_t cb = 1;
    uint64_t qwHash = _HashStart();
    for (size_t cch = 0; cch < cchLead; cch++) {
        qwHash = _HashStep(qwHash, PlatformFoldNameUnit(pszLead[cch]));
        cb += _PackUnit(pszLead[cch], pLead->szEntry + cb);
    }
    pLead->cbLead = cb;
    pLead->cchLead = cchLead;
    pLead->qwHash = qwHash;
    pLead->bFiled = FALSE;
}

DIRLIST* _AddLeadItem(DIRLIST* pList, DIRLIST_LEAD* pLead, LPCWSTR pszPath, size_t cchPath,
                      BOOL bIsDir) {
    // The parent is found in the list's index, which its first entry makes.
    if (!pList || !pList->pIndex) return AddItemToDirList(pList, pszPath, bIsDir);
    char* pszEntry = pLead->szEntry;
    pszEntry[0] = static_cast<char>(bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM);
    size_t cb = pLead->cbLead;
    uint64_t qwHash = pLead->qwHash;
    // Cut where _PackEntry cuts, though the caller's path fits.
    if (cchPath > MAX_PATH - 1) cchPath = MAX_PATH - 1;
    cb = _PackRun(pszPath, pLead->cchLead, cchPath, pszEntry, cb, &qwHash);
    pszEntry[cb++] = '\0';
    if (!pLead->bFiled) {
        pLead->iParent = _ParentFor(_Parents(pList), pszPath, 0);
        pLead->bFiled = TRUE;
    }
    _AppendEntry(&pList, pszEntry, cb, pszPath, _HashFinish(qwHash), 0, &pLead->iParent);
    return pList;
}

size_t _UnpackPath(const char* pszPacked, WCHAR* szPath) {
    // ASCII, a byte a unit, is nearly every path's every unit: eight bytes
    // at a time are widened while all eight are, then one at a time.
    const size_t cb = strlen(pszPacked);
    size_t cch = 0;
    while (cch + 8 <= cb) {
        uint64_t qwBytes;
        memcpy(&qwBytes, pszPacked, sizeof(qwBytes));
        if (qwBytes & 0x8080808080808080ull) break;
        const unsigned char* pb = reinterpret_cast<const unsigned char*>(pszPacked);
        WCHAR* pwch = szPath + cch;
        pwch[0] = pb[0];
        pwch[1] = pb[1];
        pwch[2] = pb[2];
        pwch[3] = pb[3];
        pwch[4] = pb[4];
        pwch[5] = pb[5];
        pwch[6] = pb[6];
        pwch[7] = pb[7];
        pszPacked += 8;
        cch += 8;
    }
    for (;;) {
        const unsigned char bUnit = static_cast<unsigned char>(*pszPacked);
        if (bUnit - 1u < 0x7Fu) {
            szPath[cch++] = static_cast<WCHAR>(bUnit);
            pszPacked++;
            continue;
        }
        if (bUnit == 0) break;
        szPath[cch++] = _UnpackUnit(&pszPacked);
    }
    szPath[cch] = L'\0';
    return cch;
}

DIRLIST_ENTRY _EntryOf(const char* pszEntry) {
    WCHAR szPath[MAX_PATH];
    const size_t cch = _UnpackPath(_EntryPath(pszEntry), szPath);
    return DIRLIST_ENTRY{std::wstring(szPath, cch), _IsDirEntry(pszEntry)};
}

BOOL DIRLIST::Contains(LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) const {
    if (!pIndex) return FALSE;
    DIRLIST_GROUP* pGroup = _FindPacked(this, _Recent(pIndex, pszPath));
    if (!pGroup) return FALSE;
    return _GroupFindOwned(this, pGroup, uOwner, bIsDir, FALSE) != c_iNoSlot;
}

DIRLIST* AddItemToDirList(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    DIRLIST_PACKED entry;
    _MakeEntry(pszPath, bIsDir, &entry);
    _AppendEntry(&pList, entry.szEntry, entry.cbEntry, entry.pszPath, entry.dwHash, uOwner);
    return pList;
}

DIRLIST* DirListReplaceItem(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    // The path as given, as DirListRemoveOne looks it up: a path cut to fit
    // is another one, which no entry holds.
    DIRLIST_PACKED* pPacked = pList && pList->pIndex ? _Recent(pList->pIndex, pszPath) : nullptr;
    if (!pPacked) return AddItemToDirList(pList, pszPath, bIsDir, uOwner);
    // Found in no group, the path is filed without a second look.
    BOOL bAbsent = FALSE;
    BOOL bDropped = FALSE;
    // A group left empty goes with its last slot: it is looked up anew.
    for (;;) {
        DIRLIST_GROUP* pGroup = _FindPacked(pList, pPacked);
        if (!pGroup) {
            bAbsent = TRUE;
            break;
        }
        const UINT iSlot = _GroupFindOwned(pList, pGroup, uOwner, FALSE, TRUE);
        if (iSlot == c_iNoSlot) break;
        _DropSlot(pList, pGroup, iSlot);
        bDropped = TRUE;
    }
    if (bDropped) _CompactIfSparse(pList);
    pPacked->szEntry[0] = static_cast<char>(bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM);
    _AppendEntry(&pList, pPacked->szEntry, pPacked->cbEntry, pPacked->pszPath, pPacked->dwHash,
                 uOwner, nullptr, bAbsent);
    return pList;
}

void DirListRename(DIRLIST* pList, LPCWSTR pszOldPath, LPCWSTR pszNewPath, BOOL bIsDir,
                   UINT uOwner) {
    if (!pList || !pList->pIndex) return;
    const DIRLIST_PACKED* pOldPacked = _Recent(pList->pIndex, pszOldPath);
    DIRLIST_GROUP* pOld = _FindPacked(pList, pOldPacked);
    if (!pOld) return;
    const UINT iSlot = _GroupFindOwned(pList, pOld, uOwner, FALSE, TRUE);
    if (iSlot == c_iNoSlot) return;
    // The new path packed among the recent ones (the old one stays there),
    // or on its own when it is cut to fit.
    DIRLIST_PACKED* pNewPacked = _Recent(pList->pIndex, pszNewPath);
    DIRLIST_PACKED entry;
    if (pNewPacked) {
        pNewPacked->szEntry[0] = static_cast<char>(bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM);
    } else {
        _MakeEntry(pszNewPath, bIsDir, &entry);
        pNewPacked = &entry;
    }
    _RewriteSlot(pList, iSlot, pOldPacked->dwHash, pOld, pNewPacked);
    _CompactIfSparse(pList);
}

BOOL DirListRemoveOne(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner) {
    if (!pList || !pList->pIndex) return FALSE;
    DIRLIST_GROUP* pGroup = _FindPacked(pList, _Recent(pList->pIndex, pszPath));
    if (!pGroup) return FALSE;
    // Slots ascend, so the first found is the first added.
    UINT iSlot = _GroupFindOwned(pList, pGroup, uOwner, bIsDir, FALSE);
    if (iSlot == c_iNoSlot) iSlot = _GroupFindOwned(pList, pGroup, uOwner, FALSE, TRUE);
    if (iSlot == c_iNoSlot) return FALSE;
    _DropSlot(pList, pGroup, iSlot);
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
    WCHAR szPath[MAX_PATH];
    for (UINT i = 0; i < pFrom->cSlots; i++) {
        const char* pszEntry = pFrom->apszItems[i];
        if (!pszEntry) continue;
        // One that finds no room is dropped, as an append that runs out of
        // memory drops its path.
        _UnpackPath(_EntryPath(pszEntry), szPath);
        _AppendEntry(&pList, pszEntry, strlen(pszEntry) + 1, szPath, _PathHash(szPath), uOwner);
    }
    DestroyDirList(pFrom);
    return pList;
}

std::vector<DIRLIST_ENTRY> DirListEntries(const DIRLIST* pList) {
    std::vector<DIRLIST_ENTRY> vecEntries;
    if (!pList) return vecEntries;
    vecEntries.reserve(pList->cItems);
    for (UINT i = 0; i < pList->cSlots; i++) {
        if (pList->apszItems[i]) vecEntries.push_back(_EntryOf(pList->apszItems[i]));
    }
    return vecEntries;
}

std::vector<DIRLIST_ENTRY> DirListChildren(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<DIRLIST_ENTRY> vecChildren;
    if (!pList || !pList->pIndex) return vecChildren;
    _ChildSlots(_Parents(pList), pList->apszItems, pszDir, uOwner, &vecChildren);
    return vecChildren;
}

std::vector<DIRLIST_ENTRY> DirListDescendants(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<DIRLIST_ENTRY> vecEntries;
    _DescendantSlots(pList, pszDir, uOwner, &vecEntries);
    return vecEntries;
}

UINT DirListMoveTree(DIRLIST* pList, LPCWSTR pszOldDir, LPCWSTR pszNewDir, UINT uOwner) {
    UINT cDropped = 0;
    std::vector<DIRLIST_ENTRY> vecEntries;
    const std::vector<UINT> vecSlots = _DescendantSlots(pList, pszOldDir, uOwner, &vecEntries);
    for (size_t k = 0; k < vecSlots.size(); k++) {
        const UINT iSlot = vecSlots[k];
        LPCWSTR pszOld = vecEntries[k].strPath.c_str();
        const DWORD dwOldHash = _PathHash(pszOld);
        WCHAR szNew[MAX_PATH];
        lstrcpynW(szNew, pszNewDir, MAX_PATH);
        if (PathAppendW(szNew, _TailBeneath(pszOld, pszOldDir))) {
            DIRLIST_PACKED entry;
            _MakeEntry(szNew, vecEntries[k].bIsDir, &entry);
            if (_RewriteSlot(pList, iSlot, dwOldHash, nullptr, &entry)) continue;
        }
        // A path cut short would name another item: the entry goes.
        _DropSlot(pList, _GroupOfSlot(pList, iSlot, dwOldHash), iSlot);
        cDropped++;
    }
    if (pList) _CompactIfSparse(pList);
    return cDropped;
}

UINT DirListRemoveTree(DIRLIST* pList, LPCWSTR pszDir, UINT uOwner) {
    std::vector<DIRLIST_ENTRY> vecEntries;
    const std::vector<UINT> vecSlots = _DescendantSlots(pList, pszDir, uOwner, &vecEntries);
    for (size_t k = 0; k < vecSlots.size(); k++) {
        const UINT iSlot = vecSlots[k];
        _DropSlot(pList, _GroupOfSlot(pList, iSlot, _PathHash(vecEntries[k].strPath.c_str())),
                  iSlot);
    }
    if (!vecSlots.empty()) _CompactIfSparse(pList);
    return static_cast<UINT>(vecSlots.size());
}

void DestroyDirList(DIRLIST* pList) {
    if (!pList) return;
    free(pList->apszItems);
    if (pList->pIndex) {
        _TableFree(_Table(pList));
        _StoreFree(_Store(pList));
        delete pList->pIndex;
    }
    free(pList);
}
