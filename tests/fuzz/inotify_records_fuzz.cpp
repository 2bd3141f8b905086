// The turning of raw inotify bytes into change records, and the filling of a
// reader's buffer with them, over a fake tree (no kernel, no descriptors).
//
// Input: one byte of options (bit 0: a subtree watch; bit 1: content changes
// asked for; bit 2: attributes; bit 3: directory names; bit 4: file names;
// bit 5: the new directories the tree gives cannot be watched, for want of
// watches or permission, for a path too long, or because they moved on
// before their watch was added), then chunks,
// each a length byte and that many bytes of events as one read would give
// them (anything at all: wds, masks, cookies, lengths, unterminated names).
// After each chunk one read completes from the queue, as the directory layer
// completes it, into a buffer of either layout. After a loss was told (a
// read completed with 0 bytes), the reader's next read comes before the
// first chunk whose length is odd, so that as many chunks as the input likes
// (overflows among them) come between the loss and the resync.
//
// What must hold, whatever the input:
// - every record's action is one of the five, its name is neither empty nor
//   starts or ends with '/' nor has "//", and a RENAMED_OLD_NAME is followed
//   at once by its RENAMED_NEW_NAME;
// - once quiet, no moved-out half is held;
// - every wd the records hold is one the tree gave and has not taken back;
// - nothing is queued after the root is gone;
// - a loss is delivered (0 bytes) only once the records kept before it are,
//   and never between a rename's halves;
// - from a loss until the resync nothing more is queued, a second marker
//   meanwhile included, and no second loss is delivered; after the resync
//   the queue is trusted again;
// - a filled buffer is a chain of aligned records inside the bytes written,
//   the last with NextEntryOffset 0, each name within its record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/platform-internal.h"

namespace {

class FUZZ_TREE : public INOTIFY_TREE {
public:
    explicit FUZZ_TREE(bool bRefuseNew) : m_bRefuseNew(bRefuseNew) {}
    int AddWatch(const std::string& strRel, uint32_t /*dwMask*/, DWORD* pdwError) override {
        // Every fifth is given, so that one refused as moved on may be
        // watched when its rename comes.
        if (m_bRefuseNew && !strRel.empty() && m_cAdds % 5 != 4) {
            static const DWORD s_adwRefusals[] = {ERROR_NO_SYSTEM_RESOURCES, ERROR_ACCESS_DENIED,
                                                  ERROR_FILENAME_EXCED_RANGE, ERROR_FILE_NOT_FOUND};
            *pdwError = s_adwRefusals[m_cAdds++ % 5];
            return -1;
        }
        // wds 1..8 only, so the input's wds hit watches often.
        int wd = static_cast<int>(m_cAdds++ % 8) + 1;
        setLive.insert(wd);
        return wd;
    }
    void RemoveWatch(int wd) override { setLive.erase(wd); }
    BOOL List(const std::string& strRel, std::vector<TREE_ENTRY>* pvecEntries,
              DWORD* pdwError) override {
        // Two levels of one subdirectory and a file each, and no deeper.
        if (std::count(strRel.begin(), strRel.end(), '/') >= 2) {
            *pdwError = ERROR_FILE_NOT_FOUND;
            return FALSE;
        }
        *pvecEntries = {{"s", TRUE}, {"f", FALSE}};
        return TRUE;
    }
    void Skipped(const std::string& strRel, DWORD /*dwError*/) override {
        if (strRel.empty()) abort();  // the root is never skipped, it fails
    }
    void RootMoved() override {}
    DWORD FindRoot(int /*wdRoot*/, uint32_t /*dwRootMask*/) override { return ERROR_SUCCESS; }

    std::set<int> setLive;

private:
    const bool m_bRefuseNew;
    unsigned m_cAdds = 0;
};

// bAfterOld: the record before the queue's first (already taken by a read)
// was a RENAMED_OLD_NAME, whose partner may lead the queue.
void _CheckQueue(const NOTIFY_QUEUE& queue, bool bAfterOldIn) {
    const std::vector<PENDING_RECORD> vecRecords = NotifyQueueRecords(queue);
    const PENDING_RECORD* pPrevious = nullptr;
    for (const PENDING_RECORD& record : vecRecords) {
        if (record.dwAction < FILE_ACTION_ADDED || record.dwAction > FILE_ACTION_RENAMED_NEW_NAME)
            abort();
        const std::wstring& str = record.strName;
        if (str.empty() || str.front() == L'/' || str.back() == L'/' ||
            str.find(L"//") != std::wstring::npos)
            abort();
        bool bAfterOld = pPrevious == nullptr ? bAfterOldIn
                                              : pPrevious->dwAction == FILE_ACTION_RENAMED_OLD_NAME;
        if (bAfterOld != (record.dwAction == FILE_ACTION_RENAMED_NEW_NAME)) abort();
        pPrevious = &record;
    }
    if (pPrevious != nullptr && pPrevious->dwAction == FILE_ACTION_RENAMED_OLD_NAME) abort();
}

void _CheckBuffer(const BYTE* pBuffer, DWORD cbDone,
                  READ_DIRECTORY_NOTIFY_INFORMATION_CLASS eClass) {
    const bool bExtended = eClass == ReadDirectoryNotifyExtendedInformation;
    const size_t cbAlign = bExtended ? 8 : 4;
    const size_t cbHeader = bExtended ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileName)
                                      : offsetof(FILE_NOTIFY_INFORMATION, FileName);
    const size_t ibLength = bExtended ? offsetof(FILE_NOTIFY_EXTENDED_INFORMATION, FileNameLength)
                                      : offsetof(FILE_NOTIFY_INFORMATION, FileNameLength);
    size_t ib = 0;
    for (;;) {
        if (ib % cbAlign != 0 || ib + cbHeader > cbDone) abort();
        DWORD dwNext;
        DWORD cbName;
        memcpy(&dwNext, pBuffer + ib, sizeof dwNext);
        memcpy(&cbName, pBuffer + ib + ibLength, sizeof cbName);
        if (ib + cbHeader + cbName > cbDone) abort();
        if (dwNext == 0) {
            if (ib + NotifyRecordSize(eClass, cbName / sizeof(WCHAR)) != cbDone) abort();
            return;
        }
        if (dwNext < cbHeader + cbName) abort();
        ib += dwNext;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    if (cbData < 1) return 0;
    const uint8_t bOptions = pbData[0];
    DWORD dwFilter = 0;
    if (bOptions & 2) dwFilter |= FILE_NOTIFY_CHANGE_LAST_WRITE;
    if (bOptions & 4) dwFilter |= FILE_NOTIFY_CHANGE_ATTRIBUTES;
    if (bOptions & 8) dwFilter |= FILE_NOTIFY_CHANGE_DIR_NAME;
    if (bOptions & 16) dwFilter |= FILE_NOTIFY_CHANGE_FILE_NAME;
    FUZZ_TREE tree((bOptions & 32) != 0);
    INOTIFY_RECORDS records((bOptions & 1) != 0, dwFilter);
    if (records.Start(tree) != ERROR_SUCCESS) return 0;

    alignas(8) static BYTE s_abBuffer[4096];
    size_t ib = 1;
    unsigned cChunk = 0;
    bool bAfterOld = false;
    while (ib < cbData) {
        size_t cbChunk = pbData[ib++];
        if (cbChunk > cbData - ib) cbChunk = cbData - ib;
        if (records.AwaitsResync() && cbChunk % 2 == 1) {
            records.Resync(tree);
            if (records.AwaitsResync() || records.Queue().eLoss != NOTIFY_TRUSTED ||
                NotifyQueueCount(records.Queue()) != 0 || INOTIFY_RECORDS_PROBE::IsHolding(records))
                abort();
            bAfterOld = false;
        }
        const bool bGoneBefore = records.IsGone();
        const NOTIFY_LOSS eLossBefore = records.Queue().eLoss;
        const size_t cQueuedBefore = NotifyQueueCount(records.Queue());
        InotifyParseEvents(pbData + ib, cbChunk,
                           [&](const INOTIFY_EVENT& event) { records.Event(event, tree); });
        ib += cbChunk;
        if (cChunk++ % 2 == 0) records.Quiet(tree);
        NOTIFY_QUEUE& queue = records.Queue();
        if (!INOTIFY_RECORDS_PROBE::IsHolding(records) && records.WantsPartner()) abort();
        if (bGoneBefore && NotifyQueueCount(queue) > cQueuedBefore) abort();
        // Nothing is queued past a loss, and a loss told stays told.
        if (eLossBefore != NOTIFY_TRUSTED && NotifyQueueCount(queue) > cQueuedBefore) abort();
        if (eLossBefore == NOTIFY_LOSS_TOLD &&
            (queue.eLoss != NOTIFY_LOSS_TOLD || NotifyQueueCount(queue) != 0))
            abort();
        for (const auto& entry : INOTIFY_RECORDS_PROBE::Watches(records))
            if (tree.setLive.count(entry.first) == 0) abort();
        _CheckQueue(queue, bAfterOld);
        if (!NotifyQueueIsDue(queue)) continue;

        // One read completes, into a buffer of a size and layout the input
        // picks.
        const auto eClass = (cChunk % 3 == 0) ? ReadDirectoryNotifyExtendedInformation
                                              : ReadDirectoryNotifyInformation;
        const DWORD cbBuffer = 64 + (cbChunk * 16) % (sizeof s_abBuffer - 64);
        const bool bLossDue = queue.eLoss == NOTIFY_LOSS_DUE && NotifyQueueCount(queue) == 0;
        const std::vector<PENDING_RECORD> vecBefore = NotifyQueueRecords(queue);
        DWORD cbDone = NotifyQueueComplete(queue, s_abBuffer, cbBuffer, eClass);
        if (cbDone > cbBuffer) abort();
        const size_t cTaken = vecBefore.size() - NotifyQueueCount(queue);
        if (bLossDue) {
            if (cbDone != 0 || cTaken != 0 || !records.AwaitsResync() || bAfterOld) abort();
            continue;
        }
        // Too big for the buffer: a loss told, with all that came after it.
        if (cbDone == 0 && (!records.AwaitsResync() || NotifyQueueCount(queue) != 0)) abort();
        // Taken, or dropped as fitting no buffer of this size: either way
        // what comes next follows it.
        if (cTaken > 0) bAfterOld = vecBefore[cTaken - 1].dwAction == FILE_ACTION_RENAMED_OLD_NAME;
        if (cbDone > 0) _CheckBuffer(s_abBuffer, cbDone, eClass);
    }
    records.Quiet(tree);
    if (INOTIFY_RECORDS_PROBE::IsHolding(records)) abort();
    _CheckQueue(records.Queue(), bAfterOld);
    return 0;
}
