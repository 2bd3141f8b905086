// What a thread has waiting for it: queued calls and outstanding reads.
//
// Every thread that uses the layer gets a POSIX_THREAD_STATE, made on first
// use (or up front by _beginthreadex, so calls can be queued to a thread
// before it first waits). Its alertable SleepEx runs the queued calls, then
// the operations that were marked due, and waits on its wake-up counter and
// on the few poll sources its operations share. Many operations on one
// source (every directory read on the one inotify instance) cost one entry
// in the wait and nothing per wake-up: an operation is looked at only when
// something marked it due, so a wake-up costs what is due, not what is
// outstanding. The state is shared: a thread handle keeps it, and so does
// the thread while it runs. The thread itself reaches its own by a plain
// pointer (PosixOwnThreadState), which costs no reference count. Internal to
// src/platform.
#pragma once

#include <memory>

#include "platform/platform.h"

struct POSIX_THREAD_STATE;

// What Collect found.
enum POSIX_IO_STATUS {
    POSIX_IO_WAITING,  // nothing due yet
    POSIX_IO_DUE,      // Complete must run
    POSIX_IO_DROPPED,  // forget it without a completion (its handle was closed)
};

// A descriptor that a thread's wait polls on behalf of every operation of
// that thread that names it (POSIX_ASYNC_IO::PollSource), once however many
// do. A thread holds the source while it polls it. Called by each thread
// that has an operation on it, from that thread's alertable wait, so the
// calls must be safe from any thread.
class POSIX_POLL_SOURCE {
public:
    virtual ~POSIX_POLL_SOURCE() = default;

    // The descriptor to poll, or -1 for none just now. *piLookInMs comes in
    // as -1, and is left so when the wait is to poll that descriptor.
    // Otherwise the source sets it: it would rather be looked at this many
    // milliseconds from now than be woken by its descriptor, which is left
    // out of the poll; the wait ends by then at the latest, and NoteReadable
    // runs when it has. One call for both, as a wait asks every time.
    virtual int WaitFd(int* piLookInMs) = 0;
    // The wait just ended found the descriptor readable (or failed), or the
    // look came due: the source takes in what is there and marks due
    // (PosixMarkDue) every operation that it made due, of whichever thread.
    virtual void NoteReadable() = 0;
};

// One asynchronous operation a thread has outstanding. The owning thread
// alone calls these, from its alertable wait.
class POSIX_ASYNC_IO {
public:
    virtual ~POSIX_ASYNC_IO() = default;

    // The source whose readiness can make the operation due, or null; the
    // operation keeps what the reference names while it lives. Asked once,
    // when the operation is put on its thread's list; the thread holds the
    // source and polls it while any of its operations names it.
    virtual const std::shared_ptr<POSIX_POLL_SOURCE>& PollSource() {
        static const std::shared_ptr<POSIX_POLL_SOURCE> s_pNone;
        return s_pNone;
    }
    // Whether the operation is due, asked after it was marked due (it may
    // be marked more than once, or for nothing: WAITING then leaves it
    // outstanding until the next mark). It only answers: it lists and takes
    // off no operation of the thread. A DUE answer may take in, then and
    // there, what the completion is to deliver: Complete follows it at once,
    // with nothing of the operation's run in between.
    virtual POSIX_IO_STATUS Collect() = 0;
    // Runs the completion routine. The operation has already been taken off
    // the thread's list, so the routine may issue the next one.
    virtual void Complete() = 0;
    // The owning thread ended with the operation outstanding: it ends without
    // its completion, as a thread's pending I/O does on Windows.
    virtual void Abandon() = 0;
};

// The calling thread's state, made now if it has none yet. Null only when
// the state cannot be made (out of descriptors).
std::shared_ptr<POSIX_THREAD_STATE> PosixCurrentThreadState();

// PosixCurrentThreadState without a reference: the pointer stays valid
// while the calling thread runs, and is for that thread's own use (another
// thread is handed the shared state).
POSIX_THREAD_STATE* PosixOwnThreadState();

// Non-zero when pState is the calling thread's own state. pState is only a
// name here, never followed: it may be that of a thread gone, as long as
// something still holds that state, or its memory, so that no state made
// since can have its address. A weak_ptr to it does: every state is made
// with std::make_shared, its memory one with its counts.
BOOL PosixIsOwnThreadState(const POSIX_THREAD_STATE* pState);

// Puts the operation on the calling thread's list, marked due: it is looked
// at in the thread's next alertable wait.
void PosixAddAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo);

// Puts the operation on the calling thread's list without a mark: for an
// operation that marks itself due (PosixMarkDue) when it is, as one that
// knows it is not due yet saves its thread a look. FALSE when it was not
// listed (listed already, or no state can be made).
BOOL PosixListAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo);

// Takes the operation off the calling thread's list; FALSE when it was not
// there.
BOOL PosixRemoveAsyncIo(const POSIX_ASYNC_IO* pIo);

// Makes the thread's alertable wait look at its queued calls and due
// operations again. Any thread.
void PosixWakeThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState);

// Marks pIo due on pState's thread: that thread's next look Collects it (and
// the thread is woken when it is not the calling one). Any thread, holding
// any lock of the operation's own. pIo is only a name here: a mark for an
// operation no longer on that thread's list is passed over, never followed.
void PosixMarkDue(const std::shared_ptr<POSIX_THREAD_STATE>& pState, const POSIX_ASYNC_IO* pIo);

// PosixMarkDue on the calling thread's own state, which takes no lock and
// wakes nobody. Nothing when the thread has no state yet.
void PosixMarkOwnDue(const POSIX_ASYNC_IO* pIo);
