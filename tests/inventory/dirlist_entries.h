// Test support: the live entries of a list in order, marks included, which
// is what DumpDirList prints.
#pragma once

#include <string>
#include <vector>

#include "inventory/dirlist.h"

inline std::vector<std::wstring> Entries(const DIRLIST* pList) {
    std::vector<std::wstring> entries;
    if (!pList) return entries;
    for (UINT i = 0; i < pList->cSlots; i++) {
        if (pList->apszItems[i]) entries.push_back(pList->apszItems[i]);
    }
    return entries;
}
