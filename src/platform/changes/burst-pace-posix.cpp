#include "platform/changes/burst-pace-posix.h"

void BurstPaceLooked(BURST_PACE* pPace, int64_t nsNow, BOOL bBrought) {
    if (!bBrought) {
        BurstPaceReset(pPace);
        return;
    }
    const BOOL bQuick = nsNow - pPace->nsLastBrought < BURST_QUICK_GAP_NS;
    pPace->cQuickReads = bQuick ? pPace->cQuickReads + 1 : 0;
    pPace->nsLastBrought = nsNow;
    // A paced look is itself BURST_LOOK_NS after the last, so it never counts
    // as quick: what keeps a burst going is that each look still finds more.
    if (pPace->cQuickReads >= BURST_QUICK_READS) pPace->bPaced = TRUE;
    if (pPace->bPaced) pPace->nsNextLook = nsNow + BURST_LOOK_NS;
}

int BurstPaceWaitMs(const BURST_PACE& pace, int64_t nsNow) {
    if (!pace.bPaced) return -1;
    const int64_t nsLeft = pace.nsNextLook - nsNow;
    if (nsLeft <= 0) return 0;
    constexpr int64_t s_nsPerMs = 1000 * 1000;
    return static_cast<int>((nsLeft + s_nsPerMs - 1) / s_nsPerMs);
}

void BurstPaceReset(BURST_PACE* pPace) { *pPace = BURST_PACE(); }
