// The walk over the change records that one read delivered.
//
// A completed read leaves records one after another in the watch's buffer,
// each naming where the next one starts. This unit yields them in order and
// checks, before it reads a field, that the field's bytes lie within what
// was delivered: a cut, short or malformed buffer ends the walk at the last
// whole record instead of reading past it. It knows nothing of watches,
// paths or the inventory. The fields are copied out, so the buffer needs no
// alignment (Wine packs records without padding).
//
// Any thread; a walk is used by one thread at a time and reads the buffer,
// which the caller keeps unchanged while it walks.
#pragma once

#include <stddef.h>

#include "platform/platform.h"

// How the records of a read are laid out, as the read asked for them.
enum CHANGE_RECORD_LAYOUT {
    CHANGE_LAYOUT_PLAIN,     // FILE_NOTIFY_INFORMATION: action and name
    CHANGE_LAYOUT_EXTENDED,  // FILE_NOTIFY_EXTENDED_INFORMATION: also the item's attributes
};

// One record, as far as the program uses it. pbName points into the walked
// buffer and is valid while it is.
struct CHANGE_RECORD {
    DWORD dwAction;
    const BYTE* pbName;  // cbName bytes of WCHARs of this build; unaligned, not terminated
    DWORD cbName;
    // Non-zero when the record says what the item was when it changed (the
    // extended layout with attributes other than 0, which no item has).
    BOOL bHasAttributes;
    DWORD dwAttributes;  // FileAttributes when bHasAttributes, else 0
};

struct CHANGE_RECORD_WALK {
    const BYTE* pbBuffer;
    size_t cbDelivered;
    size_t ibNext;  // where the next record starts; meaningful while !bEnded
    BOOL bEnded;
    CHANGE_RECORD_LAYOUT layout;
};

// Starts a walk over the first cbDelivered bytes of pbBuffer (which may be
// null when cbDelivered is 0).
void ChangeRecordsBegin(CHANGE_RECORD_WALK* pWalk, const BYTE* pbBuffer, size_t cbDelivered,
                        CHANGE_RECORD_LAYOUT layout);

// The next whole record, or FALSE at the end: after a record whose
// NextEntryOffset is 0, when the next record's fixed part or name would
// reach beyond the delivered bytes, or when an offset would lead back into
// the record it belongs to (which would make the walk read bytes again).
BOOL ChangeRecordsNext(CHANGE_RECORD_WALK* pWalk, CHANGE_RECORD* pRecord);

// Copies the record's name, terminated, into pszName (cchName units, at
// least 1). FALSE, with pszName empty, when the name's bytes and a
// terminator do not fit.
BOOL ChangeRecordCopyName(const CHANGE_RECORD* pRecord, WCHAR* pszName, size_t cchName);
