#include "watch/change_records.h"

#include <string.h>

namespace {

// Where each layout keeps the fields the walk reads. Both begin with
// NextEntryOffset and Action; the extended one puts times, sizes and ids
// between them and the name.
struct RECORD_FIELDS {
    size_t ibNameLength;
    size_t ibName;  // also the size of the fixed part
    size_t ibAttributes;
    BOOL bHasAttributes;
};

RECORD_FIELDS _FieldsOf(CHANGE_RECORD_LAYOUT layout) {
    if (layout == CHANGE_LAYOUT_EXTENDED) {
        return {offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength),
                offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName),
                offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes), TRUE};
    }
    return {offsetof(FILE_NOTIFY_INFORMATION, FileNameLength),
            offsetof(FILE_NOTIFY_INFORMATION, FileName), 0, FALSE};
}

DWORD _ReadDword(const BYTE* pb) {
    DWORD dw;
    memcpy(&dw, pb, sizeof(dw));
    return dw;
}

}  // namespace

void ChangeRecordsBegin(CHANGE_RECORD_WALK* pWalk, const BYTE* pbBuffer, size_t cbDelivered,
                        CHANGE_RECORD_LAYOUT layout) {
    pWalk->pbBuffer = pbBuffer;
    pWalk->cbDelivered = pbBuffer != nullptr ? cbDelivered : 0;
    pWalk->ibNext = 0;
    pWalk->bEnded = FALSE;
    pWalk->layout = layout;
}

BOOL ChangeRecordsNext(CHANGE_RECORD_WALK* pWalk, CHANGE_RECORD* pRecord) {
    if (pWalk->bEnded) return FALSE;
    const RECORD_FIELDS fields = _FieldsOf(pWalk->layout);
    // ibNext never exceeds cbDelivered (checked before it moves), so the
    // room left cannot wrap.
    const size_t cbLeft = pWalk->cbDelivered - pWalk->ibNext;
    if (fields.ibName > cbLeft) {
        pWalk->bEnded = TRUE;
        return FALSE;
    }
    const BYTE* pbRecord = pWalk->pbBuffer + pWalk->ibNext;
    const DWORD cbName = _ReadDword(pbRecord + fields.ibNameLength);
    if (cbName > cbLeft - fields.ibName) {
        pWalk->bEnded = TRUE;
        return FALSE;
    }

    pRecord->dwAction = _ReadDword(pbRecord + offsetof(FILE_NOTIFY_INFORMATION, Action));
    pRecord->pbName = pbRecord + fields.ibName;
    pRecord->cbName = cbName;
    pRecord->dwAttributes = fields.bHasAttributes ? _ReadDword(pbRecord + fields.ibAttributes) : 0;
    pRecord->bHasAttributes = pRecord->dwAttributes != 0;

    // An offset that lands inside this record would make the walk reread
    // bytes, and one past the delivered bytes leads nowhere; both end it. One
    // off the 4-byte grid is followed: the fields are copied out.
    const DWORD dwNext = _ReadDword(pbRecord + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset));
    if (dwNext == 0 || dwNext < fields.ibName + cbName || dwNext > cbLeft) {
        pWalk->bEnded = TRUE;
    } else {
        pWalk->ibNext += dwNext;
    }
    return TRUE;
}

BOOL ChangeRecordCopyName(const CHANGE_RECORD* pRecord, WCHAR* pszName, size_t cchName) {
    if (cchName == 0) return FALSE;
    if (pRecord->cbName > (cchName - 1) * sizeof(WCHAR)) {
        pszName[0] = L'\0';
        return FALSE;
    }
    // A trailing part of a unit (a length off the unit grid) is no unit: it
    // is dropped.
    const size_t cchRecord = pRecord->cbName / sizeof(WCHAR);
    memcpy(pszName, pRecord->pbName, cchRecord * sizeof(WCHAR));
    pszName[cchRecord] = L'\0';
    return TRUE;
}
