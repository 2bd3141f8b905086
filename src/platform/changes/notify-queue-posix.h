// The change records of one directory handle waiting for a read, and the
// filling of a reader's buffer with them.
//
// A loss ends what can be trusted until the reader has looked afresh. The
// kernel queues one overflow marker while it is unread: when its reader was
// stopped part way through the queue (a debugger, a job stopped and resumed,
// a frozen container), the queue fills again behind the unread marker and
// those later losses get no marker of their own. So the records the kernel
// kept after a marker may stand on either side of a gap nobody will hear of,
// and reported after the resync they would undo what its listing, newer than
// them, found. They are not queued: from the loss until the reader issues its
// read after the loss was delivered (and then lists its directory), every
// record is covered by that listing, and a further loss meanwhile by the same
// one. The caller reads the kernel's queue to its end just before that read
// begins (NotifyQueueResume), so that what comes after it was queued once
// the marker had been read, where any loss has a marker again. The records
// queued before the loss are still delivered first.
//
// Free of descriptors and threads: the caller serialises every call (the
// directory layer does so under its lock). Internal to src/platform.
#pragma once

#include <stddef.h>

#include <memory>
#include <vector>

#include "platform/platform.h"

// Where the queue stands towards the last loss.
enum NOTIFY_LOSS {
    NOTIFY_TRUSTED,    // every record since the last resync is queued
    NOTIFY_LOSS_DUE,   // after the records queued (all from before it), a read completes with 0
                       // bytes
    NOTIFY_LOSS_TOLD,  // that read has completed; the reader's next read ends the loss
};

// A record waiting: its name is cchName units of the queue's name units,
// from ichName on.
struct QUEUED_RECORD {
    DWORD dwAction;
    BOOL bDirectory;
    DWORD cchName;
    size_t ichName;
};

// Flat, so that a change costs its queue no allocation once a burst like it
// has been through: the records in one vector, those from iFirst on still to
// be delivered, and their names side by side, in the records' order, in the
// first cchNameUnits of the cchNameRoom units at pNameUnits (room made
// without writing it, as a push writes its name straight in). Both keep their
// room when the queue empties, up to a bound (a burst does not pin its
// memory for ever), and a queue that never empties drops what it delivered
// once that outweighs what it holds.
struct NOTIFY_QUEUE {
    std::vector<QUEUED_RECORD> vecRecords;
    size_t iFirst = 0;
    std::unique_ptr<WCHAR[]> pNameUnits;
    size_t cchNameRoom = 0;
    size_t cchNameUnits = 0;
    NOTIFY_LOSS eLoss = NOTIFY_TRUSTED;
};

// Queues a record of the name's bytes (cbName of them at pName, as the
// kernel gave them; its wide form is what the record holds); past the
// queue's limit the queue overflows instead, as the kernel's own does when
// nobody reads. Dropped while a loss is due or told: the reader's resync
// covers it.
void NotifyQueuePush(NOTIFY_QUEUE& queue, DWORD dwAction, BOOL bDirectory, const char* pName,
                     size_t cbName);

// Marks a loss after what is queued: the records kept so far are still
// delivered, and then the reader starts afresh from its directory's present
// state, as on Windows. A rename's old half whose new half was lost goes. A
// loss while one is due or told is part of it.
void NotifyQueueOverflow(NOTIFY_QUEUE& queue);

// The reader's read after a told loss is being issued, the kernel's queue
// just read to its end: records are queued again. Nothing when no loss was
// told.
void NotifyQueueResume(NOTIFY_QUEUE& queue);

// Whether a read completes now: a record or a loss waits.
inline BOOL NotifyQueueIsDue(const NOTIFY_QUEUE& queue) {
    return queue.eLoss == NOTIFY_LOSS_DUE || queue.iFirst != queue.vecRecords.size();
}

// The records waiting to be delivered.
inline size_t NotifyQueueCount(const NOTIFY_QUEUE& queue) {
    return queue.vecRecords.size() - queue.iFirst;
}

// Moves as many whole records as fit into pBuffer (cbBuffer bytes) in the
// layout eClass names, chained by NextEntryOffset, and returns the bytes
// written. 0 when the first record does not fit.
DWORD NotifyQueueFill(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                      READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// What the next read completes with, the queue being due: records (as
// NotifyQueueFill), else a due loss itself, 0 bytes (told from then on). A
// first record that fits no buffer of this size would block every read
// after it, and Windows reports that as a loss too: it and every record
// after it go, and 0 is returned, a loss told like any other.
DWORD NotifyQueueComplete(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                          READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass);

// The bytes one record with a name of cchName units takes in eClass's
// layout, padding included: its name right after the header, padded to the
// alignment of the header's widest field (DWORDs in the plain layout, the
// LARGE_INTEGERs in the extended one). Inline, as the filling of a buffer
// asks it for every record.
inline size_t NotifyRecordSize(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass, size_t cchName) {
    const BOOL bExtended = eClass == ReadDirectoryNotifyExtendedInformation;
    const size_t cbHeader = bExtended ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)
                                      : offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const size_t cbAlign =
        bExtended ? alignof(FILE_NOTIFY_EXTENDED_INFORMATION) : alignof(FILE_NOTIFY_INFORMATION);
    size_t cb = cbHeader + cchName * sizeof(WCHAR);
    return (cb + cbAlign - 1) & ~(cbAlign - 1);
}
