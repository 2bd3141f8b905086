// The inventory's parts, declared for one another and for the module's own
// tests; nothing outside src/inventory includes this.
//
// A list is its entries in the order added (DIRLIST::apszItems, each the mark
// and then the path) and an index of two parts, each in a file of its own:
// - the path table (dirlist_table.cpp): from each path, under the equality
//   rule, to the slots that hold it;
// - the parent index (dirlist_parents.cpp): from each owner and directory to
//   the slots of the entries directly inside it.
// dirlist.cpp keeps the entries and both parts in step (the public list
// operations); dirlist_listing.cpp reads directories into a list and prints
// one. Every part follows the list's rule: one thread at a time.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "inventory/dirlist.h"

// The one reading of a path under the equality rule (DirListPathsEqual): the
// folded unit at *ppszPath, which then stands past it; 0 for the terminator,
// after which the caller reads no further. Every comparison, hash and key of
// paths reads them so.
inline WCHAR _NextFoldedUnit(LPCWSTR* ppszPath) {
    const WCHAR wch = *(*ppszPath)++;
    return wch == L'\0' ? L'\0' : PlatformFoldNameUnit(wch);
}

// The path an entry holds, after its mark.
inline LPCWSTR _EntryPath(LPCWSTR pszEntry) { return pszEntry + 1; }

inline BOOL _IsDirEntry(LPCWSTR pszEntry) { return pszEntry[0] == DIRLIST_MARK_DIR; }

// The path table: open addressing with linear probes over groups, one group
// per distinct path, each holding the slot numbers of that path's live
// entries in ascending order (the order added). So a lookup is one probe
// however many duplicates a path has, and the first match of a rename is the
// group's first slot. A group names its path through its first slot's entry
// (apszItems, passed to each call), so that no second copy of the paths is
// kept: a group's slots must never point at a freed or rewritten entry while
// it is still looked up.
struct DIRLIST_GROUP {
    DWORD dwHash;
    UINT cSlots;  // live entries of this path; 0 marks a free bucket
    UINT cHeap;   // capacity of aiHeap; 0 while the one slot is kept inline
    union {
        UINT iOnly;
        UINT* aiHeap;
    } u;
};

struct DIRLIST_TABLE {
    UINT cGroups = 0;
    UINT cBuckets = 0;  // a power of two, or 0 before the first entry
    DIRLIST_GROUP* aBuckets = nullptr;
};

// The hash of a path's folded units: equal paths hash alike.
DWORD _PathHash(LPCWSTR pszPath);

inline UINT* _GroupSlots(DIRLIST_GROUP* pGroup) {
    return pGroup->cHeap ? pGroup->u.aiHeap : &pGroup->u.iOnly;
}

// The group of the path (of hash dwHash), or null. The pointer stays valid
// until the next change of the table (an insertion that grows it, or a
// deletion).
DIRLIST_GROUP* _TableFind(const DIRLIST_TABLE* pTable, WCHAR* const* apszItems, LPCWSTR pszPath,
                          DWORD dwHash);

// Makes sure one more group fits, so that _TableAdd cannot fail. Growing
// moves every group. FALSE when memory runs out (table unchanged).
BOOL _TableReserve(DIRLIST_TABLE* pTable);

// Room in the group for one more slot number. FALSE when memory runs out
// (group unchanged).
BOOL _GroupReserve(DIRLIST_GROUP* pGroup);

// Files iSlot, whose entry holds pszPath, in pGroup (the path's group, or
// null to look it up) or in a new group. Room must have been made:
// _TableReserve and, for an existing group, _GroupReserve. A new slot goes
// last in its group unless it is lower than the slots there (a rename).
void _TableAdd(DIRLIST_TABLE* pTable, WCHAR* const* apszItems, DIRLIST_GROUP* pGroup,
               LPCWSTR pszPath, DWORD dwHash, UINT iSlot);

// Takes the j-th slot out of its group, deleting a group left empty (other
// groups may move then).
void _GroupRemoveAt(DIRLIST_TABLE* pTable, DIRLIST_GROUP* pGroup, UINT j);

// Gives every slot number its new number aiNewSlot[old]; the numbers must
// keep their order, so that every group stays ascending.
void _TableRenumber(DIRLIST_TABLE* pTable, const UINT* aiNewSlot);

// Frees every group and the buckets.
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
void _RetagAll(DIRLIST_PARENTS* pParents, WCHAR* const* apszItems, UINT cSlots, UINT uOwner);

// The slots of what uOwner holds directly inside the directory pszDir
// (spelt with or without a trailing separator, or a root), ascending; the
// directory's own entry is never among them.
std::vector<UINT> _ChildSlots(const DIRLIST_PARENTS* pParents, WCHAR* const* apszItems,
                              LPCWSTR pszDir, UINT uOwner);

struct DIRLIST_INDEX {
    DIRLIST_TABLE table;
    DIRLIST_PARENTS parents;
};

// Non-zero when an enumeration of pszDir that could not start with dwError
// means the directory is gone (or no directory now): the rule
// AppendDirListing and ListDirEntries follow.
BOOL _IsGoneError(DWORD dwError, LPCWSTR pszDir);
