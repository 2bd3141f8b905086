// The walk over a read's change records, and the watch's processing of them.
//
// Input: one mode byte, then the bytes a read delivered. Mode bit 0 chooses
// the layout (0 plain, 1 extended); bit 1 what is fuzzed (0 the walk alone,
// 1 _ProcessNotification); bit 2, for the latter, the watch (0 a plain one,
// 1 a recursive one).
//
// What must hold, whatever the input:
// - the walk reads nothing outside the delivered bytes (the input is copied
//   to an allocation of exactly that size, so AddressSanitizer sees any byte
//   past it), and every name it yields lies inside them;
// - it ends, having moved forward at every record;
// - the watch's processing reads no more, keeps the inventory consistent
//   (every entry it reports is found by its index) and leaks nothing; the
//   inventory is emptied between inputs.
//
// Trace writes to descriptor 1, which goes to /dev/null: libFuzzer reports
// on standard error.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inventory/dirlist.h"
#include "watch/change_records.h"
#include "watch/watch_dir.h"
#include "watch/watch_dir_internal.h"

namespace {

WATCH_DIR* s_apWatch[2];  // non-recursive, recursive; on one scratch directory
char s_szScratch[] = "/tmp/sw-fuzz-records-XXXXXX";

// libFuzzer ends a timed run with exit(), so the scratch directory goes then
// rather than piling up in /tmp run after run.
void _RemoveScratch() {
    unlink((std::string(s_szScratch) + "/f").c_str());
    rmdir((std::string(s_szScratch) + "/d").c_str());
    rmdir(s_szScratch);
}

void _Init() {
    int fdNull = open("/dev/null", O_WRONLY);
    if (fdNull < 0 || dup2(fdNull, STDOUT_FILENO) < 0) abort();
    close(fdNull);
    if (mkdtemp(s_szScratch) == nullptr) abort();
    atexit(_RemoveScratch);
    WCHAR szDir[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, s_szScratch, -1, szDir, MAX_PATH) == 0) abort();
    for (int i = 0; i < 2; i++) {
        s_apWatch[i] = WATCH_DIR::Create(szDir, i == 1);
        if (s_apWatch[i] == nullptr) abort();
    }
    // A directory and a file under names the input may well spell.
    mkdir((std::string(s_szScratch) + "/d").c_str(), 0700);
    close(open((std::string(s_szScratch) + "/f").c_str(), O_CREAT | O_WRONLY, 0600));
}

void _WalkAlone(const BYTE* pb, size_t cb, CHANGE_RECORD_LAYOUT layout) {
    CHANGE_RECORD_WALK walk;
    ChangeRecordsBegin(&walk, pb, cb, layout);
    CHANGE_RECORD record;
    size_t ibLast = 0;
    BOOL bFirst = TRUE;
    unsigned uSum = 0;
    while (ChangeRecordsNext(&walk, &record)) {
        const size_t ibRecord = static_cast<size_t>(record.pbName - pb);
        if (record.pbName < pb || ibRecord + record.cbName > cb) abort();
        if (!bFirst && ibRecord <= ibLast) abort();  // the walk must move on
        bFirst = FALSE;
        ibLast = ibRecord;
        for (DWORD i = 0; i < record.cbName; i++) uSum += record.pbName[i];
        WCHAR szName[MAX_PATH];
        if (ChangeRecordCopyName(&record, szName, MAX_PATH) && wcslen(szName) >= MAX_PATH) abort();
    }
    if (ChangeRecordsNext(&walk, &record)) abort();
    // Keeps the reads of the names from being optimised away.
    if (uSum == 0xFFFFFFFFu) abort();
}

void _Process(const BYTE* pb, size_t cb, CHANGE_RECORD_LAYOUT layout, BOOL bRecursive) {
    WATCH_DIR* pWatchDir = s_apWatch[bRecursive ? 1 : 0];
    pWatchDir->layout = layout;
    pWatchDir->szOldName[0] = L'\0';
    const size_t cbCopy = cb < g_cbBuffer ? cb : g_cbBuffer;
    memset(pWatchDir->abBuffer, 0, g_cbBuffer);
    if (cbCopy != 0) memcpy(pWatchDir->abBuffer, pb, cbCopy);
    _ProcessNotification(pWatchDir, static_cast<DWORD>(cb));
    for (const DIRLIST_ENTRY& entry : DirListEntries(s_pDirList)) {
        if (!s_pDirList->Contains(entry.strPath.c_str(), entry.bIsDir)) abort();
    }
    DestroyDirList(s_pDirList);
    s_pDirList = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData) {
    static bool s_bReady = false;
    if (!s_bReady) {
        _Init();
        s_bReady = true;
    }
    if (cbData == 0) return 0;
    const uint8_t bMode = pbData[0];
    const CHANGE_RECORD_LAYOUT layout =
        (bMode & 1) != 0 ? CHANGE_LAYOUT_EXTENDED : CHANGE_LAYOUT_PLAIN;
    // Exactly the delivered bytes, so any read past them is out of bounds.
    std::vector<BYTE> vecDelivered(pbData + 1, pbData + cbData);
    const BYTE* pb = vecDelivered.empty() ? nullptr : vecDelivered.data();
    if ((bMode & 2) == 0) {
        _WalkAlone(pb, vecDelivered.size(), layout);
    } else {
        _Process(pb, vecDelivered.size(), layout, (bMode & 4) != 0);
    }
    return 0;
}
