// The room the entries are kept in (see dirlist_internal.h): blocks filled
// one entry after another, so that an entry costs its own bytes and no
// allocation of its own (the allocator's header and rounding took 18 of the
// 48 bytes a 28-unit path's entry cost).
#include <stdlib.h>
#include <string.h>

#include "inventory/dirlist_internal.h"

struct DIRLIST_BLOCK {
    DIRLIST_BLOCK* pNext;
    size_t cbUsed;
    size_t cbRoom;  // the bytes after this header
};

namespace {

// A block's room: large enough that its tail left unused (less than the
// longest entry) is a small part of it, small enough to come from the heap.
const size_t c_cbBlockRoom = 64 * 1024 - 64;
static_assert(c_cbMaxEntry <= c_cbBlockRoom, "an entry always fits a block");

char* _BlockBytes(DIRLIST_BLOCK* pBlock) { return reinterpret_cast<char*>(pBlock + 1); }

DIRLIST_BLOCK* _NewBlock() {
    DIRLIST_BLOCK* pBlock =
        static_cast<DIRLIST_BLOCK*>(malloc(sizeof(DIRLIST_BLOCK) + c_cbBlockRoom));
    if (!pBlock) return nullptr;
    pBlock->pNext = nullptr;
    pBlock->cbUsed = 0;
    pBlock->cbRoom = c_cbBlockRoom;
    return pBlock;
}

void _FreeBlocks(DIRLIST_BLOCK* pBlock) {
    while (pBlock) {
        DIRLIST_BLOCK* pNext = pBlock->pNext;
        free(pBlock);
        pBlock = pNext;
    }
}

BOOL _Fits(const DIRLIST_BLOCK* pBlock, size_t cbEntry) {
    return pBlock && pBlock->cbRoom - pBlock->cbUsed >= cbEntry;
}

}  // namespace

BOOL _StoreReserve(DIRLIST_STORE* pStore, size_t cbEntry) {
    if (_Fits(pStore->pLast, cbEntry)) return TRUE;
    DIRLIST_BLOCK* pBlock = _NewBlock();
    if (!pBlock) return FALSE;
    if (pStore->pLast) {
        pStore->pLast->pNext = pBlock;
    } else {
        pStore->pFirst = pBlock;
    }
    pStore->pLast = pBlock;
    return TRUE;
}

char* _StorePut(DIRLIST_STORE* pStore, const char* pszEntry, size_t cbEntry) {
    DIRLIST_BLOCK* pBlock = pStore->pLast;
    char* pszKept = _BlockBytes(pBlock) + pBlock->cbUsed;
    memcpy(pszKept, pszEntry, cbEntry);
    pBlock->cbUsed += cbEntry;
    pStore->cbLive += cbEntry;
    return pszKept;
}

void _StoreForget(DIRLIST_STORE* pStore, const char* pszEntry) {
    const size_t cbEntry = strlen(pszEntry) + 1;
    pStore->cbLive -= cbEntry;
    pStore->cbWaste += cbEntry;
}

void _StoreSqueezeIfWasteful(DIRLIST_STORE* pStore, char** apszItems, UINT cSlots) {
    if (pStore->cbWaste <= pStore->cbLive || pStore->cbWaste < c_cbBlockRoom) return;
    // The blocks the live entries take, placed as the copy below places
    // them, are all had first: the entries move only once nothing can fail.
    size_t cBlocks = 0;
    size_t cbUsed = c_cbBlockRoom;
    for (UINT i = 0; i < cSlots; i++) {
        if (!apszItems[i]) continue;
        const size_t cbEntry = strlen(apszItems[i]) + 1;
        if (c_cbBlockRoom - cbUsed < cbEntry) {
            cBlocks++;
            cbUsed = 0;
        }
        cbUsed += cbEntry;
    }
    DIRLIST_STORE fresh;
    for (size_t i = 0; i < cBlocks; i++) {
        DIRLIST_BLOCK* pBlock = _NewBlock();
        if (!pBlock) {
            _FreeBlocks(fresh.pFirst);
            return;  // stays as it is; a later change tries again
        }
        if (fresh.pLast) {
            fresh.pLast->pNext = pBlock;
        } else {
            fresh.pFirst = pBlock;
        }
        fresh.pLast = pBlock;
    }
    DIRLIST_BLOCK* pBlock = fresh.pFirst;
    for (UINT i = 0; i < cSlots; i++) {
        if (!apszItems[i]) continue;
        const size_t cbEntry = strlen(apszItems[i]) + 1;
        if (!_Fits(pBlock, cbEntry)) pBlock = pBlock->pNext;
        char* pszKept = _BlockBytes(pBlock) + pBlock->cbUsed;
        memcpy(pszKept, apszItems[i], cbEntry);
        pBlock->cbUsed += cbEntry;
        fresh.cbLive += cbEntry;
        apszItems[i] = pszKept;
    }
    // Entries are put after the last block's live ones from now on.
    fresh.pLast = pBlock ? pBlock : fresh.pLast;
    _FreeBlocks(pStore->pFirst);
    *pStore = fresh;
}

void _StoreFree(DIRLIST_STORE* pStore) {
    _FreeBlocks(pStore->pFirst);
    *pStore = DIRLIST_STORE();
}
