// The process: command line, start-up, the console control handler and the
// worker thread that owns all directory I/O.
//
// The main thread starts the worker, then each watch; other threads reach the
// worker only by queueing the requests below to g_hThread.
#pragma once

#include "platform/platform.h"
#include "trace/trace.h"

// The exit statuses of ShellwatchMain. POSIX reads a status as one byte, so
// the negative ones arrive there as 255, 254, 253 and 252.
enum SHELLWATCH_EXIT : int {
    SHELLWATCH_EXIT_OK = 0,                 // after Ctrl+C, --help or --version
    SHELLWATCH_EXIT_DIRECTORY_FAILED = -1,  // a directory argument failed to start
    SHELLWATCH_EXIT_DESKTOP_FAILED = -2,    // the desktop directory failed to start
    SHELLWATCH_EXIT_THREAD_FAILED = -3,     // the worker thread failed to start
    // Standard output could not be written; the trace ends the process.
    SHELLWATCH_EXIT_OUTPUT_FAILED = TRACE_EXIT_OUTPUT_FAILED,
};

// The worker thread; written once by the main thread, which alone uses it.
// The console control handler reaches the worker through SetHandlerThread.
extern HANDLE g_hThread;
// Set by _RequestAllTerminationAPC; cleared by the main thread before the
// worker starts and afterwards touched only by the worker.
extern DWORD g_bTerminateAll;

// The worker's body: sleeps alertably until g_bTerminateAll is set. Returns 0.
unsigned __stdcall ThreadProc(void* pvUnused);

// Requests run on the worker thread.
void WINAPI _AddDirectoryProcAPC(ULONG_PTR dwWatchDir);     // a WATCH_DIR*
void WINAPI _RequestAllTerminationAPC(ULONG_PTR dwUnused);  // ends the loop
void WINAPI _RequestTerminationAPC(ULONG_PTR dwWatchDir);   // stops one watch

// Lists and prints the directory, creates its watch and hands both to the
// worker, which owns the watch from then on. bRecursive and bSubtree are the
// watch's (see WATCH_DIR); a subtree's listing descends, any other lists the
// directory's own entries. Main thread only, after g_hThread is set. Non-zero
// on success; 0 when the path is no directory or cannot be opened, after the
// line that says why; a watch made before the failure is deleted here, as it
// never reached the worker.
BOOL StartWatchDir(LPCWSTR pszDir, BOOL bRecursive, BOOL bSubtree);

// Names the thread that Ctrl+C asks to end (the worker), or with NULL takes it
// back, which main does before it closes the worker's handle. A Ctrl+C that
// came while no thread was named is served now: its end is queued to the new
// thread and pending; otherwise no end is pending afterwards. Any thread; the
// handler may run meanwhile.
void SetHandlerThread(HANDLE hThread);

// The console control handler, on a thread of the system's: the first Ctrl+C
// queues the orderly end to the thread set above (TRUE); a Ctrl+C while that
// end is pending, and any other event, is left to the system (FALSE), which
// ends the process at once.
BOOL WINAPI HandlerRoutine(DWORD dwCtrlType);

// The program: the exit status of main, a SHELLWATCH_EXIT. Main thread.
int ShellwatchMain(int argc, char** argv);
