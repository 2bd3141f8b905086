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
    // With bOverflow: how many of the first records were queued before the
    // loss. They are delivered first, then the loss, then the rest.
    size_t cBeforeOverflow = 0;
};

// Queues a record; past the queue's limit the queue overflows instead, as
// the kernel's own does when nobody reads.
void NotifyQueuePush(NOTIFY_QUEUE& queue, DWORD dwAction, BOOL bDirectory, std::wstring strName);

// Marks a loss after what is queued: the records kept so far are still
// delivered, and then the reader starts afresh from its directory's present
// state, as on Windows. A rename's old half whose new half was lost goes; a
// second loss before the first was delivered throws away what came between.
void NotifyQueueOverflow(NOTIFY_QUEUE& queue);

// Moves as many whole records as fit into pBuffer (cbBuffer bytes) in the
// layout eClass names, chained by NextEntryOffset, and returns the bytes
// written; none from past a pending loss. 0 when the first record does not
// fit.
DWORD NotifyQueueFill(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                      READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// What the next read completes with, the queue being due: records (as
// NotifyQueueFill) up to a pending loss, else the loss itself, 0 bytes. A
// first record that fits no buffer of this size is dropped and 0 returned:
// it would block every read after it, and Windows reports that as a loss
// too.
DWORD NotifyQueueComplete(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                          READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// The bytes one record with a name of cchName units takes in eClass's
// layout, padding included.
size_t NotifyRecordSize(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass, size_t cchName);
