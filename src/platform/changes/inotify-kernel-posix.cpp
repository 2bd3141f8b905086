#include "platform/changes/inotify-kernel-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/changes/burst-pace-posix.h"
#include "platform/errors-posix.h"
#include "platform/syscalls-posix.h"
#include "platform/threads-posix.h"

namespace {

// One kernel read takes this much: a storm costs a few reads, not one per change.
constexpr size_t s_cbEventBuffer = 64 * 1024;
constexpr size_t s_cbLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
// A rename arrives as two kernel events; when a read ends between them, the
// second half is this close behind.
constexpr int s_msPartnerWait = 10;
// Tries of inotify_init1 before its EMFILE is taken for the instance limit.
constexpr int s_cInitTries = 3;

struct CLIENT_STATE {
    std::unordered_set<int> setWds;  // what its Forget lets go of
    BOOL bHeard = FALSE;             // on vecHeard
};

// Every lookup of an event's clients goes by a number the kernel gave (its
// wd) or by the client: none walks the clients, so a change costs the same
// among 10,000 handles as among one.
struct INOTIFY_INSTANCE {
    int fd = -1;
    BURST_PACE pace;
    // fd and pace.bPaced as a wait reads them without the lock (written
    // under it, by _Show, whenever they change): outside a burst a wait
    // needs nothing more of the instance.
    std::atomic<int> fdShown{-1};
    std::atomic<bool> bPacedShown{false};
    std::unordered_map<INOTIFY_CLIENT*, CLIENT_STATE> mapClients;
    std::unordered_map<int, std::vector<INOTIFY_CLIENT*>> mapClientsByWd;
    // The clients that heard an event since the queue was last read to its
    // end: only they can hold a moved-out half, and only they hear the quiet.
    std::vector<INOTIFY_CLIENT*> vecHeard;
    // What vecHeard is swapped out into at the quiet, kept with its room:
    // every drain ends in a quiet.
    std::vector<INOTIFY_CLIENT*> vecHeardSpare;
    // The last client told of an event, while on vecHeard and known: a storm
    // is mostly one handle's, and its events need not look it up again.
    INOTIFY_CLIENT* pLastHeard = nullptr;
    std::vector<char> vecEvents;
};

INOTIFY_INSTANCE& _Instance() {
    // Never destroyed: a thread may still look at it while the process ends.
    static INOTIFY_INSTANCE* s_pInstance = new INOTIFY_INSTANCE;
    return *s_pInstance;
}

void _Show(INOTIFY_INSTANCE& instance) {
    instance.fdShown.store(instance.fd, std::memory_order_release);
    instance.bPacedShown.store(instance.pace.bPaced != FALSE, std::memory_order_release);
}

void _Remove(std::vector<INOTIFY_CLIENT*>& vec, INOTIFY_CLIENT* pClient) {
    vec.erase(std::remove(vec.begin(), vec.end(), pClient), vec.end());
}

int64_t _NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ssize_t _ReadRetrying(int fd, void* pBuffer, size_t cb) {
    ssize_t cbRead;
    do {
        cbRead = g_posixSyscalls.pfnRead(fd, pBuffer, cb);
    } while (cbRead < 0 && errno == EINTR);
    return cbRead;
}

// Whether the process could open one more descriptor just now: "/" opened
// for its path only (no permission needed, no file touched) and closed again.
bool _DescriptorLeft() {
    int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) return errno != EMFILE;
    close(fd);
    return true;
}

// inotify_init1, or -1 with what to hand on in *piError. Its EMFILE is
// either limit, and a descriptor left just after it blames the instance
// limit (POSIX_ERRNO_INSTANCE_LIMIT); but another thread may have let go of a
// descriptor in between, and then a second try finds that room too. So the
// call is tried again while a descriptor is left, and the instance limit is
// blamed only when every try failed so.
int _InitInstance(int* piError) {
    for (int iTry = 1;; iTry++) {
        int fd = g_posixSyscalls.pfnInotifyInit1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) return fd;
        const int iErrno = errno;
        if (iErrno != EMFILE || !_DescriptorLeft()) {
            *piError = iErrno;
            return -1;
        }
        if (iTry == s_cInitTries) {
            *piError = POSIX_ERRNO_INSTANCE_LIMIT;
            return -1;
        }
    }
}

// A client forgotten by an earlier one's handling is not called.
void _Tell(INOTIFY_INSTANCE& instance, INOTIFY_CLIENT* pClient, const INOTIFY_EVENT& event) {
    if (pClient != instance.pLastHeard) {
        auto it = instance.mapClients.find(pClient);
        if (it == instance.mapClients.end()) return;
        if (!it->second.bHeard) {
            it->second.bHeard = TRUE;
            instance.vecHeard.push_back(pClient);
        }
        instance.pLastHeard = pClient;
    }
    pClient->OnEvent(event);
}

// A client may add or let go of watches while it hears of an event, so an
// event meant for more than one goes to a copy of their list.
void _Route(INOTIFY_INSTANCE& instance, const INOTIFY_EVENT& event) {
    std::vector<INOTIFY_CLIENT*> vecTargets;
    if (event.dwMask & IN_Q_OVERFLOW) {
        vecTargets.reserve(instance.mapClients.size());
        for (const auto& client : instance.mapClients) vecTargets.push_back(client.first);
    } else {
        auto it = instance.mapClientsByWd.find(event.wd);
        if (it == instance.mapClientsByWd.end()) return;  // nobody's any more
        if (event.dwMask & IN_IGNORED) {
            // The kernel has dropped the watch; every client hears of it below.
            vecTargets = std::move(it->second);
            instance.mapClientsByWd.erase(it);
            for (INOTIFY_CLIENT* pClient : vecTargets) {
                auto itClient = instance.mapClients.find(pClient);
                if (itClient != instance.mapClients.end()) itClient->second.setWds.erase(event.wd);
            }
        } else if (it->second.size() == 1) {
            _Tell(instance, it->second.front(), event);
            return;
        } else {
            vecTargets = it->second;
        }
    }
    for (INOTIFY_CLIENT* pClient : vecTargets) _Tell(instance, pClient, event);
}

// Gives a moved-out half that a read ended on one short moment for its
// partner. TRUE when the kernel has more now.
BOOL _WaitForPartner(INOTIFY_INSTANCE& instance) {
    BOOL bWanted = FALSE;
    for (INOTIFY_CLIENT* pClient : instance.vecHeard) {
        if (instance.mapClients.count(pClient) == 0 || !pClient->WantsPartner()) continue;
        pClient->PartnerWaited();
        bWanted = TRUE;
    }
    if (!bWanted) return FALSE;
    struct pollfd pfd = {instance.fd, POLLIN, 0};
    return g_posixSyscalls.pfnPoll(&pfd, 1, s_msPartnerWait) > 0;
}

void _TellQuiet(INOTIFY_INSTANCE& instance) {
    if (instance.vecHeard.empty()) return;
    instance.pLastHeard = nullptr;
    std::vector<INOTIFY_CLIENT*> vecHeard = std::move(instance.vecHeardSpare);
    vecHeard.swap(instance.vecHeard);
    for (INOTIFY_CLIENT* pClient : vecHeard) {
        auto it = instance.mapClients.find(pClient);
        if (it == instance.mapClients.end()) continue;
        it->second.bHeard = FALSE;
        pClient->OnQuiet();
    }
    vecHeard.clear();
    instance.vecHeardSpare = std::move(vecHeard);
}

}  // namespace

std::mutex& InotifyMutex() {
    static std::mutex* s_pMutex = new std::mutex;
    return *s_pMutex;
}

void InotifyRegister(INOTIFY_CLIENT* pClient) {
    _Instance().mapClients.emplace(pClient, CLIENT_STATE());
}

void InotifyForget(INOTIFY_CLIENT* pClient) {
    INOTIFY_INSTANCE& instance = _Instance();
    auto itClient = instance.mapClients.find(pClient);
    if (itClient == instance.mapClients.end()) return;
    if (instance.pLastHeard == pClient) instance.pLastHeard = nullptr;
    for (int wd : itClient->second.setWds) {
        auto it = instance.mapClientsByWd.find(wd);
        if (it == instance.mapClientsByWd.end()) continue;
        _Remove(it->second, pClient);
        if (!it->second.empty()) continue;
        g_posixSyscalls.pfnInotifyRmWatch(instance.fd, wd);
        instance.mapClientsByWd.erase(it);
    }
    instance.mapClients.erase(itClient);
    if (instance.mapClients.empty() && instance.fd >= 0) {
        // Nobody is left to read it: a later handle starts afresh.
        close(instance.fd);
        instance.fd = -1;
        BurstPaceReset(&instance.pace);
        _Show(instance);
        instance.mapClientsByWd.clear();
        instance.vecHeard.clear();
    }
}

int InotifyAddWatch(INOTIFY_CLIENT* pClient, const char* pszPath, uint32_t dwMask, int* piError) {
    INOTIFY_INSTANCE& instance = _Instance();
    if (instance.fd < 0) {
        int fd = _InitInstance(piError);
        if (fd < 0) return -1;
        instance.fd = fd;
        _Show(instance);
        instance.vecEvents.resize(s_cbEventBuffer);
    }
    // Without IN_MASK_ADD a second client's mask would replace the first's.
    int wd = g_posixSyscalls.pfnInotifyAddWatch(instance.fd, pszPath, dwMask | IN_MASK_ADD);
    if (wd < 0) {
        *piError = errno;
        return -1;
    }
    std::vector<INOTIFY_CLIENT*>& vecClients = instance.mapClientsByWd[wd];
    if (std::find(vecClients.begin(), vecClients.end(), pClient) == vecClients.end())
        vecClients.push_back(pClient);
    instance.mapClients[pClient].setWds.insert(wd);
    return wd;
}

int InotifyWdOf(const char* pszPath, uint32_t dwMask, int* piError) {
    INOTIFY_INSTANCE& instance = _Instance();
    if (instance.fd < 0) {
        *piError = EBADF;
        return -1;
    }
    int wd = g_posixSyscalls.pfnInotifyAddWatch(instance.fd, pszPath, dwMask | IN_MASK_ADD);
    if (wd < 0) {
        *piError = errno;
        return -1;
    }
    // Its IN_IGNORED then finds no client, and is dropped as any other's.
    if (instance.mapClientsByWd.count(wd) == 0) g_posixSyscalls.pfnInotifyRmWatch(instance.fd, wd);
    return wd;
}

void InotifyRemoveWatch(INOTIFY_CLIENT* pClient, int wd) {
    INOTIFY_INSTANCE& instance = _Instance();
    auto itClient = instance.mapClients.find(pClient);
    if (itClient != instance.mapClients.end()) itClient->second.setWds.erase(wd);
    auto it = instance.mapClientsByWd.find(wd);
    if (it == instance.mapClientsByWd.end()) return;
    _Remove(it->second, pClient);
    if (!it->second.empty()) return;
    g_posixSyscalls.pfnInotifyRmWatch(instance.fd, wd);
    instance.mapClientsByWd.erase(it);
}

namespace {

// Called when a poll found the descriptor readable, or a paced look came
// due: reads until a read comes back short. The kernel hands over as many
// whole events as fit, so a read that left room for the largest event found
// the queue empty, and the next look waits for a poll to say there is more
// (or, in a burst, for the paced look).
void _Drain() {
    INOTIFY_INSTANCE& instance = _Instance();
    if (instance.fd < 0) return;
    BOOL bBrought = FALSE;
    for (;;) {
        ssize_t cbRead =
            _ReadRetrying(instance.fd, instance.vecEvents.data(), instance.vecEvents.size());
        if (cbRead > 0) {
            bBrought = TRUE;
            // The buffer is read again only after this pass over it ends.
            InotifyParseEvents(
                instance.vecEvents.data(), static_cast<size_t>(cbRead),
                [&instance](const INOTIFY_EVENT& event) { _Route(instance, event); });
            if (instance.fd < 0) return;  // every client let go meanwhile
            if (instance.vecEvents.size() - static_cast<size_t>(cbRead) < s_cbLargestEvent)
                continue;
        }
        if (_WaitForPartner(instance)) continue;
        _TellQuiet(instance);
        BurstPaceLooked(&instance.pace, _NowNs(), bBrought);
        _Show(instance);
        return;
    }
}

// The instance as a thread's wait sees it: one descriptor for every handle,
// looked at by the burst pace, and read to its end when it has something.
class INOTIFY_SOURCE final : public POSIX_POLL_SOURCE {
public:
    int WaitFd(int* piLookInMs) override {
        INOTIFY_INSTANCE& instance = _Instance();
        // What the lock would have read a moment earlier: a change to either
        // after this is the same race as one just after the lock's release.
        if (!instance.bPacedShown.load(std::memory_order_acquire))
            return instance.fdShown.load(std::memory_order_acquire);
        std::lock_guard<std::mutex> lock(InotifyMutex());
        // The clock is read only in a burst.
        if (instance.fd >= 0 && instance.pace.bPaced)
            *piLookInMs = BurstPaceWaitMs(instance.pace, _NowNs());
        return instance.fd;
    }
    void NoteReadable() override {
        std::lock_guard<std::mutex> lock(InotifyMutex());
        _Drain();
    }
};

}  // namespace

void InotifyDrainNow() { _Drain(); }

const std::shared_ptr<POSIX_POLL_SOURCE>& InotifyPollSource() {
    // Never destroyed: a thread may still poll it while the process ends.
    static auto* s_ppSource =
        new std::shared_ptr<POSIX_POLL_SOURCE>(std::make_shared<INOTIFY_SOURCE>());
    return *s_ppSource;
}
