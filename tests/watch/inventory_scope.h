// The process's inventory, emptied when the scope ends, so that a test leaves
// none of its entries to the next.
#pragma once

#include "inventory/dirlist.h"

class INVENTORY_SCOPE {
public:
    INVENTORY_SCOPE() = default;
    ~INVENTORY_SCOPE() {
        DestroyDirList(s_pDirList);
        s_pDirList = nullptr;
    }
    INVENTORY_SCOPE(const INVENTORY_SCOPE&) = delete;
    INVENTORY_SCOPE& operator=(const INVENTORY_SCOPE&) = delete;
};
