// One watched directory and its cycle of asynchronous change reads.
//
// Ownership. The main thread makes a watch with WATCH_DIR::Create and owns it
// until it queues the request that carries it to the worker thread
// (StartWatchDir); a watch whose start fails before that is deleted there, the
// one release outside this module, as no completion can ever reach it. From
// the hand-over the worker owns the watch and every routine here runs on it:
// reads are issued from it and their completion routines run there during its
// alertable sleep, so a watch needs no lock.
//
// One routine releases a watch (closes its handle and deletes it), and the
// completion routine is the one that calls it: when the read that completed
// ends the watch, and when the watch had ended already and this was its
// cancelled read. A watch whose read is refused, its first or a later one,
// has no completion to come: the refused routine ends it and calls the same
// release, and says so by returning WATCH_OUTCOME_RELEASED. Create calls it
// too for a watch it could not open, which no one else has seen. A watch
// left WATCH_IDLE is never released; the end of the process closes it.
#pragma once

#include "inventory/dirlist.h"
#include "platform/platform.h"
#include "watch/change_records.h"

// Bytes of each watch's change buffer, passed as the length of every read:
// 64 KiB, the most a read may ask for on a network share, and the fewer
// records the system must drop when changes come faster than they are read.
// A watch so takes about 65 KiB (the buffer, two MAX_PATH paths and the
// rest), allocated with it.
constexpr DWORD g_cbBuffer = 64 * 1024;

// Where a watch is in its life; the one field that says whether a read is
// outstanding, and who may release the watch.
enum WATCH_STATE {
    WATCH_CREATED,     // opened by Create, no read issued yet
    WATCH_READING,     // a read is outstanding: its completion will come
    WATCH_PROCESSING,  // its read has completed and the completion routine acts on it
    // No read outstanding, none to come: the file system cannot report changes
    // here, a stop was asked before a read could be issued, or the process is
    // ending. The watch stays open until the end of the process.
    WATCH_IDLE,
    // Ended, its lines and "ABORT" written, its cancelled read still
    // outstanding: that read's completion releases the watch, without a line.
    WATCH_ENDING,
};

// What a routine that may end the watch did with it: the watch's state
// afterwards, or that it is gone.
enum WATCH_OUTCOME {
    WATCH_OUTCOME_READING,   // a read is outstanding (WATCH_READING)
    WATCH_OUTCOME_IDLE,      // no read, and none is tried (WATCH_IDLE); the watch stays
    WATCH_OUTCOME_ENDING,    // ended; its cancelled read's completion releases it (WATCH_ENDING)
    WATCH_OUTCOME_RELEASED,  // ended and released: the caller must not touch it again
};

// Which directory a watch watches, whatever its name: the volume and the
// file index that GetFileInformationByHandle gives. bKnown is FALSE where the
// system gave none (it failed, or gave the index 0), and the watch then goes
// by its path alone.
struct WATCH_IDENTITY {
    BOOL bKnown;
    DWORD dwVolume;
    DWORD dwIndexHigh;
    DWORD dwIndexLow;
};

class WATCH_DIR {
public:
    // A new watch on the directory, opened for change reads (WATCH_CREATED),
    // its identity taken from the handle, or null when the path is no directory or cannot be opened
    // (nothing stays allocated then; GetLastError says why, ERROR_DIRECTORY for a path that is no
    // directory). The test for a directory is made here, once per watch: the caller need not make
    // it first. bSubtree watches the subtree whatever bRecursive says (see bSubtree).
    static WATCH_DIR* Create(LPCWSTR pszPath, BOOL bRecursive, BOOL bSubtree = FALSE);

    // Opens the path as it is, directory or not; Create is the way to a watch.
    WATCH_DIR(LPCWSTR pszPath, BOOL bRecursive, BOOL bSubtree = FALSE);
    ~WATCH_DIR();  // closes hDir unless it is INVALID_HANDLE_VALUE
    WATCH_DIR(const WATCH_DIR&) = delete;
    WATCH_DIR& operator=(const WATCH_DIR&) = delete;

    WCHAR szPath[MAX_PATH];  // full path of the watched directory
    HANDLE hDir;             // INVALID_HANDLE_VALUE when opening failed
    BOOL bTerminate;         // stop requested
    BOOL bRecursive;         // watch the subtree; without bSubtree, report it as one directory
    // Set with bRecursive: every record of the subtree is reported by its own
    // path (the watched directory joined with the record's name below it), as
    // a watch of one directory reports its records, and the watch's entries
    // in s_pDirList are the whole tree: a directory that arrives with
    // contents has them listed and reported ("_ListArrivedDir"), and lost
    // changes are resynced over the whole tree.
    BOOL bSubtree;
    // The records the reads ask for: extended, which say what each item was
    // when it changed, until the system or the file system refuses them;
    // plain from then on.
    CHANGE_RECORD_LAYOUT layout;
    OVERLAPPED overlapped;  // the outstanding read; hEvent points back here
    // The key of the watch's own entries in s_pDirList: 0 unless the caller
    // gives each watch its own before the worker takes it.
    UINT uOwner;
    WATCH_STATE state;
    // The directory opened, as it was at the start: a resync after lost
    // changes goes on only while the path still leads to it.
    WATCH_IDENTITY identity;

    // The full path of a rename's first half whose second half has not been
    // seen yet; empty otherwise. Carried from one read to the next.
    WCHAR szOldName[MAX_PATH];

    // The start-up listing of this directory, handed with the watch to the
    // worker, which merges it into s_pDirList. Owned by the watch until then.
    DIRLIST* pStartList;

    // Written by the system while a read is outstanding; one per watch so
    // that no other read can write into records being processed. Aligned for
    // the 8-byte fields of the extended records.
    alignas(8) BYTE abBuffer[g_cbBuffer];
};

// The change filter for the wanted shell events: file names, directory names
// and creation, whatever is asked.
DWORD GetFilterFromEvents(DWORD dwEvents);

// Issues the watch's next read, in its layout (see layout); writes
// "_BeginRead" first. WATCH_OUTCOME_READING when the read is outstanding.
// WATCH_OUTCOME_IDLE, without a read, when a stop was asked (bTerminate), and
// also, without a line, once StopAllWatchReads was called. A read that cannot
// be issued ends the watch: its error and the watched path are reported,
// then "ABORT", and the watch is released (WATCH_OUTCOME_RELEASED), as no
// completion would ever come to do it. The watch must have no read
// outstanding (asserted: not WATCH_READING nor WATCH_ENDING).
WATCH_OUTCOME _BeginRead(WATCH_DIR* pWatchDir);

// Ends every watch's read cycle, for the end of the process: no read is
// issued from now on, and completions still to come are dropped without a
// line. Without it a watch whose directory keeps changing re-arms after each
// batch, its next batch is due at once, and the worker's alertable sleep,
// which runs everything due before it returns, might never return to see
// that it should end. Watches are not released (a completion that comes
// leaves its watch WATCH_IDLE), except one that had ended already
// (WATCH_ENDING): the end of the process closes the rest. Worker thread only.
void StopAllWatchReads(void);
