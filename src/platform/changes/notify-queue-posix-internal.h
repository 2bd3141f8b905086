// What the tests and the fuzzer look at inside NOTIFY_QUEUE, which the layer
// itself never asks. Internal to src/platform.
#pragma once

#include <vector>

#include "platform/changes/notify-queue-posix.h"

// The records waiting to be delivered, in order, as copies.
std::vector<PENDING_RECORD> NotifyQueueRecords(const NOTIFY_QUEUE& queue);

// Drops every record waiting, as if a read had taken them; the loss's state
// stays as it is.
void NotifyQueueClear(NOTIFY_QUEUE& queue);
