// The change records of one directory handle waiting for a read, and the
// filling of a reader's buffer with them.
//
// Free of descriptors and threads: the caller serialises every call (the
// directory layer does so under its lock). Internal to src/platform.
#pragma once

#include <deque>
#include <string>

#include "platform/platform.h"

struct PENDING_RECORD {
    DWORD dwAction;
    BOOL bDirectory;  // as the kernel saw the item when the change happened
    std::wstring strName;
};

struct NOTIFY_QUEUE {
    std::deque<PENDING_RECORD> dequeRecords;
    BOOL bOverflow = FALSE;  // changes were lost since the last completion
};

// Queues a record; past the queue's limit the queue overflows instead, as
// the kernel's own does when nobody reads.
void NotifyQueuePush(NOTIFY_QUEUE& queue, DWORD dwAction, BOOL bDirectory, std::wstring strName);

// Throws away what is queued and marks the loss: the reader starts afresh
// from its directory's present state, as on Windows.
void NotifyQueueOverflow(NOTIFY_QUEUE& queue);

// Moves as many whole records as fit into pBuffer (cbBuffer bytes) in the
// layout eClass names, chained by NextEntryOffset, and returns the bytes
// written. 0 when the first record does not fit.
DWORD NotifyQueueFill(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                      READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// The bytes one record with a name of cchName units takes in eClass's
// layout, padding included.
size_t NotifyRecordSize(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass, size_t cchName);
