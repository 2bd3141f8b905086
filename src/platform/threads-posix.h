// What a thread has waiting for it: queued calls and outstanding reads.
//
// Every thread that uses the layer gets a POSIX_THREAD_STATE, made on first
// use (or up front by _beginthreadex, so calls can be queued to a thread
// before it first waits). Its alertable SleepEx runs the queued calls and asks
// each outstanding operation whether its completion is due. The state is
// shared: a thread handle keeps it, and so does the thread while it runs.
// Internal to src/platform.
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

// One asynchronous operation a thread has outstanding. The owning thread
// alone calls these, from its alertable wait.
class POSIX_ASYNC_IO {
public:
    virtual ~POSIX_ASYNC_IO() = default;

    // The descriptor whose readiness can make the operation due, or -1.
    virtual int WaitFd() = 0;
    // -1 when the wait is to poll that descriptor. Otherwise the operation
    // would rather be looked at this many milliseconds from now than be woken
    // by its descriptor: the descriptor is left out of the poll, the wait
    // ends by then at the latest, and NoteReadable runs when it has.
    virtual int LookInMs() { return -1; }
    // The wait just ended found that descriptor readable (or failed); the
    // next Collect comes after this. An operation that reads its descriptor
    // only then never reads it in vain.
    virtual void NoteReadable() {}
    // Takes in whatever the kernel has for it, without blocking for long.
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

// Puts the operation on the calling thread's list; it is looked at in the
// thread's next alertable wait.
void PosixAddAsyncIo(const std::shared_ptr<POSIX_ASYNC_IO>& pIo);

// Takes the operation off the calling thread's list; FALSE when it was not
// there.
BOOL PosixRemoveAsyncIo(const POSIX_ASYNC_IO* pIo);

// Non-zero when pState is the calling thread's own state.
BOOL PosixIsCurrentThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState);

// Makes the thread's alertable wait look at its operations again. Any thread.
void PosixWakeThread(const std::shared_ptr<POSIX_THREAD_STATE>& pState);
