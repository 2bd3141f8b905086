// What the tests and the fuzzer look at inside INOTIFY_RECORDS, which the
// layer itself never asks. Internal to src/platform.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/changes/inotify-records-posix.h"
#include "platform/platform.h"

struct INOTIFY_RECORDS_PROBE {
    // A moved-out half waits for its partner.
    static BOOL IsHolding(const INOTIFY_RECORDS& records) { return records.m_bHeld; }
    // Every wd the handle has, with its directory relative to the root.
    static const std::unordered_map<int, std::string>& Watches(const INOTIFY_RECORDS& records) {
        return records.m_paths.m_mapPathByWd;
    }
};
