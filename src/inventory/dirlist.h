// The inventory: the full paths the program has seen, each marked as a
// directory or not, so that a removed item, which can no longer be asked,
// can still be told to have been a directory.
//
// An entry is the mark (DIRLIST_MARK_DIR or DIRLIST_MARK_ITEM) followed by
// the full path, at most MAX_PATH - 1 units, which is how DumpDirList prints
// it; the list keeps it packed in bytes of its own (a byte a unit for
// ASCII), and callers are handed entries as a path and a kind
// (DIRLIST_ENTRY). Entries keep the order in which they were added;
// duplicates are allowed. Paths are equal as the platform's file systems
// compare names (without regard to case on Windows, exactly on POSIX).
// Lookups use an index and cost constant time on average.
//
// Every entry belongs to an owner: a key the caller picks, one per watch, so
// that two watches of one directory each keep, find and drop their own
// entries. Calls that take an owner see only that owner's entries; callers
// that never pass one all share the owner 0. The entries of one owner
// directly inside one directory are found without a walk of the others.
// Memory for the index of parents comes from the standard containers, whose
// exhaustion ends the process as a failed new expression does; an entry
// whose own room, or the path table's, cannot be had is dropped, as said at
// each function.
//
// A list is not locked: one thread at a time. Functions that take a list
// accept null as the empty list; those that return one return the list to use
// from then on (callers store it back).
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

#define DIRLIST_MARK_DIR L'|'
#define DIRLIST_MARK_ITEM L'>'

struct DIRLIST_INDEX;

// One entry as callers see it: its path and whether it carries the directory
// mark. A copy: it stays valid whatever happens to the list.
struct DIRLIST_ENTRY {
    std::wstring strPath;
    BOOL bIsDir;
};

struct DIRLIST {
    UINT cItems;     // live entries
    UINT cSlots;     // slots in use in apszItems, removed ones included
    UINT cCapacity;  // slots allocated
    // cSlots entries in the order added, null where removed; each packed in
    // the inventory's own form, which only src/inventory reads (others ask
    // DirListEntries).
    char** apszItems;
    DIRLIST_INDEX* pIndex;

    // Non-zero when uOwner holds an entry with the mark chosen by bIsDir and
    // this path.
    BOOL Contains(LPCWSTR pszPath, BOOL bIsDir, UINT uOwner = 0) const;
};

// Non-zero when the two paths name the same item, as the platform's file
// systems compare names. The one rule every lookup of paths follows.
BOOL DirListPathsEqual(LPCWSTR psz1, LPCWSTR psz2);

// The units that rule compares: two paths are equal exactly when their
// folded forms are, so these serve as a key for a hashed lookup of paths.
std::wstring DirListFoldedPath(LPCWSTR pszPath);

// Appends the path with the mark chosen by bIsDir, held by uOwner. When
// memory runs out the list passed in is returned unchanged and the path is
// not added.
DIRLIST* AddItemToDirList(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner = 0);

// AddItemToDirList of a path whose every entry of uOwner, of either mark,
// is dropped first: a name stands for one item. Looks the path up once when
// it holds none (the usual case, a creation). When memory runs out the
// entries are still dropped, and the path is not added.
DIRLIST* DirListReplaceItem(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner = 0);

// Rewrites the first entry (in the order added) of uOwner whose path is
// pszOldPath, of either mark, as pszNewPath with the mark chosen by bIsDir.
// Nothing happens when there is none. Entries already at pszNewPath stay.
void DirListRename(DIRLIST* pList, LPCWSTR pszOldPath, LPCWSTR pszNewPath, BOOL bIsDir,
                   UINT uOwner = 0);

// Drops one entry of uOwner whose path is pszPath: the first added with the
// mark chosen by bIsDir or, when the path has none with that mark, the first
// added of the other. Non-zero when one was dropped. What a report of one
// removal takes away.
BOOL DirListRemoveOne(DIRLIST* pList, LPCWSTR pszPath, BOOL bIsDir, UINT uOwner = 0);

// The live entries in the order added.
std::vector<DIRLIST_ENTRY> DirListEntries(const DIRLIST* pList);

// Appends every entry of pFrom, in its order, as entries of uOwner, and
// releases pFrom.
DIRLIST* MergeDirList(DIRLIST* pList, DIRLIST* pFrom, UINT uOwner = 0);

// The entries that uOwner holds directly inside the directory pszDir, in
// the order added; pszDir may be spelt with a trailing separator or be a
// root, and its own entry is never among them. Costs what that owner holds
// there, not what the list holds.
std::vector<DIRLIST_ENTRY> DirListChildren(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner);

// The entries that uOwner holds anywhere beneath the directory pszDir (its
// children, theirs, and so on), each directory's own before what it holds;
// spelt as DirListChildren takes it, and its own entry is never among them.
// Entries of either mark are looked into. Costs what that owner holds
// beneath it, not what the list holds.
std::vector<DIRLIST_ENTRY> DirListDescendants(const DIRLIST* pList, LPCWSTR pszDir, UINT uOwner);

// A directory renamed: every entry that uOwner holds beneath pszOldDir (as
// DirListDescendants finds them) is beneath pszNewDir from now on, at the
// same place and with its mark; the entries at the two paths themselves are
// left alone. An entry whose new path would not fit MAX_PATH - 1 units, or
// finds no room, is dropped; returns how many were. Costs what lies beneath.
UINT DirListMoveTree(DIRLIST* pList, LPCWSTR pszOldDir, LPCWSTR pszNewDir, UINT uOwner);

// A directory removed or moved away: drops every entry that uOwner holds
// beneath pszDir (not its own); returns how many. Costs what lies beneath.
UINT DirListRemoveTree(DIRLIST* pList, LPCWSTR pszDir, UINT uOwner);

// Prints "count: %u" and one "items[%u]: %ls" line per entry, mark included.
// The lines are held and written together when the listing is done (still
// held if the calling thread was holding lines already).
void DumpDirList(const DIRLIST* pList);

// Frees every entry and the list.
void DestroyDirList(DIRLIST* pList);

// Appends the directory (directory mark) and then its entries; when
// bRecursive, each subdirectory is followed at once by its own entries (links
// are listed, not entered). Subdirectories carry the directory mark either
// way. An entry whose full path would not fit MAX_PATH units is left out,
// and the line "over" (TraceLine, held when the caller holds lines) says so,
// once for each such entry. A directory whose own path leaves no room for
// the enumeration's pattern (a separator and "*": 258 units or more) cannot
// be looked into: it is listed without its entries, and one "over" says that
// whatever it holds is left out. Returns null, and releases pList, when the
// path is no directory. The path is made absolute (GetFullPathNameW) and
// tested (PathIsDirectoryW), then listed as AppendDirListing lists it.
DIRLIST* GetDirList(DIRLIST* pList, LPCWSTR pszDir, BOOL bRecursive);

// GetDirList for a path the caller has already made absolute (at most
// MAX_PATH - 1 units) and found to be a directory: the path is listed as
// given, without a second GetFullPathNameW or PathIsDirectoryW. When the
// directory is gone by the time it is listed (the enumeration cannot start
// with ERROR_PATH_NOT_FOUND or ERROR_DIRECTORY, or with ERROR_FILE_NOT_FOUND
// or ERROR_INVALID_NAME for a path that is no directory any more), pList is
// released and null returned, as GetDirList does for a non-directory. Any other failure to start
// (no access, no handles left) lists the directory's own entry only. A subdirectory that vanishes
// during a descending walk is listed without its entries.
DIRLIST* AppendDirListing(DIRLIST* pList, LPCWSTR pszFullDir, BOOL bRecursive);

// The entries directly inside pszFullDir (absolute, as AppendDirListing
// takes it), as a listing without descent finds them, in the order the
// system yields them: subdirectories with bIsDir set, the directory itself
// not among them, and the same "over" lines for what is left out. With
// bRecursive, each subdirectory is followed at once by its own entries, as
// AppendDirListing descends. Builds no
// list; any thread may call it. *pvecEntries is replaced. FALSE, with
// *pvecEntries empty, when pszFullDir is no directory (gone), by the rule
// AppendDirListing follows. A directory that is there but could not be read
// (its listing could not start, or stopped with an error: no permission, an
// I/O error) is no empty one: it is appended to *pvecFailed, when given,
// with what it holds left out, pszFullDir's own failure giving TRUE and no
// entries. A subdirectory gone meanwhile is no failure.
struct DIRLIST_FAILURE {
    std::wstring strDir;  // absolute, as listed
    const char* pszCall;  // "FindFirstFileW" or "FindNextFileW"
    DWORD dwError;
};
BOOL ListDirEntries(LPCWSTR pszFullDir, std::vector<DIRLIST_ENTRY>* pvecEntries,
                    BOOL bRecursive = FALSE, std::vector<DIRLIST_FAILURE>* pvecFailed = nullptr);

// The process-wide inventory. Built up by the worker thread from the listings
// handed over with each watch, and kept up to date there; no other thread
// touches it once the worker has started.
extern DIRLIST* s_pDirList;
