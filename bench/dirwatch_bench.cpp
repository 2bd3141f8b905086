// The directory-change layer under a storm of changes: a watched directory
// gets N new files while nobody reads, then the reader drains them through
// ReadDirectoryChangesW and alertable SleepEx calls, as the program's worker
// does. Only the draining is timed (manual time); making and removing the
// files is not. items/s is changes per second, which stays the same at every
// N when each change costs constant work. reads_per_change counts every read
// the layer makes of the kernel's queue, data_reads_per_change those that
// brought events: both stay far below one because the queue is read in large
// pieces.
//
// The kernel holds at most fs.inotify.max_queued_events events. A storm of
// more than that is made as bursts that each fit (every burst is drained
// before the next is made, and only the draining is timed); one storm past
// the limit is measured on its own and counts the overflow it ends in.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/platform-internal.h"
#include "platform/platform.h"
#include "watch/watch_dir.h"

namespace {

// The program's change buffer, and a small one that a storm fills many times
// over: what the size buys.
constexpr DWORD s_cbProgramBuffer = g_cbBuffer;
constexpr DWORD s_cbSmallBuffer = 2000;
static_assert(s_cbSmallBuffer <= s_cbProgramBuffer, "a watch's buffer holds either size");
// What the program asks for: names of files and of directories (creation
// reports nothing on POSIX).
constexpr DWORD s_dwFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_CREATION;
// A drain that has seen nothing for this long has lost records; the figure
// would be worthless, so the run says so instead of hanging.
constexpr DWORD s_msDrainDeadline = 30000;

// Counts what the layer asks of the kernel's queue.
size_t s_cKernelReads = 0;
size_t s_cKernelDataReads = 0;

ssize_t _CountingRead(int fd, void* pBuffer, size_t cb) {
    ssize_t cbRead = g_posixRealSyscalls.pfnRead(fd, pBuffer, cb);
    s_cKernelReads++;
    if (cbRead > 0) s_cKernelDataReads++;
    return cbRead;
}

// Puts the counting read in the table for one benchmark run. The benchmark
// runs on one thread and starts none, so swapping is safe.
class READ_COUNTER {
public:
    READ_COUNTER() {
        s_cKernelReads = 0;
        s_cKernelDataReads = 0;
        g_posixSyscalls.pfnRead = _CountingRead;
    }
    ~READ_COUNTER() { g_posixSyscalls.pfnRead = g_posixRealSyscalls.pfnRead; }
    READ_COUNTER(const READ_COUNTER&) = delete;
    READ_COUNTER& operator=(const READ_COUNTER&) = delete;
};

// One watched directory with its outstanding read, as the program keeps it:
// the completion routine counts the records and issues the next read at once.
struct STORM_WATCH {
    HANDLE hDir = INVALID_HANDLE_VALUE;
    DWORD cbBuffer = 0;
    OVERLAPPED overlapped = {};
    size_t cRecords = 0;    // FILE_ACTION_ADDED records received
    size_t cStrays = 0;     // records of any other action
    size_t cOverflows = 0;  // completions with 0 bytes and no error
    size_t cFailures = 0;   // completions with an error, or a read not issued
    alignas(DWORD) BYTE abBuffer[s_cbProgramBuffer];
};

BOOL _BeginStormRead(STORM_WATCH* pWatch);

void WINAPI _StormCompletion(DWORD dwError, DWORD cbDone, LPOVERLAPPED pOverlapped) {
    auto* pWatch = static_cast<STORM_WATCH*>(pOverlapped->hEvent);
    if (dwError != ERROR_SUCCESS) {
        pWatch->cFailures++;
        return;
    }
    if (cbDone == 0) {
        pWatch->cOverflows++;
    } else {
        size_t ib = 0;
        for (;;) {
            DWORD dwNext;
            DWORD dwAction;
            memcpy(&dwNext,
                   pWatch->abBuffer + ib + offsetof(FILE_NOTIFY_INFORMATION, NextEntryOffset),
                   sizeof dwNext);
            memcpy(&dwAction, pWatch->abBuffer + ib + offsetof(FILE_NOTIFY_INFORMATION, Action),
                   sizeof dwAction);
            if (dwAction == FILE_ACTION_ADDED)
                pWatch->cRecords++;
            else
                pWatch->cStrays++;
            if (dwNext == 0 || ib + dwNext >= cbDone) break;
            ib += dwNext;
        }
    }
    _BeginStormRead(pWatch);
}

BOOL _BeginStormRead(STORM_WATCH* pWatch) {
    pWatch->overlapped = OVERLAPPED{};
    pWatch->overlapped.hEvent = pWatch;
    if (ReadDirectoryChangesW(pWatch->hDir, pWatch->abBuffer, pWatch->cbBuffer, FALSE, s_dwFilter,
                              nullptr, &pWatch->overlapped, _StormCompletion))
        return TRUE;
    pWatch->cFailures++;
    return FALSE;
}

// The kernel's limit on queued events per inotify instance.
size_t _KernelQueueLimit() {
    size_t cLimit = 16384;  // the usual default, should the setting be unreadable
    if (FILE* pFile = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        unsigned long ulLimit;
        if (fscanf(pFile, "%lu", &ulLimit) == 1 && ulLimit > 0) cLimit = ulLimit;
        fclose(pFile);
    }
    return cLimit;
}

std::string _MakeTempDir() {
    const char* pszTmp = getenv("TMPDIR");
    std::string strTemplate =
        std::string(pszTmp != nullptr && *pszTmp ? pszTmp : "/tmp") + "/dirwatch_bench.XXXXXX";
    if (mkdtemp(&strTemplate[0]) == nullptr) return std::string();
    return strTemplate;
}

// Removes what the benchmark made in the directory and the directory itself.
void _RemoveTree(const std::string& strDir) {
    if (DIR* pDir = opendir(strDir.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) continue;
            unlinkat(dirfd(pDir), pEntry->d_name, 0);
        }
        closedir(pDir);
    }
    rmdir(strDir.c_str());
}

// Files f0000000 ... of one length, so every record is the same size.
BOOL _MakeFiles(const std::string& strDir, size_t iFirst, size_t cFiles) {
    char szName[32];
    for (size_t i = iFirst; i < iFirst + cFiles; i++) {
        snprintf(szName, sizeof szName, "/f%07zu", i);
        int fd = open((strDir + szName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return FALSE;
        close(fd);
    }
    return TRUE;
}

HANDLE _OpenDirectory(const std::string& strDir) {
    WCHAR szPath[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, strDir.c_str(), -1, szPath, MAX_PATH) == 0)
        return INVALID_HANDLE_VALUE;
    return CreateFileW(szPath, FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

// Runs the reader's alertable waits until cWanted records or an overflow have
// come in. Returns the seconds it took, or a negative value when the deadline
// passed or a read failed.
double _Drain(STORM_WATCH* pWatch, size_t cWanted) {
    using CLOCK = std::chrono::steady_clock;
    const CLOCK::time_point tpStart = CLOCK::now();
    while (pWatch->cRecords < cWanted && pWatch->cOverflows == 0) {
        if (SleepEx(s_msDrainDeadline, TRUE) != WAIT_IO_COMPLETION) return -1.0;
        if (pWatch->cFailures != 0) return -1.0;
    }
    return std::chrono::duration<double>(CLOCK::now() - tpStart).count();
}

// What one run adds up across its iterations.
struct STORM_TOTALS {
    size_t cChanges = 0;
    size_t cRecords = 0;
    size_t cOverflows = 0;
};

// Makes a fresh watched directory, issues its first read (which is when the
// layer starts to watch), then makes cChanges files in bursts of at most
// cBurst, timing only the draining of each. Returns FALSE with the reason in
// pszError.
BOOL _RunStorm(benchmark::State& state, const std::string& strBase, size_t iRun, size_t cChanges,
               size_t cBurst, DWORD cbBuffer, STORM_TOTALS* pTotals, const char** ppszError) {
    std::string strDir = strBase + "/run" + std::to_string(iRun);
    if (mkdir(strDir.c_str(), 0755) != 0) {
        *ppszError = "cannot make the watched directory";
        return FALSE;
    }
    auto* pWatch = new STORM_WATCH;
    pWatch->cbBuffer = cbBuffer;
    pWatch->hDir = _OpenDirectory(strDir);
    BOOL bOk = FALSE;
    double dSeconds = 0.0;
    if (pWatch->hDir == INVALID_HANDLE_VALUE) {
        *ppszError = "CreateFileW failed";
    } else if (!_BeginStormRead(pWatch)) {
        *ppszError = "ReadDirectoryChangesW failed";
    } else {
        bOk = TRUE;
        for (size_t iDone = 0; bOk && iDone < cChanges && pWatch->cOverflows == 0;) {
            size_t cNow = cChanges - iDone < cBurst ? cChanges - iDone : cBurst;
            if (!_MakeFiles(strDir, iDone, cNow)) {
                *ppszError = "cannot make the files";
                bOk = FALSE;
                break;
            }
            iDone += cNow;
            double dBurst = _Drain(pWatch, iDone);
            if (dBurst < 0) {
                *ppszError = "the drain failed or passed its deadline";
                bOk = FALSE;
                break;
            }
            dSeconds += dBurst;
        }
        if (bOk && pWatch->cStrays != 0) {
            *ppszError = "records other than FILE_ACTION_ADDED came";
            bOk = FALSE;
        }
    }
    state.SetIterationTime(dSeconds);
    pTotals->cChanges += cChanges;
    pTotals->cRecords += pWatch->cRecords;
    pTotals->cOverflows += pWatch->cOverflows;
    // Closing drops the read still outstanding; the files go after, unwatched.
    if (pWatch->hDir != INVALID_HANDLE_VALUE) CloseHandle(pWatch->hDir);
    delete pWatch;
    _RemoveTree(strDir);
    return bOk;
}

void _SetCounters(benchmark::State& state, const STORM_TOTALS& totals) {
    double dChanges = static_cast<double>(totals.cChanges);
    state.counters["reads_per_change"] = static_cast<double>(s_cKernelReads) / dChanges;
    state.counters["data_reads_per_change"] = static_cast<double>(s_cKernelDataReads) / dChanges;
}

// Arguments: the number of changes, the reader's buffer size.
void BM_DrainStorm(benchmark::State& state) {
    const size_t cChanges = static_cast<size_t>(state.range(0));
    const DWORD cbBuffer = static_cast<DWORD>(state.range(1));
    const size_t cQueue = _KernelQueueLimit();
    // Bursts of equal size, none larger than the kernel keeps.
    const size_t cBursts = (cChanges + cQueue - 1) / cQueue;
    const size_t cBurst = (cChanges + cBursts - 1) / cBursts;
    std::string strBase = _MakeTempDir();
    if (strBase.empty()) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    READ_COUNTER counter;
    STORM_TOTALS totals;
    size_t iRun = 0;
    for (auto _ : state) {
        const char* pszError = nullptr;
        if (!_RunStorm(state, strBase, iRun++, cChanges, cBurst, cbBuffer, &totals, &pszError)) {
            state.SkipWithError(pszError);
            break;
        }
        if (totals.cOverflows != 0) {
            state.SkipWithError("the kernel's queue overflowed within one burst");
            break;
        }
    }
    _RemoveTree(strBase);
    state.SetItemsProcessed(static_cast<int64_t>(totals.cRecords));
    _SetCounters(state, totals);
    state.counters["bursts"] = static_cast<double>(cBursts);
}

// One storm larger than the kernel's queue, made before any read: the reader
// gets the records the kernel kept, then a 0-byte completion (changes were
// lost). The time is until that completion; records and overflows say what
// came.
void BM_StormPastKernelQueue(benchmark::State& state) {
    const size_t cChanges = static_cast<size_t>(state.range(0));
    const DWORD cbBuffer = static_cast<DWORD>(state.range(1));
    if (cChanges <= _KernelQueueLimit()) {
        state.SkipWithError("the kernel's queue holds this storm; nothing overflows");
        return;
    }
    std::string strBase = _MakeTempDir();
    if (strBase.empty()) {
        state.SkipWithError("cannot make a temporary directory");
        return;
    }
    READ_COUNTER counter;
    STORM_TOTALS totals;
    size_t iRun = 0;
    for (auto _ : state) {
        const char* pszError = nullptr;
        if (!_RunStorm(state, strBase, iRun++, cChanges, cChanges, cbBuffer, &totals, &pszError)) {
            state.SkipWithError(pszError);
            break;
        }
    }
    _RemoveTree(strBase);
    _SetCounters(state, totals);
    double dIterations = static_cast<double>(state.iterations());
    state.counters["records"] = static_cast<double>(totals.cRecords) / dIterations;
    state.counters["overflows"] = static_cast<double>(totals.cOverflows) / dIterations;
}

// Making and removing the files costs far more than draining them, so the
// iterations are fixed rather than left to the timer: 50,000 files per run
// at the smaller sizes, two storms at the largest.
BENCHMARK(BM_DrainStorm)
    ->Args({1000, s_cbSmallBuffer})
    ->Args({1000, s_cbProgramBuffer})
    ->ArgNames({"changes", "buffer"})
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainStorm)
    ->Args({10000, s_cbSmallBuffer})
    ->Args({10000, s_cbProgramBuffer})
    ->ArgNames({"changes", "buffer"})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainStorm)
    ->Args({50000, s_cbSmallBuffer})
    ->Args({50000, s_cbProgramBuffer})
    ->ArgNames({"changes", "buffer"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_StormPastKernelQueue)
    ->Args({50000, s_cbSmallBuffer})
    ->Args({50000, s_cbProgramBuffer})
    ->ArgNames({"changes", "buffer"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

// A tree of cDirs directories below strRoot, two levels deep, with cFiles
// files spread over them.
BOOL _MakeTree(const std::string& strRoot, size_t cDirs, size_t cFiles) {
    const size_t cTop = 100;
    const size_t cFilesPerDir = cFiles / cDirs;
    char szName[32];
    for (size_t iDir = 0; iDir < cDirs; iDir++) {
        std::string strDir = strRoot;
        snprintf(szName, sizeof szName, "/t%03zu", iDir % cTop);
        strDir += szName;
        if (iDir >= cTop) {
            snprintf(szName, sizeof szName, "/s%05zu", iDir);
            strDir += szName;
        }
        if (mkdir(strDir.c_str(), 0755) != 0) return FALSE;
        if (!_MakeFiles(strDir, 0, cFilesPerDir)) return FALSE;
    }
    return TRUE;
}

void _RemoveWholeTree(const std::string& strRoot) {
    if (DIR* pDir = opendir(strRoot.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (strcmp(pEntry->d_name, ".") == 0 || strcmp(pEntry->d_name, "..") == 0) continue;
            std::string strChild = strRoot + "/" + pEntry->d_name;
            if (pEntry->d_type == DT_DIR)
                _RemoveWholeTree(strChild);
            else
                unlink(strChild.c_str());
        }
        closedir(pDir);
    }
    rmdir(strRoot.c_str());
}

// The arming of a recursive watch over a large tree: the open and the first
// read, which watches every directory in it. Arguments: directories, files.
// Only the arming is timed; the tree is made once, and each handle is closed
// untimed.
void BM_ArmSubtree(benchmark::State& state) {
    const size_t cDirs = static_cast<size_t>(state.range(0));
    const size_t cFiles = static_cast<size_t>(state.range(1));
    std::string strRoot = _MakeTempDir();
    if (strRoot.empty() || !_MakeTree(strRoot, cDirs, cFiles)) {
        state.SkipWithError("cannot make the tree");
        _RemoveWholeTree(strRoot);
        return;
    }
    for (auto _ : state) {
        auto* pWatch = new STORM_WATCH;
        pWatch->cbBuffer = s_cbProgramBuffer;
        pWatch->overlapped.hEvent = pWatch;
        using CLOCK = std::chrono::steady_clock;
        const CLOCK::time_point tpStart = CLOCK::now();
        pWatch->hDir = _OpenDirectory(strRoot);
        BOOL bArmed =
            pWatch->hDir != INVALID_HANDLE_VALUE &&
            ReadDirectoryChangesW(pWatch->hDir, pWatch->abBuffer, pWatch->cbBuffer, TRUE,
                                  s_dwFilter, nullptr, &pWatch->overlapped, _StormCompletion);
        state.SetIterationTime(std::chrono::duration<double>(CLOCK::now() - tpStart).count());
        if (pWatch->hDir != INVALID_HANDLE_VALUE) CloseHandle(pWatch->hDir);
        delete pWatch;
        if (!bArmed) {
            state.SkipWithError("the watch could not be armed");
            break;
        }
    }
    _RemoveWholeTree(strRoot);
}

BENCHMARK(BM_ArmSubtree)
    ->Args({10000, 100000})
    ->ArgNames({"dirs", "files"})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
