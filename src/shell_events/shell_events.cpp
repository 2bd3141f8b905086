// Action translation and event names. Both tables are written once: the
// names come from the constants themselves, so a name cannot drift from its
// value.
#include "shell_events/shell_events.h"

#include <stdio.h>
#include <string.h>

#include "trace/trace.h"

namespace {

#define SW_NAMED(constant) static_cast<DWORD>(constant), #constant

struct ACTION_EVENTS {
    DWORD dwAction;
    const char* pszName;
    DWORD dwForItem;
    DWORD dwForDir;
};

// A rename's old name gives no event by itself; the new name carries the pair.
const ACTION_EVENTS s_aActions[] = {
    {SW_NAMED(FILE_ACTION_ADDED), static_cast<DWORD>(SHCNE_CREATE),
     static_cast<DWORD>(SHCNE_MKDIR)},
    {SW_NAMED(FILE_ACTION_REMOVED), static_cast<DWORD>(SHCNE_DELETE),
     static_cast<DWORD>(SHCNE_RMDIR)},
    {SW_NAMED(FILE_ACTION_MODIFIED), static_cast<DWORD>(SHCNE_UPDATEITEM),
     static_cast<DWORD>(SHCNE_UPDATEDIR)},
    {SW_NAMED(FILE_ACTION_RENAMED_OLD_NAME), 0, 0},
    {SW_NAMED(FILE_ACTION_RENAMED_NEW_NAME), static_cast<DWORD>(SHCNE_RENAMEITEM),
     static_cast<DWORD>(SHCNE_RENAMEFOLDER)},
};

struct EVENT_NAME {
    DWORD dwEvent;
    const char* pszName;
    size_t cchName;
};

#define SW_EVENT_NAMED(constant) static_cast<DWORD>(constant), #constant, sizeof(#constant) - 1

// Only exact values are named: a combination of bits has no entry.
const EVENT_NAME s_aEventNames[] = {
    {SW_EVENT_NAMED(SHCNE_RENAMEITEM)},
    {SW_EVENT_NAMED(SHCNE_CREATE)},
    {SW_EVENT_NAMED(SHCNE_DELETE)},
    {SW_EVENT_NAMED(SHCNE_MKDIR)},
    {SW_EVENT_NAMED(SHCNE_RMDIR)},
    {SW_EVENT_NAMED(SHCNE_MEDIAINSERTED)},
    {SW_EVENT_NAMED(SHCNE_MEDIAREMOVED)},
    {SW_EVENT_NAMED(SHCNE_DRIVEREMOVED)},
    {SW_EVENT_NAMED(SHCNE_DRIVEADD)},
    {SW_EVENT_NAMED(SHCNE_NETSHARE)},
    {SW_EVENT_NAMED(SHCNE_NETUNSHARE)},
    {SW_EVENT_NAMED(SHCNE_ATTRIBUTES)},
    {SW_EVENT_NAMED(SHCNE_UPDATEDIR)},
    {SW_EVENT_NAMED(SHCNE_UPDATEITEM)},
    {SW_EVENT_NAMED(SHCNE_SERVERDISCONNECT)},
    {SW_EVENT_NAMED(SHCNE_UPDATEIMAGE)},
    {SW_EVENT_NAMED(SHCNE_DRIVEADDGUI)},
    {SW_EVENT_NAMED(SHCNE_RENAMEFOLDER)},
    {SW_EVENT_NAMED(SHCNE_FREESPACE)},
    {SW_EVENT_NAMED(SHCNE_EXTENDED_EVENT)},
    {SW_EVENT_NAMED(SHCNE_ASSOCCHANGED)},
};

const EVENT_NAME s_interrupt = {SW_EVENT_NAMED(SHCNE_INTERRUPT)};

#undef SW_EVENT_NAMED
#undef SW_NAMED

const EVENT_NAME* _EventName(DWORD dwEvent) {
    for (const EVENT_NAME& entry : s_aEventNames) {
        if (entry.dwEvent == dwEvent) return &entry;
    }
    return nullptr;
}

}  // namespace

DWORD TranslateActionToEvent(DWORD dwAction, BOOL bIsDir) {
    for (const ACTION_EVENTS& entry : s_aActions) {
        if (entry.dwAction == dwAction) {
            TraceLine(entry.pszName);
            return bIsDir ? entry.dwForDir : entry.dwForItem;
        }
    }
    TraceFormat("Action: %08lX\n", static_cast<unsigned long>(dwAction));
    return 0;
}

const char* EventString(DWORD dwEvent) {
    // Big enough for the longest text, the interrupt prefix and the longest
    // name; the copies stop at its end should a longer name ever be added.
    // Built by hand: this runs for every change reported.
    static char s_buf[64];

    const DWORD dwInterrupt = s_interrupt.dwEvent;
    const EVENT_NAME* pName = _EventName(dwEvent & ~dwInterrupt);
    // A name alone, as nearly every call has it, in one copy of known length.
    if ((dwEvent & dwInterrupt) == 0 && pName != nullptr && pName->cchName < sizeof(s_buf)) {
        memcpy(s_buf, pName->pszName, pName->cchName + 1);
        return s_buf;
    }
    size_t cch = 0;
    auto fnAppend = [&cch](const char* psz) {
        while (*psz != '\0' && cch < sizeof(s_buf) - 1) s_buf[cch++] = *psz++;
    };
    if (dwEvent & dwInterrupt) {
        fnAppend(s_interrupt.pszName);
        fnAppend(" | ");
    }
    fnAppend(pName != nullptr ? pName->pszName : "(unknown)");
    s_buf[cch] = '\0';
    return s_buf;
}
