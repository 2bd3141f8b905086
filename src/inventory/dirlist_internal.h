// The inventory's parts, declared for one another and for the module's own
// tests; nothing outside src/inventory includes this.
//
// A list is its entries in the order added (DIRLIST::apszItems, each the mark
// and then the path, packed as below) and an index of two parts, each in a
// file of its own:
// - the path table (dirlist_table.cpp): from each path, under the equality
//   rule, to the slots that hold it;
// - the parent index (dirlist_parents.cpp): from each owner and directory to
//   the slots of the entries directly inside it;
// and the store the entries are kept in (dirlist_store.cpp).
// dirlist.cpp keeps the entries and both parts in step (the public list
// operations); dirlist_listing.cpp reads directories into a list and prints
// one. Every part follows the list's rule: one thread at a time.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "inventory/dirlist.h"

// An entry as the list keeps it (DIRLIST::apszItems): the mark, then the
// path's units, each packed as UTF-8 packs a code point (one byte for ASCII,
// up to three for a 16-bit unit, longer forms for wider ones), then a zero
// byte. Every unit is packed on its own, surrogates and values no code point
// has included, so that any path unpacks to exactly the units it was given:
// a 28-unit path takes 30 bytes where it took 120 as wide units. The marks
// are ASCII, so an entry's first byte is its mark.
const size_t c_cbMaxPackedUnit = sizeof(WCHAR) == 2 ? 3 : 7;
// Room for an entry of the longest path kept (MAX_PATH - 1 units).
const size_t c_cbMaxEntry = 1 + (MAX_PATH - 1) * c_cbMaxPackedUnit + 1;

// The unit packed at *ppsz, which then stands past it; 0 at the terminator,
// where it stays.
inline WCHAR _UnpackUnit(const char** ppsz) {
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(*ppsz);
    const unsigned bLead = pb[0];
    if (bLead < 0x80) {
        if (bLead != 0) ++*ppsz;
        return static_cast<WCHAR>(bLead);
    }
    UINT cbMore = 1;
    while (cbMore < 6 && (bLead & (0x40u >> cbMore))) cbMore++;
    uint64_t qwUnit = bLead & (0x3Fu >> cbMore);
    for (UINT i = 1; i <= cbMore; i++) qwUnit = (qwUnit << 6) | (pb[i] & 0x3Fu);
    *ppsz += 1 + cbMore;
    return static_cast<WCHAR>(static_cast<uint32_t>(qwUnit));
}

// Packs one unit (not 0) at pb; the bytes written.
inline size_t _PackUnit(WCHAR wch, char* psz) {
    const uint32_t uUnit = static_cast<uint32_t>(wch);
    unsigned char* pb = reinterpret_cast<unsigned char*>(psz);
    if (uUnit < 0x80) {
        pb[0] = static_cast<unsigned char>(uUnit);
        return 1;
    }
    // The payload bits of a lead and cbMore continuation bytes: 11, 16, 21,
    // 26, 31 and, behind the lead 0xFE, 36.
    size_t cbMore = 1;
    while (cbMore < 6 && (static_cast<uint64_t>(uUnit) >> (5 * cbMore + 6)) != 0) cbMore++;
    pb[0] = static_cast<unsigned char>((0xFF00u >> (cbMore + 1)) |
                                       (static_cast<uint64_t>(uUnit) >> (6 * cbMore)));
    for (size_t i = cbMore; i >= 1; i--) {
        pb[cbMore + 1 - i] = static_cast<unsigned char>(0x80u | ((uUnit >> (6 * (i - 1))) & 0x3Fu));
    }
    return 1 + cbMore;
}

// The one reading of a path under the equality rule (DirListPathsEqual): the
// folded unit at *ppszPath, which then stands past it; 0 for the terminator,
// after which the caller reads no further. Every comparison, hash and key of
// paths reads them so, wide or packed alike.
inline WCHAR _NextFoldedUnit(LPCWSTR* ppszPath) {
    const WCHAR wch = *(*ppszPath)++;
    return wch == L'\0' ? L'\0' : PlatformFoldNameUnit(wch);
}

inline WCHAR _NextFoldedUnit(const char** ppszPath) {
    const WCHAR wch = _UnpackUnit(ppszPath);
    return wch == L'\0' ? L'\0' : PlatformFoldNameUnit(wch);
}

// Non-zero when the two paths, wide or packed, are equal under the rule.
template <typename CH1, typename CH2>
BOOL _PathsEqual(const CH1* psz1, const CH2* psz2) {
    for (;;) {
        const WCHAR wch1 = _NextFoldedUnit(&psz1);
        if (wch1 != _NextFoldedUnit(&psz2)) return FALSE;
        if (wch1 == L'\0') return TRUE;
    }
}

// Non-zero when the cb bytes at psz (none of them 0) are all ASCII: a
// packed text that is its own units, a byte each. Eight at a time.
inline BOOL _IsAscii(const char* psz, size_t cb) {
    uint64_t qwBits = 0;
    size_t ib = 0;
    for (; ib + 8 <= cb; ib += 8) {
        uint64_t qwBytes;
        memcpy(&qwBytes, psz + ib, sizeof(qwBytes));
        qwBits |= qwBytes;
    }
    for (; ib < cb; ib++) qwBits |= static_cast<unsigned char>(psz[ib]);
    return (qwBits & 0x8080808080808080ull) == 0;
}

// The packed path an entry holds, after its mark.
inline const char* _EntryPath(const char* pszEntry) { return pszEntry + 1; }

inline BOOL _IsDirEntry(const char* pszEntry) {
    return static_cast<WCHAR>(pszEntry[0]) == DIRLIST_MARK_DIR;
}

// FNV-1a over whole folded units in 64 bits (a unit, at most 21 bits for a
// code point, reaches every low bit of the product), then folded and mixed
// so that the low bits the table uses depend on all of it. The units hashed
// are the ones DirListPathsEqual compares, so equal paths hash alike by
// construction, whether they are read wide or packed.
inline uint64_t _HashStart() { return 14695981039346656037ull; }

inline uint64_t _HashStep(uint64_t qwHash, WCHAR wchFolded) {
    return (qwHash ^ static_cast<uint32_t>(wchFolded)) * 1099511628211ull;
}

inline DWORD _HashFinish(uint64_t qwHash) {
    DWORD dwHash = static_cast<DWORD>(qwHash ^ (qwHash >> 32));
    dwHash ^= dwHash >> 16;
    dwHash *= 0x85EBCA6Bu;
    dwHash ^= dwHash >> 13;
    dwHash *= 0xC2B2AE35u;
    dwHash ^= dwHash >> 16;
    return dwHash;
}

// Packs the mark and at most MAX_PATH - 1 units of pszPath into
// pszEntry (c_cbMaxEntry bytes); the bytes written, the terminator
// included. *pcchPath is how many units of the path were taken, and
// *pdwHash the hash of the path kept (_PathHash's), worked out on the way.
size_t _PackEntry(LPCWSTR pszPath, BOOL bIsDir, char* pszEntry, size_t* pcchPath, DWORD* pdwHash);

// _PackEntry of a path whose first cchKept units (at most MAX_PATH - 1,
// none of them 0) are what the entry keeps.
size_t _PackUnits(LPCWSTR pszPath, size_t cchKept, BOOL bIsDir, char* pszEntry, DWORD* pdwHash);

// The entries of one directory as a listing adds them: each path is the
// lead (the directory and the separator that a join of it and a name puts
// between them) and then a name, so the lead is packed, hashed and its
// entries' parent found once, and each entry costs only its name. A lead
// serves one list, which only grows while the lead is in use (its parent's
// number stays valid so).
struct DIRLIST_LEAD {
    char szEntry[c_cbMaxEntry];  // the mark's byte, the lead packed, then each name in turn
    size_t cbLead;               // the bytes of szEntry before the name
    size_t cchLead;              // the lead's units
    uint64_t qwHash;             // the hash (_HashStep's) of the lead's units
    BOOL bFiled;                 // iParent is known
    UINT iParent;
};

// Starts *pLead for the paths whose first cchLead units are pszLead's.
void _StartLead(DIRLIST_LEAD* pLead, LPCWSTR pszLead, size_t cchLead);

// AddItemToDirList(pList, pszPath, bIsDir) for a path of cchPath units (at
// most MAX_PATH - 1) that is the lead and then a name that the parent's
// lookup takes as a name (no separator in it): the same entry, hash and
// parent, at the cost of the name alone.
DIRLIST* _AddLeadItem(DIRLIST* pList, DIRLIST_LEAD* pLead, LPCWSTR pszPath, size_t cchPath,
                      BOOL bIsDir);

// Unpacks the path (at most MAX_PATH - 1 units) into szPath, which has
// MAX_PATH units; the units written, the terminator left out.
size_t _UnpackPath(const char* pszPacked, WCHAR* szPath);

// The entry as callers are handed it.
DIRLIST_ENTRY _EntryOf(const char* pszEntry);

// The path table: open addressing with linear probes over buckets, one per
// distinct path, each holding that path's hash and the first of its live
// slots (in the order added); the others follow from slot to slot, each
// slot naming the next of its path (aiNext, ascending). So a lookup is one
// probe however many duplicates a path has, and the first match of a rename
// is the bucket's slot. A bucket names its path through its first slot's
// entry (apszItems, passed to each call), so that no second copy of the
// paths is kept: a bucket must never point at a freed or rewritten entry
// while it is still looked up. Eight bytes a bucket and four a slot.
const UINT c_iNoSlot = 0xFFFFFFFFu;

struct DIRLIST_GROUP {
    DWORD dwHash;
    UINT iFirst;  // c_iNoSlot marks a free bucket
};

struct DIRLIST_TABLE {
    UINT cGroups = 0;
    UINT cBuckets = 0;  // a power of two, or 0 before the first entry
    DIRLIST_GROUP* aBuckets = nullptr;
    UINT cSlotRoom = 0;      // slots aiNext has room for
    UINT* aiNext = nullptr;  // per slot: the next live slot of its path, or c_iNoSlot
};

// The hash of a path's folded units, wide or packed: equal paths hash alike.
DWORD _PathHash(LPCWSTR pszPath);
DWORD _PathHash(const char* pszPath);

// The group of the path (of hash dwHash), or null. The pointer stays valid
// until the next change of the table (an insertion that grows it, or a
// deletion, which may move or shrink the buckets).
DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, char* const* apszItems, LPCWSTR pszPath,
                          DWORD dwHash);
DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, char* const* apszItems, const char* pszPath,
                          DWORD dwHash);

// The slot after iSlot in its group, or c_iNoSlot.
inline UINT _NextSlot(const DIRLIST_TABLE* pTable, UINT iSlot) { return pTable->aiNext[iSlot]; }

// Makes sure one more group fits, so that _TableAdd cannot fail. Growing
// (_TableGrow, when the load would pass one half) moves every group. FALSE
// when memory runs out (table unchanged).
BOOL _TableGrow(DIRLIST_TABLE* pTable);
inline BOOL _TableReserve(DIRLIST_TABLE* pTable) {
    return 2 * (pTable->cGroups + 1) <= pTable->cBuckets || _TableGrow(pTable);
}

// Makes room for slots below cSlots to be filed (_TableGrowSlots when there
// is none). FALSE when memory runs out (table unchanged).
BOOL _TableGrowSlots(DIRLIST_TABLE* pTable, UINT cSlots);
inline BOOL _TableReserveSlots(DIRLIST_TABLE* pTable, UINT cSlots) {
    return cSlots <= pTable->cSlotRoom || _TableGrowSlots(pTable, cSlots);
}

// Gives back the links' room of a peak once only cSlots slots (the first)
// are left, keeping twice that; without the memory the room stays.
void _TableKeepSlots(DIRLIST_TABLE* pTable, UINT cSlots);

// Files iSlot, whose entry holds pszPath, in pGroup (the path's group, or
// null to look it up) or in a new group. Room must have been made:
// _TableReserve and _TableReserveSlots. A new slot goes last in its group
// unless it is lower than the slots there (a rename).
void _TableAdd(DIRLIST_TABLE* pTable, char* const* apszItems, DIRLIST_GROUP* pGroup,
               const char* pszPath, DWORD dwHash, UINT iSlot);

// _TableAdd of a path that is in no group yet (the caller looked it up):
// iSlot is filed as a new group's only slot, without a second lookup.
void _TableAddGroup(DIRLIST_TABLE* pTable, DWORD dwHash, UINT iSlot);

// A slot whose filing is held (DIRLIST_INDEX) keeps its path's hash in its
// link until _TableFileHeld files it; the slots' room must be there.
inline void _TableHoldHash(DIRLIST_TABLE* pTable, UINT iSlot, DWORD dwHash) {
    pTable->aiNext[iSlot] = dwHash;
}

// Makes room for cMore groups more at once, growing the buckets at most
// once. FALSE when memory runs out (table unchanged).
BOOL _TableReserveFor(DIRLIST_TABLE* pTable, UINT cMore);

// Files the held slots iFirst to cSlots - 1 (each link holding its hash),
// for which _TableReserveFor made room, as _TableAdd would one by one in
// slot order; taken in the order of their home buckets, so that the buckets
// are walked once from the first rather than at random.
void _TableFileHeld(DIRLIST_TABLE* pTable, char* const* apszItems, UINT iFirst, UINT cSlots);

// Takes iSlot out of its group, pGroup, deleting a group left empty: other
// groups may move then, and the buckets may shrink (never below room for
// one more group), so every group pointer held is stale and a caller looks
// its group up again.
void _GroupRemove(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup, UINT iSlot);

// Gives every slot number below cSlots its new number aiNewSlot[old]
// (c_iNoSlot for one no group holds); the numbers must keep their order and
// never rise, so that every group stays ascending.
void _TableRenumber(DIRLIST_TABLE* pTable, const UINT* aiNewSlot, UINT cSlots);

// Frees the buckets and the slots' links.
void _TableFree(DIRLIST_TABLE* pTable);

// The parent index: every slot is filed under its parent, the owner and the
// directory that holds its path (folded by the equality rule). A parent keeps
// its live slots in no order, each slot knowing its place there, so that
// filing and unfiling cost constant time and a resync reads one directory's
// entries without a walk of the rest. Built of the standard containers.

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

struct DIRLIST_PARENTS {
    // One per slot filed so far, removed ones included.
    std::vector<DIRLIST_SLOT> vecSlots;
    // The live slots under each owner and parent directory, and where each
    // parent is kept. A parent stays when its last entry goes: there are
    // about as many as watched directories.
    std::vector<DIRLIST_PARENT> vecParents;
    std::unordered_map<DIRLIST_PARENT_KEY, UINT, DIRLIST_PARENT_HASH> mapParents;
    // The parent found last, and the units that lead to the name in the path
    // it was found for (empty when that path was spelt so that they could not
    // be told): entries come in runs of one directory.
    BOOL bLastParent = FALSE;
    DIRLIST_PARENT_KEY lastParent;
    UINT iLastParent = 0;
    std::wstring strLastLead;
};

// Files iSlot, whose entry holds pszPath, under uOwner and the path's parent.
void _LinkSlot(DIRLIST_PARENTS* pParents, UINT iSlot, LPCWSTR pszPath, UINT uOwner);

// _LinkSlot in two steps, for entries known to share a parent: the number of
// the parent that an entry of uOwner at pszPath is filed under (made when
// there is none yet), which stays its number while the list only grows, and
// the filing of iSlot under it.
UINT _ParentFor(DIRLIST_PARENTS* pParents, LPCWSTR pszPath, UINT uOwner);
void _LinkSlotTo(DIRLIST_PARENTS* pParents, UINT iSlot, UINT iParent);

// Takes the slot out of its parent's entries.
void _UnlinkSlot(DIRLIST_PARENTS* pParents, UINT iSlot);

inline UINT _OwnerOf(const DIRLIST_PARENTS* pParents, UINT iSlot) {
    return pParents->vecParents[pParents->vecSlots[iSlot].iParent].uOwner;
}

// Files the entry of slot iFrom as slot iTo from now on (a compaction moves
// entries down); then _KeepSlots(cLive) once the moves are done.
void _MoveSlot(DIRLIST_PARENTS* pParents, UINT iFrom, UINT iTo);
void _KeepSlots(DIRLIST_PARENTS* pParents, UINT cSlots);

// Gives every live slot (of the cSlots of apszItems) the owner uOwner.
void _RetagAll(DIRLIST_PARENTS* pParents, char* const* apszItems, UINT cSlots, UINT uOwner);

// The slots of what uOwner holds directly inside the directory pszDir
// (spelt with or without a trailing separator, or a root), ascending; the
// directory's own entry is never among them. When pvecEntries is given,
// their entries are appended to it too, in the same order.
std::vector<UINT> _ChildSlots(const DIRLIST_PARENTS* pParents, char* const* apszItems,
                              LPCWSTR pszDir, UINT uOwner,
                              std::vector<DIRLIST_ENTRY>* pvecEntries = nullptr);

// The store (dirlist_store.cpp): the room the entries are kept in, blocks
// filled one entry after another in the order they come. An entry stays
// where it was put; one rewritten or removed leaves its bytes behind as
// waste, and once the waste is more than what is live (and more than a
// block), the live entries are copied into blocks of their own in slot
// order and the old ones freed. So the store holds at most about twice what
// is live, removed room is had again, and a squeeze costs amortised constant
// time per byte left behind.
struct DIRLIST_BLOCK;

struct DIRLIST_STORE {
    DIRLIST_BLOCK* pFirst = nullptr;
    DIRLIST_BLOCK* pLast = nullptr;  // where entries are put
    size_t cbLive = 0;               // the bytes of live entries
    size_t cbWaste = 0;              // the bytes left behind
};

// Makes sure an entry of cbEntry bytes (its terminator included, at most
// c_cbMaxEntry) fits, so that _StorePut cannot fail. FALSE when memory runs
// out (store unchanged).
BOOL _StoreReserve(DIRLIST_STORE* pStore, size_t cbEntry);

// Copies the entry into the room reserved; where it is kept.
char* _StorePut(DIRLIST_STORE* pStore, const char* pszEntry, size_t cbEntry);

// The kept entry is rewritten or removed: its bytes are waste from now on.
void _StoreForget(DIRLIST_STORE* pStore, const char* pszEntry);

// Squeezes the waste out when it is more than what is live, moving every
// live entry of apszItems (cSlots of them, null where removed) and pointing
// its slot at the new place. Nothing moves when the new room cannot be had.
void _StoreSqueezeIfWasteful(DIRLIST_STORE* pStore, char** apszItems, UINT cSlots);

// Frees every block.
void _StoreFree(DIRLIST_STORE* pStore);

// An entry packed for a list, with what filing it takes: the path as the
// entry keeps it (cut to MAX_PATH - 1 units), as wide units, and its hash.
struct DIRLIST_PACKED {
    char szEntry[c_cbMaxEntry];
    size_t cbEntry;   // its terminator included
    LPCWSTR pszPath;  // the path passed in when it was kept whole, else szKept
    DWORD dwHash;
    WCHAR szKept[MAX_PATH];
    size_t cchKept;  // szKept's units, in DIRLIST_INDEX::aRecent
};

struct DIRLIST_INDEX {
    DIRLIST_TABLE table;
    DIRLIST_PARENTS parents;
    DIRLIST_STORE store;
    // The two paths asked after last, packed (kept whole; cbEntry 0 marks
    // one unused), and which of them was asked after last: dirlist.cpp's
    // lookups take them from here when asked again.
    DIRLIST_PACKED aRecent[2] = {};
    UINT iRecent = 0;
    // While a listing appends (_HoldFiling), the slots from iFirstHeld on
    // wait to be filed in the path table, each link holding its path's hash
    // (_TableHoldHash); nothing looks a path up meanwhile.
    BOOL bHoldFiling = FALSE;
    UINT iFirstHeld = 0;
};

// Holds back the path table's filing of what is appended to pList from now
// on, so that a listing's entries are filed together: in the table's own
// order, into buckets grown once. Non-zero when this call began the hold
// (not when one is on already, or the list has no index yet, whose
// appends are then filed at once); that caller ends it with _FileHeld
// before the list is looked into.
BOOL _HoldFiling(DIRLIST* pList);

// Files every held slot in the path table and ends the hold. An entry that
// finds no room there is dropped, as an append that runs out of memory
// drops its path.
void _FileHeld(DIRLIST* pList);

// Non-zero when an enumeration of pszDir that could not start with dwError
// means the directory is gone (or no directory now): the rule
// AppendDirListing and ListDirEntries follow.
BOOL _IsGoneError(DWORD dwError, LPCWSTR pszDir);
