// When the reader of a change queue is woken for each change, and when it
// only looks now and then.
//
// A reader woken for every change pays a whole wake-up for each, and in a
// storm that is most of what a change costs. So once changes have come
// quickly for a few reads in a row (each less than BURST_QUICK_GAP_NS after
// the last), the reader stops being woken by each one and looks at the queue
// every BURST_LOOK_NS instead, taking in everything that came meanwhile. The
// first look that finds the queue empty ends the burst: the reader waits on
// the queue again. A lone change, or a handful in quick succession, is thus
// read the moment it comes; in a storm a change waits at most BURST_LOOK_NS
// for its read, and the reader wakes at most once in that time.
//
// A plain structure without a lock: its owner serialises the calls (the
// inotify instance does so under its lock). Times are CLOCK_MONOTONIC
// nanoseconds. Internal to src/platform.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

constexpr int64_t BURST_QUICK_GAP_NS = 1000 * 1000;
constexpr unsigned BURST_QUICK_READS = 4;
constexpr int64_t BURST_LOOK_NS = 1000 * 1000;

struct BURST_PACE {
    BOOL bPaced = FALSE;
    unsigned cQuickReads = 0;               // reads in a row, each soon after the one before
    int64_t nsLastBrought = INT64_MIN / 2;  // when a look last brought changes (long ago)
    int64_t nsNextLook = 0;                 // while paced
};

// The reader looked at the queue at nsNow and found changes (bBrought), or
// found it empty.
void BurstPaceLooked(BURST_PACE* pPace, int64_t nsNow, BOOL bBrought);

// How long from nsNow the reader waits before its next look whatever the
// queue says: -1 when it is to wait until the queue has something, else
// milliseconds, rounded up (0: look now).
int BurstPaceWaitMs(const BURST_PACE& pace, int64_t nsNow);

// Back to a reader woken by each change, as at the start.
void BurstPaceReset(BURST_PACE* pPace);
