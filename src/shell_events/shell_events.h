// The program's vocabulary: a file action and the kind of item it touched
// become a shell event code, and a shell event code becomes its name.
//
// Both run on the worker thread only: EventString returns a buffer that the
// next call overwrites.
#pragma once

#include "platform/platform.h"

// The event for one change record (0 for none) and, as a side effect, the
// action's trace line ("FILE_ACTION_ADDED", ..., or "Action: %08lX").
// bIsDir is non-zero when the item is a directory.
DWORD TranslateActionToEvent(DWORD dwAction, BOOL bIsDir);

// The name of a shell event code, "SHCNE_INTERRUPT | " first when bit 31 is
// set, "(unknown)" for a code that is not exactly one known value. The text
// stays valid until the next call.
const char* EventString(DWORD dwEvent);
