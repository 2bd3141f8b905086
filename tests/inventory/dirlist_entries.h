// Test support: the live entries of a list in order, marks included, which
// is what DumpDirList prints; and entries handed out as path and kind, in
// that same spelling, so that both compare alike.
#pragma once

#include <string>
#include <vector>

#include "inventory/dirlist.h"

inline std::vector<std::wstring> Marked(const std::vector<DIRLIST_ENTRY>& vecEntries) {
    std::vector<std::wstring> entries;
    for (const DIRLIST_ENTRY& entry : vecEntries) {
        entries.push_back((entry.bIsDir ? DIRLIST_MARK_DIR : DIRLIST_MARK_ITEM) + entry.strPath);
    }
    return entries;
}

inline std::vector<std::wstring> Entries(const DIRLIST* pList) {
    return Marked(DirListEntries(pList));
}
