// The upper case of every UTF-16 unit by the file system's rule, as one
// table, so that comparing names and hashing them use the very same units.
#include "platform/platform.h"

namespace {

const int c_cchRun = 256;

// Each run of units is mapped in one call; a run the call does not map unit
// for unit (it refuses one of them) is mapped a unit at a time, and a unit
// that is refused alone stands for itself.
void _MapRun(WCHAR* awchTable, UINT uFirst, int cch) {
    WCHAR awchIn[c_cchRun];
    WCHAR awchOut[c_cchRun];
    for (int i = 0; i < cch; i++) awchIn[i] = static_cast<WCHAR>(uFirst + i);
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, awchIn, cch, awchOut, cch, nullptr,
                      nullptr, 0) == cch) {
        for (int i = 0; i < cch; i++) awchTable[uFirst + i] = awchOut[i];
        return;
    }
    for (int i = 0; i < cch; i++) {
        WCHAR wchOut;
        if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &awchIn[i], 1, &wchOut, 1,
                          nullptr, nullptr, 0) == 1) {
            awchTable[uFirst + i] = wchOut;
        }
    }
}

const WCHAR* _BuildUpcaseTable() {
    static WCHAR s_awchUpper[0x10000];
    for (UINT u = 0; u < 0x10000; u++) s_awchUpper[u] = static_cast<WCHAR>(u);
    for (UINT uFirst = 0; uFirst < 0x10000; uFirst += c_cchRun) {
        // A surrogate half has no case of its own; NUL ends names.
        if (uFirst >= 0xD800 && uFirst < 0xE000) continue;
        if (uFirst == 0) {
            _MapRun(s_awchUpper, 1, c_cchRun - 1);
        } else {
            _MapRun(s_awchUpper, uFirst, c_cchRun);
        }
    }
    return s_awchUpper;
}

}  // namespace

WCHAR PlatformFoldNameUnit(WCHAR wch) {
    // Built on first use (a few milliseconds), then only read.
    static const WCHAR* const s_pTable = _BuildUpcaseTable();
    return s_pTable[static_cast<uint16_t>(wch)];
}
