// What the tests and the fuzzer look at inside NOTIFY_QUEUE, which the layer
// itself never asks. Internal to src/platform.
#pragma once

#include <string>
#include <vector>

#include "platform/changes/notify-queue-posix.h"

// One record as a test or the fuzzer looks at it.
struct PENDING_RECORD {
    DWORD dwAction;
    BOOL bDirectory;  // as the kernel saw the item when the change happened
    std::wstring strName;
};

// The records waiting to be delivered, in order, as copies.
std::vector<PENDING_RECORD> NotifyQueueRecords(const NOTIFY_QUEUE& queue);

// Drops every record waiting, as if a read had taken them; the loss's state
// stays as it is.
void NotifyQueueClear(NOTIFY_QUEUE& queue);
