#include "platform/changes/notify-queue-posix.h"

#include <stddef.h>
#include <string.h>

#include "encoding/encoding.h"

namespace {

// Beyond this many records waiting for a read we give up, as the kernel does
// when its own queue is full, and report an overflow.
constexpr size_t s_cMaxPendingRecords = 64 * 1024;
// A burst leaves no more spare names than this behind.
constexpr size_t s_cMaxSpareNames = 16;

// Writes one record at pRecord (cbRecord bytes, zeroed first so that the
// fields inotify has nothing for read 0), with NextEntryOffset 0.
void _WriteRecord(BYTE* pRecord, size_t cbRecord, READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass,
                  const PENDING_RECORD& record) {
    const DWORD cbName = static_cast<DWORD>(record.strName.size() * sizeof(WCHAR));
    memset(pRecord, 0, cbRecord);
    if (eClass == ReadDirectoryNotifyExtendedInformation) {
        const DWORD dwAttributes =
            record.bDirectory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, Action), &record.dwAction,
               sizeof(DWORD));
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileAttributes), &dwAttributes,
               sizeof dwAttributes);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength), &cbName,
               sizeof cbName);
        memcpy(pRecord + offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName),
               record.strName.data(), cbName);
        return;
    }
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, Action), &record.dwAction, sizeof(DWORD));
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileNameLength), &cbName, sizeof cbName);
    memcpy(pRecord + offsetof(FILE_NOTIFY_INFORMATION, FileName), record.strName.data(), cbName);
}

}  // namespace

// Records are laid out with their name right after the header and padded to
// the alignment of the header's widest field: DWORDs in the plain layout, the
// LARGE_INTEGERs in the extended one.
size_t NotifyRecordSize(READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass, size_t cchName) {
    const BOOL bExtended = eClass == ReadDirectoryNotifyExtendedInformation;
    const size_t cbHeader = bExtended ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)
                                      : offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const size_t cbAlign =
        bExtended ? alignof(FILE_NOTIFY_EXTENDED_INFORMATION) : alignof(FILE_NOTIFY_INFORMATION);
    size_t cb = cbHeader + cchName * sizeof(WCHAR);
    return (cb + cbAlign - 1) & ~(cbAlign - 1);
}

void NotifyQueuePush(NOTIFY_QUEUE& queue, DWORD dwAction, BOOL bDirectory, const char* pName,
                     size_t cbName) {
    if (queue.eLoss != NOTIFY_TRUSTED) return;
    if (queue.dequeRecords.size() >= s_cMaxPendingRecords) {
        NotifyQueueOverflow(queue);
        return;
    }
    std::wstring strName;
    if (!queue.vecSpareNames.empty()) {
        strName = std::move(queue.vecSpareNames.back());
        queue.vecSpareNames.pop_back();
    }
    // No byte gives more than one unit.
    strName.resize(cbName);
    strName.resize(PosixWideFromBytesInto(pName, cbName, &strName[0]));
    queue.dequeRecords.push_back(PENDING_RECORD{dwAction, bDirectory, std::move(strName)});
}

void NotifyQueueOverflow(NOTIFY_QUEUE& queue) {
    if (queue.eLoss != NOTIFY_TRUSTED) return;
    if (!queue.dequeRecords.empty() &&
        queue.dequeRecords.back().dwAction == FILE_ACTION_RENAMED_OLD_NAME)
        queue.dequeRecords.pop_back();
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
    queue.dequeRecords.clear();
    queue.eLoss = NOTIFY_LOSS_TOLD;
    return 0;
}

DWORD NotifyQueueFill(NOTIFY_QUEUE& queue, BYTE* pBuffer, DWORD cbBuffer,
                      READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    size_t ibRecord = 0;
    size_t ibPrevious = 0;
    BOOL bFirst = TRUE;
    while (!queue.dequeRecords.empty()) {
        const PENDING_RECORD& record = queue.dequeRecords.front();
        size_t cbRecord = NotifyRecordSize(eClass, record.strName.size());
        if (ibRecord + cbRecord > cbBuffer) break;
        _WriteRecord(pBuffer + ibRecord, cbRecord, eClass, record);
        // NextEntryOffset leads both layouts.
        if (!bFirst) {
            DWORD dwNext = static_cast<DWORD>(ibRecord - ibPrevious);
            memcpy(pBuffer + ibPrevious, &dwNext, sizeof dwNext);
        }
        bFirst = FALSE;
        ibPrevious = ibRecord;
        ibRecord += cbRecord;
        if (queue.vecSpareNames.size() < s_cMaxSpareNames)
            queue.vecSpareNames.push_back(std::move(queue.dequeRecords.front().strName));
        queue.dequeRecords.pop_front();
    }
    return static_cast<DWORD>(ibRecord);
}
