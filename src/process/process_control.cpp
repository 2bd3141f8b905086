#include "process/process_control.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "inventory/dirlist.h"
#include "trace/fatal-assert.h"
#include "trace/trace.h"
#include "watch/watch_dir.h"

HANDLE g_hThread = NULL;
DWORD g_bTerminateAll = 0;

namespace {

// The console control handler runs on a thread of its own, which exists
// before the worker does and may still run while main closes the worker's
// handle; it reaches the worker only through this hand-over.
std::mutex s_handlerMutex;
HANDLE s_hHandlerThread = NULL;  // under s_handlerMutex
BOOL s_bEndRequested = FALSE;    // under s_handlerMutex
// A press before the hand-over: the worker may already be writing its first
// lines, and a user who saw them and pressed Ctrl+C must not be ignored.
BOOL s_bPressedEarly = FALSE;  // under s_handlerMutex

}  // namespace

unsigned __stdcall ThreadProc(void* /*pvUnused*/) {
    // A wake-up's lines go out together, in one write, as the worker is about
    // to sleep: a storm then costs a write per batch instead of one per line,
    // and no line waits longer than the work that made it.
    TraceHoldLines(TRUE);
    // Requests and completions run only inside the alertable sleep, so every
    // wake-up is bracketed by this pair of lines.
    while (!g_bTerminateAll) {
        TraceLine("thread_proc: sleep");
        TraceFlush();
        SleepEx(INFINITE, TRUE);
        TraceLine("thread_proc: awake");
    }
    // The lines of the last wake-up go out before main can write "quit".
    TraceHoldLines(FALSE);
    return 0;
}

void WINAPI _AddDirectoryProcAPC(ULONG_PTR dwWatchDir) {
    TraceLine("_AddDirectoryProcAPC");
    WATCH_DIR* pWatchDir = reinterpret_cast<WATCH_DIR*>(dwWatchDir);
    SW_ASSERT(pWatchDir != NULL);

    // The main thread built this listing but never touches s_pDirList: the
    // worker is the inventory's only user, so merging here needs no lock and
    // keeps the entries of every directory started before.
    s_pDirList = MergeDirList(s_pDirList, pWatchDir->pStartList, pWatchDir->uOwner);
    pWatchDir->pStartList = nullptr;

    // Whatever becomes of the watch is settled there: a first read refused
    // ends and releases it, as no completion would ever come to.
    _BeginRead(pWatchDir);
}

void WINAPI _RequestAllTerminationAPC(ULONG_PTR /*dwUnused*/) {
    TraceLine("_RequestAllTerminationAPC");
    // Only the worker reads the flag, and this runs on the worker.
    g_bTerminateAll = 1;
    // The sleep this runs in returns only once nothing more is due, which
    // under a steady stream of changes needs the watches to stop re-arming.
    StopAllWatchReads();
}

void WINAPI _RequestTerminationAPC(ULONG_PTR dwWatchDir) {
    TraceLine("_RequestTerminationAPC");
    WATCH_DIR* pWatchDir = reinterpret_cast<WATCH_DIR*>(dwWatchDir);
    SW_ASSERT(pWatchDir != NULL);

    // CancelIo reaches only reads issued by the calling thread; running here,
    // on the worker, is what makes it cancel this watch's read. Its completion
    // then releases the watch.
    pWatchDir->bTerminate = 1;
    CancelIo(pWatchDir->hDir);
}

namespace {

// The line before "pWatchDir": what failed, the error and the directory, in
// the words of the failed-read line.
void _TraceStartFailure(const char* pszCall, DWORD dwError, LPCWSTR pszDir) {
    TraceFailure({pszCall, "failed", dwError, pszDir, nullptr, PlatformErrorHint(dwError)});
}

}  // namespace

BOOL StartWatchDir(LPCWSTR pszDir, BOOL bRecursive, BOOL bSubtree) {
    WCHAR szFullPath[MAX_PATH];
    DWORD cchFull = GetFullPathNameW(pszDir, MAX_PATH, szFullPath, nullptr);
    if (cchFull == 0) {
        _TraceStartFailure("GetFullPathNameW", GetLastError(), pszDir);
        return 0;
    }
    // A result of MAX_PATH or more is the size needed: nothing was written.
    if (cchFull >= MAX_PATH) {
        _TraceStartFailure("GetFullPathNameW", ERROR_FILENAME_EXCED_RANGE, pszDir);
        return 0;
    }

    // Opened before it is listed: the open is what can say why a directory
    // cannot be watched (missing, no directory, no permission, no
    // descriptors left), and a listing printed for it would be a lie. The
    // full path is made once, here, for the watch and the listing alike.
    WATCH_DIR* pWatchDir = WATCH_DIR::Create(szFullPath, bRecursive, bSubtree);
    if (pWatchDir == nullptr) {
        _TraceStartFailure("CreateFileW", GetLastError(), szFullPath);
        return 0;
    }

    // Only a subtree's listing descends: a recursive watch reports its
    // subtree as one directory, and keeps no entries below it. The path is
    // absolute, and Create found it a directory: neither is asked again.
    DIRLIST* pList = AppendDirListing(nullptr, szFullPath, bSubtree);
    if (pList == nullptr) {
        // Gone, or replaced by something else, since it was opened.
        _TraceStartFailure("GetDirList", ERROR_DIRECTORY, szFullPath);
        // Never handed to the worker, so never reached by a completion: the
        // one release of a watch outside its module (see watch_dir.h).
        delete pWatchDir;
        return 0;
    }
    DumpDirList(pList);

    // From here the worker owns both the watch and its listing. Each watch
    // keeps its own entries, so that two watches of one directory each
    // account for all of it. Main thread only.
    static UINT s_uLastOwner = 0;
    pWatchDir->uOwner = ++s_uLastOwner;
    pWatchDir->pStartList = pList;
    QueueUserAPC(_AddDirectoryProcAPC, g_hThread, reinterpret_cast<ULONG_PTR>(pWatchDir));
    return 1;
}

void SetHandlerThread(HANDLE hThread) {
    std::lock_guard<std::mutex> lock(s_handlerMutex);
    s_hHandlerThread = hThread;
    s_bEndRequested = FALSE;
    if (hThread != NULL && s_bPressedEarly && QueueUserAPC(_RequestAllTerminationAPC, hThread, 0))
        s_bEndRequested = TRUE;
    s_bPressedEarly = FALSE;
}

BOOL WINAPI HandlerRoutine(DWORD dwCtrlType) {
    // Ctrl+Break, closing the console, log-off and shut-down end the process
    // at once, without "quit".
    if (dwCtrlType != CTRL_C_EVENT) return FALSE;

    std::unique_lock<std::mutex> lock(s_handlerMutex);
    // The orderly end was asked for and the process has not ended: the worker
    // may be stuck (a reader that stopped reading blocks its output), so a
    // second press gets the system's default, which ends the process at once
    // with the status of an end by Ctrl+C (on Windows within this call).
    if (s_bEndRequested) {
        lock.unlock();
        return PlatformDefaultCtrlC();
    }
    // Before the worker is handed over the press waits for it; once main has
    // taken it back the process is ending anyway.
    if (s_hHandlerThread == NULL) {
        s_bPressedEarly = TRUE;
        return TRUE;
    }
    if (QueueUserAPC(_RequestAllTerminationAPC, s_hHandlerThread, 0)) s_bEndRequested = TRUE;
    return TRUE;
}

static const char* const s_apszUsage[] = {
    "Usage: shellwatch [--recursive] [--subtree] [DIRECTORY...]",
    "       shellwatch --help | --version",
    "",
    "Watches each DIRECTORY (absolute, or relative to the current directory) and",
    "reports every change to its entries' names as a shell change notification,",
    "until Ctrl+C. When nothing but --recursive or --subtree is given, it watches",
    "the current user's desktop directory; with only other options it watches",
    "nothing and waits for Ctrl+C.",
    "",
    "  --recursive  watch every directory's whole subtree (any letter case, any",
    "               position; -r is not it); a change anywhere in it is reported",
    "               as SHCNE_UPDATEDIR of the watched directory itself",
    "  --subtree    watch every directory's whole subtree and report each change",
    "               in it by its own full path, as a change of the directory's",
    "               own entries is reported (any letter case, any position); the",
    "               start listing is the whole tree; with --recursive too, this",
    "               form applies",
    "  -h, --help   print this text and exit (exactly so written)",
    "  --version    print the program's name and version and exit",
    "Any other argument that begins with \"-\" is ignored, after one line on",
    "standard error that names it (\"did you mean --recursive?\" for -r and near",
    "misses); the watch goes on as without it.",
    "",
    "Output, one line per event, on standard output:",
    "  count: N, items[i]: MPATH   the inventory of each directory at start; the",
    "                              mark M is '|' for a directory, '>' for any other",
    "                              item, and the path follows it at once",
    "  SHChangeNotify: EVENT, 'PATH', 'PATH2'",
    "                              one change: SHCNE_CREATE, SHCNE_MKDIR,",
    "                              SHCNE_DELETE, SHCNE_RMDIR, SHCNE_RENAMEITEM,",
    "                              SHCNE_RENAMEFOLDER, SHCNE_UPDATEITEM or",
    "                              SHCNE_UPDATEDIR; PATH2 is the new name of a",
    "                              rename, otherwise (null)",
    "  ... failed: error N, 'DIR'  why DIR could not be watched (before",
    "                              \"pWatchDir\") or its read could not be issued",
    "  ReadDirectoryChangesW ended: error N, 'DIR'",
    "                              the watch of DIR ended (995: stopped; on Linux",
    "                              5: DIR was removed; after lost changes 3: DIR",
    "                              was gone, 1006: another directory stood in its",
    "                              place); \"ABORT\" follows",
    "  ReadDirectoryChangesW skipped: error N, 'DIR'",
    "                              a subdirectory of a --recursive or --subtree",
    "                              watch that cannot be watched (the kernel's",
    "                              limit, or no permission)",
    "  other lines                 the worker's steps (thread_proc, _BeginRead, ...)",
    "A recursive watch writes \"SHChangeNotify: SHCNE_UPDATEDIR, 'DIRECTORY'\" for",
    "every change in its subtree; any watch writes it when more changes came",
    "than could be kept. A watch that is not recursive then lists DIRECTORY",
    "again (\"_ResyncDirEntries\"; with --subtree its whole tree) and reports",
    "each difference as a change, so that its lines still add up to what",
    "DIRECTORY holds. With --subtree, a directory that arrives with contents",
    "(moved in, or made and filled at once) gets its own line, then",
    "\"_ListArrivedDir\" and a line for each entry found in it; a renamed or",
    "removed directory's line stands for everything below it. Only names are",
    "watched: writing to a file, or changing its times or permissions, gives",
    "no line.",
    "",
    "Ctrl+C ends in order (last line \"quit\"); a second Ctrl+C before that end",
    "ends the program at once, as do Ctrl+Break and closing the console.",
    "",
    "Exit status:",
    "   0  ended by Ctrl+C, or after --help or --version",
    "  -1  a DIRECTORY failed to start (\"pWatchDir\"); 255 on POSIX",
    "  -2  the desktop directory failed to start (\"pWatchDir\"); 254 on POSIX",
    "  -3  the worker thread failed to start (\"g_hThread\"); 253 on POSIX",
    "  -4  standard output could not be written (a message on standard error);",
    "      252 on POSIX",
    "Standard error gets only the lines for unknown options and that message.",
};

namespace {

// What the command line asks for before any directory is looked at.
enum SHELLWATCH_REQUEST { REQUEST_WATCH, REQUEST_HELP, REQUEST_VERSION };

BOOL _IsHelpOption(const char* pszArg) {
    return strcmp(pszArg, "-h") == 0 || strcmp(pszArg, "--help") == 0;
}

// Edits (insertions, deletions, substitutions) from one text to the other,
// letter case aside, counted up to cMax + 1: only near misses matter.
size_t _EditsBetween(const char* psz1, const char* psz2, size_t cMax) {
    const size_t cch1 = strlen(psz1), cch2 = strlen(psz2);
    if ((cch1 > cch2 ? cch1 - cch2 : cch2 - cch1) > cMax) return cMax + 1;
    // Two rows of the usual table; the known names are short.
    size_t acPrev[32], acThis[32];
    if (cch2 + 1 > sizeof(acPrev) / sizeof(acPrev[0])) return cMax + 1;
    for (size_t j = 0; j <= cch2; j++) acPrev[j] = j;
    for (size_t i = 1; i <= cch1; i++) {
        acThis[0] = i;
        for (size_t j = 1; j <= cch2; j++) {
            const bool bSame = tolower(static_cast<unsigned char>(psz1[i - 1])) ==
                               tolower(static_cast<unsigned char>(psz2[j - 1]));
            size_t c = acPrev[j - 1] + (bSame ? 0 : 1);
            if (acPrev[j] + 1 < c) c = acPrev[j] + 1;
            if (acThis[j - 1] + 1 < c) c = acThis[j - 1] + 1;
            acThis[j] = c;
        }
        memcpy(acPrev, acThis, (cch2 + 1) * sizeof(acPrev[0]));
    }
    return acPrev[cch2] > cMax ? cMax + 1 : acPrev[cch2];
}

// An option we do not know is still ignored, as it always was, and nothing
// of the watch or of standard output changes; but a user who typed -r for
// a recursive watch, as many tools spell it, must not be left to find
// out from the silence. One line on standard error, the one place the
// program writes besides its trace, and before anything else is written.
void _WarnUnknownOption(const char* pszArg) {
    static const char* const s_apszKnown[] = {"--recursive", "--subtree", "--help", "--version"};
    const char* pszNear = nullptr;
    if (strcmp(pszArg, "-r") == 0 || strcmp(pszArg, "-R") == 0) {
        pszNear = "--recursive";
    } else {
        // "-recursive", "--Recursiv" and "--HELP" alike: the dashes aside,
        // within two edits of a known name.
        const char* pszName = pszArg + strspn(pszArg, "-");
        size_t cBest = 3;
        for (const char* pszKnown : s_apszKnown) {
            size_t cEdits = _EditsBetween(pszName, pszKnown + 2, 2);
            if (*pszName != '\0' && cEdits < cBest) {
                cBest = cEdits;
                pszNear = pszKnown;
            }
        }
    }
    if (pszNear != nullptr)
        fprintf(stderr, "shellwatch: unknown option '%s' ignored; did you mean %s?\n", pszArg,
                pszNear);
    else
        fprintf(stderr, "shellwatch: unknown option '%s' ignored\n", pszArg);
    fflush(stderr);
}

// Help and version win wherever they stand, so that their text stands alone.
// *pbRecursive is set when "--recursive" and *pbSubtree when "--subtree" (in
// any letter case) is given; any other argument that begins with "-" is
// named on standard error.
SHELLWATCH_REQUEST _ScanOptions(int argc, char** argv, BOOL* pbRecursive, BOOL* pbSubtree) {
    for (int i = 1; i < argc; i++) {
        if (_IsHelpOption(argv[i])) return REQUEST_HELP;
        if (strcmp(argv[i], "--version") == 0) return REQUEST_VERSION;
    }
    *pbRecursive = FALSE;
    *pbSubtree = FALSE;
    for (int i = 1; i < argc; i++) {
        if (lstrcmpiA(argv[i], "--recursive") == 0) {
            *pbRecursive = TRUE;
        } else if (lstrcmpiA(argv[i], "--subtree") == 0) {
            *pbSubtree = TRUE;
        } else if (argv[i][0] == '-') {
            _WarnUnknownOption(argv[i]);
        }
    }
    return REQUEST_WATCH;
}

// The usage as one write: a reader that takes only its first lines and
// leaves (--help | head -1) has then been handed the whole text already, so
// its leaving is no failed write, under Wine as natively.
void _PrintUsage(void) {
    const bool bWasHeld = TraceHoldLines(true);
    for (const char* pszLine : s_apszUsage) TraceLine(pszLine);
    TraceHoldLines(bWasHeld);  // which writes them, unless they were held before
}

// The locale, the console control handler, the banner and the worker, in
// that order. FALSE, after "g_hThread", when the worker cannot be started.
BOOL _StartProcess(void) {
    // Wide paths in trace lines are converted under this locale.
    setlocale(LC_ALL, "");
    // Installed before any other thread exists: on POSIX the layer must block
    // the console signals in every thread, which only inheritance achieves.
    SetConsoleCtrlHandler(HandlerRoutine, TRUE);
    // The line-writing call adds its own newline, so an empty line follows.
    TraceLine("Press Ctrl+C to quit\n");

    g_bTerminateAll = 0;
    g_hThread = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, ThreadProc, NULL, 0, NULL));
    if (g_hThread == NULL) {
        TraceLine("g_hThread");
        return FALSE;
    }
    SetHandlerThread(g_hThread);
    return TRUE;
}

// A watch that failed to start ends the start: the line that names the
// watch record that stayed empty, then the status to end with.
int _StartFailed(int iStatus) {
    TraceLine("pWatchDir");
    return iStatus;
}

// The desktop when no argument but "--recursive" or "--subtree" (once each)
// is given, else every argument that is no option. The first that fails to
// start ends the start: SHELLWATCH_EXIT_DESKTOP_FAILED or
// SHELLWATCH_EXIT_DIRECTORY_FAILED; SHELLWATCH_EXIT_OK when all started.
int _StartWatches(int argc, char** argv, BOOL bRecursive, BOOL bSubtree) {
    WCHAR szDir[MAX_PATH];
    if (argc - bRecursive - bSubtree < 2) {
        // Unwritten when the desktop cannot be determined: fail before use.
        if (!SHGetSpecialFolderPathW(NULL, szDir, CSIDL_DESKTOPDIRECTORY, FALSE)) {
            TraceFailure(
                {"SHGetSpecialFolderPathW", "failed", GetLastError(), nullptr, nullptr, nullptr});
            return _StartFailed(SHELLWATCH_EXIT_DESKTOP_FAILED);
        }
        return StartWatchDir(szDir, bRecursive, bSubtree)
                   ? SHELLWATCH_EXIT_OK
                   : _StartFailed(SHELLWATCH_EXIT_DESKTOP_FAILED);
    }
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-') continue;
        // An argument too long for the buffer fails the conversion and
        // leaves the buffer unwritten: that directory failed to start.
        if (MultiByteToWideChar(CP_ACP, 0, argv[i], -1, szDir, MAX_PATH) == 0) {
            TraceFailure(
                {"MultiByteToWideChar", "failed", GetLastError(), nullptr, argv[i], nullptr});
            return _StartFailed(SHELLWATCH_EXIT_DIRECTORY_FAILED);
        }
        if (!StartWatchDir(szDir, bRecursive, bSubtree))
            return _StartFailed(SHELLWATCH_EXIT_DIRECTORY_FAILED);
    }
    return SHELLWATCH_EXIT_OK;
}

// Until the worker has ended (after Ctrl+C), then the orderly end's "quit".
void _WaitForWorker(void) {
    WaitForSingleObject(g_hThread, INFINITE);
    // Taken back from the handler first: a Ctrl+C from now on must not reach
    // a handle being closed.
    SetHandlerThread(NULL);
    CloseHandle(g_hThread);
    TraceLine("quit");
}

}  // namespace

int ShellwatchMain(int argc, char** argv) {
    BOOL bRecursive = FALSE;
    BOOL bSubtree = FALSE;
    switch (_ScanOptions(argc, argv, &bRecursive, &bSubtree)) {
        case REQUEST_HELP:
            _PrintUsage();
            return SHELLWATCH_EXIT_OK;
        case REQUEST_VERSION:
            TraceLine("shellwatch " SHELLWATCH_VERSION);
            return SHELLWATCH_EXIT_OK;
        case REQUEST_WATCH:
            break;
    }
    if (!_StartProcess()) return SHELLWATCH_EXIT_THREAD_FAILED;
    int iStatus = _StartWatches(argc, argv, bRecursive, bSubtree);
    if (iStatus != SHELLWATCH_EXIT_OK) return iStatus;
    _WaitForWorker();
    return SHELLWATCH_EXIT_OK;
}
