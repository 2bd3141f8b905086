#include "process_control.h"

#include <string.h>

#include "dirlist.h"
#include "fatal_assert.h"
#include "trace.h"
#include "watch_dir.h"

HANDLE g_hThread = NULL;
DWORD g_bTerminateAll = 0;

unsigned __stdcall ThreadProc(void* /*pvUnused*/) {
    // Requests and completions run only inside the alertable sleep, so every
    // wake-up is bracketed by this pair of lines.
    while (!g_bTerminateAll) {
        TraceLine("thread_proc: sleep");
        SleepEx(INFINITE, TRUE);
        TraceLine("thread_proc: awake");
    }
    return 0;
}

void WINAPI _AddDirectoryProcAPC(ULONG_PTR dwWatchDir) {
    TraceLine("_AddDirectoryProcAPC");
    WATCH_DIR* pWatchDir = reinterpret_cast<WATCH_DIR*>(dwWatchDir);
    SW_ASSERT(pWatchDir != NULL);

    // The main thread built this listing but never touches s_pDirList: the
    // worker is the inventory's only user, so merging here needs no lock and
    // keeps the entries of every directory started before.
    s_pDirList = MergeDirList(s_pDirList, pWatchDir->pStartList);
    pWatchDir->pStartList = nullptr;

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

BOOL StartWatchDir(LPCWSTR pszDir, BOOL bRecursive) {
    WCHAR szFullPath[MAX_PATH];
    DWORD cchFull = GetFullPathNameW(pszDir, MAX_PATH, szFullPath, nullptr);
    // A result of MAX_PATH or more is the size needed: nothing was written.
    if (cchFull == 0 || cchFull >= MAX_PATH) return 0;

    // The listing never descends, whatever the watch does.
    DIRLIST* pList = GetDirList(nullptr, szFullPath, FALSE);
    if (pList == nullptr) return 0;
    DumpDirList(pList);

    WATCH_DIR* pWatchDir = WATCH_DIR::Create(szFullPath, bRecursive);
    if (pWatchDir == nullptr) {
        DestroyDirList(pList);
        return 0;
    }

    // From here the worker owns both the watch and its listing.
    pWatchDir->pStartList = pList;
    QueueUserAPC(_AddDirectoryProcAPC, g_hThread, reinterpret_cast<ULONG_PTR>(pWatchDir));
    return 1;
}

BOOL WINAPI HandlerRoutine(DWORD dwCtrlType) {
    if (dwCtrlType == CTRL_C_EVENT) {
        // Before g_hThread is set this queues nothing and the press is lost,
        // which is harmless: nothing has started yet that needs ending.
        QueueUserAPC(_RequestAllTerminationAPC, g_hThread, 0);
        return TRUE;
    }
    // Ctrl+Break, closing the console, log-off and shut-down end the process
    // at once, without "quit".
    return FALSE;
}

static const char* const s_apszUsage[] = {
    "Usage: shellwatch [--recursive] [DIRECTORY...]",
    "",
    "Watches each DIRECTORY (absolute, or relative to the current directory) and",
    "reports every change to its entries as a shell change notification, until",
    "Ctrl+C. Without a DIRECTORY it watches the current user's desktop directory.",
    "",
    "  --recursive  watch every directory's whole subtree (any letter case, any",
    "               position); a change anywhere in it is reported as",
    "               SHCNE_UPDATEDIR of the watched directory itself",
    "  -h, --help   print this text and exit",
    "Any other argument that begins with \"-\" is ignored.",
    "",
    "Output, one line per event, on standard output:",
    "  count: N, items[i]: M PATH  the inventory of each directory at start;",
    "                              M is '|' for a directory, '>' for any other item",
    "  SHChangeNotify: EVENT, 'PATH', 'PATH2'",
    "                              one change: SHCNE_CREATE, SHCNE_MKDIR,",
    "                              SHCNE_DELETE, SHCNE_RMDIR, SHCNE_RENAMEITEM,",
    "                              SHCNE_RENAMEFOLDER, SHCNE_UPDATEITEM or",
    "                              SHCNE_UPDATEDIR; PATH2 is the new name of a",
    "                              rename, otherwise (null)",
    "  ABORT                       a watch ended (its directory was removed, or its",
    "                              read could not be issued: the line before says why)",
    "  other lines                 the worker's steps (thread_proc, _BeginRead, ...)",
    "A recursive watch writes \"SHChangeNotify: SHCNE_UPDATEDIR, 'DIRECTORY'\" for",
    "every change in its subtree; any watch writes it when more changes came",
    "than could be kept, so look at DIRECTORY again. Ctrl+Break, or closing the",
    "console, ends the program at once, without \"quit\".",
    "",
    "Exit status:",
    "   0  ended by Ctrl+C (last line \"quit\")",
    "  -1  a DIRECTORY failed to start (\"pWatchDir\"); 255 on POSIX",
    "  -2  the desktop directory failed to start (\"pWatchDir\"); 254 on POSIX",
    "  -3  the worker thread failed to start (\"g_hThread\"); 253 on POSIX",
};

static BOOL _IsHelpOption(const char* pszArg) {
    return strcmp(pszArg, "-h") == 0 || strcmp(pszArg, "--help") == 0;
}

int ShellwatchMain(int argc, char** argv) {
    // Help is looked for before anything else runs, so that its text stands
    // alone: no banner, no worker lines.
    for (int i = 1; i < argc; i++) {
        if (_IsHelpOption(argv[i])) {
            for (const char* pszLine : s_apszUsage) TraceLine(pszLine);
            return 0;
        }
    }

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
        return -3;
    }

    BOOL bRecursive = FALSE;
    for (int i = 1; i < argc; i++) {
        if (lstrcmpiA(argv[i], "--recursive") == 0) {
            bRecursive = TRUE;
            break;
        }
    }

    WCHAR szDir[MAX_PATH];
    if (argc - bRecursive < 2) {
        // Unwritten when the desktop cannot be determined: fail before use.
        if (!SHGetSpecialFolderPathW(NULL, szDir, CSIDL_DESKTOPDIRECTORY, FALSE) ||
            !StartWatchDir(szDir, bRecursive)) {
            TraceLine("pWatchDir");
            return -2;
        }
    } else {
        for (int i = 1; i < argc; i++) {
            if (argv[i][0] == '-') continue;
            // An argument too long for the buffer fails the conversion and
            // leaves the buffer unwritten: that directory failed to start.
            if (MultiByteToWideChar(CP_ACP, 0, argv[i], -1, szDir, MAX_PATH) == 0 ||
                !StartWatchDir(szDir, bRecursive)) {
                TraceLine("pWatchDir");
                return -1;
            }
        }
    }

    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    TraceLine("quit");
    return 0;
}
