// The process's one inotify instance, shared by every directory handle.
//
// One instance for all handles means the number of watched roots is bounded
// by the kernel's watch limit alone, not by fs.inotify.max_user_instances
// or the descriptor limit. The kernel gives one wd per directory per
// instance: two handles on one directory, or a root that lies in another
// root's subtree, share a wd. So each wd keeps the list of clients that asked
// for it (its reference count); the kernel's watch goes only when the last
// of them lets go, and each event of a wd goes to each of its clients.
//
// Whichever thread reads the instance routes what it read to every client;
// a client whose read belongs to another thread must wake that thread (see
// dirwatch-posix.cpp). Everything here, and every client's own state, is
// guarded by InotifyMutex(): call every function below with it held.
// Internal to src/platform.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "platform/changes/inotify-records-posix.h"
#include "platform/platform.h"
#include "platform/threads-posix.h"

class INOTIFY_CLIENT {
public:
    virtual ~INOTIFY_CLIENT() = default;
    // An event of one of the client's wds, or an overflow of the queue.
    virtual void OnEvent(const INOTIFY_EVENT& event) = 0;
    // The queue was read to its end: nothing more is coming for now. Told
    // only to a client that heard an event since the last quiet.
    virtual void OnQuiet() = 0;
    // A moved-out half waits for its partner (see INOTIFY_RECORDS). Asked
    // only of a client that heard an event since the last quiet.
    virtual BOOL WantsPartner() = 0;
    virtual void PartnerWaited() = 0;
};

std::mutex& InotifyMutex();

// Makes the client known, so that it hears of overflows (a client that
// adds a watch is known from then too); Forget lets go of every wd it holds
// too, and closes the instance when nobody is left. The client must be
// forgotten before it is destroyed. Each costs the same however many other
// clients there are; Forget goes through the client's own wds.
void InotifyRegister(INOTIFY_CLIENT* pClient);
void InotifyForget(INOTIFY_CLIENT* pClient);

// inotify_add_watch for the client, on the shared instance (made now when
// there is none). The mask is added to what other clients asked for on the
// same directory. The wd, or -1 with the errno in *piError (for the
// instance's own failure, POSIX_ERRNO_INSTANCE_LIMIT when it was the instance
// limit).
int InotifyAddWatch(INOTIFY_CLIENT* pClient, const char* pszPath, uint32_t dwMask, int* piError);
// The client lets go of wd; the kernel's watch goes with its last client.
void InotifyRemoveWatch(INOTIFY_CLIENT* pClient, int wd);
// The wd the kernel has for the directory at pszPath, asked as
// InotifyAddWatch asks (dwMask added), for no client: a wd that no client
// has is taken back at once. Tells whether the directory there is the one a
// client watches as wd, though its inode number may have been given again
// since. -1 with the errno in *piError when it cannot be asked.
int InotifyWdOf(const char* pszPath, uint32_t dwMask, int* piError);

// Reads the queue to its end now, whatever the burst pace says, and routes
// every event, as a look of the pace does (and counted as one). For a read
// about to be issued after a loss: what the kernel queued before it may
// stand behind losses the kernel gave no marker, and must be heard now,
// before the reader's listing, which covers it (notify-queue-posix.h). The
// reads of other clients it makes due are marked so, on their threads.
void InotifyDrainNow();

// The instance as a source for a thread's wait (threads-posix.h), shared by
// every directory read: the wait polls its descriptor, or in a burst of
// changes looks at the queue by the pace instead (burst-pace-posix.h); when
// there is something, it reads the queue to its end and routes every event.
// Its calls take InotifyMutex() themselves: the one exception to the rule
// above. Any thread; never destroyed.
const std::shared_ptr<POSIX_POLL_SOURCE>& InotifyPollSource();
