#include "platform/changes/notify-queue-posix.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "encoding/encoding.h"
#include "platform/changes/notify-queue-posix-internal.h"

namespace {

// Beyond this many records waiting for a read we give up, as the kernel does
// when its own queue is full, and report an overflow.
constexpr size_t s_cMaxPendingRecords = 64 * 1024;
// The room an emptied queue keeps: what a storm brings between two reads
// mostly fits, and what does not is made again at the cost of a doubling or
// two; more would stay with every handle a burst once went through.
constexpr size_t s_cKeepRecords = 1024;
constexpr size_t s_cchKeepNames = 16 * s_cKeepRecords;
// A queue that never empties drops what it delivered only once there is
// this much of it, so that a trickle of reads does not move its records each
// time.
constexpr size_t s_cMinDropped = 256;

// Writes one record at pRecord, all of its cbRecord bytes (0 in the fields
// inotify has nothing for and in the padding), with NextEntryOffset 0.
void _WriteRecord(BYTE* pRecord, size_t cbRecord, READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass,
                  const QUEUED_RECORD& record, const WCHAR* pwchName) {
    const DWORD cbName = static_cast<DWORD>(record.cchName * sizeof(WCHAR));
    if (eClass == ReadDirectoryNotifyExtendedInformation) {
        constexpr size_t cbHeader = offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName);
        constexpr size_t cbAlign = alignof(FILE_NOTIFY_EXTENDED_INFORMATION);
        const DWORD dwAttributes =
            record.bDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        // The padding after the name is within the record's last unit of
        // alignment, which the header and name then write over where theirs.
        memset(pRecord + cbRecord - cbAlign, 0, cbAlign);
        memset(pRecord, 0, cbHeader);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, Action), &record.dwAction,
               sizeof(DWORD));
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes), &dwAttributes,
               sizeof dwAttributes);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength), &cbName,
               sizeof cbName);
        memcpy(pRecord + cbHeader, pwchName, cbName);
        return;
    }
    constexpr size_t cbAlign = alignof(FILE_NOTIFY_INFORMATION);
    const DWORD dwNext = 0;
    memset(pRecord + cbRecord - cbAlign, 0, cbAlign);
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset), &dwNext, sizeof dwNext);
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, Action), &record.dwAction, sizeof(DWORD));
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), &cbName, sizeof cbName);
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileName), pwchName, cbName);
}

// Nothing waits: the room stays for the next records, but for what a burst
// grew beyond the bound.
void _Empty(NOTIFY_QUEUE& queue) {
    queue.iFirst = 0;
    queue.vecRecords.clear();
    queue.cchNameUnits = 0;
    if (queue.vecRecords.capacity() > s_cKeepRecords) {
        std::vector<QUEUED_RECORD> vecRecords;
        vecRecords.reserve(s_cKeepRecords);
        queue.vecRecords.swap(vecRecords);
    }
    if (queue.cchNameRoom > s_cchKeepNames) {
        queue.pNameUnits.reset(new WCHAR[s_cchKeepNames]);
        queue.cchNameRoom = s_cchKeepNames;
    }
}

// Room for cchNeeded name units, the names in use kept.
void _GrowNameRoom(NOTIFY_QUEUE& queue, size_t cchNeeded) {
    const size_t cchRoom = std::max(2 * queue.cchNameRoom, cchNeeded);
    std::unique_ptr<WCHAR[]> pNameUnits(new WCHAR[cchRoom]);
    if (queue.cchNameUnits != 0)
        memcpy(pNameUnits.get(), queue.pNameUnits.get(), queue.cchNameUnits * sizeof(WCHAR));
    queue.pNameUnits = std::move(pNameUnits);
    queue.cchNameRoom = cchRoom;
}

// Drops the records delivered, and their names, from a queue that still
// holds some, once they outweigh those: each record is moved at most once for
// every one delivered before it.
void _DropDelivered(NOTIFY_QUEUE& queue) {
    const size_t cWaiting = NotifyQueueCount(queue);
    if (queue.iFirst < s_cMinDropped || queue.iFirst < cWaiting) return;
    const size_t ichFirst = queue.vecRecords[queue.iFirst].ichName;
    queue.vecRecords.erase(queue.vecRecords.begin(),
                           queue.vecRecords.begin() + static_cast<ptrdiff_t>(queue.iFirst));
    queue.cchNameUnits -= ichFirst;
    memmove(queue.pNameUnits.get(), queue.pNameUnits.get() + ichFirst,
            queue.cchNameUnits * sizeof(WCHAR));
    for (QUEUED_RECORD& record : queue.vecRecords) record.ichName -= ichFirst;
    queue.iFirst = 0;
}

}  // namespace

void NotifyQueuePush(NOTIFY_QUEUE& queue, DWORD dwAction, BOOL bDirectory, const char* pName,
                     size_t cbName) {
    if (queue.eLoss != NOTIFY_TRUSTED) return;
    if (NotifyQueueCount(queue) >= s_cMaxPendingRecords) {
        NotifyQueueOverflow(queue);
        return;
    }
    // No byte gives more than one unit.
    const size_t ichName = queue.cchNameUnits;
    if (queue.cchNameRoom - ichName < cbName) _GrowNameRoom(queue, ichName + cbName);
    const size_t cchName = PosixWideFromBytesInto(pName, cbName, queue.pNameUnits.get() + ichName);
    queue.cchNameUnits = ichName + cchName;
    queue.vecRecords.push_back(
        QUEUED_RECORD{dwAction, bDirectory, static_cast<DWORD>(cchName), ichName});
}

void NotifyQueueOverflow(NOTIFY_QUEUE& queue) {
    if (queue.eLoss != NOTIFY_TRUSTED) return;
    if (NotifyQueueCount(queue) != 0 &&
        queue.vecRecords.back().dwAction == FILE_ACTION_RENAMED_OLD_NAME) {
        queue.cchNameUnits = queue.vecRecords.back().ichName;
        queue.vecRecords.pop_back();
    }
    queue.eLoss = NOTIFY_LOSS_DUE;
}

void NotifyQueueResume(NOTIFY_QUEUE& queue) {
    if (queue.eLoss == NOTIFY_LOSS_TOLD) queue.eLoss = NOTIFY_TRUSTED;
}

DWORD NotifyQueueComplete(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                          READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    DWORD cbDone = NotifyQueueFill(queue, pBuffer, cbBuffer, eClass);
    if (cbDone != 0) return cbDone;
    // A due loss, or a record too big for the buffer: either way the reader
    // looks afresh now.
    _Empty(queue);
    queue.eLoss = NOTIFY_LOSS_TOLD;
    return 0;
}

DWORD NotifyQueueFill(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                      READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    size_t ibRecord = 0;
    size_t ibPrevious = 0;
    size_t iRecord = queue.iFirst;
    const size_t cRecords = queue.vecRecords.size();
    for (; iRecord < cRecords; iRecord++) {
        const QUEUED_RECORD& record = queue.vecRecords[iRecord];
        size_t cbRecord = NotifyRecordSize(eClass, record.cchName);
        if (ibRecord + cbRecord > cbBuffer) break;
        _WriteRecord(pBuffer + ibRecord, cbRecord, eClass, record,
                     queue.pNameUnits.get() + record.ichName);
        // NextEntryOffset leads both layouts.
        if (iRecord != queue.iFirst) {
            DWORD dwNext = static_cast<DWORD>(ibRecord - ibPrevious);
            memcpy(pBuffer + ibPrevious, &dwNext, sizeof dwNext);
        }
        ibPrevious = ibRecord;
        ibRecord += cbRecord;
    }
    queue.iFirst = iRecord;
    if (iRecord == cRecords)
        _Empty(queue);
    else
        _DropDelivered(queue);
    return static_cast<DWORD>(ibRecord);
}

std::vector<PENDING_RECORD> NotifyQueueRecords(const NOTIFY_QUEUE& queue) {
    std::vector<PENDING_RECORD> vecRecords;
    vecRecords.reserve(NotifyQueueCount(queue));
    for (size_t iRecord = queue.iFirst; iRecord < queue.vecRecords.size(); iRecord++) {
        const QUEUED_RECORD& record = queue.vecRecords[iRecord];
        const WCHAR* pwchName = queue.pNameUnits.get() + record.ichName;
        vecRecords.push_back(PENDING_RECORD{record.dwAction, record.bDirectory,
                                            std::wstring(pwchName, pwchName + record.cchName)});
    }
    return vecRecords;
}

void NotifyQueueClear(NOTIFY_QUEUE& queue) { _Empty(queue); }
