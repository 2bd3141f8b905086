// The POSIX layer's internals, declared for its tests, fuzzers and
// benchmarks: the system call table that faults are injected through, the
// handle registry, the loop over a directory's entries, the change reader's
// parts (turning events into records, the record queue, the burst pace) and
// the errno mapping its tree applies.
// Production code outside src/platform includes platform.h only.
#pragma once

#include "platform/changes/burst-pace-posix.h"
#include "platform/changes/inotify-records-posix-internal.h"
#include "platform/changes/notify-queue-posix-internal.h"
#include "platform/directory-posix.h"
#include "platform/errors-posix.h"
#include "platform/handles-posix.h"
#include "platform/syscalls-posix.h"
#include "platform/threads-posix.h"
