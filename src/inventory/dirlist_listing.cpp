// Reading directories into a list, and printing one: the listing that a
// watch starts with and that a resync compares against. Each entry is added
// as it is found (and filed in the path table with the rest once the
// listing is done), so a listing costs what the directory holds and one
// open enumeration per level it descends.
#include <string.h>
#include <wchar.h>

#include "inventory/dirlist.h"
#include "inventory/dirlist_internal.h"
#include "trace/trace.h"

namespace {

// The units of pszName, and in *pbPlain whether the platform's join puts it
// after the directory's lead as it is, whatever the directory. A name the
// system lists holds no separator of its paths (Windows allows none of its
// own, a drive's colon included, in a name; POSIX's "/" is in none), so
// what is left to tell is a name whose form Windows's canonical path may
// change: a leading or trailing dot, a trailing space.
size_t _NameLength(LPCWSTR pszName, BOOL* pbPlain) {
    const size_t cch = wcslen(pszName);
    *pbPlain =
        cch != 0 && pszName[0] != L'.' && pszName[cch - 1] != L'.' && pszName[cch - 1] != L' ';
    return cch;
}

// Calls fnEntry(pszPath, cchPath, cchLead, bIsDir, bIsLink) for each entry
// of the directory pszDir (absolute, as listed), in the order the system
// yields them. Every path (cchPath units) is the directory's join with the
// entry's name; cchLead is how many of its units come before the name when
// that is the directory's lead, the same for every name that joins plainly,
// and 0 for a name joined otherwise. What is left out for length is said
// with the line the change processing writes for a path that does not fit,
// "over", so that nothing goes missing unsaid. The error the enumeration
// could not start with, else ERROR_SUCCESS; the error it stopped with
// before its end in *pdwStopped, else ERROR_SUCCESS.
template <typename FN_ENTRY>
DWORD _ForEachEntry(LPCWSTR pszDir, FN_ENTRY&& fnEntry, DWORD* pdwStopped) {
    *pdwStopped = ERROR_SUCCESS;
    WCHAR szPattern[MAX_PATH];
    lstrcpynW(szPattern, pszDir, MAX_PATH);
    if (!PathAppendW(szPattern, L"*")) {
        // Not even the pattern fits, so no entry's path would: the directory
        // cannot be looked into, and its entries, if any, are left out.
        TraceLine("over");
        return ERROR_SUCCESS;
    }
    // The lead is what the join puts before a plain name, found once: the
    // pattern's path without its "*". Each plain name is copied in after it.
    WCHAR szPath[MAX_PATH];
    const size_t cchLead = wcslen(szPattern) - 1;
    wmemcpy(szPath, szPattern, cchLead);

    WIN32_FIND_DATAW findData;
    HANDLE hFind = FindFirstFileW(szPattern, &findData);
    if (hFind == INVALID_HANDLE_VALUE) return GetLastError();
    const size_t cchDir = wcslen(pszDir);
    do {
        LPCWSTR pszName = findData.cFileName;
        if (pszName[0] == L'.' &&
            (pszName[1] == L'\0' || (pszName[1] == L'.' && pszName[2] == L'\0'))) {
            continue;
        }
        BOOL bPlain;
        const size_t cchName = _NameLength(pszName, &bPlain);
        BOOL bFits = cchDir + cchName + 1 <= MAX_PATH;
        LPCWSTR pszPath = szPath;
        size_t cchPath = cchLead + cchName;
        size_t cchNameLead = 0;
        WCHAR szJoined[MAX_PATH];
        if (bFits && bPlain) {
            // What the join would refuse: a path with no room for its end.
            bFits = cchPath < MAX_PATH;
            if (bFits) wmemcpy(szPath + cchLead, pszName, cchName + 1);
            cchNameLead = cchLead;
        } else if (bFits) {
            // Built afresh: a join that refuses may leave the buffer in any
            // state.
            lstrcpynW(szJoined, pszDir, MAX_PATH);
            bFits = PathAppendW(szJoined, pszName);
            pszPath = szJoined;
            cchPath = wcslen(szJoined);
        }
        if (!bFits) {
            TraceLine("over");
            continue;
        }
        fnEntry(pszPath, cchPath, cchNameLead,
                static_cast<BOOL>((findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0),
                static_cast<BOOL>((findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0));
    } while (FindNextFileW(hFind, &findData));
    const DWORD dwEnd = GetLastError();
    if (dwEnd != ERROR_NO_MORE_FILES) *pdwStopped = dwEnd;
    FindClose(hFind);
    return ERROR_SUCCESS;
}

}  // namespace

// Two errors say less than that and are asked again: an empty root
// directory, which has no "." to give, fails with ERROR_FILE_NOT_FOUND, and
// some systems (Wine) refuse a pattern below a file with ERROR_INVALID_NAME
// where others say ERROR_DIRECTORY.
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

namespace {

// Appends the entries of the directory pszDir and, when bRecursive, those of
// its subdirectories depth first. Links are listed but never entered, so a
// link to an ancestor cannot make the walk loop. The error pszDir's own
// enumeration could not start with, or ERROR_SUCCESS.
DWORD _AppendEntries(DIRLIST** ppList, LPCWSTR pszDir, BOOL bRecursive) {
    DWORD dwStopped;
    DIRLIST_LEAD lead;
    BOOL bLead = FALSE;
    return _ForEachEntry(
        pszDir,
        [&](LPCWSTR pszPath, size_t cchPath, size_t cchLead, BOOL bIsDir, BOOL bIsLink) {
            if (cchLead == 0) {
                *ppList = AddItemToDirList(*ppList, pszPath, bIsDir);
            } else {
                if (!bLead) _StartLead(&lead, pszPath, cchLead);
                bLead = TRUE;
                *ppList = _AddLeadItem(*ppList, &lead, pszPath, cchPath, bIsDir);
            }
            if (bRecursive && bIsDir && !bIsLink) _AppendEntries(ppList, pszPath, bRecursive);
        },
        &dwStopped);
}

}  // namespace

DIRLIST* AppendDirListing(DIRLIST* pList, LPCWSTR pszFullDir, BOOL bRecursive) {
    pList = AddItemToDirList(pList, pszFullDir, TRUE);
    // The entries are filed in the path table together once they are all
    // appended: a large directory's would otherwise each land in a bucket at
    // random, in buckets grown again and again.
    const BOOL bHeld = _HoldFiling(pList);
    const DWORD dwError = _AppendEntries(&pList, pszFullDir, bRecursive);
    if (bHeld) _FileHeld(pList);
    if (_IsGoneError(dwError, pszFullDir)) {
        DestroyDirList(pList);
        return nullptr;
    }
    return pList;
}

namespace {

// Appends to *pvecEntries what _AppendEntries would append to a list, and to
// *pvecFailed each directory that is there but could not be read. The error
// pszDir's own enumeration could not start with, or ERROR_SUCCESS.
DWORD _CollectEntries(std::vector<DIRLIST_ENTRY>* pvecEntries, LPCWSTR pszDir, BOOL bRecursive,
                      std::vector<DIRLIST_FAILURE>* pvecFailed) {
    DWORD dwStopped;
    const DWORD dwError = _ForEachEntry(
        pszDir,
        [&](LPCWSTR pszPath, size_t, size_t, BOOL bIsDir, BOOL bIsLink) {
            pvecEntries->push_back({pszPath, bIsDir});
            if (bRecursive && bIsDir && !bIsLink)
                _CollectEntries(pvecEntries, pszPath, bRecursive, pvecFailed);
        },
        &dwStopped);
    // An empty root directory fails to start with ERROR_FILE_NOT_FOUND, and
    // one removed meanwhile is gone rather than unread.
    if (dwError != ERROR_SUCCESS && !_IsGoneError(dwError, pszDir) &&
        !(dwError == ERROR_FILE_NOT_FOUND && PathIsDirectoryW(pszDir))) {
        pvecFailed->push_back({pszDir, "FindFirstFileW", dwError});
    } else if (dwStopped != ERROR_SUCCESS) {
        pvecFailed->push_back({pszDir, "FindNextFileW", dwStopped});
    }
    return dwError;
}

}  // namespace

BOOL ListDirEntries(LPCWSTR pszFullDir, std::vector<DIRLIST_ENTRY>* pvecEntries, BOOL bRecursive,
                    std::vector<DIRLIST_FAILURE>* pvecFailed) {
    pvecEntries->clear();
    std::vector<DIRLIST_FAILURE> vecFailed;
    const DWORD dwError = _CollectEntries(pvecEntries, pszFullDir, bRecursive, &vecFailed);
    if (_IsGoneError(dwError, pszFullDir)) {
        pvecEntries->clear();
        return FALSE;
    }
    if (pvecFailed != nullptr)
        pvecFailed->insert(pvecFailed->end(), vecFailed.begin(), vecFailed.end());
    return TRUE;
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

namespace {

// The dump's walk over the live entries, one item of the trace's list at a
// time.
struct DUMP_WALK {
    const DIRLIST* pList;
    UINT iSlot;
    WCHAR szEntry[MAX_PATH + 1];
};

bool _NextDumpItem(void* pvWalk, TRACE_ITEM* pItem) {
    DUMP_WALK* pWalk = static_cast<DUMP_WALK*>(pvWalk);
    const DIRLIST* pList = pWalk->pList;
    const char* pszEntry = nullptr;
    while (pszEntry == nullptr) {
        if (pList == nullptr || pWalk->iSlot >= pList->cSlots) return false;
        pszEntry = pList->apszItems[pWalk->iSlot++];
    }
    // An entry all ASCII is its own text, a byte a unit, and ASCII comes out
    // of a line the same whether it was handed over wide or narrow; so only
    // the rest is unpacked for the trace to encode.
    const size_t cbEntry = strlen(pszEntry);
    if (_IsAscii(pszEntry, cbEntry)) {
        *pItem = TRACE_ITEM{pszEntry, nullptr, cbEntry};
        return true;
    }
    // The mark is one unit packed as one byte, the path after it.
    pWalk->szEntry[0] = static_cast<WCHAR>(pszEntry[0]);
    const size_t cchPath = _UnpackPath(_EntryPath(pszEntry), pWalk->szEntry + 1);
    *pItem = TRACE_ITEM{nullptr, pWalk->szEntry, 1 + cchPath};
    return true;
}

}  // namespace

void DumpDirList(const DIRLIST* pList) {
    // A listing is one burst: its lines go out together rather than one
    // write each, which for a large directory was most of the start-up.
    BOOL bWasHeld = TraceHoldLines(TRUE);
    TraceFormat("count: %u\n", pList ? pList->cItems : 0u);
    DUMP_WALK walk;
    walk.pList = pList;
    walk.iSlot = 0;
    TraceItemLines("items", _NextDumpItem, &walk);
    // Written now, unless the caller was holding lines of its own.
    TraceHoldLines(bWasHeld);
}
